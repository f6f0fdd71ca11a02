# Cross build for aarch64 (Debian's arm64) against the sysroot that scripts/arm64-sysroot makes:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DLV_SYSROOT=DIR
# (./dev build --arch arm64 does this). LV_CROSS_COMPILER: clang (--target, with lld; the default:
# it builds this project in half the processor time of GCC's cross compiler, docs/performance.md) or
# gcc (Debian's crossbuild-essential-arm64).
# Programs of this build that the build or ctest runs (the tests, their discovery) run under
# qemu-aarch64-static with the sysroot as their root for libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(LV_DEB_ARCH arm64 CACHE STRING "Debian architecture of the binaries")

# Try-compile projects get the toolchain file again, without the cache: the sysroot comes through
# the environment too.
if(NOT LV_SYSROOT AND DEFINED ENV{LV_SYSROOT})
  set(LV_SYSROOT "$ENV{LV_SYSROOT}")
endif()
if(NOT LV_SYSROOT OR NOT EXISTS "${LV_SYSROOT}/usr/lib/aarch64-linux-gnu")
  message(FATAL_ERROR "LV_SYSROOT must name the arm64 sysroot (scripts/arm64-sysroot prints it)")
endif()
set(ENV{LV_SYSROOT} "${LV_SYSROOT}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LV_SYSROOT LV_CROSS_COMPILER)
set(CMAKE_SYSROOT "${LV_SYSROOT}")

if(NOT LV_CROSS_COMPILER)
  set(LV_CROSS_COMPILER clang)
endif()
if(LV_CROSS_COMPILER STREQUAL "gcc")
  set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
  set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
elseif(LV_CROSS_COMPILER STREQUAL "clang")
  set(CMAKE_C_COMPILER clang)
  set(CMAKE_CXX_COMPILER clang++)
  set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
  set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
  # LLVM's linker: the GNU one clang would otherwise look for is aarch64-linux-gnu-ld. --as-needed,
  # which Debian's GCC passes by default: the binaries then need the libraries the x86_64 build's
  # do, and the runtime package's Depends name the same packages.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -Wl,--as-needed")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld -Wl,--as-needed")
else()
  message(FATAL_ERROR "LV_CROSS_COMPILER is gcc or clang, not ${LV_CROSS_COMPILER}")
endif()

# Headers, libraries and CMake packages only from the sysroot; programs (pkg-config, dpkg-shlibdeps)
# from this machine.
set(CMAKE_FIND_ROOT_PATH "${LV_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# pkg-config reads the sysroot's .pc files only, and prefixes their paths with it.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${LV_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${LV_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${LV_SYSROOT}/usr/lib/pkgconfig:${LV_SYSROOT}/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static -L "${LV_SYSROOT}")
