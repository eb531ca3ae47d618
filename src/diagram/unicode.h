// Reading diagram text: the kit's UTF-8 helpers (trimming, White_Space, decoding) plus the few
// the diagram parsers need on top: lines, the first word and the characters ids are made of.
#pragma once

#include <string_view>
#include <vector>

#include "core/text.h"

namespace orvex::diagram {

using orvex::is_white_space;
using orvex::trim;
using orvex::trim_start;

/// Letters, numbers and spacing marks: the characters an id may be made of.
bool is_alphanumeric(char32_t c);

/// Maximal runs of non-white-space characters, in order.
inline std::vector<std::string_view> split_words(std::string_view text) {
  return orvex::split_white_space(text);
}

/// The first word, or an empty view when the text holds only white space.
std::string_view first_word(std::string_view text);

/// Lines split at line feeds, a carriage return before a line feed dropped; a final line feed
/// does not start another line, and the empty text has no lines.
std::vector<std::string_view> text_lines(std::string_view text);

/// Pieces between line feeds: n line feeds always give n + 1 pieces.
std::vector<std::string_view> split_line_feeds(std::string_view text);

}  // namespace orvex::diagram
