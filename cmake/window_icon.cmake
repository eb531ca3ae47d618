# The window icon. orvex_window_icon(<target> ICON <png> SIZE <n>) decodes the PNG at build time
# with tools/icon-embed.cpp (libpng) into <n> x <n> RGBA pixels and compiles them into the static
# library <target>, which defines orvex::app::window_icon().
function(orvex_window_icon target)
  cmake_parse_arguments(A "" "ICON;SIZE" "" ${ARGN})
  add_executable(orvex-icon-embed ${CMAKE_SOURCE_DIR}/tools/icon-embed.cpp)
  target_link_libraries(orvex-icon-embed PRIVATE PNG::PNG)
  set_target_properties(orvex-icon-embed PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
  set(source ${CMAKE_BINARY_DIR}/generated/window_icon.cpp)
  add_custom_command(
    OUTPUT ${source}
    COMMAND orvex-icon-embed ${A_ICON} ${source} ${A_SIZE} ${A_SIZE}
    DEPENDS orvex-icon-embed ${A_ICON}
    COMMENT "Decoding the window icon"
    VERBATIM)
  orvex_data_table(${target} ${source})
endfunction()
