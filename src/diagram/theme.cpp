#include "diagram/theme.h"

#include <utility>

namespace orvex::diagram {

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
