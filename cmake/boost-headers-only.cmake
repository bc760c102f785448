# Lets a cross compiler see Debian's Boost headers and nothing else of /usr/include.
# Boost's header-only libraries are platform-neutral, but Debian installs them
# in /usr/include beside glibc's headers. A directory in the build tree that
# holds only a link to them lets the cross compiler see Boost and nothing else.
get_property(zvdice_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT zvdice_in_try_compile)
  set(ZVDICE_BOOST_HEADERS /usr/include/boost CACHE PATH "Boost headers for the cross build")
  set(zvdice_boost_root ${CMAKE_BINARY_DIR}/cross-boost)
  if(NOT IS_SYMLINK ${zvdice_boost_root}/boost AND EXISTS ${ZVDICE_BOOST_HEADERS}/version.hpp)
    file(MAKE_DIRECTORY ${zvdice_boost_root})
    file(CREATE_LINK ${ZVDICE_BOOST_HEADERS} ${zvdice_boost_root}/boost SYMBOLIC)
  endif()
  set(Boost_INCLUDE_DIR ${zvdice_boost_root} CACHE PATH "Boost headers, seen through the build tree")
  set(Boost_NO_BOOST_CMAKE ON)
  set(Boost_NO_SYSTEM_PATHS ON)
endif()
