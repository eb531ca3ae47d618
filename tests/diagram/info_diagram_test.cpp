/*
 * Checks the info chart byte for byte against one fixed SVG document in which just three colours
 * vary, and checks the parse error for sources that do not open with the keyword. The expected
 * text comes from one helper, so a change to the drawing is made there once.
 */
#include "diagram/charts/info_diagram.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace orvex::diagram::info_diagram {
namespace {

using test::mermaid_error_of;

// The fixed document with its three colours filled in.
std::string expected_info(const std::string& bg, const std::string& fg, const std::string& line) {
  // The background goes into the inline style, fg into the root fill, and line into three marker
  // properties. The whole string is compared, so attribute order and spacing count too.
  return "<svg aria-roledescription=\"info\" role=\"graphics-document document\" viewBox=\"0 0 "
         "400 150\" style=\"max-width: 400px; background-color: " +
         bg +
         ";\" "
         "xmlns:xlink=\"http://www.w3.org/1999/xlink\" xmlns=\"http://www.w3.org/2000/svg\" "
         "width=\"100%\" id=\"my-svg\">"
         "<style>#my-svg{font-family:\"trebuchet ms\",verdana,arial,sans-serif;font-size:16px;"
         "fill:" +
         fg +
         ";}@keyframes edge-animation-frame{from{stroke-dashoffset:0;}}@keyframes "
         "dash{to{stroke-dashoffset:0;}}#my-svg "
         ".edge-animation-slow{stroke-dasharray:9,5!important;"
         "stroke-dashoffset:900;animation:dash 50s linear infinite;stroke-linecap:round;}#my-svg "
         ".edge-animation-fast{stroke-dasharray:9,5!important;stroke-dashoffset:900;animation:dash "
         "20s linear infinite;stroke-linecap:round;}#my-svg .error-icon{fill:#552222;}#my-svg "
         ".error-text{fill:#552222;stroke:#552222;}#my-svg "
         ".edge-thickness-normal{stroke-width:1px;}"
         "#my-svg .edge-thickness-thick{stroke-width:3.5px;}#my-svg .edge-pattern-solid{"
         "stroke-dasharray:0;}#my-svg .edge-thickness-invisible{stroke-width:0;fill:none;}#my-svg "
         ".edge-pattern-dashed{stroke-dasharray:3;}#my-svg "
         ".edge-pattern-dotted{stroke-dasharray:2;}"
         "#my-svg .marker{fill:" +
         line + ";stroke:" + line + ";}#my-svg .marker.cross{stroke:" + line +
         ";}#my-svg svg{font-family:\"trebuchet ms\",verdana,arial,sans-serif;"
         "font-size:16px;}#my-svg p{margin:0;}#my-svg :root{--mermaid-font-family:\"trebuchet ms\","
         "verdana,arial,sans-serif;}</style><g/><g><text style=\"text-anchor: middle;\" "
         "font-size=\"32\" class=\"version\" y=\"40\" x=\"100\">v11.12.2</text></g></svg>";
}

TEST(InfoDiagram, LightThemeDocument) {
  std::string svg = render_info_diagram_to_svg("info", MermaidTheme::light());
  // The text fill is expected in the short form #333 while the marker colour stays #333333.
  EXPECT_EQ(svg, expected_info("white", "#333", "#333333"));
  // Comment and blank lines before the keyword, spaces around it, words after it and later lines
  // must leave the output unchanged.
  EXPECT_EQ(
      render_info_diagram_to_svg("%% note\n\n  info showInfo  \nanything", MermaidTheme::light()),
      svg);
}

TEST(InfoDiagram, OnlyTheExactColourTextsAreShortened) {
  MermaidTheme theme = MermaidTheme::light();
  // Upper-case #FFFFFF must come through as written, not as white.
  theme.background = "#FFFFFF";
  theme.text_color = "#333";
  theme.line_color = "red";
  EXPECT_EQ(render_info_diagram_to_svg("info", theme), expected_info("#FFFFFF", "#333", "red"));
}

TEST(InfoDiagram, OtherKeywordsFailAtLineOne) {
  for (const char* text : {"Info", "infos", "%% a\n\n%% b", "", "\n\ngraph TD\ninfo"}) {
    EXPECT_EQ(mermaid_error_of([&] { render_info_diagram_to_svg(text, MermaidTheme::light()); }),
              MermaidError::parse(1, "Expected 'info' declaration"))
        << text;
  }
}

}  // namespace
}  // namespace orvex::diagram::info_diagram
