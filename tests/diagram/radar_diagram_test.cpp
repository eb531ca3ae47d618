#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "diagram/charts/radar_diagram.h"
#include "diagram/render.h"
#include "drawing_check.h"
#include "svg_text_boxes.h"
#include "test_util.h"

namespace orvex::diagram::radar_diagram {
namespace {

using test::mermaid_error_of;

std::string render(const std::string& text) {
  return render_radar_diagram_to_svg(text, MermaidTheme::light());
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) {
    ++count;
  }
  return count;
}

TEST(RadarDiagram, SingleAxisGolden) {
  // One axis points straight up; 300 * cos(-pi / 2) is written in full. A single value is a
  // point with one segment whose control points are that point.
  const std::string c = "hsl(240, 100%, 76.2745098039%)";
  const std::string p = "0.000000000000018369701987210297,-300";
  const std::string expected =
      "<svg aria-roledescription=\"radar\" role=\"graphics-document document\" height=\"700\" "
      "viewBox=\"0 0 700 700\" xmlns=\"http://www.w3.org/2000/svg\" "
      "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"700\" id=\"my-svg\" "
      "style=\"background-color: #ffffff;\"><style>#my-svg .radarAxisLine{stroke:#333333;"
      "stroke-width:2;}#my-svg .radarAxisLabel{dominant-baseline:middle;text-anchor:middle;"
      "font-size:12px;color:#333333;}#my-svg .radarGraticule{fill:#DEDEDE;fill-opacity:0.3;"
      "stroke:#DEDEDE;stroke-width:1;}#my-svg .radarLegendText{text-anchor:start;"
      "font-size:12px;dominant-baseline:hanging;}#my-svg .radarCurve-0{color:" + c + ";fill:" +
      c + ";fill-opacity:0.5;stroke:" + c + ";stroke-width:2;}#my-svg .radarLegendBox-0{fill:" +
      c + ";fill-opacity:0.5;stroke:" + c + ";}</style><g/><g transform=\"translate(350, 350)\">"
      "<circle class=\"radarGraticule\" r=\"60\"/><circle class=\"radarGraticule\" r=\"120\"/>"
      "<circle class=\"radarGraticule\" r=\"180\"/><circle class=\"radarGraticule\" r=\"240\"/>"
      "<circle class=\"radarGraticule\" r=\"300\"/>"
      "<line class=\"radarAxisLine\" y2=\"-300\" x2=\"0.000000000000018369701987210297\" "
      "y1=\"0\" x1=\"0\"/><text class=\"radarAxisLabel\" y=\"-315\" "
      "x=\"0.000000000000019288187086570814\">A &amp; &#39;B&#39;</text>"
      "<path class=\"radarCurve-0\" d=\"M" + p + " C" + p + " " + p + " " + p + " Z\"/>"
      "<g transform=\"translate(262.5, -262.5)\"><rect class=\"radarLegendBox-0\" "
      "height=\"12\" width=\"12\"/><text class=\"radarLegendText\" y=\"0\" x=\"16\">first</text>"
      "</g><text y=\"-350\" x=\"0\" class=\"radarTitle\"></text></g></svg>";
  EXPECT_EQ(render_mermaid_to_svg("radar-beta\ntitle ignored\naxis A & 'B'\ncurve first{5}\n"),
            expected);
}

TEST(RadarDiagram, CurvesAndScale) {
  // Four axes at 0, 90, 180 and 270 degrees from the top; m = 5 for all curves; negative and
  // NaN values sit at the centre. The curve with two values is skipped but keeps its index.
  std::string svg = render(
      "radar-beta\naxis a, b\naxis n, e, s, w\ncurve one{5, 0, -2, nan}\ncurve short{1, 2}\n"
      "curve three{ 2.5 , 2.5, 2.5, 2.5 }\n");
  EXPECT_EQ(count_of(svg, "<line class=\"radarAxisLine\""), 4u);
  EXPECT_EQ(count_of(svg, "<path class="), 2u);
  EXPECT_EQ(svg.find("short"), std::string::npos);
  EXPECT_NE(svg.find("<path class=\"radarCurve-2\""), std::string::npos);
  EXPECT_NE(svg.find("<g transform=\"translate(262.5, -222.5)\"><rect "
                     "class=\"radarLegendBox-2\""),
            std::string::npos);
  // Every curve has its colour rules: the first its fixed one, the others the theme's.
  const MermaidTheme light = MermaidTheme::light();
  EXPECT_NE(svg.find("#my-svg .radarCurve-2{color:" + light.cluster_border + ";fill:" +
                     light.cluster_border + ";"),
            std::string::npos);
  EXPECT_NE(svg.find("#my-svg .radarLegendBox-1{fill:" + light.primary_border_color + ";"),
            std::string::npos);
  // Curve 0: P0 = (300 cos(-pi/2), -300); the others at the centre. The first control point
  // is P0 + 0.17 * (P1 - P3) = P0.
  EXPECT_NE(svg.find("d=\"M0.000000000000018369701987210297,-300 "
                     "C0.000000000000018369701987210297,-300 "),
            std::string::npos);
  // The second axis points right: its angle is exactly 0; its label's box (one column, 7.2
  // wide) starts 9 beyond the spoke's end: its centre at 300 + 9 + 3.6.
  EXPECT_NE(svg.find("<text class=\"radarAxisLabel\" y=\"0\" x=\"312.6\">e</text>"),
            std::string::npos);
  // Curve 2: radius 2.5 * 300 / 5 = 150 on every axis; the segment from the right axis ends on
  // the bottom one.
  EXPECT_NE(svg.find(" 150,0 C"), std::string::npos);

  // Values at or below 1 are scaled against 1.
  svg = render("radar-beta\naxis a\ncurve c{0.5}\n");
  EXPECT_NE(svg.find("d=\"M0.000000000000009184850993605149,-150 "), std::string::npos);
}

TEST(RadarDiagram, ParseErrors) {
  struct Case {
    const char* text;
    std::size_t line;
    const char* message;
  } cases[] = {
      {"", 1, "Expected 'radar-beta' declaration"},
      {"%% x\n", 1, "Expected 'radar-beta' declaration"},
      {"\nradar\naxis a", 2, "Expected 'radar-beta' declaration"},
      {"radar-beta\ncurve c{1}\n", 1, "radar diagram requires at least one axis"},
      {"radar-beta\naxis , ,\n", 1, "radar diagram requires at least one axis"},
      {"radar-beta\naxis a\ncurve c 1, 2", 3, "Invalid curve: c 1, 2"},
      {"radar-beta\naxis a\ncurve c{1, 2", 3, "Invalid curve: c{1, 2"},
      {"radar-beta\naxis a\ncurve c{1, x}", 3, "Invalid curve value: x"},
      {"radar-beta\naxis a\ncurve c{0x1p1}", 3, "Invalid curve value: 0x1p1"},
      // An infinity has no place on the scale.
      {"radar-beta\naxis a, b\ncurve c{1, inf}", 3, "Invalid curve value: inf (a curve value must be finite)"},
      {"radar-beta\naxis a, b\ncurve c{-Infinity, 1}", 3,
       "Invalid curve value: -Infinity (a curve value must be finite)"},
      {"radar-beta\naxis a, b\ncurve c{1e400, 1}", 3, "Invalid curve value: 1e400 (a curve value must be finite)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mermaid_error_of([&] { render(c.text); }), MermaidError::parse(c.line, c.message))
        << c.text;
  }
}

TEST(RadarDiagram, HugeValuesAreDrawnToScaleWithFiniteNumbers) {
  for (const char* values : {"1e306, 3, 4", "1.7976931348623157e308, 1e308, 2", "1e300, -1e308, 5"}) {
    const std::string svg = render(std::string("radar-beta\naxis a, b, c\ncurve big{") + values +
                                   "}\ncurve small{3, 4, 2}\n");
    // Every number of every attribute reads back finite.
    for (const auto& tag : test::svg_text_detail::tags(svg)) {
      for (const auto& [name, value] : tag.attributes) {
        std::string lower = value;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_EQ(lower.find("inf"), std::string::npos) << values << ": " << name << "=" << value;
        EXPECT_EQ(lower.find("nan"), std::string::npos) << values << ": " << name << "=" << value;
      }
    }
    // The largest value reaches the rim.
    EXPECT_NE(svg.find(",-300 C"), std::string::npos) << values;
  }
}

TEST(RadarDiagram, ManyLongAxisLabelsAndTheLegendStandApart) {
  // Twenty axes of phrases crowd the rim, and labels near the top right reach the legend.
  std::string axes, values;
  for (int i = 0; i < 20; ++i) {
    axes += std::string(i ? ", " : "") + "Quality of the release process " + std::to_string(i);
    values += std::string(i ? ", " : "") + std::to_string(i % 5 + 1);
  }
  const std::string svg = render_mermaid_to_svg("radar-beta\naxis " + axes + "\ncurve Current team{" + values +
                                                "}\ncurve Proposed team with two new hires{" + values + "}\n");
  // The graticule and the curves are the ground the texts stand on; the legend's squares are boxes.
  test::DrawingReading reading;
  reading.role = [](const test::DrawnShape& s) -> std::optional<test::Role> {
    if (s.has_class("radar") && !s.has_class("Legend")) return test::Role::Ground;
    return std::nullopt;
  };
  std::vector<std::string> faults;
  for (const test::DrawingFault& f : test::drawing_faults(svg, reading)) faults.push_back(f.what);
  EXPECT_EQ(test::joined(faults), "");
}

}  // namespace
}  // namespace orvex::diagram::radar_diagram
