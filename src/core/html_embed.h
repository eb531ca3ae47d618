// Putting JSON into a page: the one escape every area uses when it writes JSON text into an
// HTML or SVG document, most often as the content of a <script> element that a page's script
// reads back. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace orvex::json {

/// `json_text` with every "<", ">" and "&" written as \u003c, \u003e and \u0026, and the line
/// separators U+2028 and U+2029 as \u2028 and \u2029. No closing tag in any letter case, "<!--",
/// "<script" or "]]>" can then appear, and the text still reads back as the same value.
/// `json_text` must be JSON text (as core/json.h's writers make it): those characters can only
/// occur inside its strings, where the escapes mean the same characters.
std::string for_html(std::string_view json_text);

}  // namespace orvex::json
