/*
 * Classifies characters for ids and cuts diagram text into a first word or into lines. The
 * functions keep no state, and the cutting ones return views into the caller's text, which must
 * therefore outlive them.
 */
#include "diagram/unicode.h"

#include <utf8proc.h>

namespace orvex::diagram {

// ASCII is answered without a table lookup; other characters go by their Unicode general category.
// Spacing marks (MC) count, while non-spacing marks do not.
bool is_alphanumeric(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

std::string_view first_word(std::string_view text) {
  text = trim_start(text);
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Steps by whole decoded characters, so white space beyond ASCII also ends the word and no
    // character is cut in two.
    Utf8Unit unit = decode_utf8(text, pos);
    if (is_white_space(unit.scalar)) break;
    pos += unit.length;
  }
  return text.substr(0, pos);
}

std::vector<std::string_view> split_line_feeds(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      // The rest is pushed even when empty: "a\n" gives "a" and "", and an empty text gives one
      // empty piece.
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::size_t stop = end == std::string_view::npos ? text.size() : end;
    // Without the stop > start test, an empty first line would read before the text. A carriage
    // return at the very end, with no line feed after it, stays in the line.
    if (end != std::string_view::npos && stop > start && text[stop - 1] == '\r') --stop;
    lines.push_back(text.substr(start, stop - start));
    start = next;
  }
  return lines;
}

}  // namespace orvex::diagram
