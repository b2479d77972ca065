# Cross build for 64-bit Windows with Debian's MinGW-w64 (the posix-threads
# compilers, whose C++ runtime has std::thread and friends):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The tests run under wine through scripts/wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARNIS_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARNIS_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARNIS_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TARNIS_MINGW_PREFIX}-windres)

# Headers and libraries come from the cross root only; programs run during
# the build are the build machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/${TARNIS_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: the C++ runtime, libgcc and winpthread linked in,
# so that nothing but system DLLs has to sit beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# ctest and test discovery run the cross-built programs under wine, in a
# private prefix (the wrapper says which).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
