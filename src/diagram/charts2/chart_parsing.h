// Reading and writing helpers shared by the timeline, journey, mindmap, kanban, XY, quadrant,
// Sankey, radar and packet renderers: numbered source lines, strict number parsing, the XML
// escapes these writers use, and the parse error they all report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::diagram::charts2 {

/// One line of diagram text: its 1-based number, the line as written (without the line feed
/// and a carriage return before it) and the same line trimmed of Unicode white space.
struct SourceLine {
  std::size_t number = 0;
  std::string_view raw;
  std::string_view text;
};

/// Every line of `source`, split at line feeds; a final line feed does not start another line.
std::vector<SourceLine> source_lines(std::string_view source);

/// The lines that carry content: neither blank nor a "%%" comment.
std::vector<SourceLine> content_lines(std::string_view source);

/// The pieces of `text` between the separators: n separators always give n + 1 pieces.
std::vector<std::string_view> split_at(std::string_view text, char separator);

/// The pieces of `text` between the separators, each trimmed, empty ones dropped.
std::vector<std::string_view> split_trimmed(std::string_view text, char separator);

/// Throws the orvex::Error carrying the parse error at `line` with `message`.
[[noreturn]] void fail_parse(std::size_t line, std::string message);

/// A decimal floating-point number: an optional sign, digits with an optional fraction (".5"
/// and "5." included) and an optional exponent, or "inf", "infinity" or "nan" in any letter
/// case after the optional sign. Nothing else: no hexadecimal forms, no "nan(...)", no white
/// space. A magnitude too large for a double reads as an infinity, a too small one as zero.
std::optional<double> parse_decimal_number(std::string_view text);

/// An optional "+" or "-" and decimal digits that fit a signed 32-bit integer.
std::optional<std::int32_t> parse_int32(std::string_view text);

/// An optional "+" and decimal digits that fit an unsigned 32-bit integer.
std::optional<std::uint32_t> parse_uint32(std::string_view text);

/// How an XML escape writes the apostrophe.
enum class Apostrophe { Named, Numeric, Kept };

/// `text` with "&", "<", ">" and the double quote replaced by their entities and the apostrophe
/// written as "&apos;", "&#39;" or left alone.
std::string escape_xml(std::string_view text, Apostrophe apostrophe);

/// The shortest text that reads back as `value` (number_format.h).
std::string num(double value);

/// `value` with exactly one decimal.
std::string num1(double value);

/// `value` rounded to a whole number, halves away from zero, without a fraction; a negative zero
/// is written "0".
std::string whole(double value);

/// The SVG and XLink namespace names.
inline constexpr std::string_view kSvgNamespace = "http://www.w3.org/2000/svg";
inline constexpr std::string_view kXlinkNamespace = "http://www.w3.org/1999/xlink";

}  // namespace orvex::diagram::charts2
