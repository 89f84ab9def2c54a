# Checks of a build over a real tinyalsa source tree (AET_TINYALSA_SOURCE).

# The shipped library takes every tinyalsa function from the libtinyalsa.so
# built here, found through its run path.
add_test(NAME library_needs_built_tinyalsa
    COMMAND ${CMAKE_COMMAND}
            -DLIBRARY=$<TARGET_FILE:audio_engineer_test>
            -DNEEDED=libtinyalsa.so
            -DDIR=${AET_TINYALSA_OUTPUT_DIR}
            "-DFORBIDDEN=pcm_open;pcm_write;pcm_read;mixer_open;mixer_ctl_set_value"
            -DREADELF=${CMAKE_READELF} -DNM=${CMAKE_NM}
            -P ${CMAKE_SOURCE_DIR}/cmake/check_needed.cmake)
set_tests_properties(library_needs_built_tinyalsa PROPERTIES LABELS tinyalsa_source)
