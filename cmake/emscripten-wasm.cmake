# Builds the verification core to WebAssembly with Debian's emscripten.
set(ZVDICE_EMSCRIPTEN_TOOLCHAIN /usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)
include(${ZVDICE_EMSCRIPTEN_TOOLCHAIN})
include(${CMAKE_CURRENT_LIST_DIR}/boost-headers-only.cmake)

# Emscripten 3.1.6 ships a libc++ older than C++20's string_view(first, last),
# which the tokenizer and Boost's trim use. Its own header, with that one
# constructor added, stands in front of it for this build alone.
get_property(zvdice_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT zvdice_in_try_compile)
  set(zvdice_libcxx_header ${EMSCRIPTEN_SYSROOT}/include/c++/v1/string_view)
  set(zvdice_shim ${CMAKE_BINARY_DIR}/libcxx-cxx20-shim)
  file(READ ${zvdice_libcxx_header} zvdice_string_view)
  set(zvdice_pointer_constructor
      "    basic_string_view(const _CharT* __s)\n        : __data(__s), __size(_VSTD::__char_traits_length_checked<_Traits>(__s)) {}\n")
  string(FIND "${zvdice_string_view}" "${zvdice_pointer_constructor}" zvdice_at)
  string(FIND "${zvdice_string_view}" "_End __end" zvdice_has_range)
  if(zvdice_at EQUAL -1 AND zvdice_has_range EQUAL -1)
    message(FATAL_ERROR "unexpected ${zvdice_libcxx_header}: cannot add string_view(first, last)")
  endif()
  if(zvdice_has_range EQUAL -1)
    string(REPLACE "${zvdice_pointer_constructor}" "${zvdice_pointer_constructor}
    template <class _It, class _End,
              class = enable_if_t<!is_convertible<_End, size_type>::value>>
    _LIBCPP_CONSTEXPR _LIBCPP_INLINE_VISIBILITY
    basic_string_view(_It __begin, _End __end)
        : __data(_VSTD::__to_address(__begin)), __size(static_cast<size_type>(__end - __begin)) {}
" zvdice_string_view "${zvdice_string_view}")
    file(WRITE ${zvdice_shim}/string_view "${zvdice_string_view}")
    set(CMAKE_CXX_FLAGS_INIT "-isystem ${zvdice_shim}")
  endif()
endif()
