# Helpers shared by every area.

set(ORVEX_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# GCC 12 at -O3 reports memcpy bounds, overlaps, uses after free and uninitialised reads inside
# libstdc++'s string, atomic and variant code that it has inlined (false alarms on ordinary string
# concatenation and moves, fixed in later releases); they would otherwise stop an optimised build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND ORVEX_WARNINGS -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds
       -Wno-restrict -Wno-use-after-free -Wno-maybe-uninitialized)
endif()
if(ORVEX_WERROR)
  list(APPEND ORVEX_WARNINGS -Werror)
endif()

# Common heavy headers, precompiled twice for the whole tree: once for the libraries and once,
# with GoogleTest, for the test programs. Every target reuses one of the two (a precompiled
# header is about 100 MB; one per target cost gigabytes and minutes). A target built with other
# code-generation flags cannot use them and takes its own (OWN_PCH).
set(ORVEX_PCH <nlohmann/json.hpp> <string> <vector> <map> <memory> <optional> <functional>)
set(ORVEX_TEST_PCH ${ORVEX_PCH} <gtest/gtest.h>)
add_library(orvex_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_compile_options(orvex_pch PRIVATE ${ORVEX_WARNINGS})
target_precompile_headers(orvex_pch PRIVATE ${ORVEX_PCH})
if(ORVEX_BUILD_TESTS)
  add_library(orvex_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
  target_compile_options(orvex_test_pch PRIVATE ${ORVEX_WARNINGS})
  target_link_libraries(orvex_test_pch PRIVATE GTest::gtest)
  target_precompile_headers(orvex_test_pch PRIVATE ${ORVEX_TEST_PCH})
endif()

# orvex_area(NAME [PUBLIC deps...] [PRIVATE deps...] [NO_PCH | OWN_PCH])
# Builds every .cpp in src/NAME as the static library orvex_NAME.
function(orvex_area name)
  cmake_parse_arguments(A "NO_PCH;OWN_PCH" "" "PUBLIC;PRIVATE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(orvex_${name} STATIC ${sources})
  target_include_directories(orvex_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(orvex_${name} PRIVATE ${ORVEX_WARNINGS})
  target_link_libraries(orvex_${name} PUBLIC ${A_PUBLIC} PRIVATE ${A_PRIVATE})
  if(A_OWN_PCH)
    target_precompile_headers(orvex_${name} PRIVATE ${ORVEX_PCH})
  elseif(NOT A_NO_PCH)
    target_precompile_headers(orvex_${name} REUSE_FROM orvex_pch)
  endif()
endfunction()

# orvex_area_tests(NAME [OWN_PCH] [LIBS...])
# Builds every *_test.cpp in tests/NAME into one executable, orvex_NAME_tests, run by ctest.
function(orvex_area_tests name)
  cmake_parse_arguments(T "OWN_PCH" "" "" ${ARGN})
  set(libs ${T_UNPARSED_ARGUMENTS})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(orvex_${name}_tests ${sources})
  target_compile_options(orvex_${name}_tests PRIVATE ${ORVEX_WARNINGS})
  target_link_libraries(orvex_${name}_tests PRIVATE ${libs} orvex_test_support GTest::gtest_main GTest::gmock)
  if(T_OWN_PCH)
    target_precompile_headers(orvex_${name}_tests PRIVATE ${ORVEX_TEST_PCH})
  else()
    target_precompile_headers(orvex_${name}_tests REUSE_FROM orvex_test_pch)
  endif()
  set_target_properties(orvex_${name}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND orvex_${name}_tests)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 ENVIRONMENT "ORVEX_TEST_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()

# orvex_data_table(TARGET SOURCE)
# A static library of one generated C++ source that only holds data (the compiled-in page, the
# window icon), seen by the shell's types. Optimizing such a table only costs build time.
function(orvex_data_table target source)
  add_library(${target} STATIC ${source})
  target_link_libraries(${target} PUBLIC orvex_shell)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "-O0;-g0")
endfunction()
