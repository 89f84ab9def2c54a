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

if(NOT AET_KERNEL_FRONT)
  return()
endif()

# The suite runs over the real tinyalsa of this build, which reaches the
# card through the kernel-interface front linked into every executable.
# Test sources see that tinyalsa's header before the simulated card's, as
# the library's objects do (the 2.0 pcm_config is wider).
set(AET_TEST_OBJECTS aet_objects_source)
set(AET_TEST_CARD tinyalsa ${AET_KERNEL_FRONT})

# Both fronts over one model, in one library: the simulated card's tinyalsa
# functions and the kernel interface that a real tinyalsa loaded beside
# them reaches (exports: both fronts' maps).
add_library(simcard_fronts SHARED EXCLUDE_FROM_ALL
    ${SIMCARD_TINYALSA_SOURCES} ${SIMCARD_KERNEL_SOURCES} $<TARGET_OBJECTS:simcard_model>)
target_include_directories(simcard_fronts PUBLIC
    ${CMAKE_SOURCE_DIR}/sim/include ${SIMCARD_TINYALSA_INCLUDE})
target_include_directories(simcard_fronts PRIVATE ${CMAKE_SOURCE_DIR}/sim)
target_link_libraries(simcard_fronts PRIVATE Threads::Threads PkgConfig::SAMPLERATE ${CMAKE_DL_LIBS})
set_target_properties(simcard_fronts PROPERTIES
    CXX_VISIBILITY_PRESET default C_VISIBILITY_PRESET default)
file(READ ${CMAKE_SOURCE_DIR}/sim/kernel/simcard_kernel.map kernel_map)
string(REGEX MATCH "global:([^}]*)local:" kernel_globals "${kernel_map}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/simcard_fronts.map
     "{\n  global:\n    pcm_*;\n    mixer_*;${CMAKE_MATCH_1}local:\n    *;\n};\n")
target_link_options(simcard_fronts PRIVATE -Wl,--no-undefined
    -Wl,--version-script=${CMAKE_CURRENT_BINARY_DIR}/simcard_fronts.map)

# The simulated card's own tests (unittests/sim/ and its folders) check its
# tinyalsa functions: they still run over those, in this build's era. A file
# that compares them with the real tinyalsa says BOTH_FRONTS in its entry
# (aet_test_needs).
function(aet_sim_card_test src var)
  string(FIND "${src}" "${CMAKE_SOURCE_DIR}/unittests/sim/" at)
  if(at EQUAL 0)
    set(${var} ON PARENT_SCOPE)
  else()
    set(${var} OFF PARENT_SCOPE)
  endif()
endfunction()
function(aet_test_links src objects_var card_var support_var)
  aet_test_needs_of(${src})
  aet_sim_card_test(${src} sim_card)
  if(need_BOTH_FRONTS)
    # No library objects: they would bring the simulated card a second time.
    set(${objects_var} "" PARENT_SCOPE)
    set(${card_var} simcard_fronts PARENT_SCOPE)
    set(${support_var} aet_test_support_fronts PARENT_SCOPE)
  elseif(sim_card)
    set(${objects_var} aet_objects PARENT_SCOPE)
    set(${card_var} simcard PARENT_SCOPE)
    set(${support_var} aet_test_support_simcard PARENT_SCOPE)
  else()
    set(${objects_var} ${AET_TEST_OBJECTS} PARENT_SCOPE)
    set(${card_var} ${AET_TEST_CARD} PARENT_SCOPE)
    set(${support_var} aet_test_support PARENT_SCOPE)
  endif()
endfunction()

# The comparison loads this build's libtinyalsa.so. The other tests, but
# the simulated card's own, reach the card at its kernel interface, where a
# reader or writer late by a buffer overruns as on the handset.
function(aet_test_defines src target)
  aet_sim_card_test(${src} sim_card)
  if(NOT sim_card)
    target_compile_definitions(${target} PRIVATE AET_CARD_AT_KERNEL_INTERFACE=1)
  endif()
  aet_test_needs_of(${src})
  if(need_BOTH_FRONTS)
    target_compile_definitions(${target} PRIVATE
        AET_FIDELITY_TINYALSA="$<TARGET_FILE:tinyalsa>" AET_FIDELITY_ERA="${AET_TINYALSA_ERA}")
    add_dependencies(${target} tinyalsa)
  endif()
endfunction()

# The simulated card behaves as this build's era unless SIMCARD_ERA says
# otherwise: its tinyalsa functions, its error texts and the tests'
# expectations of them.
target_compile_definitions(simcard_model PRIVATE SIMCARD_DEFAULT_ERA="${AET_TINYALSA_ERA}")

# tinyalsa 2.0's own test suite, built from its source tree and run over the
# kernel-interface card under simcard-run, paced at real time (its transfer
# tests time 20 periods against the rate, within 100 ms, so they run alone).
# Card 0 stands for its loopback card, device 0 both ways. Left out:
#   - PcmLoopbackTest.*: it needs a device whose capture hears its playback.
#   - PcmOutTest.GetConfig: it compares pcm_get_config with the config asked,
#     byte for byte, but pcm_open (pcm_set_config) writes the granted
#     avail_min back into the handle's config (from 0 to the period size, as
#     it must send a non-zero one), so the two differ on any device.
if(AET_TINYALSA_ERA STREQUAL "2.0" AND EXISTS ${AET_TINYALSA_SOURCE_DIR}/tests/src
   AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize" AND NOT CMAKE_CROSSCOMPILING)
  find_package(GTest REQUIRED)
  file(GLOB tinyalsa_suite_sources ${AET_TINYALSA_SOURCE_DIR}/tests/src/*.cc)
  add_executable(tinyalsa_own_tests ${tinyalsa_suite_sources})
  set_target_properties(tinyalsa_own_tests PROPERTIES
      COMPILE_OPTIONS "-w" CXX_STANDARD 17 RUNTIME_OUTPUT_DIRECTORY ${AET_TINYALSA_OUTPUT_DIR})
  target_include_directories(tinyalsa_own_tests PRIVATE ${AET_TINYALSA_SOURCE_DIR}/tests/include)
  target_compile_definitions(tinyalsa_own_tests PRIVATE
      TEST_LOOPBACK_CARD=0 TEST_LOOPBACK_PLAYBACK_DEVICE=0 TEST_LOOPBACK_CAPTURE_DEVICE=0
      MAX_CARD_INDEX=0)
  target_link_libraries(tinyalsa_own_tests PRIVATE tinyalsa GTest::gtest GTest::gtest_main
                        Threads::Threads ${CMAKE_DL_LIBS})
  add_test(NAME tinyalsa_own_suite
      COMMAND $<TARGET_FILE:simcard-run> --speed 1 $<TARGET_FILE:tinyalsa_own_tests>
              --gtest_filter=-PcmLoopbackTest*:PcmOutTest.GetConfig)
  set_tests_properties(tinyalsa_own_suite PROPERTIES
      LABELS "tinyalsa_source;exec" RUN_SERIAL TRUE TIMEOUT ${AET_TEST_TIMEOUT})
endif()
