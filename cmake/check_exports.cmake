# Compares the dynamic symbols a library defines with the names its public
# header exports (declarations marked AET_EXPORT) and with its export map.
# Also checks that it imports no simcard_ symbol: the library may call only
# what tinyalsa has.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
    OUTPUT_VARIABLE defined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
set(exported "")
string(REPLACE "\n" ";" lines "${defined}")
foreach(line ${lines})
  if(line MATCHES "^[0-9a-f]+ [A-Za-z] (.+)$")
    set(sym "${CMAKE_MATCH_1}")
    # Symbol versions of the map's node are not interface names.
    if(NOT sym MATCHES "^_" AND NOT sym MATCHES "@")
      list(APPEND exported "${sym}")
    endif()
  endif()
endforeach()
list(SORT exported)

file(READ ${HEADER} header)
# Join continuation lines so every declaration reads as one line.
string(REGEX REPLACE "\n[ \t]+" " " header "${header}")
# Array bounds and the ';' would disturb CMake's list splitting.
string(REGEX REPLACE "\\[[A-Za-z0-9_ ]*\\]" "" header "${header}")
string(REGEX MATCHALL "AET_EXPORT [a-z][^;]*" decls "${header}")
set(declared "")
foreach(decl ${decls})
  if(decl MATCHES "^AET_EXPORT extern ")
    # A variable: the last name of the declaration.
    if(decl MATCHES "([A-Za-z_][A-Za-z0-9_]*) *$")
      list(APPEND declared "${CMAKE_MATCH_1}")
    endif()
  elseif(decl MATCHES "([A-Za-z_][A-Za-z0-9_]*) *\\(")
    list(APPEND declared "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT declared)

file(READ ${EXPORT_MAP} map)
string(REGEX MATCH "global:([^}]*)local:" global_part "${map}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*;" mapped "${CMAKE_MATCH_1}")
list(TRANSFORM mapped REPLACE ";" "")
list(SORT mapped)

set(failed FALSE)
if(NOT exported STREQUAL declared)
  message(SEND_ERROR "exported symbols differ from the header\n exported: ${exported}\n declared: ${declared}")
  set(failed TRUE)
endif()
if(NOT mapped STREQUAL declared)
  message(SEND_ERROR "export map differs from the header\n map: ${mapped}\n declared: ${declared}")
  set(failed TRUE)
endif()

execute_process(COMMAND ${NM} -D --undefined-only ${LIBRARY} OUTPUT_VARIABLE undefined)
if(undefined MATCHES "simcard_")
  message(SEND_ERROR "the library imports simulator-only symbols:\n${undefined}")
  set(failed TRUE)
endif()
if(failed)
  message(FATAL_ERROR "export check failed")
endif()
list(LENGTH exported count)
message(STATUS "${count} exported names match the header and the export map")
