# Cross-compiling for 64-bit Windows with Debian's mingw-w64 toolchain, posix thread model (GCC 12's
# win32 model has no std::thread or std::mutex). Used by scripts/windows-deps for the libraries and
# by scripts/configure --windows for the launcher; the cross-built programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZELK_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${ZELK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZELK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZELK_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${ZELK_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ZELK_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers come from the mingw sysroot and the prefix that scripts/windows-deps
# built (ZELK_WINDOWS_DEPS, from the command line or the environment), never from the Linux host.
if(NOT ZELK_WINDOWS_DEPS AND DEFINED ENV{ZELK_WINDOWS_DEPS})
  set(ZELK_WINDOWS_DEPS $ENV{ZELK_WINDOWS_DEPS})
endif()
# try_compile projects get the variable too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZELK_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${ZELK_MINGW_TRIPLE} ${ZELK_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads only the prefix's and the sysroot's .pc files (zlib's lives in the sysroot).
set(ENV{PKG_CONFIG_LIBDIR} "${ZELK_WINDOWS_DEPS}/lib/pkgconfig:/usr/${ZELK_MINGW_TRIPLE}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Test programs (gtest_discover_tests, ctest) run through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
