/*
 * Pins the preset colours, the lookup of presets by name, the overriding of single colours and the
 * contrast arithmetic behind readable text. Overrides are collected in a MermaidThemeVariables
 * first and reach a theme only through apply_to, which changes that theme in place. The contrast
 * functions work on colours as strings and give no ratio for a notation they do not read.
 */
#include "diagram/theme.h"

#include <gtest/gtest.h>

#include <optional>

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
  // Default and Base are separate presets that share the light theme.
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
  // Names are matched with their case, and an unknown one returns false without storing its value:
  // "#e" turns up nowhere in the theme below.
  EXPECT_FALSE(vars.apply_mermaid_alias("MainBkg", "#e"));
  EXPECT_FALSE(vars.apply_mermaid_alias("fontFamily", "x"));

  // Dark is the starting point so that untouched fields show: the first and last colours had no
  // alias set and keep dark's values.
  MermaidTheme theme = MermaidTheme::dark();
  vars.apply_to(theme);
  EXPECT_EQ(theme, (MermaidTheme{"#1e1e1e", "#222", "#d", "#b", "#c", "", "#888844"}));
}

TEST(Theme, ContrastOfColoursAsWritten) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<double> ratio;
  } cases[] = {
      {"#ffffff", "#000000", 21},
      {"white", "#000", 21},
      {"#FFF", "black", 21},
      {"#777777", "#777777", 1},
      {"#ffffff", "#767676", 4.54},  // the lightest grey that reads on white at 4.5:1
      {"#1e1e1e", "#ffffff", 16.67},
      {"#ECECFF", "#333333", 10.83},
      {"#fff2", "#000000", std::nullopt},  // four digits: not read
      {"#ggg", "#000000", std::nullopt},
      {"red", "#000000", std::nullopt},
      {"", "#000000", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<double> ratio = contrast_ratio(c.a, c.b);
    // Once this holds, either both ratios exist or neither does, so testing `ratio` alone is
    // enough before `c.ratio` is dereferenced too.
    ASSERT_EQ(ratio.has_value(), c.ratio.has_value()) << c.a << " " << c.b;
    if (ratio) {
      EXPECT_NEAR(*ratio, *c.ratio, 0.01) << c.a << " " << c.b;
    }
  }
  // The preferred colour while it reads (3:1) or cannot be judged; else the one that reads better.
  EXPECT_EQ(readable_against("#ffffff", "#333333", "#ffffff"), "#333333");
  EXPECT_EQ(readable_against("#1e1e1e", "#333333", "#ffffff"), "#ffffff");
  // Both candidates miss 3:1 here, and #333333 stays because its roughly 1.32:1 beats the 1.05:1
  // of #222222.
  EXPECT_EQ(readable_against("#1e1e1e", "#333333", "#222222"), "#333333");
  EXPECT_EQ(readable_against("#ffffff", "#949494", "#000000"), "#949494");  // 3.03:1
  EXPECT_EQ(readable_against("#ffffff", "#999999", "#000000"), "#000000");  // 2.85:1
  // The hsl() background cannot be judged, so the preferred colour comes back unchanged; in the
  // next line it is the alternative that cannot be read.
  EXPECT_EQ(readable_against("hsl(0, 0%, 0%)", "#000000", "#ffffff"), "#000000");
  EXPECT_EQ(readable_against("#000000", "#000000", "not a colour"), "#000000");
}

}  // namespace
}  // namespace orvex::diagram
