// Unicode helpers for reading diagram text: UTF-8 decoding, White_Space trimming, splitting into
// lines and words. Invalid UTF-8 bytes read as U+FFFD, one byte each, so no input is rejected.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace orvex::diagram {

struct CodePoint {
  char32_t value;    ///< the scalar, or U+FFFD for an invalid byte
  std::size_t size;  ///< bytes consumed, at least 1
};

/// Decodes the code point that starts at byte `pos` (which must be < text.size()).
CodePoint decode_at(std::string_view text, std::size_t pos);

/// Unicode White_Space property.
bool is_white_space(char32_t c);

/// Letters, numbers and spacing marks: the characters an id may be made of.
bool is_alphanumeric(char32_t c);

std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);

/// Maximal runs of non-white-space characters, in order.
std::vector<std::string_view> split_words(std::string_view text);

/// The first word, or an empty view when the text holds only white space.
std::string_view first_word(std::string_view text);

/// Lines split at line feeds, a carriage return before a line feed dropped; a final line feed
/// does not start another line, and the empty text has no lines.
std::vector<std::string_view> text_lines(std::string_view text);

/// Pieces between line feeds: n line feeds always give n + 1 pieces.
std::vector<std::string_view> split_line_feeds(std::string_view text);

}  // namespace orvex::diagram
