// Reading diagram text as the chart and structural parsers do: numbered lines trimmed of Unicode
// white space, "%%" comment lines, splitting at separators, strict number parsing, and the parse
// error they report. Everything here is pure and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::diagram {

/// One line of diagram text: its 1-based number, the line as written (without the line feed
/// and a carriage return before it) and the same line trimmed of Unicode white space.
struct SourceLine {
  std::size_t number = 0;
  std::string_view raw;
  std::string_view text;
};

/// Every line of `source`, split at line feeds; blank lines are kept so that numbers count every
/// line, and a final line feed does not start another line.
std::vector<SourceLine> source_lines(std::string_view source);

/// True for a "%%" comment (or directive) line: one that starts with "%%".
bool is_comment(std::string_view trimmed_line);

/// The line without a trailing "%%" comment, trimmed: one that begins at the start of the line or
/// after white space, outside double-quoted text, brackets ("[", "(", "{") and "|...|" labels, so
/// that "50%%" and a "%%" within a label stay. A line that is all comment gives empty text.
std::string_view without_trailing_comment(std::string_view line);

/// The lines that carry content: neither blank nor a "%%" comment.
std::vector<SourceLine> content_lines(std::string_view source);

/// The first line that carries content, trimmed; nothing when there is none.
std::optional<std::string_view> first_content_line(std::string_view source);

/// The pieces of `text` between the occurrences of `separator` (not empty): n separators always
/// give n + 1 pieces.
std::vector<std::string_view> split_at(std::string_view text, std::string_view separator);

/// The pieces of `text` between the separators, each trimmed, empty ones dropped.
std::vector<std::string_view> split_trimmed(std::string_view text, std::string_view separator);

/// Throws the orvex::Error carrying the parse error of MermaidError at `line` with `message`.
[[noreturn]] void fail_parse(std::size_t line, std::string message);

/// Throws the parse error "Expected '<keyword>' declaration" at the line's number unless the
/// first word of its trimmed text is `keyword`.
void expect_declaration(const SourceLine& line, std::string_view keyword);

/// The content lines of a diagram whose first content line is its declaration: that line's first
/// word must be `keyword`. The parse error "Expected '<keyword>' declaration" is thrown at that
/// line for another word, and at line 1 when there is no content line.
std::vector<SourceLine> declared_content_lines(std::string_view source, std::string_view keyword);

/// An optional "+" or "-" and ASCII digits only, within the signed 32-bit range.
std::optional<std::int32_t> parse_int32(std::string_view text);

/// An optional "+" and ASCII digits only, within the unsigned 32-bit range.
std::optional<std::uint32_t> parse_uint32(std::string_view text);

/// An optional "+" and ASCII digits only, within the unsigned 64-bit range.
std::optional<std::uint64_t> parse_uint64(std::string_view text);

/// What parse_decimal makes of a number whose magnitude a double cannot hold.
enum class OutOfRange {
  Refused,    ///< no value, whether too large or too small
  Saturated,  ///< a too large one reads as an infinity of its sign, a too small one as zero
};

/// A decimal floating-point number: an optional sign, digits with an optional fraction (".5" and
/// "5." included) and an optional exponent, or "inf", "infinity" or "nan" in any letter case
/// after the optional sign ("nan" reads as a NaN whatever the sign). Nothing else: no
/// hexadecimal forms, no "nan(...)", no white space.
std::optional<double> parse_decimal(std::string_view text, OutOfRange out_of_range);

}  // namespace orvex::diagram
