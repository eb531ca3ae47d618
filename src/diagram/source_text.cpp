/*
 * Cuts diagram text into numbered, trimmed lines and reads numbers from it strictly. Lines are
 * numbered before blank and comment ones are dropped, so an error raised through fail_parse names
 * the line as it stands in the given text. The pieces handed out are views into the caller's text,
 * which must outlive them. The integer parsers share one digit reader that takes a limit, while
 * parse_decimal checks its grammar itself and leaves the conversion to std::from_chars.
 */
#include "diagram/source_text.h"

#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "diagram/mermaid_error.h"
#include "diagram/unicode.h"

namespace orvex::diagram {

std::vector<SourceLine> source_lines(std::string_view source) {
  std::vector<SourceLine> lines;
  std::size_t number = 0;
  for (std::string_view raw : text_lines(source)) lines.push_back({++number, raw, trim(raw)});
  return lines;
}

bool is_comment(std::string_view trimmed_line) { return trimmed_line.starts_with("%%"); }

// One pass with three states: quotes hide everything, brackets hide pipes and "%%", and a pair of
// pipes hides "%%". In `A -->|50 %% x| B %% note` the first "%%" lies between pipes and stays; the
// second follows a space at depth 0 and ends the text, leaving `A -->|50 %% x| B`. A quote or
// bracket left open keeps all that follows it.
std::string_view without_trailing_comment(std::string_view line) {
  int depth = 0;
  bool in_quotes = false;
  bool in_pipes = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      in_quotes = !in_quotes;
    } else if (in_quotes) {
      continue;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      // A stray closing bracket leaves the depth at 0; below zero, a later comment would no longer
      // be recognized.
      if (depth > 0) --depth;
    } else if (depth == 0 && c == '|') {
      in_pipes = !in_pipes;
    } else if (depth == 0 && !in_pipes && c == '%' && line.substr(i).starts_with("%%") &&
               (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      return trim(line.substr(0, i));
    }
  }
  return trim(line);
}

// Numbers may have gaps, since filtering comes after numbering. A trailing "%%" comment stays in
// the text of a line kept here.
std::vector<SourceLine> content_lines(std::string_view source) {
  std::vector<SourceLine> lines;
  for (const SourceLine& line : source_lines(source)) {
    if (line.text.empty() || is_comment(line.text)) continue;
    lines.push_back(line);
  }
  return lines;
}

std::optional<std::string_view> first_content_line(std::string_view source) {
  for (std::string_view line : split_line_feeds(source)) {
    line = trim(line);
    if (!line.empty() && !is_comment(line)) return line;
  }
  return std::nullopt;
}

// "a,,b" split at "," gives "a", "" and "b"; empty text gives one empty piece. An empty separator
// would match at `start` again and again, and the loop would not end.
std::vector<std::string_view> split_at(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

// Text made only of separators and white space gives an empty list, and a dropped piece shifts
// those after it, so an index does not tell a field's place.
std::vector<std::string_view> split_trimmed(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  for (std::string_view piece : split_at(text, separator)) {
    piece = trim(piece);
    if (!piece.empty()) pieces.push_back(piece);
  }
  return pieces;
}

void fail_parse(std::size_t line, std::string message) {
  throw MermaidError::parse(line, std::move(message)).error();
}

// The whole first word is compared, letter case included, so a keyword with more characters
// attached is refused.
void expect_declaration(const SourceLine& line, std::string_view keyword) {
  if (first_word(line.text) != keyword) {
    fail_parse(line.number, fmt::format("Expected '{}' declaration", keyword));
  }
}

std::vector<SourceLine> declared_content_lines(std::string_view source, std::string_view keyword) {
  std::vector<SourceLine> lines = content_lines(source);
  // fail_parse does not return, so front() is reached only when there is a line.
  if (lines.empty()) fail_parse(1, fmt::format("Expected '{}' declaration", keyword));
  expect_declaration(lines.front(), keyword);
  // The declaration stays at the front of the list; callers find the diagram's own lines after it.
  return lines;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a run of ASCII digits when it is at most `limit`; nothing for an empty run, any
// other character, or a larger value.
std::optional<std::uint64_t> digits_up_to(std::string_view digits, std::uint64_t limit) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `value` cannot wrap even at the 64-bit limit. With limit
    // 2147483647 and value 214748364, a digit 7 passes (2147483640 / 10 = 214748364) and an 8 is
    // refused (2147483639 / 10 = 214748363). The limit must be at least 9, or the subtraction
    // itself wraps.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// True when the decimal number made of `integer`, `fraction` and `exponent` is too large for a
// double rather than too small: only then does a digit stand at a decimal position above zero.
bool overflows(std::string_view integer, std::string_view fraction, long long exponent) {
  std::size_t first = integer.find_first_not_of('0');
  long long magnitude = 0;  // decimal position of the first significant digit, 1 = units
  if (first != std::string_view::npos) {
    magnitude = static_cast<long long>(integer.size() - first);
  } else {
    std::size_t nonzero = fraction.find_first_not_of('0');
    // A zero, however it is written, has no significant digit and is not too large.
    if (nonzero == std::string_view::npos) return false;
    // Tenths are position 0, so each zero after the point moves one further down: 0.001e400 gives
    // -2 + 400, above zero and so too large.
    magnitude = -static_cast<long long>(nonzero);
  }
  return magnitude + exponent > 0;
}

}  // namespace

std::optional<std::int32_t> parse_int32(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  // The negative range reaches one further: "-2147483648" has the magnitude 2147483648, which is
  // negated as a 64-bit value because 32 signed bits cannot hold it. A lone sign leaves no digits
  // and gives nothing.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
  std::optional<std::uint64_t> magnitude = digits_up_to(text, limit);
  if (!magnitude) return std::nullopt;
  const auto value = static_cast<std::int64_t>(*magnitude);
  return static_cast<std::int32_t>(negative ? -value : value);
}

// A "-" is not taken off, so even "-0" is refused.
std::optional<std::uint32_t> parse_uint32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
  std::optional<std::uint64_t> value = digits_up_to(text, limit);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint64_t> parse_uint64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return digits_up_to(text, std::numeric_limits<std::uint64_t>::max());
}

// The sign is taken off first, since from_chars accepts no leading "+", and multiplied back in at
// the end.
std::optional<double> parse_decimal(std::string_view text, OutOfRange out_of_range) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  const std::string lower = ascii_lower(body);
  if (lower == "inf" || lower == "infinity") return sign * std::numeric_limits<double>::infinity();
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();

  // The grammar is checked here so that from_chars sees only plain decimal text.
  std::size_t i = 0;
  while (i < body.size() && is_digit(body[i])) ++i;
  std::string_view integer = body.substr(0, i);
  std::string_view fraction;
  if (i < body.size() && body[i] == '.') {
    std::size_t frac_start = ++i;
    while (i < body.size() && is_digit(body[i])) ++i;
    fraction = body.substr(frac_start, i - frac_start);
  }
  // Refuses "." and "e5", while "5." and ".5" each have digits on one side and pass.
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
    // An exponent mark needs digits after it: "1e" and "1e+" are refused.
    if (i == exp_start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != body.size()) return std::nullopt;

  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                   std::chars_format::general);
  // from_chars reports too large and too small with the same error and leaves `value` unset, so
  // overflows decides from the digits: "-1e400" becomes minus infinity, "1e-400" zero. Under
  // Refused the error falls through to the next branch and gives nothing.
  if (ec == std::errc::result_out_of_range && out_of_range == OutOfRange::Saturated) {
    value = overflows(integer, fraction, exponent) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return sign * value;
}

}  // namespace orvex::diagram
