# Checks that LIBRARY names NEEDED in its dynamic section and finds it in
# DIR through its run path, and that it defines none of FORBIDDEN (a
# semicolon list): the functions it must take from that library.
execute_process(COMMAND ${READELF} -d ${LIBRARY}
    OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
if(NOT dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[${NEEDED}\\]")
  message(FATAL_ERROR "${LIBRARY} does not need ${NEEDED}:\n${dynamic}")
endif()
if(NOT dynamic MATCHES "\\(RUNPATH\\)[^\n]*[[:]${DIR}[]:]")
  message(FATAL_ERROR "${LIBRARY} does not look for ${NEEDED} in ${DIR}:\n${dynamic}")
endif()
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE defined)
foreach(sym ${FORBIDDEN})
  if(defined MATCHES " ${sym}\n")
    message(FATAL_ERROR "${LIBRARY} defines ${sym} itself")
  endif()
endforeach()
