# korbal_library(NAME folder-relative sources...)
#   A library of this project: public headers in include/, the rest in src/.
function(korbal_library name)
  add_library(${name} ${ARGN})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endfunction()

# korbal_test(NAME LABEL unit|integration [SERIAL] [TIMEOUT SECONDS] SOURCES ... LIBS ...)
#   One GoogleTest executable; each test case becomes a ctest test carrying the label.
#   Integration tests read the URLs of the servers that scripts/test-services started.
#   SERIAL: the tests disturb a shared server (they stop it or drop its connections), so ctest
#   runs each of them alone. TIMEOUT: each test's own limit, in place of the suite's default.
function(korbal_test name)
  cmake_parse_arguments(T "SERIAL" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  set(serial)
  if(T_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  if(T_TIMEOUT)
    list(APPEND serial TIMEOUT ${T_TIMEOUT})
  endif()
  if(NOT T_LABEL)
    message(FATAL_ERROR "korbal_test(${name}): LABEL unit or integration is required")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${T_LABEL} ${serial}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST)
endfunction()

# korbal_bench(NAME SOURCES ... LIBS ...): a Google Benchmark program, built by the `bench` target.
function(korbal_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  add_dependencies(bench ${name})
endfunction()

# korbal_quiet_false_warnings(TARGET WARNING...)
#   g++ before 13 reports some warnings falsely once functions are inlined: mismatched-new-delete
#   on coroutine frames (Asio's frame allocator) and maybe-uninitialized on std::expected and
#   std::variant members. Turns the named warnings off for TARGET's own sources, on those
#   compilers only.
function(korbal_quiet_false_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(TRANSFORM ARGN PREPEND "-Wno-" OUTPUT_VARIABLE flags)
    target_compile_options(${target} PRIVATE ${flags})
  endif()
endfunction()
