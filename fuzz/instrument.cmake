# Compiler settings of the fuzz build (KORBAL_FUZZ=ON): every library is built with libFuzzer's
# coverage instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer, so a fault anywhere in
# the code a target reaches stops the run. Included before the libraries are defined.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KORBAL_FUZZ needs clang with libFuzzer (scripts/fuzz configures clang++-16)")
endif()
# libstdc++ 12 offers <expected> only when the compiler announces the full C++20 concepts, which
# clang 16 does not; its support is enough for the header.
add_compile_definitions(__cpp_concepts=202002L)
add_compile_options(-Wno-macro-redefined -fno-omit-frame-pointer
  -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
