# ZVdice.dll: one undecorated export and no runtime DLLs of the compiler's own,
# plus the program that loads it the way a Windows host does.
target_sources(ZVdice PRIVATE ${PROJECT_SOURCE_DIR}/src/module/plugin/dll_main.cpp)

# The .def file is the list of exports: ZVdice alone, under its plain name.
target_sources(ZVdice PRIVATE ${PROJECT_SOURCE_DIR}/src/module/plugin/zvdice.def)

# A host has no libstdc++-6.dll, libgcc_s_seh-1.dll or libwinpthread-1.dll
# beside it: the C++ runtime, libgcc and winpthreads are linked in, leaving
# only Windows system DLLs to import.
set(zvdice_static_runtime -static -static-libgcc -static-libstdc++)
target_link_options(ZVdice PRIVATE ${zvdice_static_runtime})
# The runtime libraries' debug information would otherwise be most of the DLL.
target_link_options(ZVdice PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)

# Loads ZVdice.dll with LoadLibraryA and calls it; run under Wine by
# tests/windows, which checks its output against the Linux build.
option(ZVDICE_BUILD_DLL_PROBE "Build the Windows test program that drives ZVdice.dll" ON)
if(ZVDICE_BUILD_DLL_PROBE)
  add_executable(zvdice_dll_probe ${PROJECT_SOURCE_DIR}/tests/windows/dll_probe.cpp)
  target_include_directories(zvdice_dll_probe PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_compile_definitions(zvdice_dll_probe PRIVATE ZVDICE_REPLY_CAPACITY=${ZVDICE_REPLY_CAPACITY})
  target_link_options(zvdice_dll_probe PRIVATE ${zvdice_static_runtime})
  add_dependencies(zvdice_dll_probe ZVdice)
endif()
