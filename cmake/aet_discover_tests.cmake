# aet_discover_tests(TARGET [LABELS label ...] [PROPERTIES name value ...])
#
# gtest_discover_tests for the executable TARGET: one ctest test per test
# case, each run in its own process, with the given properties. Each test is
# under the given labels and those its suite's name says
# (aet_test_labels.cmake), for ctest -L and -LE.
include(GoogleTest)

# PRE_TEST lists each executable's tests when ctest starts, one after the
# other; POST_BUILD lists them as part of the build, in parallel (the cross
# builds, whose listing runs under the emulator).
set(AET_DISCOVERY_MODE PRE_TEST CACHE STRING "gtest_discover_tests DISCOVERY_MODE")

function(aet_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LABELS;PROPERTIES")
  set(tests aet_tests_${target})
  gtest_discover_tests(${target} DISCOVERY_MODE ${AET_DISCOVERY_MODE} TEST_LIST ${tests}
      PROPERTIES ${arg_PROPERTIES})
  # Labelled by a script ctest reads after the discovered tests, so that the
  # tests' names as they are then decide (and a list given as a property of
  # gtest_discover_tests would be split on the way).
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${script}
      "include(\"${CMAKE_CURRENT_FUNCTION_LIST_DIR}/aet_test_labels.cmake\")\n"
      "aet_label_tests(\"\${${tests}}\" \"${arg_LABELS}\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
