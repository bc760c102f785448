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

# Boost's header-only libraries are platform-neutral, but Debian installs them
# in /usr/include beside glibc's headers. A directory in the build tree that
# holds only a link to them lets the cross compiler see Boost and nothing else.
get_property(zvdice_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT zvdice_in_try_compile)
  set(ZVDICE_BOOST_HEADERS /usr/include/boost CACHE PATH "Boost headers for the cross build")
  set(zvdice_boost_root ${CMAKE_BINARY_DIR}/mingw-w64-boost)
  if(NOT IS_SYMLINK ${zvdice_boost_root}/boost AND EXISTS ${ZVDICE_BOOST_HEADERS}/version.hpp)
    file(MAKE_DIRECTORY ${zvdice_boost_root})
    file(CREATE_LINK ${ZVDICE_BOOST_HEADERS} ${zvdice_boost_root}/boost SYMBOLIC)
  endif()
  set(Boost_INCLUDE_DIR ${zvdice_boost_root} CACHE PATH "Boost headers, seen through the build tree")
  set(Boost_NO_BOOST_CMAKE ON)
  set(Boost_NO_SYSTEM_PATHS ON)
endif()
