# Each target publishes its own folder of src/ and nothing else: a link to
# that folder alone, in a directory of the build tree, is what the target and
# those that link it see. A file can then include a header of another layer
# only when its target links that layer, so the links between the CMake
# targets are the architecture, and the compiler holds the code to it.
# cmake/layers.json says which layer may use which; the test `layering`
# (scripts/check_layers.py) holds the links and the includes to it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/layers.json)
file(READ ${CMAKE_CURRENT_LIST_DIR}/layers.json zvdice_layers_json)
string(JSON zvdice_layers GET "${zvdice_layers_json}" layers)

function(zvdice_publish_headers target folder)
  # A folder that publishes headers is a layer: one missing from the table
  # would be checked against nothing.
  string(JSON uses ERROR_VARIABLE missing GET "${zvdice_layers}" src/${folder})
  if(missing)
    message(FATAL_ERROR "src/${folder} is no layer of cmake/layers.json: add it there with what it may use")
  endif()
  set(root ${PROJECT_BINARY_DIR}/published/${target})
  set(link ${root}/${folder})
  if(NOT IS_SYMLINK ${link})
    cmake_path(GET link PARENT_PATH parent)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${link} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()
