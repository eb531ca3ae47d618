/*
 * Splits a leading YAML block off a Mermaid source and checks which title, theme and layout
 * settings survive. parse returns the remaining body together with has_front_matter, the title and
 * a RenderConfig, whose to_mermaid_theme then builds the theme from the collected settings.
 * Unusable input is not reported as an error: a bad value leaves its setting empty or at a
 * default, and unreadable YAML loses the settings of the whole block. The last test calls the YAML
 * helpers directly.
 */
#include "diagram/front_matter.h"

#include <gtest/gtest.h>

namespace orvex::diagram {
namespace {

ParsedMermaidSource parse(const std::string& text) { return parse_mermaid_frontmatter(text); }

// The value is pasted into the YAML as it stands, so quotes inside it decide whether the reader
// sees a string or a number.
std::string with_flowchart(const std::string& key, const std::string& value) {
  return "---\nconfig:\n  flowchart:\n    " + key + ": " + value + "\n---\ngraph TD\n";
}

// Blank lines may come before the opening marker, but a comment may not. Without both markers the
// source comes back unchanged, leading newline included, so "\n---" stays "\n---". An empty block
// still counts as front matter.
TEST(FrontMatter, FindsTheBlock) {
  struct Case {
    std::string source;
    bool block;
    std::string body;
  } cases[] = {
      {"graph TD\nA", false, "graph TD\nA"},
      {"---\ntitle: T\n---\ngraph TD\nA", true, "graph TD\nA"},
      {"\n  \n---\ntitle: T\n---\nbody", true, "body"},        // blank lines before
      {"%% c\n---\ntitle: T\n---\nbody", false, "%% c\n---\ntitle: T\n---\nbody"},
      {"  ---  \r\ntitle: T\r\n --- \r\nbody", true, "body"},   // spaces and CRLF
      {"---\ntitle: T\ngraph TD", false, "---\ntitle: T\ngraph TD"},  // never closed
      {"\n---", false, "\n---"},                                      // opening on last line
      {"---\ntitle: T\n---", true, ""},                               // closing is last line
      {"---\n---\ngraph TD", true, "graph TD"},                       // empty block
  };
  for (const Case& c : cases) {
    ParsedMermaidSource parsed = parse(c.source);
    EXPECT_EQ(parsed.has_front_matter, c.block) << c.source;
    EXPECT_EQ(parsed.body, c.body) << c.source;
  }
}

// Numbers and booleans become title text; a list gives no title even though the block itself was
// found.
TEST(FrontMatter, TitleStates) {
  EXPECT_EQ(parse("graph TD").title, std::nullopt);
  EXPECT_EQ(parse("---\ntitle: Hello\n---\n").title, "Hello");
  EXPECT_EQ(parse("---\ntitle: 16.5\n---\n").title, "16.5");
  EXPECT_EQ(parse("---\ntitle: true\n---\n").title, "true");
  ParsedMermaidSource untitled = parse("---\ntitle: [a]\n---\n");
  EXPECT_TRUE(untitled.has_front_matter);
  EXPECT_EQ(untitled.title, std::nullopt);
}

// The cases are an unclosed list, an alias with no anchor, an anchor, a repeated key and content
// after the document's end. The block is still cut from the body, and nothing read before the
// problem is kept: the first "theme: dark" of the repeated key must not survive.
TEST(FrontMatter, UnreadableYamlDropsTheBlockSilently) {
  for (const char* yaml : {"config: [unclosed", "a: *missing", "config: &x {theme: dark}",
                           "config: {theme: dark}\nconfig: {theme: forest}",
                           "a: 1\n...\nb: 2"}) {
    ParsedMermaidSource parsed = parse(std::string("---\n") + yaml + "\n---\ngraph TD");
    EXPECT_EQ(parsed.body, "graph TD") << yaml;
    EXPECT_EQ(parsed.config.theme, std::nullopt) << yaml;
    EXPECT_EQ(parsed.title, std::nullopt) << yaml;
  }
}

// Recursing once per bracket could exhaust the stack at this depth, so the outcome has to match
// that of unreadable YAML: body kept, no theme.
TEST(FrontMatter, DeepNestingIsRefusedNotRecursedInto) {
  std::string deep = "config: " + std::string(100000, '[') + std::string(100000, ']');
  ParsedMermaidSource parsed = parse("---\n" + deep + "\n---\ngraph TD");
  EXPECT_EQ(parsed.body, "graph TD");
  EXPECT_EQ(parsed.config.to_mermaid_theme(), std::nullopt);
}

TEST(FrontMatter, ThemePresetAndVariables) {
  ParsedMermaidSource dark = parse("---\nconfig:\n  theme: dark\n---\n");
  EXPECT_EQ(dark.config.to_mermaid_theme(), MermaidTheme::dark());
  // Preset names are case-sensitive, and the next line shows that a theme outside config is
  // ignored.
  EXPECT_EQ(parse("---\nconfig:\n  theme: Dark\n---\n").config.to_mermaid_theme(), std::nullopt);
  EXPECT_EQ(parse("---\ntheme: dark\n---\n").config.to_mermaid_theme(), std::nullopt);

  // Without a preset the variables are laid over the light theme. primaryColor wins over mainBkg,
  // which sets the same colour; the unknown name and the list value change nothing; a tagged key
  // still counts; and the number 12 becomes the text "12".
  ParsedMermaidSource vars = parse(
      "---\nconfig:\n  themeVariables:\n    mainBkg: '#111'\n    primaryColor: '#222'\n"
      "    unknownName: '#333'\n    lineColor: [1]\n    !tagged textColor: '#444'\n"
      "    clusterBkg: 12\n---\n");
  std::optional<MermaidTheme> theme = vars.config.to_mermaid_theme();
  ASSERT_TRUE(theme);
  MermaidTheme expected = MermaidTheme::light();
  expected.primary_color = "#222";
  expected.text_color = "#444";
  expected.cluster_background = "12";
  EXPECT_EQ(*theme, expected);
}

TEST(FrontMatter, ColoursThatCouldBreakOutOfMarkupAreIgnored) {
  ParsedMermaidSource parsed = parse(
      "---\nconfig:\n  themeVariables:\n    primaryColor: '\"/><script>x</script>'\n"
      "    lineColor: 'red;}*{x:y'\n    background: 'rgb(1, 2, 3)'\n---\n");
  std::optional<MermaidTheme> theme = parsed.config.to_mermaid_theme();
  ASSERT_TRUE(theme);
  // A refused colour falls back to the default for that field alone; the rest of the theme is
  // still built, and rgb() with its commas and spaces passes.
  EXPECT_EQ(theme->primary_color, "#ECECFF");
  EXPECT_EQ(theme->line_color, "#333333");
  EXPECT_EQ(theme->background, "rgb(1, 2, 3)");
}

// The value must fit 32 bits: 4294967295 is kept, and one more gives nullopt instead of wrapping
// to 0. A quoted string may hold digits with a single leading plus; spaces, units and any minus
// sign, even in '-0', are refused.
TEST(FrontMatter, UnsignedRule) {
  struct Case {
    std::string value;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {"80", 80u},          {"'80'", 80u},     {"'+80'", 80u},     {"0x50", 80u},
      {"4294967295", 4294967295u},             {"4294967296", std::nullopt},
      {"80.5", std::nullopt}, {"-80", std::nullopt}, {"' 80'", std::nullopt},
      {"'80px'", std::nullopt}, {"true", std::nullopt}, {"'++80'", std::nullopt},
      {"'-0'", std::nullopt}, {"''", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(with_flowchart("nodeSpacing", c.value)).config.node_spacing, c.expected)
        << c.value;
  }
  RenderConfig all = parse(
      "---\nconfig:\n  flowchart:\n    nodeSpacing: 1\n    rankSpacing: 2\n    padding: 3\n"
      "    wrappingWidth: 4\n    curve: Linear\n---\n").config;
  EXPECT_EQ(all.rank_spacing, 2u);
  EXPECT_EQ(all.padding, 3u);
  EXPECT_EQ(all.wrapping_width, 4u);
  EXPECT_EQ(all.curve, "Linear");
}

TEST(FrontMatter, FontSettings) {
  RenderConfig config =
      parse("---\nconfig:\n  fontFamily: Inter\n  fontSize: 16\n---\n").config;
  EXPECT_EQ(config.font_family, "Inter");
  EXPECT_EQ(config.font_size, "16");
  // The size stays text in the config and is converted here. Outer spaces and one px suffix are
  // removed; what is left must be a finite number above zero, or 14 is used. "16pxpx" fails
  // because "16px" remains.
  struct Case {
    std::optional<std::string> text;
    double pixels;
  } cases[] = {
      {"16", 16},   {"16px", 16}, {" 16 px ", 16}, {"16.5", 16.5}, {"+16", 16},
      {"0", 14},    {"-3", 14},   {"big", 14},     {"16em", 14},   {"inf", 14},
      {"NaN", 14},  {"", 14},     {std::nullopt, 14},               {"16pxpx", 14},
  };
  for (const Case& c : cases) EXPECT_EQ(font_size_pixels(c.text), c.pixels) << c.text.value_or("-");
}

TEST(FrontMatter, ValueToString) {
  auto value_of = [](const std::string& yaml) {
    std::optional<YamlValue> doc = parse_yaml_document("v: " + yaml);
    EXPECT_TRUE(doc);
    const YamlValue* v = mapping_value(*doc, "v");
    EXPECT_NE(v, nullptr);
    return value_to_string(*v);
  };
  EXPECT_EQ(value_of("true"), "true");
  // Booleans are written out from their parsed value, so "False" comes back in lower case.
  EXPECT_EQ(value_of("False"), "false");
  EXPECT_EQ(value_of("16"), "16");
  EXPECT_EQ(value_of("-7"), "-7");
  EXPECT_EQ(value_of("16.5"), "16.5");
  EXPECT_EQ(value_of("'16'"), "16");
  EXPECT_EQ(value_of("text here"), "text here");
  // Null, lists, mappings and tagged values have no text form, which is how a setting given as one
  // of them ends up unset.
  EXPECT_EQ(value_of("~"), std::nullopt);
  EXPECT_EQ(value_of("[1]"), std::nullopt);
  EXPECT_EQ(value_of("{a: 1}"), std::nullopt);
  EXPECT_EQ(value_of("!custom x"), std::nullopt);
  std::optional<YamlValue> tagged = parse_yaml_document("config: !wrap {theme: dark}");
  ASSERT_TRUE(tagged);
  const YamlValue* config = mapping_value(*tagged, "config");
  ASSERT_NE(config, nullptr);
  // A tag on a mapping hides its keys from lookup, so theme is not found under "!wrap".
  EXPECT_EQ(mapping_value(*config, "theme"), nullptr);
}

}  // namespace
}  // namespace orvex::diagram
