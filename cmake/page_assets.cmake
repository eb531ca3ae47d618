# The compiled-in page. orvex_page_assets(<target> WEB_DIR <dir> DESCRIPTION <description.json>)
#  1. generates the page's command bindings (<dir>/src/generated/commands.ts) from the command
#     description with tools/gen-bindings.mjs;
#  2. builds the page with `npm run build` into the build tree;
#  3. compresses every file with Brotli and hashes the scripts (web/scripts/embed-assets.mjs);
#  4. compiles the generated table into the static library <target>, which defines
#     orvex::app::embedded_page().
# The page is rebuilt when the bindings, any page source, its lock file or its build
# configuration changes. Each step rewrites its output only when the content changes (the
# description, the bindings, the table), and Ninja then rebuilds nothing after it, so a program
# relinked with the same commands leaves the page and orvex-desktop as they are.
function(orvex_page_assets target)
  cmake_parse_arguments(A "" "WEB_DIR;DESCRIPTION" "" ${ARGN})
  find_program(ORVEX_NODE node REQUIRED)
  find_program(ORVEX_NPM npm REQUIRED)
  if(NOT A_DESCRIPTION)
    message(FATAL_ERROR "orvex_page_assets: DESCRIPTION (the command description) is required")
  endif()

  set(bindings ${A_WEB_DIR}/src/generated/commands.ts)
  set(dist ${CMAKE_BINARY_DIR}/page/dist)
  set(table ${CMAKE_BINARY_DIR}/generated/page_assets.cpp)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${A_WEB_DIR}/src/* ${A_WEB_DIR}/public/*)
  list(FILTER sources EXCLUDE REGEX "/src/generated/")
  set(inputs ${sources} ${bindings} ${A_WEB_DIR}/index.html ${A_WEB_DIR}/package.json
             ${A_WEB_DIR}/package-lock.json ${A_WEB_DIR}/tsconfig.json ${A_WEB_DIR}/vite.config.ts
             ${A_WEB_DIR}/scripts/embed-assets.mjs)

  add_custom_command(
    OUTPUT ${bindings}
    COMMAND ${ORVEX_NODE} ${CMAKE_SOURCE_DIR}/tools/gen-bindings.mjs ${A_DESCRIPTION} ${bindings}
            --invoke-from ../bridge/ipc
    DEPENDS ${A_DESCRIPTION} ${CMAKE_SOURCE_DIR}/tools/gen-bindings.mjs
    COMMENT "Generating the page's command bindings"
    VERBATIM)

  add_custom_command(
    OUTPUT ${table}
    BYPRODUCTS ${dist}/index.html
    COMMAND ${ORVEX_NODE} -e
            "require('fs').existsSync('node_modules/.bin/vite') || (console.error('web/node_modules is missing: run scripts/bootstrap (npm ci in web/)'), process.exit(1))"
    COMMAND ${ORVEX_NPM} run --silent build -- --outDir ${dist} --emptyOutDir --logLevel warn
    COMMAND ${ORVEX_NODE} ${A_WEB_DIR}/scripts/embed-assets.mjs ${dist} ${table}
    WORKING_DIRECTORY ${A_WEB_DIR}
    DEPENDS ${inputs}
    COMMENT "Building the page (web/) and embedding it"
    VERBATIM)

  orvex_data_table(${target} ${table})
endfunction()
