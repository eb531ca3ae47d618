# The sources the fuzz targets reach. A fuzz build compiles only these: every area library keeps
# its name, dependencies and flags, but orvex_area() trims its sources to this set (an area left
# with none becomes an empty archive), so the build pays for the code the targets can call and
# not for the rest of each library.
#
# The set is read from the include lines, starting at fuzz/*_fuzz.cpp:
#   - an `#include "..."` is followed (beside the including file, then under src/);
#   - a header brings the source of the same name beside it (core/url.h brings core/url.cpp);
#   - a header also brings the sources of its area that have no header of their own, include it
#     and implement part of it (core/json_parse.cpp and core/json_write.cpp implement
#     core/json.h; see _orvex_fuzz_implements). Generated sources come with a reached header of
#     their area that they include.
# A symbol the rules miss shows as an undefined reference when a fuzz target links: name the
# source that defines it in ORVEX_FUZZ_EXTRA_SOURCES below (paths under src/).
#
# Sets ORVEX_FUZZ_REACHED_HEADERS and ORVEX_FUZZ_REACHED_SOURCES (absolute paths).

set(ORVEX_FUZZ_EXTRA_SOURCES)

# _orvex_fuzz_includes(FILE OUT)
# The files of this tree that FILE includes with quotes, as absolute paths.
function(_orvex_fuzz_includes file out)
  cmake_path(GET file PARENT_PATH folder)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"]+\"")
  set(found)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" name "${line}")
    foreach(base IN ITEMS ${folder} ${CMAKE_SOURCE_DIR}/src)
      cmake_path(ABSOLUTE_PATH name BASE_DIRECTORY ${base} NORMALIZE OUTPUT_VARIABLE path)
      if(EXISTS ${path})
        list(APPEND found ${path})
        break()
      endif()
    endforeach()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# _orvex_fuzz_area(PATH OUT): the area of PATH (the folder below src/ or below the build's
