// Front matter of a diagram source: an optional YAML block between two "---" lines before the
// diagram. It is split off, the few settings the renderer honours are read into a RenderConfig,
// and the rest of the text becomes the diagram body. Reading never fails: an unreadable block is
// dropped and the diagram renders with defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "diagram/theme.h"
#include "diagram/yaml_value.h"

namespace orvex::diagram {

/// The front matter settings; every field starts empty.
struct RenderConfig {
  MermaidThemeVariables theme_variables;       ///< config.themeVariables
  std::optional<MermaidThemePreset> theme;     ///< config.theme
  std::optional<std::string> font_family;      ///< config.fontFamily
  std::optional<std::string> font_size;        ///< config.fontSize, read by font_size_pixels
  std::optional<std::string> curve;            ///< config.flowchart.curve
  std::optional<std::uint32_t> node_spacing;   ///< config.flowchart.nodeSpacing
  std::optional<std::uint32_t> rank_spacing;   ///< config.flowchart.rankSpacing
  std::optional<std::uint32_t> padding;        ///< config.flowchart.padding
  std::optional<std::uint32_t> wrapping_width; ///< config.flowchart.wrappingWidth

  /// The preset's theme (light when no preset) with the given variables written over it, or
  /// nothing when the configuration names no preset and sets no variable.
  std::optional<MermaidTheme> to_mermaid_theme() const;
};

struct ParsedMermaidSource {
  /// The diagram text: the whole source without a block, else the text after the closing line.
  std::string body;
  RenderConfig config;
  bool has_front_matter = false;
  /// The block's title when it holds a usable one.
  std::optional<std::string> title;
};

/// Splits off and reads the front matter block. Total: never fails.
ParsedMermaidSource parse_mermaid_frontmatter(std::string_view source);

/// The body parse_mermaid_frontmatter gives (a view into `source`), without reading the block:
/// what the diagram's keyword is looked for in.
std::string_view front_matter_body(std::string_view source);

/// The longest length, in pixels, a setting may ask for: the longest side of a drawing that
/// anyone is shown. A longer padding, spacing or font size could only make a drawing too large
/// to show, at a cost that grows with the value.
inline constexpr double kMaxSettingLength = 16384;

/// Throws the configuration MermaidError naming the first setting a drawing cannot use: a
/// padding, node or rank spacing, or font size above kMaxSettingLength. The wrapping width is a
/// limit, not a size, and any value of it is usable.
void refuse_undrawable_settings(const RenderConfig& config);

/// The value under a text key when `value` is an untagged mapping; nothing otherwise.
const YamlValue* mapping_value(const YamlValue& value, std::string_view key);

/// "true"/"false" for a boolean, the decimal text of a number, a string itself; nothing for
/// null, collections and tagged values.
std::optional<std::string> value_to_string(const YamlValue& value);

/// A font size text as pixels: trimmed, one trailing "px" removed, trimmed again and read as a
/// decimal number; 14 unless that gives a finite number greater than zero.
double font_size_pixels(const std::optional<std::string>& font_size);

/// True when a colour text from front matter can be written into an attribute or a style sheet
/// unchanged: letters, digits, white space and "#(),.%+-/" only.
bool is_plain_colour_text(std::string_view text);

}  // namespace orvex::diagram
