# The host layer every host shares (zvdice-bot and the client plug-ins, on
# Linux and Windows): loading and calling the module, conversions, the
# responder, reply splitting, the per-sender limit and the log's quoting. It
# links neither Asio, OpenSSL nor Boost.Program_options, so a client plug-in
# takes it alone; it is position-independent like every target here, for
# those shared objects.
get_filename_component(zvdice_source_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(zvdice_host_dir ${zvdice_source_root}/src/host)
if(WIN32)
  set(zvdice_host_platform ${zvdice_host_dir}/plugin_module_windows.cpp
                           ${zvdice_host_dir}/text_codec_windows.cpp)
else()
  set(zvdice_host_platform ${zvdice_host_dir}/plugin_module_posix.cpp
                           ${zvdice_host_dir}/text_codec.cpp)
endif()
add_library(zvdice_host_common STATIC
  ${zvdice_host_platform}
  ${zvdice_host_dir}/plugin_module.cpp
  ${zvdice_host_dir}/module_caller.cpp
  ${zvdice_host_dir}/replay.cpp
  ${zvdice_host_dir}/dice_responder.cpp
  ${zvdice_host_dir}/irc/irc_message.cpp
  ${zvdice_host_dir}/irc/reply_splitter.cpp
  ${zvdice_host_dir}/irc/flood_control.cpp
  ${zvdice_host_dir}/irc/bot_log.cpp
  ${zvdice_host_dir}/client_host.cpp
)
target_include_directories(zvdice_host_common PUBLIC ${zvdice_source_root}/src)
target_link_libraries(zvdice_host_common PUBLIC zvdice_core ${CMAKE_DL_LIBS})
if(WIN32)
  # MinGW-w64 declares POSIX's gmtime_r (the log's time stamps) only on request.
  target_compile_definitions(zvdice_host_common PRIVATE _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
endif()
