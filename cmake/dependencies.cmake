# Logging: Android's liblog. On Debian it is android-liblog-dev, which keeps
# the library outside the default search path (hence the rpath).
find_path(AET_LOG_INCLUDE_DIR android/log.h PATHS /usr/include/android)
find_library(AET_LOG_LIBRARY NAMES log
    PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android
    PATH_SUFFIXES android)
if(NOT AET_LOG_INCLUDE_DIR OR NOT AET_LOG_LIBRARY)
  message(FATAL_ERROR "liblog not found: apt-get install android-liblog-dev")
endif()
add_library(aet::log UNKNOWN IMPORTED)
set_target_properties(aet::log PROPERTIES
    IMPORTED_LOCATION ${AET_LOG_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${AET_LOG_INCLUDE_DIR})
get_filename_component(AET_LOG_LIBDIR ${AET_LOG_LIBRARY} DIRECTORY)
list(APPEND CMAKE_INSTALL_RPATH ${AET_LOG_LIBDIR})

# Host side only (the simulated card and the front end's view of it):
# libsamplerate converts a WAV source to a capture stream's rate, libsndfile
# reads any PCM WAV for aet --mic. The handset build needs neither.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)

# tinyalsa: which one the shipped library links is decided here alone.
set(AET_TINYALSA_RESOLVED sim)
if(AET_TINYALSA STREQUAL "auto" OR AET_TINYALSA STREQUAL "system")
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(TINYALSA QUIET IMPORTED_TARGET tinyalsa)
  endif()
  if(TINYALSA_FOUND)
    set(AET_TINYALSA_RESOLVED system)
    add_library(aet::tinyalsa_system INTERFACE IMPORTED)
    target_link_libraries(aet::tinyalsa_system INTERFACE PkgConfig::TINYALSA)
    # tinyalsa 2.x marks pcm_read/pcm_write deprecated unless ANDROID is
    # defined; the legacy-compatible calls are what the handset links.
    if(TINYALSA_VERSION VERSION_GREATER_EQUAL 2)
      target_compile_options(aet::tinyalsa_system INTERFACE
          -Wno-deprecated-declarations)
    endif()
  elseif(AET_TINYALSA STREQUAL "system")
    message(FATAL_ERROR "AET_TINYALSA=system but pkg-config finds no tinyalsa")
  endif()
elseif(NOT AET_TINYALSA STREQUAL "sim")
  message(FATAL_ERROR "AET_TINYALSA must be auto, sim or system")
endif()

# The factory run's audio analysis: KissFFT's real transforms in float
# (libkissfft-dev), as the handset's vendor module builds them.
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
add_library(aet::kissfft ALIAS PkgConfig::KISSFFT)

# The factory run's limits file and report.json: jsoncpp (libjsoncpp-dev),
# which the platform carries for vendor code.
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
add_library(aet::jsoncpp ALIAS PkgConfig::JSONCPP)
