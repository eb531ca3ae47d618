// Colour themes of the diagram renderer: the seven colours every writer draws with, the four
// built-in presets, the preset names front matter may give, and the optional theme variables
// with the Mermaid variable names that set them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvex::diagram {

/// Seven SVG colour texts, written out as given.
struct MermaidTheme {
  std::string background;            ///< page background
  std::string primary_color;         ///< node fill
  std::string primary_border_color;  ///< node border
  std::string text_color;            ///< label text
  std::string line_color;            ///< edges and arrow markers
  std::string cluster_background;    ///< subgraph fill
  std::string cluster_border;        ///< subgraph border

  static MermaidTheme light();  ///< the renderer's default
  static MermaidTheme dark();
  static MermaidTheme forest();
  static MermaidTheme neutral();

  friend bool operator==(const MermaidTheme&, const MermaidTheme&) = default;
};

enum class MermaidThemePreset { Default, Base, Dark, Forest, Neutral };

/// Exact, case-sensitive preset names: "default", "base", "dark", "forest", "neutral".
std::optional<MermaidThemePreset> parse_theme_preset(std::string_view name);

/// Default and Base give the light theme; the others the theme of the same name.
MermaidTheme theme_for_preset(MermaidThemePreset preset);

/// The contrast ratio (from 1 to 21) of two colours by their relative luminance, as the
/// accessibility guidelines define it, for colours written "#rgb" or "#rrggbb" (either letter
/// case), "white" or "black"; nothing when either is written any other way.
std::optional<double> contrast_ratio(std::string_view a, std::string_view b);

/// The least contrast a text keeps with what it is drawn on.
inline constexpr double kReadableContrast = 3;

/// Which of two colours to draw on (or under) `other`: `preferred` when it stands out from it by
/// kReadableContrast or more, or when either cannot be read; else whichever stands out more.
std::string_view readable_against(std::string_view other, std::string_view preferred,
                                  std::string_view alternative);

/// The same seven colours, each optional; set ones replace a theme's colours.
struct MermaidThemeVariables {
  std::optional<std::string> background;
  std::optional<std::string> primary_color;
  std::optional<std::string> primary_border_color;
  std::optional<std::string> text_color;
  std::optional<std::string> line_color;
  std::optional<std::string> cluster_background;
  std::optional<std::string> cluster_border;

  /// Stores `value` in the field the Mermaid variable `name` selects (exact match, for example
  /// "mainBkg" or "primaryColor" for primary_color) and returns true; returns false and stores
  /// nothing for an unknown name.
  bool apply_mermaid_alias(std::string_view name, std::string value);

  /// Replaces each of the theme's colours whose variable holds a value.
  void apply_to(MermaidTheme& theme) const;

  /// True when no variable holds a value.
  bool empty() const;

  friend bool operator==(const MermaidThemeVariables&, const MermaidThemeVariables&) = default;
};

}  // namespace orvex::diagram
