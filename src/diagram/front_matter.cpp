/*
 * Finds a "---" delimited block by line offsets, parses its YAML and copies the known keys into a
 * RenderConfig, leaving whatever is absent or unusable empty. Both public entry points cut the
 * source through split_block, so they agree on where the body starts. Lookups go through
 * mapping_value and scalars through value_to_string, which lets a wrong type count as a missing
 * key. Range limits are not applied while reading: a caller has to run refuse_undrawable_settings
 * on the finished config to have oversized lengths rejected.
 */
#include "diagram/front_matter.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "diagram/mermaid_error.h"
#include "diagram/number_format.h"
#include "diagram/unicode.h"

namespace orvex::diagram {
namespace {

struct LineSpan {
  std::size_t start;  // first byte of the line
  std::size_t end;    // byte of its line feed, or the source size
};

// Yields at least one span: an empty source gives {0, 0}, and a source ending in a line feed gets
// a last empty span. An end below the source size therefore marks a real line feed.
std::vector<LineSpan> line_spans(std::string_view source) {
  std::vector<LineSpan> spans;
  std::size_t start = 0;
  while (true) {
    std::size_t end = source.find('\n', start);
    if (end == std::string_view::npos) {
      spans.push_back({start, source.size()});
      return spans;
    }
    spans.push_back({start, end});
    start = end + 1;
  }
}

// The unsigned rule: a YAML integer in 0..4294967295, or a string of decimal digits in that
// range with at most one leading "+".
std::optional<std::uint32_t> read_unsigned(const YamlValue* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view digits;
  if (value->kind == YamlValue::Kind::Int) {
    digits = value->text;
  } else if (value->kind == YamlValue::Kind::String) {
    digits = value->text;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  } else {
    return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t result = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
  // The range check is from_chars' own: "4294967296" passes the digit loop but comes back as an
  // error, so it reads as unset instead of wrapping to 0.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return result;
}

std::optional<std::string> string_at(const YamlValue& map, std::string_view key) {
  const YamlValue* value = mapping_value(map, key);
  return value ? value_to_string(*value) : std::nullopt;
}

void read_theme_variables(const YamlValue& vars, MermaidThemeVariables& out) {
  if (vars.kind != YamlValue::Kind::Mapping) return;
  for (const auto& [raw_key, value] : vars.entries) {
    // A tagged key is unwrapped by one level here, whereas mapping_value skips tagged keys.
    const YamlValue& key = raw_key.kind == YamlValue::Kind::Tagged ? raw_key.items.front() : raw_key;
    if (key.kind != YamlValue::Kind::String) continue;
    std::optional<std::string> text = value_to_string(value);
    if (!text) continue;
    // Colours end up in attributes and style sheets; a value that could break out of either
    // is not a colour and is ignored.
    if (!is_plain_colour_text(*text)) continue;
    out.apply_mermaid_alias(key.text, std::move(*text));
  }
}

void read_config(const YamlValue& config, RenderConfig& out) {
  if (config.kind != YamlValue::Kind::Mapping) return;
  if (auto theme = string_at(config, "theme")) out.theme = parse_theme_preset(*theme);
  if (const YamlValue* vars = mapping_value(config, "themeVariables")) {
    read_theme_variables(*vars, out.theme_variables);
  }
  out.font_family = string_at(config, "fontFamily");
  out.font_size = string_at(config, "fontSize");
  const YamlValue* flowchart = mapping_value(config, "flowchart");
  // The flowchart keys come last because this return ends the reading; the settings above are
  // already stored by then.
  if (flowchart == nullptr || flowchart->kind != YamlValue::Kind::Mapping) return;
  out.curve = string_at(*flowchart, "curve");
  out.node_spacing = read_unsigned(mapping_value(*flowchart, "nodeSpacing"));
  out.rank_spacing = read_unsigned(mapping_value(*flowchart, "rankSpacing"));
  out.padding = read_unsigned(mapping_value(*flowchart, "padding"));
  out.wrapping_width = read_unsigned(mapping_value(*flowchart, "wrappingWidth"));
}

}  // namespace

std::optional<MermaidTheme> RenderConfig::to_mermaid_theme() const {
  if (!theme && theme_variables.empty()) return std::nullopt;
  // The preset has to be the base and the variables go on second, otherwise the preset would
  // overwrite them.
  MermaidTheme result = theme ? theme_for_preset(*theme) : MermaidTheme::light();
  theme_variables.apply_to(result);
  return result;
}

// With duplicate keys the first entry wins. Keys match by kind as well as text, so an integer key
// 1 is not found as "1". The pointer refers into `value` and is good only while that lives
// unchanged.
const YamlValue* mapping_value(const YamlValue& value, std::string_view key) {
  if (value.kind != YamlValue::Kind::Mapping) return nullptr;
  for (const auto& [k, v] : value.entries) {
    if (k.kind == YamlValue::Kind::String && k.text == key) return &v;
  }
  return nullptr;
}

std::optional<std::string> value_to_string(const YamlValue& value) {
  switch (value.kind) {
    case YamlValue::Kind::Bool: return std::string(value.boolean ? "true" : "false");
    // An integer keeps its stored text, so its digits do not pass through a double as a Float's
    // do.
    case YamlValue::Kind::Int: return value.text;
    case YamlValue::Kind::Float: return format_shortest(value.number);
    case YamlValue::Kind::String: return value.text;
    default: return std::nullopt;
  }
}

// " 18 px " becomes "18" and gives 18, while "1.5em" stops at the "e" and falls back to 14. The
// unit is case-sensitive: "20PX" also gives 14.
double font_size_pixels(const std::optional<std::string>& font_size) {
  constexpr double kDefault = 14;
  if (!font_size) return kDefault;
  std::string_view text = trim(*font_size);
  if (text.size() >= 2 && text.substr(text.size() - 2) == "px") text.remove_suffix(2);
  text = trim(text);
  // from_chars accepts no leading "+", so it is taken off by hand.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) return kDefault;
  }
  if (text.empty()) return kDefault;
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return kDefault;
  // from_chars also reads "inf" and "nan", which must not become a size.
  if (!std::isfinite(value) || !(value > 0)) return kDefault;
  return value;
}

// Checks characters, not colour syntax: "rgb(10, 20%, 3.5)" passes, and so do "hello" and an empty
// text. Quotes, ";", ":", "<", "&" and non-ASCII bytes fail.
bool is_plain_colour_text(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == ' ' || c == '\t' || c == '#' || c == '(' || c == ')' || c == ',' || c == '.' ||
              c == '%' || c == '+' || c == '-' || c == '/';
    if (!ok) return false;
  }
  return true;
}

