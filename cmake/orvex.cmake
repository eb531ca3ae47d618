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
# code-generation flags cannot use them and takes its own (OWN_PCH). The fuzz build uses none
# (fuzz/sanitizers.cmake).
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

# Unity (jumbo) builds: the sources of each area library and each test program are compiled in
# batches of ORVEX_UNITY_BATCH, one generated file including several .cpp files, so the headers
# and templates they share are parsed and instantiated once per batch instead of once per file.
# Sources that cannot share a translation unit with their neighbours (two files defining the
# same name in an anonymous namespace, a macro or `using` that leaks into the next file) are
# compiled alone: name them in the area's CMakeLists.txt (src/<area>/ or tests/<area>/) with
#   orvex_unity_exclude(clashing.cpp ...)
# (or UNITY_EXCLUDE in orvex_area/orvex_area_tests, or the source property
# SKIP_UNITY_BUILD_INCLUSION). A source with its own compile definitions, options or include
# folders is always compiled alone. The batches are build/<folder>/<target>_unity/unity_N.cpp;
# scripts/unity-check lists the sources that clash, and -DORVEX_UNITY=OFF builds file by file.
option(ORVEX_UNITY "Compile areas and test programs in batches of sources (unity build)" ON)
set(ORVEX_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")

# orvex_unity_exclude(FILES...)
# Compiles the named sources of the current folder alone, outside the unity batches.
function(orvex_unity_exclude)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# orvex_unity(TARGET)
# Batches TARGET's .cpp sources once its folder's CMakeLists.txt has been read whole, so that
# properties set after the target was made are seen.
function(orvex_unity target)
  if(ORVEX_UNITY AND ORVEX_UNITY_BATCH GREATER 1)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _orvex_unity_batches [[${target}]])")
  endif()
endfunction()

function(_orvex_unity_batches target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(batchable)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cpp|cc|cxx)$" OR source MATCHES "^\\$<")
      continue()
    endif()
    set(alone FALSE)
    foreach(property SKIP_UNITY_BUILD_INCLUSION GENERATED HEADER_FILE_ONLY COMPILE_DEFINITIONS
                     COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${source} ${property})
      if(value)
        set(alone TRUE)
      endif()
    endforeach()
    if(NOT alone)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
      list(APPEND batchable ${path})
    endif()
  endforeach()
  list(LENGTH batchable count)
  if(count LESS 2)
    return()
  endif()
  # The most common clash in this tree: a file that names nlohmann::json `json` hides the kit's
  # orvex::json functions from the files after it. Such files are batched among themselves.
  set(nlohmann_named)
  set(kit_named)
  foreach(path IN LISTS batchable)
    file(STRINGS ${path} aliases REGEX "^[ \t]*using[ \t]+(nlohmann::json[ \t]*;|json[ \t]*=[ \t]*nlohmann::json)")
    if(aliases)
      list(APPEND nlohmann_named ${path})
    else()
      list(APPEND kit_named ${path})
    endif()
  endforeach()
  # The generated files include the sources by paths relative to themselves, so that a build
  # folder at the same place in another checkout compiles identical text (ccache shares it).
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity)
  set(batch_files)
  set(index 0)
  foreach(group IN ITEMS kit_named nlohmann_named)
    list(LENGTH ${group} count)
    if(count EQUAL 0)
      continue()
    endif()
    list(SORT ${group})
    math(EXPR last "${count} - 1")
    foreach(first RANGE 0 ${last} ${ORVEX_UNITY_BATCH})
      list(SUBLIST ${group} ${first} ${ORVEX_UNITY_BATCH} batch)
      # Our headers come first, read before any source of the batch can change what a name
      # means to them (a `using` or an alias in the namespace a header opens).
      set(headers)
      foreach(path IN LISTS batch)
        cmake_path(GET path PARENT_PATH source_folder)
        file(STRINGS ${path} includes REGEX "^#include \"[^\"]+\\.h\"")
        foreach(line IN LISTS includes)
          string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
          if(EXISTS ${source_folder}/${header})
            file(RELATIVE_PATH header ${folder} ${source_folder}/${header})
          endif()
          list(APPEND headers ${header})
        endforeach()
      endforeach()
      list(REMOVE_DUPLICATES headers)
      set(text "// Generated by cmake/orvex.cmake: one unity batch of ${target}.\n")
      foreach(header IN LISTS headers)
        string(APPEND text "#include \"${header}\"\n")
      endforeach()
      foreach(path IN LISTS batch)
        file(RELATIVE_PATH relative ${folder} ${path})
        string(APPEND text "#include \"${relative}\"\n")
        set_source_files_properties(${path} PROPERTIES HEADER_FILE_ONLY ON)
      endforeach()
      set(file ${folder}/unity_${index}.cpp)
      file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
      list(APPEND batch_files ${file})
      math(EXPR index "${index} + 1")
    endforeach()
  endforeach()
  # Batches left from a configuration with more sources would otherwise stay on disk unused.
  file(GLOB stale ${folder}/unity_*.cpp)
  list(REMOVE_ITEM stale ${batch_files})
  if(stale)
    file(REMOVE ${stale})
  endif()
  target_sources(${target} PRIVATE ${batch_files})
