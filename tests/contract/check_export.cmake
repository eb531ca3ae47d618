# Checks the application's command table through orvex-contract-export:
# 1. every registered row matches its line of command_table.txt;
# 2. the bindings generated from the description list exactly the registered commands, in
#    description order.
# Variables: NODE, EXPORT (the tool), SOURCE (the source tree), WORK (a scratch folder).

if(NOT NODE)
  message(FATAL_ERROR "node was not found when the build was configured")
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}):\n${out}${err}")
  endif()
  message(STATUS "${out}")
endfunction()

# 1. The rows against the agreed table.
execute_process(COMMAND ${EXPORT} --table OUTPUT_VARIABLE rows RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "orvex-contract-export --table failed")
endif()
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/command_table.txt agreed REGEX "^[a-z]")
set(expected_by_name "")
foreach(line IN LISTS agreed)
  string(REGEX REPLACE "\\|.*" "" name "${line}")
  set("agreed_${name}" "${line}")
endforeach()
string(REPLACE "\n" ";" rows "${rows}")
set(problems "")
set(count 0)
foreach(row IN LISTS rows)
  if(row STREQUAL "")
    continue()
  endif()
  math(EXPR count "${count} + 1")
  string(REGEX REPLACE "\\|.*" "" name "${row}")
  if(NOT DEFINED "agreed_${name}")
    string(APPEND problems "\n  ${name}: not in the agreed table")
  elseif(NOT row STREQUAL "${agreed_${name}}")
    string(APPEND problems "\n  registered: ${row}\n  agreed:     ${agreed_${name}}")
  endif()
endforeach()
if(problems)
  message(FATAL_ERROR "registered rows differ from the agreed command table:${problems}")
endif()
message(STATUS "${count} registered rows match the agreed command table")

# 2. The generated bindings against the registered names.
run(${EXPORT} --out ${WORK}/description.json)
execute_process(COMMAND ${EXPORT} --names OUTPUT_FILE ${WORK}/names.txt RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "orvex-contract-export --names failed")
endif()
run(${NODE} ${SOURCE}/tools/gen-bindings.mjs ${WORK}/description.json ${WORK}/bindings.ts)
run(${NODE} ${SOURCE}/tools/check-bindings.mjs ${WORK}/bindings.ts ${WORK}/names.txt)
