#include "visuals/svg_check.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/text.h"

namespace orvex::visuals::mermaid {
namespace {

constexpr std::array<std::string_view, 9> kForbidden = {
    "<script", "foreignobject", "xlink:href", "href=\"http", "href='http",
    "href=\"file:", "href='file:", "url(http", "@import"};

[[noreturn]] void refuse(std::string_view construct) {
  throw Error("generated svg contains forbidden construct " + std::string(construct));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A decimal number as Rust's f64 parser reads it (an optional leading sign, "inf", "nan"), or
// nullopt unless the whole text is one.
std::optional<double> parse_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint32_t saturate_up(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  double up = std::ceil(value);
  if (up >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(up);
}

bool is_quote(char c) { return c == '"' || c == '\''; }

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Kept in a URL: everything but ASCII white space and control characters.
bool kept_in_url(char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; }

bool is_digit_of(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// An attribute value as a browser reads a URL from it: character references decoded (numeric
// ones with or without the closing ";"), ASCII white space and control characters dropped,
// letters lower-cased.
std::string url_text(std::string_view value) {
  std::string out;
  const size_t n = value.size();
  for (size_t i = 0; i < n;) {
    if (value[i] == '&' && i + 1 < n && value[i + 1] == '#') {
      size_t j = i + 2;
      bool hex = j < n && (value[j] == 'x' || value[j] == 'X');
      if (hex) ++j;
      size_t digits = j;
      while (j < n && is_digit_of(value[j], hex)) ++j;
      if (j > digits) {
        unsigned long code = 0;
        auto [end, ec] = std::from_chars(value.data() + digits, value.data() + j, code, hex ? 16 : 10);
        // Only an ASCII character can be part of a scheme name; anything else is dropped.
        if (ec == std::errc() && code < 0x80 && kept_in_url(static_cast<char>(code))) {
          out.push_back(lower_ascii(static_cast<char>(code)));
        }
        i = j < n && value[j] == ';' ? j + 1 : j;
        continue;
      }
    }
    if (value[i] == '&') {
      size_t semi = value.find(';', i);
      std::string name = semi == std::string_view::npos ? "" : ascii_lower(value.substr(i + 1, semi - i - 1));
      if (name == "colon" || name == "tab" || name == "newline") {
        if (name == "colon") out.push_back(':');
        i = semi + 1;
        continue;
      }
    }
    if (kept_in_url(value[i])) out.push_back(lower_ascii(value[i]));
    ++i;
  }
  return out;
}

bool is_ascii_letter(char c) { return c >= 'a' && c <= 'z'; }

// Attributes whose values are names, colours, references or keywords rather than numbers: a word
// such as "nan" in them is text (an id, a class), not a number.
bool holds_words(std::string_view name) {
  static constexpr std::array<std::string_view, 27> kWordAttributes = {
      "id",           "class",          "href",           "font-family",      "font-style",
      "font-weight",  "fill",           "stroke",         "color",            "stop-color",
      "flood-color",  "lighting-color", "filter",         "clip-path",        "mask",
      "orient",       "text-anchor",    "dominant-baseline", "alignment-baseline", "stroke-linecap",
      "stroke-linejoin", "overflow",    "markerunits",    "gradientunits",    "preserveaspectratio",
      "fill-rule",    "clip-rule"};
  for (std::string_view word : kWordAttributes) {
    if (name == word) return true;
  }
  for (std::string_view prefix : {"xmlns", "xml:", "xlink:", "data-", "aria-", "marker-", "role", "version",
                                  "encoding"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// Whether a lower-cased attribute value holds an infinity or a not-a-number where a number
// belongs: a word "inf", "infinity" or "nan", bare, with a unit ("nanpx") or after a path's
// command letter ("mnan").
bool holds_non_finite_number(std::string_view value) {
  static constexpr std::array<std::string_view, 12> kUnits = {"",   "px", "em", "ex", "pt",  "pc",
                                                              "cm", "mm", "in", "rem", "deg", "rad"};
  for (std::size_t i = 0; i < value.size();) {
    if (!is_ascii_letter(value[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < value.size() && is_ascii_letter(value[end])) ++end;
    std::string_view word = value.substr(i, end - i);
    i = end;
    // A path's command letter may stand right before its number ("MNaN,0").
    for (int pass = 0; pass < 2; ++pass) {
      for (std::string_view special : {"infinity", "inf", "nan"}) {
        if (!word.starts_with(special)) continue;
        const std::string_view unit = word.substr(special.size());
        if (std::find(kUnits.begin(), kUnits.end(), unit) != kUnits.end()) return true;
      }
      if (word.size() < 2 || std::string_view("mlhvcsqtaz").find(word.front()) == std::string_view::npos) break;
      word.remove_prefix(1);
    }
  }
  return false;
}

// Reads the attributes of the tag whose name ends at `j`, up to its ">", handing each name and
// value (without its quotes; empty when it has none) to `each`, a stray character as an empty
// name; returns where the tag ends.
template <class Each>
size_t read_attributes(std::string_view text, size_t j, Each&& each) {
  const size_t n = text.size();
  while (j < n && text[j] != '>') {
    while (j < n && (is_space(text[j]) || text[j] == '/')) ++j;
    const size_t name_start = j;
    while (j < n && !is_space(text[j]) && text[j] != '=' && text[j] != '>' && text[j] != '/') ++j;
    const std::string_view name = text.substr(name_start, j - name_start);
    while (j < n && is_space(text[j])) ++j;
    std::string_view value;
    if (j < n && text[j] == '=') {
      ++j;
      while (j < n && is_space(text[j])) ++j;
      if (j < n && is_quote(text[j])) {
        const char quote = text[j];
        size_t close = text.find(quote, j + 1);
        if (close == std::string_view::npos) close = n;
        value = text.substr(j + 1, close - j - 1);
        j = close < n ? close + 1 : n;
      } else {
        const size_t start = j;
        while (j < n && !is_space(text[j]) && text[j] != '>') ++j;
        value = text.substr(start, j - start);
      }
    }
    each(name, value);
    if (name.empty() && j < n && text[j] != '>') ++j;  // a stray character: step over it
  }
  return j;
}

// Walks the tags of `lower` (the SVG in ASCII lower case) and refuses event-handler attributes,
// javascript: URLs and numbers that are not finite (a drawing computed from an overflow).
// Comments, CDATA sections, declarations and closing tags are passed over.
void check_tags(std::string_view lower) {
  const size_t n = lower.size();
  size_t i = 0;
  while ((i = lower.find('<', i)) != std::string_view::npos) {
    if (lower.substr(i).starts_with("<!--")) {
      i = lower.find("-->", i + 4);
      if (i == std::string_view::npos) return;
      i += 3;
      continue;
    }
    if (lower.substr(i).starts_with("<![cdata[")) {
      i = lower.find("]]>", i + 9);
      if (i == std::string_view::npos) return;
      i += 3;
      continue;
    }
    size_t j = i + 1;
    if (j >= n || lower[j] == '!' || lower[j] == '?' || lower[j] == '/') {
      i = j;
      continue;
    }
    while (j < n && !is_space(lower[j]) && lower[j] != '>' && lower[j] != '/') ++j;  // the element name
    i = read_attributes(lower, j, [](std::string_view name, std::string_view value) {
      if (name.size() > 2 && name.starts_with("on")) refuse(name);
      if (!holds_words(name) && holds_non_finite_number(value)) {
        throw Error("generated svg contains a number that is not finite in " + std::string(name));
      }
      if (url_text(value).find("javascript:") != std::string::npos) refuse("javascript:");
    });
  }
}

}  // namespace

void validate_svg(std::string_view svg) {
  std::string_view rest = trim_start(svg);
  bool root = rest.size() >= 4 && (rest.starts_with("<svg") ||
                                   (rest.starts_with("<?xml") && rest.find("<svg") != std::string_view::npos));
  if (!root) throw Error("renderer produced non-svg output");
  const std::string lower = ascii_lower(svg);
  for (std::string_view construct : kForbidden) {
    if (lower.find(construct) != std::string::npos) refuse(construct);
  }
  check_tags(lower);
}

std::optional<std::uint32_t> attr_number(std::string_view svg, std::string_view attribute) {
  size_t at = svg.find(attribute);
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + attribute.size();
  while (i < svg.size() && is_quote(svg[i])) ++i;
  size_t start = i;
  while (i < svg.size() && ((svg[i] >= '0' && svg[i] <= '9') || svg[i] == '.')) ++i;
  std::optional<double> value = parse_number(svg.substr(start, i - start));
  if (!value) return std::nullopt;
  return saturate_up(*value);
}

namespace {

// The attributes of the document's root element: the first "<svg" tag (after any declaration,
// comment or processing instruction), names as written, values without their quotes.
std::vector<std::pair<std::string_view, std::string_view>> root_attributes(std::string_view svg) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  size_t at = 0;
  while ((at = svg.find('<', at)) != std::string_view::npos) {
    if (svg.substr(at).starts_with("<!--")) {
      at = svg.find("-->", at);
      if (at == std::string_view::npos) return out;
      continue;
    }
    if (svg.substr(at).starts_with("<svg") && (at + 4 == svg.size() || is_space(svg[at + 4]) || svg[at + 4] == '>' ||
                                                svg[at + 4] == '/')) {
      break;
    }
    ++at;
  }
  if (at == std::string_view::npos) return out;
  read_attributes(svg, at + 4, [&](std::string_view name, std::string_view value) {
    if (!name.empty()) out.emplace_back(name, value);
  });
  return out;
}

// A length in pixels: a number, perhaps followed by "px" (a percentage or another unit is none).
std::optional<double> pixels(std::string_view value) {
  value = trim(value);
  if (value.ends_with("px")) value.remove_suffix(2);
  return parse_number(value);
}

}  // namespace

SvgSize svg_dimensions(std::string_view svg) {
  std::optional<double> width, height;
  std::optional<std::string_view> view_box;
  for (const auto& [name, value] : root_attributes(svg)) {
    if (name == "width") width = pixels(value);
    if (name == "height") height = pixels(value);
    if (name == "viewBox") view_box = value;
  }
  if (width && height) return SvgSize{saturate_up(*width), saturate_up(*height)};
  if (!view_box) return SvgSize{};
  std::string separated(*view_box);
  std::replace(separated.begin(), separated.end(), ',', ' ');
  std::vector<double> numbers;
  for (std::string_view piece : split_white_space(separated)) {
    if (std::optional<double> value = parse_number(piece)) numbers.push_back(*value);
  }
  if (numbers.size() != 4) return SvgSize{};
  return SvgSize{saturate_up(numbers[2]), saturate_up(numbers[3])};
}

}  // namespace orvex::visuals::mermaid
