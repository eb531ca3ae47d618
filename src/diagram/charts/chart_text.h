// Helpers shared by the chart renderers (info, sequence, C4, Gantt, pie, git graph): reading the
// diagram text as numbered trimmed lines, reporting a parse error, strict number reading, and the
// XML escape, which differs between kinds only in what it does with the apostrophe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::diagram::chart_text {

/// One line of the diagram text, trimmed of Unicode white space, with its 1-based number.
struct SourceLine {
  std::size_t number;
  std::string_view text;
};

/// The lines of `text` split at line feeds (a carriage return before one dropped), each trimmed;
/// blank lines are kept so that numbers count every line.
std::vector<SourceLine> numbered_lines(std::string_view text);

/// True for a "%%" comment (or directive) line: two or more characters starting with "%%".
bool is_comment(std::string_view trimmed_line);

/// Throws the parse error of MermaidError at `line` with `message`.
[[noreturn]] void fail(std::size_t line, std::string message);

/// What the XML escape makes of an apostrophe.
enum class Apostrophe { Named, Kept };

/// Replaces "&", "<", ">" and the double quote (and the apostrophe as asked), in that order.
std::string escape_xml(std::string_view text, Apostrophe apostrophe = Apostrophe::Named);

/// An optional "+" or "-" and ASCII digits only, within the 32-bit signed range.
std::optional<std::int32_t> parse_i32(std::string_view text);

/// An optional "+" and ASCII digits only, within the unsigned 64-bit range.
std::optional<std::uint64_t> parse_u64(std::string_view text);

/// A decimal floating-point number: optional sign, digits with an optional fraction, an optional
/// exponent; or the words "inf", "infinity" and "nan" in any case, with an optional sign.
/// Hexadecimal forms, "nan(...)", and values beyond the range of a double are refused.
std::optional<double> parse_decimal(std::string_view text);

/// `text` split at every occurrence of `separator` (n separators give n + 1 pieces).
std::vector<std::string_view> split_on(std::string_view text, std::string_view separator);

}  // namespace orvex::diagram::chart_text
