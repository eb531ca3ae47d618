#include "diagram/theme.h"

#include <gtest/gtest.h>

namespace orvex::diagram {
namespace {

TEST(Theme, PresetsHoldTheirColoursAsWritten) {
  MermaidTheme light = MermaidTheme::light();
  EXPECT_EQ(light, (MermaidTheme{"#ffffff", "#ECECFF", "#9370DB", "#333333", "#333333", "#ffffde",
                                 "#aaaa33"}));
  EXPECT_EQ(MermaidTheme::dark(), (MermaidTheme{"#1e1e1e", "#2d2d2d", "#888888", "#ffffff",
                                                "#888888", "#3a3a20", "#888844"}));
  EXPECT_EQ(MermaidTheme::forest(), (MermaidTheme{"#f4f4f4", "#cde498", "#13540c", "#333333",
                                                  "#333333", "#cde498", "#13540c"}));
  EXPECT_EQ(MermaidTheme::neutral(), (MermaidTheme{"#ffffff", "#eeeeee", "#999999", "#333333",
                                                   "#333333", "#eeeeee", "#999999"}));
}

TEST(Theme, PresetNamesAreExact) {
  EXPECT_EQ(parse_theme_preset("dark"), MermaidThemePreset::Dark);
  EXPECT_EQ(parse_theme_preset("base"), MermaidThemePreset::Base);
  for (const char* name : {"Dark", " dark", "dark ", "DARK", ""}) {
    EXPECT_EQ(parse_theme_preset(name), std::nullopt) << name;
  }
  EXPECT_EQ(theme_for_preset(MermaidThemePreset::Default), MermaidTheme::light());
  EXPECT_EQ(theme_for_preset(MermaidThemePreset::Base), MermaidTheme::light());
  EXPECT_EQ(theme_for_preset(MermaidThemePreset::Forest), MermaidTheme::forest());
}

TEST(Theme, AliasesSetTheirFieldAndTheLastOneWins) {
  MermaidThemeVariables vars;
  EXPECT_TRUE(vars.apply_mermaid_alias("mainBkg", "#111"));
  EXPECT_TRUE(vars.apply_mermaid_alias("primaryColor", "#222"));
  EXPECT_EQ(vars.primary_color, "#222");
  EXPECT_TRUE(vars.apply_mermaid_alias("primaryTextColor", "#a"));
  EXPECT_TRUE(vars.apply_mermaid_alias("nodeTextColor", "#b"));
  EXPECT_EQ(vars.text_color, "#b");
  EXPECT_TRUE(vars.apply_mermaid_alias("defaultLinkColor", "#c"));
  EXPECT_TRUE(vars.apply_mermaid_alias("nodeBorder", "#d"));
  EXPECT_TRUE(vars.apply_mermaid_alias("clusterBkg", ""));
  EXPECT_FALSE(vars.apply_mermaid_alias("MainBkg", "#e"));
  EXPECT_FALSE(vars.apply_mermaid_alias("fontFamily", "x"));

  MermaidTheme theme = MermaidTheme::dark();
  vars.apply_to(theme);
  EXPECT_EQ(theme, (MermaidTheme{"#1e1e1e", "#222", "#d", "#b", "#c", "", "#888844"}));
}

}  // namespace
}  // namespace orvex::diagram
