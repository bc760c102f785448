# Each target publishes its own folder of src/ and nothing else: a link to
# that folder alone, in a directory of the build tree, is what the target and
# those that link it see. A file can then include a header of another layer
# only when its target links that layer, so the links between the CMake
# targets are the architecture, and the compiler holds the code to it.
function(zvdice_publish_headers target folder)
  set(root ${PROJECT_BINARY_DIR}/published/${target})
  set(link ${root}/${folder})
  if(NOT IS_SYMLINK ${link})
    cmake_path(GET link PARENT_PATH parent)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${link} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()
