# aet_discover_tests(TARGET SOURCE [LABELS label ...] [PROPERTIES name value ...])
#
# gtest_discover_tests for the executable TARGET built from SOURCE: one ctest
# test per test case, each run in its own process, with the given properties
# and labels, and those that "ctest-label: NAME" markers in SOURCE give
# (ctest -L, -LE). A marker in the comment right above a test labels that
# test; above a fixture's declaration (class, struct or using), that suite;
# anywhere else, every test of the file. Markers in one comment add up; each
# test takes the labels of one comment and of the file.
#
# Labels say what a test needs: "threads" (it starts a thread), "death" (a
# death test: it runs the executable again), "exec" (it runs another
# program), "native" (the host itself: ioctls the emulator does not know,
# timing at native speed). The cross test presets leave out "death" and
# "exec", which the emulator cannot follow into the new process, and
# "native"; by default "threads" too.
include(GoogleTest)

# PRE_TEST lists each executable's tests when ctest starts, one after the
# other; POST_BUILD lists them as part of the build, in parallel (the cross
# builds, whose listing runs under the emulator).
set(AET_DISCOVERY_MODE PRE_TEST CACHE STRING "gtest_discover_tests DISCOVERY_MODE")

# gtest_discover_tests with the properties and labels given (a list). The
# labels are set by a script ctest reads after the discovered tests: as a
# property of gtest_discover_tests a list would be split on the way.
function(aet_discover_labelled target labels props)
  get_property(count TARGET ${target} PROPERTY AET_DISCOVERIES)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_property(TARGET ${target} PROPERTY AET_DISCOVERIES ${count})
  set(tests aet_tests_${target}_${count})
  gtest_discover_tests(${target} DISCOVERY_MODE ${AET_DISCOVERY_MODE} ${ARGN} TEST_LIST ${tests}
      PROPERTIES ${props})
  list(FILTER labels EXCLUDE REGEX "^$")
  if(labels)
    list(REMOVE_DUPLICATES labels)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels_${count}.cmake)
    file(WRITE ${script} "if(${tests})\n"
        "  set_tests_properties(\${${tests}} PROPERTIES LABELS \"${labels}\")\n"
        "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# The "ctest-label" markers of SOURCE: in `scopes_var`, "label,label|gtest
# filter" per labelled test or suite; in `file_labels_var`, the labels of
# every test of the file.
function(aet_source_labels src scopes_var file_labels_var)
  file(READ ${src} text)
  # List separators and brackets of the source would split the matches.
  string(REGEX REPLACE "[][;]" "_" text "${text}")
  string(REGEX MATCHALL
      "ctest-label: [A-Za-z0-9_]+[^\n]*\n([ \t]*//[^\n]*\n)*[^\n]*" blocks "${text}")

  set(file_labels "")
  set(scopes "")
  set(id "[ \t]*([A-Za-z0-9_]+)[ \t]*")
  foreach(block IN LISTS blocks)
    string(REGEX MATCHALL "ctest-label: [A-Za-z0-9_]+" names "${block}")
    list(TRANSFORM names REPLACE "ctest-label: " "")
    string(REPLACE ";" "," names "${names}")
    string(REGEX REPLACE ".*\n" "" code "${block}")
    if(code MATCHES "^[ \t]*(TYPED_)?TEST(_F|_P)?\\(${id},${id}\\)")
      set(s ${CMAKE_MATCH_3})
      set(t ${CMAKE_MATCH_4})
      # Plain, instantiated ("Prefix/Suite.Test/0") and typed ("Suite/0.Test").
      list(APPEND scopes "${names}|${s}.${t}:*/${s}.${t}/*:${s}/*.${t}")
    elseif(code MATCHES "^[ \t]*(TYPED_)?TEST")
      message(FATAL_ERROR "${src}: put the test after \"ctest-label\" on one line: ${code}")
    elseif(code MATCHES "^[ \t]*(class|struct|using)${id}")
      set(s ${CMAKE_MATCH_2})
      list(APPEND scopes "${names}|${s}.*:*/${s}.*:${s}/*")
    else()
      list(APPEND file_labels ${names})
    endif()
  endforeach()
  string(REPLACE "," ";" file_labels "${file_labels}")
  set(${scopes_var} "${scopes}" PARENT_SCOPE)
  set(${file_labels_var} "${file_labels}" PARENT_SCOPE)
endfunction()

function(aet_discover_tests target src)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "LABELS;PROPERTIES")
  aet_source_labels(${src} scopes labels)
  set(file_labels ${arg_LABELS} ${labels})

  # One discovery per set of labels, its tests chosen by a gtest filter.
  set(label_sets "")
  foreach(scope IN LISTS scopes)
    string(REPLACE "|" ";" parts "${scope}")
    list(GET parts 0 names)
    list(GET parts 1 filter)
    list(APPEND label_sets ${names})
    list(APPEND filter_${names} ${filter})
  endforeach()
  list(REMOVE_DUPLICATES label_sets)
  set(labelled "")
  foreach(names IN LISTS label_sets)
    string(REPLACE ";" ":" filter "${filter_${names}}")
    string(REPLACE "," ";" names "${names}")
    aet_discover_labelled(${target} "${file_labels};${names}" "${arg_PROPERTIES}"
        TEST_FILTER ${filter})
    list(APPEND labelled ${filter})
  endforeach()
  if(labelled)
    string(REPLACE ";" ":" labelled "${labelled}")
    aet_discover_labelled(${target} "${file_labels}" "${arg_PROPERTIES}"
        TEST_FILTER "-${labelled}")
  else()
    aet_discover_labelled(${target} "${file_labels}" "${arg_PROPERTIES}")
  endif()
endfunction()
