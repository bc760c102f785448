# Cross-compiles for Windows x86-64 with Debian's MinGW-w64 (posix thread model, for std::mutex).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZVDICE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZVDICE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZVDICE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZVDICE_MINGW_TRIPLET}-windres)

# Headers and libraries come from the MinGW-w64 tree only: the Linux system
# directories would hand glibc's headers to the cross compiler.
set(CMAKE_FIND_ROOT_PATH /usr/${ZVDICE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

include(${CMAKE_CURRENT_LIST_DIR}/boost-headers-only.cmake)
