# Cross build for 64-bit Windows with Debian's MinGW-w64 toolchain (the POSIX thread model, which
# std::thread and std::mutex need). Used by scripts/test/63-desktop-windows.sh for the host and for the
# libraries it builds from Debian's source packages.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOVEL_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOVEL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOVEL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TOVEL_MINGW_PREFIX}-windres)
set(CMAKE_AR ${TOVEL_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TOVEL_MINGW_PREFIX}-ranlib CACHE FILEPATH "")

# Headers and libraries come from the toolchain's own tree and from the prefixes given in
# CMAKE_PREFIX_PATH (the libraries built for Windows), never from the Linux system's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${TOVEL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs run on machines without the toolchain's runtime DLLs (and under Wine in the
# tests), so the C and C++ runtimes and the thread library are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
