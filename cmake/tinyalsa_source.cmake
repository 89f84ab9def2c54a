# A real tinyalsa source tree, built into this build tree as an outside
# dependency: AET_TINYALSA_SOURCE=DIR. Nothing of DIR is copied; its sources
# compile where they are. Two layouts are known:
#   legacy: DIR/pcm.c, DIR/mixer.c, DIR/include/tinyalsa/asoundlib.h and the
#           utilities DIR/tiny*.c (the Android platform copy);
#   2.0:    DIR/src/*.c, DIR/include/tinyalsa/*.h, DIR/utils/tiny*.c.
# Results: the target `tinyalsa` (libtinyalsa.so in <build>/tinyalsa/), the
# utilities tinymix, tinyplay, tinycap, tinypcminfo beside it, and
# AET_TINYALSA_ERA (legacy or 2.0), AET_TINYALSA_SOURCE_DIR for the rest of
# the build.
set(AET_TINYALSA_SOURCE "" CACHE PATH
    "A real tinyalsa source tree to build and link instead of the simulated card's functions")

if(NOT AET_TINYALSA_SOURCE)
  return()
endif()

get_filename_component(AET_TINYALSA_SOURCE_DIR "${AET_TINYALSA_SOURCE}" ABSOLUTE
                       BASE_DIR ${CMAKE_SOURCE_DIR})
set(dir ${AET_TINYALSA_SOURCE_DIR})
if(EXISTS ${dir}/src/pcm.c AND EXISTS ${dir}/include/tinyalsa/pcm.h)
  set(AET_TINYALSA_ERA 2.0)
  file(GLOB tinyalsa_sources ${dir}/src/*.c)
  set(tinyalsa_utils_dir ${dir}/utils)
elseif(EXISTS ${dir}/pcm.c AND EXISTS ${dir}/mixer.c
       AND EXISTS ${dir}/include/tinyalsa/asoundlib.h)
  set(AET_TINYALSA_ERA legacy)
  set(tinyalsa_sources ${dir}/pcm.c ${dir}/mixer.c)
  set(tinyalsa_utils_dir ${dir})
else()
  message(FATAL_ERROR "AET_TINYALSA_SOURCE=${dir}: neither the legacy layout "
          "(pcm.c, mixer.c, include/tinyalsa/asoundlib.h) nor the 2.0 layout "
          "(src/pcm.c, include/tinyalsa/pcm.h)")
endif()

set(AET_TINYALSA_OUTPUT_DIR ${CMAKE_BINARY_DIR}/tinyalsa)

# Third-party code keeps its own warnings: the project's -Werror set is not
# imposed on it (the directory's compile options are replaced per target).
function(aet_tinyalsa_target target)
  set_target_properties(${target} PROPERTIES
      COMPILE_OPTIONS "-w"
      C_STANDARD 99
      C_EXTENSIONS ON
      C_VISIBILITY_PRESET default
      RUNTIME_OUTPUT_DIRECTORY ${AET_TINYALSA_OUTPUT_DIR}
      LIBRARY_OUTPUT_DIRECTORY ${AET_TINYALSA_OUTPUT_DIR})
endfunction()

# Plugins off: TINYALSA_USES_PLUGINS stays undefined, so 2.0 opens the
# /dev/snd nodes alone, as the legacy era does.
add_library(tinyalsa SHARED ${tinyalsa_sources})
aet_tinyalsa_target(tinyalsa)
target_include_directories(tinyalsa PUBLIC ${dir}/include)
target_compile_definitions(tinyalsa PRIVATE _GNU_SOURCE)
target_link_libraries(tinyalsa PRIVATE ${CMAKE_DL_LIBS})
# Calls between tinyalsa's own functions stay inside it (pcm_write calls
# pcm_format_to_bits, pcm_start calls pcm_prepare) even in a process that
# also holds the simulated card's tinyalsa functions; its system calls
# still resolve in the process, where the kernel-interface card serves them.
target_link_options(tinyalsa PRIVATE -Wl,-Bsymbolic-functions)
if(AET_TINYALSA_ERA STREQUAL "2.0")
  # pcm_read and pcm_write are deprecated outside Android builds; they are
  # what the handset's library calls.
  target_compile_options(tinyalsa INTERFACE -Wno-deprecated-declarations)
endif()
add_library(aet::tinyalsa_source ALIAS tinyalsa)

set(AET_TINYALSA_UTILS tinymix tinyplay tinycap tinypcminfo)
foreach(util ${AET_TINYALSA_UTILS})
  add_executable(${util} ${tinyalsa_utils_dir}/${util}.c)
  aet_tinyalsa_target(${util})
  target_link_libraries(${util} PRIVATE tinyalsa m)
  # The 2.0 utilities include "optparse.h" from their own folder.
  target_include_directories(${util} PRIVATE ${tinyalsa_utils_dir})
  # The legacy utilities use Bionic's __unused from <sys/cdefs.h>.
  target_compile_definitions(${util} PRIVATE "__unused=__attribute__((unused))")
endforeach()

message(STATUS "tinyalsa from source: ${dir} (${AET_TINYALSA_ERA} layout)")
