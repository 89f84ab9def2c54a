# aet_test_needs(<file> [LABELS <label>...] [RESOURCE storage|storage_folder]
#                [COST <seconds>] [PROCESSORS <n>] [WRAP <symbol>...]
#                [BOTH_FRONTS])
#
# What every test of one test file needs beyond a process of its own: the
# file's entry in the table of its folder's CMakeLists.txt, given before the
# file's executable is added. <file> is the file's path in unittests/.
#   LABELS      every test of the file is under them (ctest -L; the labels
#               of single suites come from their names, aet_test_labels.cmake);
#   RESOURCE storage  the file uses the fixed files of the storage root:
#               each of its tests runs with a root of its own
#               (private_storage.sh) where the host allows it, else never
#               beside another such test;
#   RESOURCE storage_folder  the same, and it also writes beside the root
#               (or links across it): never beside another such test;
#   COST N      each of its tests takes about N seconds (a factory run, a
#               program started): ctest -j starts the costliest first, so
#               that they do not end the run alone (later runs go by the
#               times measured);
#   PROCESSORS N  each of its tests keeps N processors busy (a factory run:
#               the station, the card and a worker at once): ctest -j counts
#               it as N tests;
#   WRAP SYMBOL...  the linked objects' calls of those functions go through
#               the test's own __wrap_SYMBOL;
#   BOTH_FRONTS a test of the simulated card that, in a build over a real
#               tinyalsa, compares the card's tinyalsa functions with that
#               tinyalsa (tinyalsa_source_tests.cmake).
#
# aet_add_gtest(<source> TARGET <name> [LABEL <label>] LINK <library>...)
#
# One GoogleTest executable from one test file, with what its entry says;
# every test case runs in its own process under ctest, its tests also under
# LABEL.

# Included by every folder that adds tests: GTest's imported targets are
# visible only in the folder that found them.
find_package(GTest REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/aet_discover_tests.cmake)

set(AET_TEST_TIMEOUT 120 CACHE STRING "Timeout of one unit test, seconds")

