/*
 * Turns raw diagram text into trimmed, numbered lines and into numbers or escaped output, keeping
 * no state between calls. The number readers share one pattern: strip a sign, check the grammar,
 * then convert, and they answer bad input with an empty optional instead of throwing. That leaves
 * the caller to choose the message and line number to raise through fail.
 */
#include "diagram/charts/chart_text.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "core/text.h"
#include "diagram/mermaid_error.h"
#include "diagram/unicode.h"

namespace orvex::diagram::chart_text {

std::vector<SourceLine> numbered_lines(std::string_view text) {
  std::vector<SourceLine> lines;
  std::size_t number = 0;
  for (std::string_view line : text_lines(text)) lines.push_back({++number, trim(line)});
  return lines;
}

bool is_comment(std::string_view trimmed_line) {
  return trimmed_line.size() >= 2 && trimmed_line.substr(0, 2) == "%%";
}

void fail(std::size_t line, std::string message) {
  throw MermaidError::parse(line, std::move(message)).error();
}

// Works in one pass over the input, so the ampersand of an entity just written is never escaped
// again. Bytes of multi-byte UTF-8 characters match no case and are copied as they are.
std::string escape_xml(std::string_view text, Apostrophe apostrophe) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += apostrophe == Apostrophe::Named ? "&apos;" : "'"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

bool all_digits(std::string_view text) {
  // Refusing empty text here is what makes a lone sign such as "+" fail in the integer readers,
  // which strip the sign first.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::int32_t> parse_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so the magnitude stays far below the 64-bit limit however long
    // the input. The bound is one above the largest positive value, because "-2147483648" is
    // valid.
    if (magnitude > 2147483648ull) return std::nullopt;
  }
  // Negated in 64 bits, since 2147483648 does not fit a 32-bit integer before the sign is applied.
  if (negative) return static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude));
  if (magnitude > 2147483647ull) return std::nullopt;
  return static_cast<std::int32_t>(magnitude);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // std::from_chars does not accept a leading plus, so it is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::string lower = ascii_lower(text);
  if (lower == "inf" || lower == "infinity") {
    double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (lower == "nan") {
    double nan = std::numeric_limits<double>::quiet_NaN();
    return negative ? -nan : nan;
  }
  // The grammar is checked here so that from_chars sees only plain decimal text.
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  // Digits on both sides of the point count together, so "5." and ".5" pass while "." and "e5"
  // fail.
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // An exponent needs a digit of its own: "1e" and "1e+" are refused.
    if (i == exponent_start) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  double value = 0;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The grammar has already passed, so this catches values out of range, such as "1e999".
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

std::vector<std::string_view> split_on(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      // The rest after the last separator is kept even when empty: "a,b," split on "," gives "a",
      // "b" and "".
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

}  // namespace orvex::diagram::chart_text
