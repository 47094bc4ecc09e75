# Cross-builds the programs for 64-bit Windows with Debian's mingw-w64
# toolchain (package g++-mingw-w64-x86-64): sonotape.exe and tapesum.exe,
# and tapeload.exe given libsndfile built by cmake/sndfile-mingw.sh:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#       [-DMIKROSHA_SNDFILE_PREFIX=$PWD/build-win/sndfile]
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
# The POSIX thread model: its C++ library has std::thread (linked
# statically, like the rest of the runtime).
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
