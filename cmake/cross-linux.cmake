# Shared part of the cross toolchain files: Debian's cross compilers with
# the target's multiarch packages (/usr/lib/<triplet>), and qemu-user as the
# emulator that runs the target's programs (tests and their discovery).
# The including file sets AET_CROSS_TRIPLET, CMAKE_SYSTEM_PROCESSOR and
# AET_CROSS_QEMU. AET_CROSS_CLANG=ON compiles with clang --target instead
# of the triplet's GCC (linking through the same cross binutils).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${AET_CROSS_TRIPLET})

if(AET_CROSS_CLANG)
  set(CMAKE_C_COMPILER clang)
  set(CMAKE_CXX_COMPILER clang++)
  set(CMAKE_C_COMPILER_TARGET ${AET_CROSS_TRIPLET})
  set(CMAKE_CXX_COMPILER_TARGET ${AET_CROSS_TRIPLET})
else()
  set(CMAKE_C_COMPILER ${AET_CROSS_TRIPLET}-gcc)
  set(CMAKE_CXX_COMPILER ${AET_CROSS_TRIPLET}-g++)
endif()

# pkg-config reads the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${AET_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)

# Programs run on the target's multiarch runtime (/lib/ld-linux-*.so,
# /usr/lib/<triplet>). Not qemu's -L /usr/<triplet>: its loader, from the
# cross compiler's glibc, would load the multiarch libc.so.6 of another
# build through the host's ld.so.cache, and pthread_create fails there.
set(CMAKE_CROSSCOMPILING_EMULATOR ${AET_CROSS_QEMU})

# try_compile projects read this file again: they must see the same choice.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES AET_CROSS_CLANG)