# Whether tests can each have a storage root of their own: a mount namespace
# is allowed here (checked once per configure; not for the emulated builds,
# whose tests run under the emulator). Not over a real tinyalsa either: there
# the factory runs, paced through the kernel-interface card, miss rows
# beside each other or beside the stress tests (1 pair in 8 here, at low
# load), so the tests of the storage root keep running one at a time.
get_property(AET_PRIVATE_STORAGE GLOBAL PROPERTY AET_PRIVATE_STORAGE SET)
if(NOT AET_PRIVATE_STORAGE)
  set(AET_PRIVATE_STORAGE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/private_storage.sh)
  set(works OFF)
  if(NOT CMAKE_CROSSCOMPILING AND NOT AET_TINYALSA_RESOLVED STREQUAL "source")
    execute_process(COMMAND /bin/sh ${AET_PRIVATE_STORAGE_SCRIPT} ${AET_STORAGE_ROOT} true
        RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
      set(works ON)
    endif()
  endif()
  set_property(GLOBAL PROPERTY AET_PRIVATE_STORAGE ${works})
  if(works)
    message(STATUS "tests of the storage root: each with a root of its own")
  else()
    message(STATUS "tests of the storage root: one at a time")
  endif()
endif()
get_property(AET_PRIVATE_STORAGE GLOBAL PROPERTY AET_PRIVATE_STORAGE)

# A cross build's tests run under the emulator, which never runs those that
# run another program, the executable again, or need the host ("exec",
# "death", "native"): a file whose entry puts every test under one of them
# is compiled only on request (not by the default target) and registers no
# test. Their names go to not-built-for-the-emulator.txt in the build folder.
set(AET_EMULATOR_SKIPPED_LIST ${CMAKE_BINARY_DIR}/not-built-for-the-emulator.txt)
get_property(listed GLOBAL PROPERTY AET_EMULATOR_SKIPPED_LIST SET)
if(NOT listed)
  set_property(GLOBAL PROPERTY AET_EMULATOR_SKIPPED_LIST ON)
  file(REMOVE ${AET_EMULATOR_SKIPPED_LIST})
endif()

set(AET_TEST_NEEDS_FLAGS BOTH_FRONTS)
set(AET_TEST_NEEDS_VALUES RESOURCE COST PROCESSORS)
set(AET_TEST_NEEDS_LISTS LABELS WRAP)

function(aet_test_needs file)
  cmake_parse_arguments(PARSE_ARGV 1 need
      "${AET_TEST_NEEDS_FLAGS}" "${AET_TEST_NEEDS_VALUES}" "${AET_TEST_NEEDS_LISTS}")
  if(need_UNPARSED_ARGUMENTS OR NOT EXISTS ${CMAKE_SOURCE_DIR}/unittests/${file}
     OR (DEFINED need_RESOURCE AND NOT need_RESOURCE MATCHES "^storage(_folder)?$"))
    message(FATAL_ERROR "aet_test_needs(${file} ${ARGN}): not a test file in unittests/ "
        "with what aet_add_gtest.cmake lists")
  endif()
  get_property(added GLOBAL PROPERTY AET_TEST_ADDED_${file} SET)
  if(added)
    message(FATAL_ERROR "aet_test_needs(${file}): after its executable was added")
  endif()
  set_property(GLOBAL PROPERTY AET_TEST_NEEDS_${file} "${ARGN}")
endfunction()

# The entry of test source `src` in the caller's scope: need_LABELS,
# need_RESOURCE and so on, and its path in unittests/ in aet_test_file.
macro(aet_test_needs_of src)
  get_filename_component(aet_test_file ${src} ABSOLUTE)
  file(RELATIVE_PATH aet_test_file ${CMAKE_SOURCE_DIR}/unittests ${aet_test_file})
  get_property(aet_test_entry GLOBAL PROPERTY AET_TEST_NEEDS_${aet_test_file})
  cmake_parse_arguments(need "${AET_TEST_NEEDS_FLAGS}" "${AET_TEST_NEEDS_VALUES}"
      "${AET_TEST_NEEDS_LISTS}" ${aet_test_entry})
endmacro()

function(aet_add_gtest src)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TARGET;LABEL" "LINK")
  aet_test_needs_of(${src})
  set_property(GLOBAL PROPERTY AET_TEST_ADDED_${aet_test_file} ON)
  set(emulator_never OFF)
  if(CMAKE_CROSSCOMPILING AND need_LABELS MATCHES "(^|;)(exec|death|native)(;|$)")
    set(emulator_never ON)
    add_executable(${arg_TARGET} EXCLUDE_FROM_ALL ${src})
    file(APPEND ${AET_EMULATOR_SKIPPED_LIST} "${arg_TARGET}\n")
  else()
    add_executable(${arg_TARGET} ${src})
  endif()
  target_link_libraries(${arg_TARGET} PRIVATE ${arg_LINK})
  set(props TIMEOUT ${AET_TEST_TIMEOUT})
  if(need_RESOURCE STREQUAL "storage" AND AET_PRIVATE_STORAGE)
    set_property(TARGET ${arg_TARGET} PROPERTY CROSSCOMPILING_EMULATOR
        /bin/sh ${CMAKE_SOURCE_DIR}/cmake/private_storage.sh ${AET_STORAGE_ROOT})
  elseif(need_RESOURCE)
    list(APPEND props RESOURCE_LOCK storage_root)
  endif()
  if(need_COST)
    list(APPEND props COST ${need_COST})
  endif()
  if(need_PROCESSORS)
    list(APPEND props PROCESSORS ${need_PROCESSORS})
  endif()
  if(need_WRAP)
    list(TRANSFORM need_WRAP PREPEND "-Wl,--wrap=")
    target_link_options(${arg_TARGET} PRIVATE ${need_WRAP})
  endif()
  if(NOT emulator_never)
    aet_discover_tests(${arg_TARGET} LABELS ${arg_LABEL} ${need_LABELS} PROPERTIES ${props})
  endif()
endfunction()
