# Runs the fuzz build's reach rules on a small tree and compares the sources they find with the
# ones a linker would need. Variables: RULES (fuzz/reach_rules.cmake), WORK (a scratch folder).

cmake_minimum_required(VERSION 3.25)
include(${RULES})
file(REMOVE_RECURSE ${WORK})
set(src ${WORK}/src)

# put(PATH TEXT): writes TEXT to PATH under the tree, "|" starting a new line.
function(put path text)
  string(REPLACE "|" "\n" text "${text}")
  file(WRITE ${WORK}/${path} "${text}\n")
endfunction()

put("fuzz/x_fuzz.cpp" "#include \"a/service.h\"|#include \"a/format.h\"|#include \"local.h\"")
put("fuzz/local.h" "#include \"a/url.h\"")
# json_parse.cpp extends json.h's name.
put("src/a/json.h" "struct Json {};|Json read_json(const char* text);")
put("src/a/json.cpp" "#include \"a/json.h\"")
put("src/a/json_parse.cpp" "#include \"a/json.h\"|Json parse_value(const char* text) { return {}; }")
# chart.h has no source of its own.
put("src/a/chart.h" "struct Chart {};")
put("src/a/layout_pass.cpp" "#include \"a/chart.h\"|Chart layout_pass() { return {}; }")
put("src/a/url.h" "#include \"a/json.h\"|struct Url {};|Url parse_url();")
put("src/a/url.cpp" "#include \"a/url.h\"|Url parse_url() { return {}; }")
# create.cpp defines a member of the class service.h declares; detail.h is found beside it.
put("src/a/service.h" "#include \"a/url.h\"|#include \"a/chart.h\"|class Service {| public:|  int create(int id);|};")
put("src/a/service.cpp" "#include \"a/service.h\"|#include \"detail.h\"")
put("src/a/create.cpp" "#include \"a/service.h\"|#include \"a/url.h\"|int Service::create(int id) { return id; }")
put("src/a/detail.h" "int detail();")
put("src/a/detail.cpp" "#include \"a/detail.h\"")
# writer.cpp defines at namespace level a function format.h declares.
put("src/a/format.h" "#include <string>|std::string format_value(int value);|std::string format_name();")
put("src/a/format.cpp" "#include \"a/format.h\"|std::string format_name() { return {}; }")
put("src/a/writer.cpp" "#include \"a/format.h\"|namespace a {|std::string format_value(int value) { return {}; }|}")
# Only uses what it includes: a program's main, not part of any header.
put("src/a/cli.cpp" "#include \"a/format.h\"|#include \"a/service.h\"|int main(int argc, char** argv) {|  return format_value(argc).size();|}")
put("src/a/unused.h" "int unused();")
put("src/a/unused.cpp" "#include \"a/unused.h\"")
# Another area's header-less source never implements area a.
put("src/b/glue.cpp" "#include \"a/url.h\"|Url parse_url();|Url glue() { return parse_url(); }")
put("src/b/other.h" "int other();")
put("src/b/other.cpp" "#include \"b/other.h\"")

orvex_fuzz_reach(SOURCE_ROOT ${src} ROOTS ${WORK}/fuzz/x_fuzz.cpp SOURCES sources HEADERS headers)

set(found)
foreach(source IN LISTS sources)
  file(RELATIVE_PATH source ${src} ${source})
  list(APPEND found ${source})
endforeach()
list(SORT found)
set(expected a/create.cpp a/detail.cpp a/format.cpp a/json.cpp a/json_parse.cpp a/layout_pass.cpp
             a/service.cpp a/url.cpp a/writer.cpp)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "reached sources\n  ${found}\nexpected\n  ${expected}")
endif()