namespace {

// Where the block lies: the YAML text between the delimiter lines and the body after the closing
// one. Nothing when the source has no block.
struct BlockSplit {
  // Both members are views into the source, which must outlive them.
  std::string_view yaml;
  std::string_view body;
};

std::optional<BlockSplit> split_block(std::string_view source) {
  std::vector<LineSpan> lines = line_spans(source);
  auto line_text = [&](std::size_t i) {
    return trim(source.substr(lines[i].start, lines[i].end - lines[i].start));
  };
  std::size_t open = 0;
  while (open < lines.size() && line_text(open).empty()) ++open;
  // The opening line needs a line after it, so the end + 1 below steps over a real line feed.
  if (open + 1 >= lines.size() || line_text(open) != "---") return std::nullopt;
  std::size_t close = open + 1;
  while (close < lines.size() && line_text(close) != "---") ++close;
  if (close == lines.size()) return std::nullopt;

  const std::size_t yaml_start = lines[open].end + 1;
  // For "---\na: 1\n---\nX" the YAML starts at 4 and the closing line at 9, giving "a: 1\n" and
  // the body "X". A closing line that ends the source has no line feed, and substr from end + 1
  // would throw, hence the empty body.
  return BlockSplit{source.substr(yaml_start, lines[close].start - yaml_start),
                    lines[close].end < source.size() ? source.substr(lines[close].end + 1) : std::string_view()};
}

}  // namespace

std::string_view front_matter_body(std::string_view source) {
  std::optional<BlockSplit> block = split_block(source);
  return block ? block->body : source;
}

ParsedMermaidSource parse_mermaid_frontmatter(std::string_view source) {
  ParsedMermaidSource parsed;
  std::optional<BlockSplit> block = split_block(source);
  if (!block) {
    parsed.body = std::string(source);
    return parsed;
  }
  // Set before the YAML is parsed, so an unreadable block is still cut from the body.
  parsed.has_front_matter = true;
  parsed.body = std::string(block->body);
  if (trim(block->yaml).empty()) return parsed;

  std::optional<YamlValue> document = parse_yaml_document(block->yaml);
  if (!document) return parsed;
  parsed.title = string_at(*document, "title");
  if (const YamlValue* config = mapping_value(*document, "config")) {
    read_config(*config, parsed.config);
  }
  return parsed;
}

void refuse_undrawable_settings(const RenderConfig& config) {
  auto refuse = [](std::string_view key, const std::string& value) {
    throw MermaidError::configuration(fmt::format("{} is {}; a drawing can use at most {}", key, value,
                                                  format_shortest(kMaxSettingLength)))
        .error();
  };
  const std::pair<std::string_view, const std::optional<std::uint32_t>*> lengths[] = {
      {"config.flowchart.nodeSpacing", &config.node_spacing},
      {"config.flowchart.rankSpacing", &config.rank_spacing},
      {"config.flowchart.padding", &config.padding},
  };
  for (const auto& [key, value] : lengths) {
    // Unset lengths are skipped and the limit itself is allowed: 16384 passes, 16385 is refused.
    if (*value && **value > kMaxSettingLength) refuse(key, std::to_string(**value));
  }
  // An unreadable font size counts as 14 here and so is not refused.
  const double font_size = font_size_pixels(config.font_size);
  if (font_size > kMaxSettingLength) refuse("config.fontSize", fmt::format("{:.6g}", font_size));
}

}  // namespace orvex::diagram