# generated/), or "" elsewhere.
function(_orvex_fuzz_area path out)
  set(area "")
  foreach(base IN ITEMS ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    cmake_path(IS_PREFIX base ${path} NORMALIZE inside)
    if(inside)
      file(RELATIVE_PATH relative ${base} ${path})
      string(REGEX REPLACE "/.*" "" area ${relative})
      break()
    endif()
  endforeach()
  set(${out} ${area} PARENT_SCOPE)
endfunction()

# _orvex_fuzz_implements(SOURCE HEADER OUT)
# Whether SOURCE, which has no header of its own, implements part of HEADER: its name extends the
# header's (json_parse.cpp, json.h), the header has no source of its own, SOURCE defines a member
# of a class the header declares, or it defines at namespace level a function the header names.
function(_orvex_fuzz_implements source header out)
  set(${out} TRUE PARENT_SCOPE)
  cmake_path(GET source STEM source_stem)
  cmake_path(GET header STEM header_stem)
  cmake_path(GET source PARENT_PATH source_folder)
  cmake_path(GET header PARENT_PATH header_folder)
  string(REGEX REPLACE "\\.h$" ".cpp" header_source ${header})
  if((source_folder STREQUAL header_folder AND source_stem MATCHES "^${header_stem}_")
     OR NOT EXISTS ${header_source})
    return()
  endif()
  file(READ ${source} source_text)
  file(READ ${header} header_text)
  string(REGEX MATCHALL "(class|struct)[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*(final[ \t]*)?[:{]" classes
         "${header_text}")
  foreach(class IN LISTS classes)
    string(REGEX REPLACE "^(class|struct)[ \t]+([A-Za-z0-9_]+).*" "\\2" class "${class}")
    if(source_text MATCHES "[^A-Za-z0-9_]${class}::~?[A-Za-z0-9_]+\\(")
      return()
    endif()
  endforeach()
  # Namespace-level definitions start at the first column (namespaces are not indented).
  file(STRINGS ${source} definitions REGEX "^[A-Za-z_][^;]*[A-Za-z0-9_]\\(")
  foreach(line IN LISTS definitions)
    if(line MATCHES "^(namespace|using|return|template|static_assert)[^A-Za-z0-9_]")
      continue()
    endif()
    string(REGEX MATCH "[A-Za-z_][A-Za-z0-9_]*\\(" name "${line}")
    string(REGEX REPLACE "\\($" "" name "${name}")
    if(header_text MATCHES "[^A-Za-z0-9_:]${name}\\(")
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# The sources without a header of their own, by the headers of their area they implement.
file(GLOB_RECURSE _orvex_fuzz_all_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
foreach(source IN LISTS _orvex_fuzz_all_sources)
  string(REGEX REPLACE "\\.cpp$" ".h" header ${source})
  if(EXISTS ${header})
    continue()
  endif()
  _orvex_fuzz_area(${source} area)
  _orvex_fuzz_includes(${source} included)
  foreach(header IN LISTS included)
    _orvex_fuzz_area(${header} header_area)
    if(header_area STREQUAL area)
      _orvex_fuzz_implements(${source} ${header} implements)
      if(implements)
        set_property(GLOBAL APPEND PROPERTY "ORVEX_FUZZ_IMPLEMENTERS ${header}" ${source})
      endif()
    endif()
  endforeach()
endforeach()

file(GLOB _orvex_fuzz_roots CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
set(_orvex_fuzz_queue ${_orvex_fuzz_roots})
foreach(extra IN LISTS ORVEX_FUZZ_EXTRA_SOURCES)
  list(APPEND _orvex_fuzz_queue ${CMAKE_SOURCE_DIR}/src/${extra})
endforeach()
set(_orvex_fuzz_seen)
while(_orvex_fuzz_queue)
  list(POP_FRONT _orvex_fuzz_queue file)
  if(file IN_LIST _orvex_fuzz_seen)
    continue()
  endif()
  list(APPEND _orvex_fuzz_seen ${file})
  _orvex_fuzz_includes(${file} included)
  list(APPEND _orvex_fuzz_queue ${included})
  if(file MATCHES "\\.h$")
    string(REGEX REPLACE "\\.h$" ".cpp" source ${file})
    if(EXISTS ${source})
      list(APPEND _orvex_fuzz_queue ${source})
    endif()
    get_property(implementers GLOBAL PROPERTY "ORVEX_FUZZ_IMPLEMENTERS ${file}")
    list(APPEND _orvex_fuzz_queue ${implementers})
  endif()
endwhile()

set(ORVEX_FUZZ_REACHED_HEADERS ${_orvex_fuzz_seen})
list(FILTER ORVEX_FUZZ_REACHED_HEADERS INCLUDE REGEX "\\.h$")
set(ORVEX_FUZZ_REACHED_SOURCES ${_orvex_fuzz_seen})
list(FILTER ORVEX_FUZZ_REACHED_SOURCES INCLUDE REGEX "\\.cpp$")
list(REMOVE_ITEM ORVEX_FUZZ_REACHED_SOURCES ${_orvex_fuzz_roots})
list(LENGTH ORVEX_FUZZ_REACHED_SOURCES _orvex_fuzz_count)
message(STATUS "Fuzz build: ${_orvex_fuzz_count} sources reached from fuzz/")
if(ORVEX_FUZZ_LIST_REACHED)
  foreach(source IN LISTS ORVEX_FUZZ_REACHED_SOURCES)
    file(RELATIVE_PATH source ${CMAKE_SOURCE_DIR} ${source})
    message(STATUS "  ${source}")
  endforeach()
endif()

# Archived by the libraries the fuzz targets reach none of: a library needs one object.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/fuzz_empty.cpp
     CONTENT "// Generated by fuzz/reach.cmake: the object of a library the fuzz targets do not reach.\n")
add_library(orvex_fuzz_empty OBJECT ${CMAKE_BINARY_DIR}/generated/fuzz_empty.cpp)

# _orvex_fuzz_trim(TARGET)
# Keeps the reached sources of an area library, and its generated sources that include a reached
# header of the area. Deferred by orvex_area() to the end of the area's folder, so that sources
# added there after the library was made are trimmed too.
function(_orvex_fuzz_trim target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(kept)
  set(compiled FALSE)
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<" OR NOT source MATCHES "\\.(cpp|cc|cxx)$")
      list(APPEND kept ${source})
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    set(reached FALSE)
    if(path IN_LIST ORVEX_FUZZ_REACHED_SOURCES)
      set(reached TRUE)
    else()
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${path} NORMALIZE generated)
      if(generated AND EXISTS ${path})
        _orvex_fuzz_area(${path} area)
        _orvex_fuzz_includes(${path} included)
        foreach(header IN LISTS included)
          _orvex_fuzz_area(${header} header_area)
          if(header_area STREQUAL area AND header IN_LIST ORVEX_FUZZ_REACHED_HEADERS)
            set(reached TRUE)
          endif()
        endforeach()
      endif()
    endif()
    if(reached)
      list(APPEND kept ${source})
      set(compiled TRUE)
    endif()
  endforeach()
  if(NOT compiled)
    list(APPEND kept $<TARGET_OBJECTS:orvex_fuzz_empty>)
    set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS)
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()
