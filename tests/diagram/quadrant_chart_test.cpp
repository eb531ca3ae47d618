#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagram/charts/quadrant_chart.h"
#include "diagram/render.h"
#include "drawing_check.h"
#include "svg_text_boxes.h"
#include "test_util.h"

namespace orvex::diagram::quadrant_chart {
namespace {

using test::mermaid_error_of;

const std::string kFont = "font-family=\"trebuchet ms,verdana,arial,sans-serif\"";

std::string upright(const std::string& x, const std::string& y, const std::string& anchor,
                    const std::string& size, const std::string& fill, const std::string& text) {
  return "<text x=\"" + x + "\" y=\"" + y + "\" text-anchor=\"" + anchor +
         "\" dominant-baseline=\"hanging\" " + kFont + " font-size=\"" + size + "\" fill=\"" +
         fill + "\">" + text + "</text>";
}

std::string placed(const std::string& x, const std::string& y, const std::string& size,
                   const std::string& extra, const std::string& text) {
  return "<text x=\"0\" y=\"0\" text-anchor=\"middle\" dominant-baseline=\"hanging\" " + kFont +
         " font-size=\"" + size + "\" fill=\"#333333\" transform=\"translate(" + x + ", " + y +
         ")" + extra + "\">" + text + "</text>";
}

std::string line(const std::string& coords, const std::string& width) {
  return "<line " + coords + " stroke=\"#C7C7F1\" stroke-width=\"" + width + "\"/>";
}

std::string render(const std::string& text, const std::string& background = "#ffffff") {
  MermaidTheme theme = MermaidTheme::light();
  theme.background = background;
  return render_quadrant_chart_to_svg(text, theme);
}

TEST(QuadrantChart, FullChartGolden) {
  // With title and both axes the area is 464 x 424 at (31, 45).
  const std::string expected =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 500 500\">"
      "<rect x=\"0\" y=\"0\" width=\"500\" height=\"500\" fill=\"#ffffff\"/>"
      "<rect x=\"263.0\" y=\"45.0\" width=\"232.0\" height=\"212.0\" fill=\"#ECECFF\"/>"
      "<rect x=\"31.0\" y=\"45.0\" width=\"232.0\" height=\"212.0\" fill=\"#F1F1FF\"/>"
      "<rect x=\"31.0\" y=\"257.0\" width=\"232.0\" height=\"212.0\" fill=\"#F6F6FF\"/>"
      "<rect x=\"263.0\" y=\"257.0\" width=\"232.0\" height=\"212.0\" fill=\"#FBFBFF\"/>" +
      upright("379.0", "50.0", "middle", "16", "#333333", "Grow &amp; win") +
      upright("147.0", "262.0", "middle", "16", "#333333", "Q3") +
      line("x1=\"30.0\" y1=\"45.0\" x2=\"496.0\" y2=\"45.0\"", "2") +
      line("x1=\"495.0\" y1=\"46.0\" x2=\"495.0\" y2=\"468.0\"", "2") +
      line("x1=\"30.0\" y1=\"469.0\" x2=\"496.0\" y2=\"469.0\"", "2") +
      line("x1=\"31.0\" y1=\"46.0\" x2=\"31.0\" y2=\"468.0\"", "2") +
      line("x1=\"263.0\" y1=\"46.0\" x2=\"263.0\" y2=\"468.0\"", "1") +
      line("x1=\"32.0\" y1=\"257.0\" x2=\"494.0\" y2=\"257.0\"", "1") +
      upright("147.0", "479.0", "middle", "16", "#333333", "Low") +
      upright("379.0", "479.0", "middle", "16", "#333333", "High") +
      placed("5.0", "363.0", "16", " rotate(-90)", "Bottom") +
      placed("5.0", "151.0", "16", " rotate(-90)", "Top") +
      upright("250.0", "10.0", "middle", "20", "#333333", "&quot;Reach&quot;") +
      "<circle cx=\"263.0\" cy=\"257.0\" r=\"5\" fill=\"#333333\" stroke=\"#333333\" "
      "stroke-width=\"0\"/>" +
      placed("263.0", "262.0", "12", "", "A") +
      "<circle cx=\"147.0\" cy=\"363.0\" r=\"5\" fill=\"#333333\" stroke=\"#333333\" "
      "stroke-width=\"0\"/>" +
      placed("147.0", "368.0", "12", "", "&apos;B&apos;") + "</svg>";
  EXPECT_EQ(render_mermaid_to_svg("quadrantChart\ntitle \"Reach\"\nx-axis Low --> High\n"
                                  "y-axis Bottom --> Top\nquadrant-1 Grow & win\nquadrant-3 Q3\n"
                                  "quadrant-5 never drawn\n\"A\": [0.5, 0.5]\n"
                                  "'B' : [ 0.25 , 0.25 ]\n"),
            expected);
}

TEST(QuadrantChart, PaletteClampAndAxisLabels) {
  // Dark palette for backgrounds beginning "#0" or "#1".
  for (const char* background : {"#1f2020", "#000000"}) {
    std::string svg = render("quadrantChart\np: [0, 0]\n", background);
    EXPECT_NE(svg.find("fill=\"#1f2020\"/><rect x=\"5.0\""), std::string::npos) << background;
    EXPECT_NE(svg.find("stroke=\"#e0dfdf\""), std::string::npos);
    EXPECT_NE(svg.find("fill=\"#ccc\""), std::string::npos);
  }
  for (const char* background : {"#ffffff", "black", "#2", "#"}) {
    EXPECT_NE(render("quadrantChart\np: [0, 0]\n", background).find("#ECECFF"), std::string::npos)
        << background;
  }

  // No title, no axes: the area is 490 x 490 at (5, 5); values are clamped into it.
  std::string svg = render("quadrantChart\np: [1.5, -0.2]\nq: [-inf, inf]\n");
  EXPECT_NE(svg.find("<rect x=\"250.0\" y=\"5.0\" width=\"245.0\" height=\"245.0\""),
            std::string::npos);
  EXPECT_NE(svg.find("<circle cx=\"495.0\" cy=\"495.0\""), std::string::npos);
  // Its name would hang past the canvas's bottom edge under the dot: it stands above it.
  EXPECT_NE(svg.find(placed("495.0", "477.0", "12", "", "p")), std::string::npos);
  EXPECT_NE(svg.find("<circle cx=\"5.0\" cy=\"5.0\""), std::string::npos);

  // An empty high label: the low label alone, at the left edge, anchored at its start.
  svg = render("quadrantChart\nx-axis Low -->\np: [0, 0]\n");
  EXPECT_NE(svg.find(upright("5.0", "479.0", "start", "16", "#333333", "Low") + "<circle"),
            std::string::npos);
  // A y axis with an empty high label: the low label centred on the bottom edge (q = 0).
  svg = render("quadrantChart\ny-axis Bottom -->\np: [0, 0]\n");
  EXPECT_NE(svg.find(placed("5.0", "495.0", "16", " rotate(-90)", "Bottom") + "<circle"),
            std::string::npos);
  svg = render("quadrantChart\ny-axis -->\np: [0, 0]\n");
  EXPECT_NE(svg.find(placed("5.0", "495.0", "16", " rotate(-90)", "") + "<circle"),
            std::string::npos);
}

TEST(QuadrantChart, ParseErrors) {
  struct Case {
    const char* text;
    std::size_t line;
    const char* message;
  } cases[] = {
      {"", 1, "Quadrant chart requires at least one point"},
      {"%% only\n\n", 1, "Quadrant chart requires at least one point"},
      {"quadrantChart\ntitle t\n", 1, "Quadrant chart requires at least one point"},
      {"\nquadrant\np: [0, 0]", 2, "Expected 'quadrantChart' declaration"},
      {"quadrantChart\nx-axis a -> b", 2, "Invalid axis: a -> b"},
      {"quadrantChart\n\ny-axis  up ", 3, "Invalid axis: up"},
      {"quadrantChart\nquadrant-1", 2, "Invalid quadrant label: quadrant-1"},
      {"quadrantChart\nquadrant-x Label", 2, "Invalid quadrant label: quadrant-x Label"},
      {"quadrantChart\nquadrant-2147483648 L", 2, "Invalid quadrant label: quadrant-2147483648 L"},
      {"quadrantChart\np [0, 0]", 2, "Invalid quadrant point: p [0, 0]"},
      {"quadrantChart\np: [0, 0] radius: 10", 2, "Invalid quadrant point: p: [0, 0] radius: 10"},
      {"quadrantChart\np: [0]", 2, "Invalid quadrant point: p: [0]"},
      {"quadrantChart\np: [0, 1, 2]", 2, "Invalid quadrant point: p: [0, 1, 2]"},
      {"quadrantChart\np: [a, 1]", 2, "Invalid quadrant point: p: [a, 1]"},
      {"quadrantChart\np: [0x1, 1]", 2, "Invalid quadrant point: p: [0x1, 1]"},
      {"quadrantChart\nquadrantChart", 2, "Invalid quadrant point: quadrantChart"},
      {"quadrantChart\naccTitle: x", 2, "Invalid quadrant point: accTitle: x"},
      // A NaN coordinate has no place in the area.
      {"quadrantChart\np: [nan, 0.5]", 2, "Invalid quadrant point: p: [nan, 0.5]"},
      {"quadrantChart\np: [0.5, -NaN]", 2, "Invalid quadrant point: p: [0.5, -NaN]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mermaid_error_of([&] { render(c.text); }), MermaidError::parse(c.line, c.message))
        << c.text;
  }
}

TEST(QuadrantChart, NoNameLiesOnAnotherTextOrADot) {
  // Points close together, on a quadrant's title, at the corner of the axes' labels, and a crowd.
  std::string crowd = "quadrantChart\n";
  for (int i = 0; i < 5; ++i) {
    crowd += "Item " + std::to_string(i) + ": [" + std::to_string(0.5 + 0.02 * i) + ", 0.5]\n";
  }
  const std::vector<std::string> charts = {
      "quadrantChart\ntitle Models\nx-axis Cheap --> Costly\ny-axis Weak --> Strong\n"
      "Model A: [0.30, 0.60]\nModel B: [0.33, 0.62]\nModel C: [0.30, 0.57]",
      "quadrantChart\nquadrant-1 Expand\nquadrant-2 Promote\nFirst: [0.75, 0.97]\nSecond: [0.25, 0.98]",
      "quadrantChart\nx-axis Low --> High\ny-axis Low --> High\nOrigin: [0, 0]\nFar: [1, 0]\nTop: [0, 1]",
      crowd,
  };
  for (const std::string& text : charts) {
    const std::string svg = render_quadrant_chart_to_svg(text, MermaidTheme::light());
    // The renderer's measure: 0.6 of the font per column.
    const std::vector<test::TextBox> texts = test::text_boxes(svg, 0.6);
    std::string faults;
    for (const std::string& o : test::overlapping_texts(texts)) faults += "\n  " + o;
    // The names (12 px) keep off every dot; a dot where the data puts it may lie under a
    // quadrant's title.
    for (const test::ShapeBox& dot : test::shape_boxes(svg)) {
      if (dot.name != "circle") continue;
      for (const test::TextBox& t : texts) {
        if (t.bottom - t.top == 12 && test::boxes_overlap(t, dot)) faults += "\n  \"" + t.text + "\" on a dot";
      }
    }
    for (const std::string& o : test::texts_outside_view(svg, 0.5, 0.6)) faults += "\n  " + o;
    EXPECT_EQ(faults, "") << text;
  }
}

TEST(QuadrantChart, ANameStaysUnderItsDotWhereThatIsClear) {
  // Under its dot, the second point's name would lie on the first's dot: it goes above its own,
  // and the first keeps its place under its dot.
  const std::string svg = render_quadrant_chart_to_svg(
      "quadrantChart\nModel A: [0.30, 0.60]\nModel B: [0.30, 0.63]", MermaidTheme::light());
  EXPECT_NE(svg.find(placed("152.0", "206.0", "12", "", "Model A")), std::string::npos) << svg;
  EXPECT_NE(svg.find(placed("152.0", "168.3", "12", "", "Model B")), std::string::npos) << svg;
}

// The faults a reader sees: texts on texts or on dots, and texts outside the view, measured as
// the chart measures them (0.6 of the font a column); the quadrants are the chart's ground.
std::string faults_of(const std::string& svg) {
  std::string out;
  for (const std::string& o : test::overlapping_texts(test::text_boxes(svg, 0.6))) out += "\n  " + o;
  for (const std::string& o : test::texts_outside_view(svg, 0.5, 0.6)) out += "\n  " + o;
  test::DrawingReading reading;
  reading.role = [](const test::DrawnShape& s) -> std::optional<test::Role> {
    if (s.name == "rect") return test::Role::Ground;
    return std::nullopt;
  };
  reading.may_overlap = [](const test::DrawnShape&, const test::DrawnShape&) { return true; };
  for (const test::DrawingFault& f : test::drawing_faults(svg, reading)) out += "\n  " + f.what;
  return out;
}

TEST(QuadrantChart, ALongTitleWrapsWithinTheCanvas) {
  const std::string svg = render_quadrant_chart_to_svg(
      "quadrantChart\ntitle Which of the candidate projects for the next quarter should we fund first\n"
      "x-axis Low effort --> High effort\ny-axis Low value --> High value\nA: [0.3, 0.6]\n",
      MermaidTheme::light());
  EXPECT_EQ(faults_of(svg), "");
  // Two lines over a canvas as wide as ever, taller by the second line.
  EXPECT_NE(svg.find("viewBox=\"0 0 500 524\""), std::string::npos) << svg;
  EXPECT_NE(svg.find(">Which of the candidate projects for the</tspan>"), std::string::npos) << svg;
}

TEST(QuadrantChart, LongNamesOfPointsCloseTogetherStandApart) {
  // Names of 30 to 47 characters, some points a few hundredths apart.
  const std::string svg = render_quadrant_chart_to_svg(
      "quadrantChart\ntitle Engineering backlog\nx-axis Low effort --> High effort\n"
      "y-axis Low impact --> High impact\nquadrant-1 Plan carefully\nquadrant-2 Do first\n"
      "quadrant-3 Maybe later\nquadrant-4 Avoid\n"
      "Fix flaky end-to-end tests in checkout: [0.62, 0.71]\n"
      "Replace the hand-written SQL query builder: [0.66, 0.69]\n"
      "Move the billing service to the new cluster: [0.70, 0.74]\n"
      "Upgrade the logging library everywhere: [0.58, 0.66]\n"
      "Write the onboarding guide for new hires: [0.25, 0.80]\n"
      "Cache the product catalogue in the edge nodes: [0.30, 0.78]\n"
      "Remove the unused feature flags from config: [0.20, 0.30]\n"
      "Rewrite the search ranking in a new language: [0.85, 0.35]\n",
      MermaidTheme::light());
  EXPECT_EQ(faults_of(svg), "");
}

}  // namespace
}  // namespace orvex::diagram::quadrant_chart
