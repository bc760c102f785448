# What `cmake --install` puts where, and the packages CPack makes of it: a
# Debian package (cpack -G DEB) on Linux, a zip (cpack -G ZIP) for Windows.
include(GNUInstallDirs)
# A project that embeds ZVdice (the Windows DLL's checks do) makes its own packages.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

set(ZVDICE_PACKAGE_NAME zvdice)
set(zvdice_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZVDICE_PACKAGE_NAME})

if(WIN32)
  # The zip is flat: a Windows user copies single files out of it.
  install(TARGETS ZVdice LIBRARY DESTINATION . RUNTIME DESTINATION .)
  install(FILES include/zvdice.h LICENSE packaging/README-windows.txt DESTINATION .)
  if(TARGET zvdice_hexchat)
    install(TARGETS zvdice_hexchat LIBRARY DESTINATION . RUNTIME DESTINATION .)
  endif()

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ZVdice-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_STRIP_FILES ON)
  include(CPack)
  return()
endif()

# zvdice-bot looks for the module in ../lib/zvdice beside itself.
install(TARGETS ZVdice LIBRARY DESTINATION lib/zvdice)
install(FILES include/zvdice.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The clients load every plug-in in these folders at start.
if(TARGET zvdice_weechat)
  install(TARGETS zvdice_weechat LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/weechat/plugins)
endif()
if(TARGET zvdice_hexchat)
  install(TARGETS zvdice_hexchat LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/hexchat/plugins)
endif()
# ZNC and irssi load a module by name from their own module folders.
if(TARGET zvdice_znc)
  install(TARGETS zvdice_znc LIBRARY DESTINATION lib/znc)
endif()
if(TARGET zvdice_irssi)
  install(TARGETS zvdice_irssi LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/irssi/modules)
endif()

if(ZVDICE_BUILD_HOST)
  # Installed, not enabled: an operator enables one instance per network.
  install(FILES packaging/zvdice-bot@.service DESTINATION lib/systemd/system)
  install(FILES packaging/zvdice-bot.ini docs/irc.md DESTINATION ${zvdice_docdir})
  # The HTTP API for web tabletops: installed, not enabled either.
  install(FILES packaging/zvdice-api.service DESTINATION lib/systemd/system)
  install(FILES packaging/zvdice-api.ini docs/api.md DESTINATION ${zvdice_docdir})
endif()
install(FILES README.md DESTINATION ${zvdice_docdir})

# Debian's copyright file carries the licence text as indented paragraphs.
file(READ LICENSE zvdice_license)
string(REGEX REPLACE "^.*developers\n\n" "" zvdice_license "${zvdice_license}")
string(STRIP "${zvdice_license}" zvdice_license)
string(REPLACE "\n\n" "\n.\n" zvdice_license "${zvdice_license}")
string(REPLACE "\n" "\n " ZVDICE_LICENSE_PARAGRAPHS " ${zvdice_license}")
configure_file(packaging/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright DESTINATION ${zvdice_docdir})

# Compressed the way Debian wants them: gzip -9 without a time stamp.
set(zvdice_compressed
    packaging/changelog ${zvdice_docdir}/changelog.gz)
find_program(ZVDICE_SCDOC scdoc)
if(ZVDICE_SCDOC)
  foreach(page IN ITEMS zvdice-bot.1 zvdice.7)
    string(REGEX MATCH "[0-9]$" section ${page})
    list(APPEND zvdice_compressed ${CMAKE_BINARY_DIR}/man/${page}
         ${CMAKE_INSTALL_MANDIR}/man${section}/${page}.gz)
    add_custom_command(
      OUTPUT ${CMAKE_BINARY_DIR}/man/${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND sh -c "\"$0\" < \"$1\" > \"$2\"" ${ZVDICE_SCDOC}
              ${PROJECT_SOURCE_DIR}/docs/man/${page}.scd ${CMAKE_BINARY_DIR}/man/${page}
      DEPENDS docs/man/${page}.scd
      COMMENT "Rendering the manual page ${page}"
      VERBATIM)
  endforeach()
else()
  message(STATUS "scdoc not found: the manual pages are left out of the install")
endif()
set(zvdice_compressed_files)
while(zvdice_compressed)
  list(POP_FRONT zvdice_compressed source destination)
  cmake_path(GET destination FILENAME name)
  set(output ${CMAKE_BINARY_DIR}/packaging/${name})
  cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
  add_custom_command(OUTPUT ${output}
                     COMMAND sh -c "gzip -9n < \"$0\" > \"$1\"" ${source} ${output}
                     DEPENDS ${source} VERBATIM)
  list(APPEND zvdice_compressed_files ${output})
  cmake_path(GET destination PARENT_PATH directory)
  install(FILES ${output} DESTINATION ${directory})
endwhile()
add_custom_target(zvdice_package_files ALL DEPENDS ${zvdice_compressed_files})

set(CPACK_PACKAGE_NAME ${ZVDICE_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "the ZVdice developers")
set(CPACK_PACKAGE_CONTACT "ZVdice developers <zvdice@example.org>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "dice-rolling bot for a Japanese tabletop RPG on IRC")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[
ZVdice rolls ability scores, character backgrounds and damage pools for
players of a Japanese tabletop role-playing game in IRC channels.
.
This package holds zvdice-bot, which answers the dice commands in a
terminal or on an IRC network (one systemd service instance per network,
zvdice-bot@NAME) or over HTTP for web tabletops and chat bots that speak
the BCDice-API v2 contract (the service zvdice-api), the ZVdice module it
loads, and the module's C header for authors of other chat hosts. It also
holds the plug-ins that answer from a player's own nick in WeeChat, HexChat
and irssi, and a module for the ZNC bouncer.]=])
# Our own maintainer scripts: CPack's would run ldconfig for a module that
# lies outside the linker's search path.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
