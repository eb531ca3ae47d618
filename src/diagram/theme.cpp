/*
 * Supplies the built-in palettes, measures how far two colours stand apart, and lays optional
 * overrides over a palette. A preset name turns into a full theme through parse_theme_preset and
 * then theme_for_preset. Overrides are gathered one Mermaid name at a time in
 * MermaidThemeVariables, and apply_to writes them into such a theme. Colours travel as plain text
 * throughout; only the contrast functions look inside it.
 */
#include "diagram/theme.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace orvex::diagram {

// The initialisers here and in the other presets are positional, so they must follow the field
// order of MermaidTheme: background, node fill, node border, text, line, cluster fill, cluster
// border. Swapping two would still compile.
MermaidTheme MermaidTheme::light() {
  return {"#ffffff", "#ECECFF", "#9370DB", "#333333", "#333333", "#ffffde", "#aaaa33"};
}
MermaidTheme MermaidTheme::dark() {
  return {"#1e1e1e", "#2d2d2d", "#888888", "#ffffff", "#888888", "#3a3a20", "#888844"};
}
MermaidTheme MermaidTheme::forest() {
  return {"#f4f4f4", "#cde498", "#13540c", "#333333", "#333333", "#cde498", "#13540c"};
}
MermaidTheme MermaidTheme::neutral() {
  return {"#ffffff", "#eeeeee", "#999999", "#333333", "#333333", "#eeeeee", "#999999"};
}

std::optional<MermaidThemePreset> parse_theme_preset(std::string_view name) {
  if (name == "default") return MermaidThemePreset::Default;
  if (name == "base") return MermaidThemePreset::Base;
  if (name == "dark") return MermaidThemePreset::Dark;
  if (name == "forest") return MermaidThemePreset::Forest;
  if (name == "neutral") return MermaidThemePreset::Neutral;
  return std::nullopt;
}

MermaidTheme theme_for_preset(MermaidThemePreset preset) {
  switch (preset) {
    case MermaidThemePreset::Dark: return MermaidTheme::dark();
    case MermaidThemePreset::Forest: return MermaidTheme::forest();
    case MermaidThemePreset::Neutral: return MermaidTheme::neutral();
    case MermaidThemePreset::Default:
    case MermaidThemePreset::Base: break;
  }
  return MermaidTheme::light();
}

namespace {

// Relative luminance of a colour, from 0 (black) to 1 (white).
std::optional<double> luminance(std::string_view colour) {
  if (colour == "white") return 1.0;
  if (colour == "black") return 0.0;
  // Past this check there are exactly three or six characters after the "#", which keeps the index
  // in the loop below inside the text.
  if (colour.empty() || colour[0] != '#' || (colour.size() != 4 && colour.size() != 7)) return std::nullopt;
  const std::size_t digits = colour.size() == 4 ? 1 : 2;
  double channels[3];
  for (std::size_t i = 0; i < 3; ++i) {
    int value = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const char c = colour[1 + i * digits + k];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return std::nullopt;
      value = value * 16 + d;
    }
    // Dividing a single digit by 15 equals doubling it: "3" gives 3/15 = 0.2, as "33" gives 51/255
    // = 0.2.
    const double v = digits == 1 ? value / 15.0 : value / 255.0;
    // Undoes the sRGB transfer curve, since luminance is a sum of linear light: 0.2 becomes about
    // 0.033.
    channels[i] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  }
  // The weights add up to 1, so three full channels give 1, the value returned for "white".
  return 0.2126 * channels[0] + 0.7152 * channels[1] + 0.0722 * channels[2];
}

}  // namespace

std::optional<double> contrast_ratio(std::string_view a, std::string_view b) {
  const std::optional<double> la = luminance(a), lb = luminance(b);
  if (!la || !lb) return std::nullopt;
  // The lighter colour goes on top, so argument order does not matter, and 0.05 keeps the divisor
  // above zero. White and black give 1.05 / 0.05 = 21; "#333333" on white gives about 12.6.
  return (std::max(*la, *lb) + 0.05) / (std::min(*la, *lb) + 0.05);
}

// The result is one of the two views passed in, not a copy, so the text behind it must outlive its
// use.
std::string_view readable_against(std::string_view other, std::string_view preferred,
                                  std::string_view alternative) {
  const std::optional<double> first = contrast_ratio(other, preferred);
  if (!first || *first >= kReadableContrast) return preferred;
  const std::optional<double> second = contrast_ratio(other, alternative);
  // A tie or an unreadable alternative keeps the preferred colour, even though it is below the
  // threshold here.
  return second && *second > *first ? alternative : preferred;
}

// Several names lead to one field, so the last call wins: "mainBkg" followed by "primaryColor"
// leaves the second value. The text is stored without checking that it is a colour.
bool MermaidThemeVariables::apply_mermaid_alias(std::string_view name, std::string value) {
  std::optional<std::string>* field = nullptr;
  if (name == "background") {
    field = &background;
  } else if (name == "mainBkg" || name == "primaryColor") {
    field = &primary_color;
  } else if (name == "nodeBorder" || name == "primaryBorderColor") {
    field = &primary_border_color;
  } else if (name == "textColor" || name == "nodeTextColor" || name == "primaryTextColor") {
    field = &text_color;
  } else if (name == "lineColor" || name == "defaultLinkColor") {
    field = &line_color;
  } else if (name == "clusterBkg") {
    field = &cluster_background;
  } else if (name == "clusterBorder") {
    field = &cluster_border;
  }
  if (field == nullptr) return false;
  *field = std::move(value);
  return true;
}

void MermaidThemeVariables::apply_to(MermaidTheme& theme) const {
  auto put = [](const std::optional<std::string>& from, std::string& to) {
    // Presence decides, not content: a variable set to an empty text still replaces the theme's
    // colour.
    if (from) to = *from;
  };
  put(background, theme.background);
  put(primary_color, theme.primary_color);
  put(primary_border_color, theme.primary_border_color);
  put(text_color, theme.text_color);
  put(line_color, theme.line_color);
  put(cluster_background, theme.cluster_background);
  put(cluster_border, theme.cluster_border);
}

bool MermaidThemeVariables::empty() const {
  return !background && !primary_color && !primary_border_color && !text_color && !line_color &&
         !cluster_background && !cluster_border;
}

}  // namespace orvex::diagram
