# Checks orvex_layout_render's answers: a drawing it can draw gives SVG and status 0; one the
# renderer refuses (past a size limit, or not Mermaid) gives the refusal on standard error and
# status 1, as the render child does, never an abort.
#   cmake -DRENDER=<orvex_layout_render> -DWORK=<folder> -P layout_render_check.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(expect name source status error_text)
  file(WRITE ${WORK}/${name}.mmd "${source}")
  execute_process(COMMAND ${RENDER} ${WORK}/${name}.mmd RESULT_VARIABLE got OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT got STREQUAL "${status}")
    message(FATAL_ERROR "${name}: status ${got}, expected ${status}; standard error: ${err}")
  endif()
  if(status STREQUAL "0")
    if(NOT out MATCHES "<svg " OR NOT err STREQUAL "")
      message(FATAL_ERROR "${name}: no SVG, or something on standard error: ${err}")
    endif()
  elseif(NOT err MATCHES "^orvex_layout_render: [^\n]*${error_text}[^\n]*\n$" OR NOT out STREQUAL "")
    message(FATAL_ERROR "${name}: expected one line naming \"${error_text}\" and no output, got: ${err}")
  endif()
endfunction()

expect(drawn "flowchart TD\n  A --> B\n" 0 "")
expect(too_large "---\nconfig:\n  flowchart:\n    padding: 100000\n---\nflowchart TD\n  A --> B\n" 1
       "padding is 100000")
expect(not_mermaid "not a diagram\n" 1 "Parse error at line 1")
