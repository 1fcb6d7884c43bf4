# Cross compilation for Windows on x86-64 with Debian's MinGW-w64 compilers.
# The -posix variants carry std::thread (winpthreads); the -win32 ones do not.
# Everything links statically so the programs need no compiler run-time DLL.
#
# Libraries built for the target (SDL2, the Vulkan headers) are found through
# CMAKE_FIND_ROOT_PATH / CMAKE_PREFIX_PATH, given on the command line; the
# host's own /usr/include and /usr/lib never take part.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(SNAKE_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER   ${SNAKE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SNAKE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${SNAKE_MINGW_TRIPLE}-windres)
set(CMAKE_AR           ${SNAKE_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB       ${SNAKE_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${SNAKE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
