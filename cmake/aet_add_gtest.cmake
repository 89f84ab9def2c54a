# aet_add_gtest(<source> TARGET <name> [LABEL <label>] LINK <library>...)
#
# One GoogleTest executable from one test file; every test case runs in its
# own process under ctest. Markers in the file:
#   "ctest-resource: storage"  the file uses the fixed files of the storage
#                              root: each of its tests runs with a root of its
#                              own (private_storage.sh) where the host allows
#                              it, else never beside another such test;
#   "ctest-resource: storage folder"  the same, and it also writes beside
#                              the root (or links across it): never beside
#                              another such test;
#   "ctest-label: NAME"        the test, the suite or the file it stands by
#                              is under NAME (ctest -L NAME; see
#                              aet_discover_tests.cmake);
#   "ctest-cost: N"            each of its tests takes about N seconds (a
#                              factory run, a program started): ctest -j
#                              starts the costliest first, so that they do
#                              not end the run alone (later runs go by the
#                              times measured);
#   "ctest-processors: N"      each of its tests keeps N processors busy
#                              (a factory run: the station, the card and a
#                              worker at once): ctest -j counts it as N tests;
#   "link-wrap: SYMBOL ..."    the linked objects' calls of those functions go
#                              through the test's own __wrap_SYMBOL.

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
# "death", "native"): a file whose every test is one of them is compiled
# only on request (not by the default target) and registers no test. Their
# names go to not-built-for-the-emulator.txt in the build folder.
set(AET_EMULATOR_SKIPPED_LIST ${CMAKE_BINARY_DIR}/not-built-for-the-emulator.txt)
get_property(listed GLOBAL PROPERTY AET_EMULATOR_SKIPPED_LIST SET)
if(NOT listed)
  set_property(GLOBAL PROPERTY AET_EMULATOR_SKIPPED_LIST ON)
  file(REMOVE ${AET_EMULATOR_SKIPPED_LIST})
endif()

function(aet_add_gtest src)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TARGET;LABEL" "LINK")
  set(emulator_never OFF)
  if(CMAKE_CROSSCOMPILING)
    aet_source_labels(${src} scopes file_labels)
  endif()
  if(CMAKE_CROSSCOMPILING AND file_labels MATCHES "(^|;)(exec|death|native)(;|$)")
    set(emulator_never ON)
    add_executable(${arg_TARGET} EXCLUDE_FROM_ALL ${src})
    file(APPEND ${AET_EMULATOR_SKIPPED_LIST} "${arg_TARGET}\n")
  else()
    add_executable(${arg_TARGET} ${src})
  endif()
  target_link_libraries(${arg_TARGET} PRIVATE ${arg_LINK})
  set(props TIMEOUT ${AET_TEST_TIMEOUT})
  file(STRINGS ${src} uses_storage REGEX "ctest-resource: storage")
  string(FIND "${uses_storage}" "ctest-resource: storage folder" folder_at)
  if(uses_storage AND AET_PRIVATE_STORAGE AND folder_at EQUAL -1)
    set_property(TARGET ${arg_TARGET} PROPERTY CROSSCOMPILING_EMULATOR
        /bin/sh ${CMAKE_SOURCE_DIR}/cmake/private_storage.sh ${AET_STORAGE_ROOT})
  elseif(uses_storage)
    list(APPEND props RESOURCE_LOCK storage_root)
  endif()
  file(STRINGS ${src} cost_line REGEX "ctest-cost: [0-9.]+" LIMIT_COUNT 1)
  if(cost_line)
    string(REGEX REPLACE ".*ctest-cost: ([0-9.]+).*" "\\1" cost "${cost_line}")
    list(APPEND props COST ${cost})
  endif()
  file(STRINGS ${src} processors_line REGEX "ctest-processors: [0-9]+" LIMIT_COUNT 1)
  if(processors_line)
    string(REGEX REPLACE ".*ctest-processors: ([0-9]+).*" "\\1" processors "${processors_line}")
    list(APPEND props PROCESSORS ${processors})
  endif()
  file(STRINGS ${src} wrap_line REGEX "link-wrap: [A-Za-z0-9_ ]+" LIMIT_COUNT 1)
  if(wrap_line)
    string(REGEX REPLACE ".*link-wrap: ([A-Za-z0-9_ ]+).*" "\\1" wraps "${wrap_line}")
    separate_arguments(wraps)
    list(TRANSFORM wraps PREPEND "-Wl,--wrap=")
    target_link_options(${arg_TARGET} PRIVATE ${wraps})
  endif()
  if(NOT emulator_never)
    aet_discover_tests(${arg_TARGET} ${src} LABELS ${arg_LABEL} PROPERTIES ${props})
  endif()
endfunction()
