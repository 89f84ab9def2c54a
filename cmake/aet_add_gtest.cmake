# aet_add_gtest(<source> TARGET <name> [LABEL <label>] LINK <library>...)
#
# One GoogleTest executable from one test file; every test case runs in its
# own process under ctest. Markers in the file:
#   "ctest-resource: storage"  the file uses the fixed files of the storage
#                              root and never runs beside another such test;
#   "ctest-label: NAME"        the test, the suite or the file it stands by
#                              is under NAME (ctest -L NAME; see
#                              aet_discover_tests.cmake);
#   "link-wrap: SYMBOL ..."    the linked objects' calls of those functions go
#                              through the test's own __wrap_SYMBOL.

# Included by every folder that adds tests: GTest's imported targets are
# visible only in the folder that found them.
find_package(GTest REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/aet_discover_tests.cmake)

set(AET_TEST_TIMEOUT 120 CACHE STRING "Timeout of one unit test, seconds")

function(aet_add_gtest src)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TARGET;LABEL" "LINK")
  add_executable(${arg_TARGET} ${src})
  target_link_libraries(${arg_TARGET} PRIVATE ${arg_LINK})
  set(props TIMEOUT ${AET_TEST_TIMEOUT})
  file(STRINGS ${src} uses_storage REGEX "ctest-resource: storage")
  if(uses_storage)
    list(APPEND props RESOURCE_LOCK storage_root)
  endif()
  file(STRINGS ${src} wrap_line REGEX "link-wrap: [A-Za-z0-9_ ]+" LIMIT_COUNT 1)
  if(wrap_line)
    string(REGEX REPLACE ".*link-wrap: ([A-Za-z0-9_ ]+).*" "\\1" wraps "${wrap_line}")
    separate_arguments(wraps)
    list(TRANSFORM wraps PREPEND "-Wl,--wrap=")
    target_link_options(${arg_TARGET} PRIVATE ${wraps})
  endif()
  aet_discover_tests(${arg_TARGET} ${src} LABELS ${arg_LABEL} PROPERTIES ${props})
endfunction()
