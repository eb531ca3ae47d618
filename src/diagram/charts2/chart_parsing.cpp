/*
 * Turns diagram text into numbered lines, pieces and checked numbers, and turns values back into
 * SVG text. Lines are numbered before blank and comment lines are dropped, so an error raised
 * through fail_parse names the line as the user wrote it. The number parsers don't throw: they
 * return nothing unless the whole text is a number, and leave the caller to decide whether that is
 * an error. No state is kept between calls.
 */
#include "diagram/charts2/chart_parsing.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "diagram/mermaid_error.h"
#include "diagram/number_format.h"
#include "diagram/unicode.h"

namespace orvex::diagram::charts2 {

std::vector<SourceLine> source_lines(std::string_view source) {
  std::vector<SourceLine> lines;
  std::size_t number = 0;
  for (std::string_view raw : text_lines(source)) {
    lines.push_back({++number, raw, trim(raw)});
  }
  return lines;
}

std::vector<SourceLine> content_lines(std::string_view source) {
  std::vector<SourceLine> lines;
  for (const SourceLine& line : source_lines(source)) {
    if (line.text.empty() || line.text.starts_with("%%")) continue;
    lines.push_back(line);
  }
  return lines;
}

// The pieces are views into `text`, which must outlive them. Empty text gives one empty piece, and
// "a," gives "a" and "".
std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::vector<std::string_view> split_trimmed(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (std::string_view piece : split_at(text, separator)) {
    piece = trim(piece);
    if (!piece.empty()) pieces.push_back(piece);
  }
  return pieces;
}

// The error is thrown by value as what error() yields, not as the MermaidError itself.
void fail_parse(std::size_t line, std::string message) {
  throw MermaidError::parse(line, std::move(message)).error();
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when the decimal number made of `integer`, `fraction` and `exponent` is too large for a
// double rather than too small: only then does a digit stand at a decimal position above zero.
bool overflows(std::string_view integer, std::string_view fraction, long long exponent) {
  std::size_t first = integer.find_first_not_of('0');
  long long magnitude = 0;  // decimal position of the first significant digit, 1 = units
  if (first != std::string_view::npos) {
    magnitude = static_cast<long long>(integer.size() - first);
  } else {
    std::size_t nonzero = fraction.find_first_not_of('0');
    // All digits are zero, so the value is zero whatever the exponent.
    if (nonzero == std::string_view::npos) return false;
    magnitude = -static_cast<long long>(nonzero);
  }
  // 1e400 gives 1 + 400, above zero, so too large; 0.001e-400 gives -2 - 400, so too small.
  return magnitude + exponent > 0;
}

}  // namespace

std::optional<double> parse_decimal_number(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  // std::from_chars takes no leading plus, so the sign is cut off here and applied at the end. A
  // second sign then fails the digit scan.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  std::string lower;
  for (char c : body) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  // The words are matched whole before the scan, which lets only digits, a point and an exponent
  // through.
  if (lower == "inf" || lower == "infinity") return sign * std::numeric_limits<double>::infinity();
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0;
  std::size_t int_start = i;
  while (i < body.size() && is_digit(body[i])) ++i;
  std::string_view integer = body.substr(int_start, i - int_start);
  std::string_view fraction;
  if (i < body.size() && body[i] == '.') {
    std::size_t frac_start = ++i;
    while (i < body.size() && is_digit(body[i])) ++i;
    fraction = body.substr(frac_start, i - frac_start);
  }
  // Refuses "", "." and "e5", while "5." and ".5" pass with one side empty.
  if (integer.empty() && fraction.empty()) return std::nullopt;
  long long exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
    std::size_t exp_start = i;
    while (i < body.size() && is_digit(body[i])) {
      // Saturate: past a million the answer is an infinity or zero either way.
      if (exponent < 1000000) exponent = exponent * 10 + (body[i] - '0');
      ++i;
    }
    // An exponent needs a digit: for "1e" std::from_chars would read the 1 and stop at the "e".
    if (i == exp_start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != body.size()) return std::nullopt;

  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                   std::chars_format::general);
  // std::from_chars reports too large and too small with the same code and leaves `value` alone,
  // so the digits decide which it was.
  if (ec == std::errc::result_out_of_range) {
    value = overflows(integer, fraction, exponent) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return sign * value;
}

std::optional<std::int32_t> parse_int32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = text[0] == '-';
  std::string_view digits = text;
  if (text[0] == '+' || text[0] == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::int64_t magnitude = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    // Checked after each digit, so the 64-bit sum cannot overflow however long the text. The bound
    // lets 2147483648 through, since it is valid after a minus.
    if (magnitude > std::int64_t{1} << 31) return std::nullopt;
  }
  std::int64_t value = negative ? -magnitude : magnitude;
  // Refuses 2147483648 without a minus; -2147483648 passes.
  if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<std::uint32_t> parse_uint32(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    // A minus is refused here, "-0" included, because only a plus was removed.
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// One pass over the input, so the ampersand of an entity just written is not escaped again. Bytes
// of multi-byte UTF-8 characters match no case and are copied unchanged.
std::string escape_xml(std::string_view text, Apostrophe apostrophe) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'':
        if (apostrophe == Apostrophe::Named) {
          out += "&apos;";
        } else if (apostrophe == Apostrophe::Numeric) {
          out += "&#39;";
        } else {
          out += c;
        }
        break;
      default: out += c;
    }
  }
  return out;
}

std::string num(double value) { return format_shortest(value); }

std::string num1(double value) { return format_fixed(value, 1); }

// -0.4 rounds to -0.0, and adding 0.0 makes it 0.0, which loses the minus sign.
std::string whole(double value) { return format_shortest(std::round(value) + 0.0); }

}  // namespace orvex::diagram::charts2
