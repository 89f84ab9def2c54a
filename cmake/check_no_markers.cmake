# Fails when a test source under DIRS (a semicolon list of folders) holds a
# comment marker that once said how its tests run: the build reads that from
# the folder's table (aet_test_needs) and from the suites' names
# (aet_test_labels.cmake), and a marker would only mislead.
set(marker "(ctest-(label|resource|cost|processors|over)|link-wrap): ")
set(found "")
foreach(dir IN LISTS DIRS)
  file(GLOB_RECURSE sources ${dir}/*.c ${dir}/*.cc ${dir}/*.cpp ${dir}/*.h)
  foreach(src IN LISTS sources)
    file(STRINGS ${src} lines REGEX "${marker}")
    foreach(line IN LISTS lines)
      string(APPEND found "\n${src}: ${line}")
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "markers the build no longer reads; say it in the folder's "
      "aet_test_needs table or in the suite's name:${found}")
endif()