endfunction()

# orvex_area(NAME [PUBLIC deps...] [PRIVATE deps...] [NO_PCH | OWN_PCH] [UNITY_EXCLUDE files...])
# Builds every .cpp in src/NAME as the static library orvex_NAME (in the fuzz build, only those
# the fuzz targets reach).
function(orvex_area name)
  cmake_parse_arguments(A "NO_PCH;OWN_PCH" "" "PUBLIC;PRIVATE;UNITY_EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(orvex_${name} STATIC ${sources})
  if(A_UNITY_EXCLUDE)
    set_source_files_properties(${A_UNITY_EXCLUDE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  if(ORVEX_FUZZ)
    # The fuzz build compiles only what its targets reach (fuzz/reach.cmake), before batching.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _orvex_fuzz_trim [[orvex_${name}]])")
  endif()
  orvex_unity(orvex_${name})
  target_include_directories(orvex_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(orvex_${name} PRIVATE ${ORVEX_WARNINGS})
  target_link_libraries(orvex_${name} PUBLIC ${A_PUBLIC} PRIVATE ${A_PRIVATE})
  if(A_OWN_PCH)
    target_precompile_headers(orvex_${name} PRIVATE ${ORVEX_PCH})
  elseif(NOT A_NO_PCH)
    target_precompile_headers(orvex_${name} REUSE_FROM orvex_pch)
  endif()
endfunction()

# orvex_area_tests(NAME [OWN_PCH] [LIBS...] [UNITY_EXCLUDE files...])
# Builds every *_test.cpp in tests/NAME into one executable, orvex_NAME_tests, run by ctest.
function(orvex_area_tests name)
  cmake_parse_arguments(T "OWN_PCH" "" "UNITY_EXCLUDE" ${ARGN})
  set(libs ${T_UNPARSED_ARGUMENTS})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(orvex_${name}_tests ${sources})
  if(T_UNITY_EXCLUDE)
    set_source_files_properties(${T_UNITY_EXCLUDE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  orvex_unity(orvex_${name}_tests)
  target_compile_options(orvex_${name}_tests PRIVATE ${ORVEX_WARNINGS})
  target_link_libraries(orvex_${name}_tests PRIVATE ${libs} orvex_test_support orvex_test_main GTest::gmock)
  if(T_OWN_PCH)
    target_precompile_headers(orvex_${name}_tests PRIVATE ${ORVEX_TEST_PCH})
  else()
    target_precompile_headers(orvex_${name}_tests REUSE_FROM orvex_test_pch)
  endif()
  set_target_properties(orvex_${name}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND orvex_${name}_tests)
  # Far above the normal time, so that a machine busy with other work does not end a program
  # that is only slow; it stops one that hangs.
  set_tests_properties(${name} PROPERTIES TIMEOUT 1800 ENVIRONMENT "ORVEX_TEST_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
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
