# Runs the dependency check on small trees: one that agrees with its links, and one with every
# kind of mismatch, which must fail naming each. Variables: CHECK (the check script), WORK (a
# scratch folder).

file(REMOVE_RECURSE ${WORK})

# Writes src/<area>/README.md under `root` with `line` below a title; no file when `line` is "-".
function(readme root area line)
  if(NOT line STREQUAL "-")
    file(WRITE ${root}/src/${area}/README.md "# ${area}\n\nWhat it owns.\n\n${line}\n")
  endif()
endfunction()

function(run_check root)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE=${root} -DLINKS=${root}/links.txt -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(rc ${rc} PARENT_SCOPE)
  set(output "${out}${err}" PARENT_SCOPE)
endfunction()

# Agreement, in any order and with "none".
set(good ${WORK}/good)
readme(${good} core "Depends on: none")
readme(${good} storage "Depends on: core")
readme(${good} session "Depends on: storage, core")
file(WRITE ${good}/links.txt "core=\nsession=core,storage\nstorage=core\n")
run_check(${good})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the check refused a tree that agrees with its links:\n${output}")
endif()

# Every kind of mismatch.
set(bad ${WORK}/bad)
readme(${bad} core "Depends on: none")
readme(${bad} storage "Depends on: core, session")
readme(${bad} session "Depends on: core")
readme(${bad} usage "Uses: core")
readme(${bad} data "Depends on: core\nDepends on: storage")
readme(${bad} ipc "-")
file(WRITE ${bad}/links.txt
     "core=\nstorage=core\nsession=core,storage\nusage=core\ndata=core,storage\nipc=core\n")
run_check(${bad})
if(rc EQUAL 0)
  message(FATAL_ERROR "the check passed a tree whose declarations differ from its links:\n${output}")
endif()
foreach(expected IN ITEMS
        "storage: declares session but does not link it"
        "session: links storage but does not declare it"
        "src/usage/README.md has 0 \"Depends on:\" lines, not one"
        "src/data/README.md has 2 \"Depends on:\" lines, not one"
        "src/ipc/README.md is missing")
  string(FIND "${output}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the check did not report \"${expected}\":\n${output}")
  endif()
endforeach()
string(FIND "${output}" "core:" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "the check reported the agreeing area core:\n${output}")
endif()
message(STATUS "the dependency check accepts agreement and reports every mismatch")
