# Shared part of the mingw-w64 cross toolchains (posix threads flavour, as
# Debian ships it). The including file sets PORTLARK_MINGW_TRIPLE and
# CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${PORTLARK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PORTLARK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PORTLARK_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${PORTLARK_MINGW_TRIPLE}-objdump)

# Only the target's own tree and the libraries scripts/windows-deps.sh made;
# never the build machine's Linux headers and libraries.
set(CMAKE_FIND_ROOT_PATH /usr/${PORTLARK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

