# The labels of one executable's tests (ctest -L, -LE; the cross test
# presets leave some out). ctest reads this after it has discovered the
# tests, so a suite added or renamed is labelled without a re-configure.
# A test is under the labels of its file (aet_test_needs) and those the
# ending of its suite's name says, below (BUILDING.md says what each label
# means); endings add up, as in "FooThreadsDeathTest".
set(AET_SUITE_ENDINGS DeathTest Threads Exec Native Stress)
set(AET_SUITE_LABELS death threads exec native stress)

# The labels the suite of the test named `test` says: "Suite.Test", an
# instantiated "Prefix/Suite.Test/Name" or a typed "Suite/0.Test".
function(aet_suite_labels test var)
  string(REGEX REPLACE "\\..*" "" suite "${test}")
  string(REGEX REPLACE "/[0-9]+$" "" suite "${suite}")
  string(REGEX REPLACE ".*/" "" suite "${suite}")
  set(labels "")
  set(more ON)
  while(more)
    set(more OFF)
    foreach(ending label IN ZIP_LISTS AET_SUITE_ENDINGS AET_SUITE_LABELS)
      if(suite MATCHES "^(.+)${ending}$")
        set(suite ${CMAKE_MATCH_1})
        list(APPEND labels ${label})
        set(more ON)
      endif()
    endforeach()
  endwhile()
  set(${var} "${labels}" PARENT_SCOPE)
endfunction()

# Labels each of `tests` with `file_labels` and those of its suite.
function(aet_label_tests tests file_labels)
  set(groups "")
  foreach(test IN LISTS tests)
    aet_suite_labels("${test}" labels)
    list(APPEND labels ${file_labels})
    if(labels)
      list(REMOVE_DUPLICATES labels)
      list(SORT labels)
      string(MAKE_C_IDENTIFIER "aet_labels_${labels}" group)
      if(NOT DEFINED ${group})
        list(APPEND groups ${group})
        set(${group}_labels "${labels}")
      endif()
      list(APPEND ${group} "${test}")
    endif()
  endforeach()
  foreach(group IN LISTS groups)
    set_tests_properties(${${group}} PROPERTIES LABELS "${${group}_labels}")
  endforeach()
endfunction()
