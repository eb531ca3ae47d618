/*
 * Copies JSON text byte by byte, swapping the few characters that could end a script element or a
 * script line for JSON escapes.
 */
#include "core/html_embed.h"

namespace orvex::json {

std::string for_html(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size() + json_text.size() / 8);
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json_text.size() && json_text[i + 1] == '\x80' &&
               (json_text[i + 2] == '\xA8' || json_text[i + 2] == '\xA9')) {
      // Line and paragraph separators end a line in older script parsers.
      out += json_text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the other two bytes of the three-byte UTF-8 sequence; the loop's increment passes
      // the first.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace orvex::json
