#include "diagram/charts/xychart_diagram.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "diagram/render.h"
#include "svg_text_boxes.h"
#include "test_util.h"

namespace orvex::diagram::xychart_diagram {
namespace {

using test::mermaid_error_of;

std::string text_el(const std::string& x, const std::string& y, const std::string& angle,
                    const std::string& anchor, const std::string& baseline,
                    const std::string& size, const std::string& content) {
  return "<text transform=\"translate(" + x + ", " + y + ") rotate(" + angle +
         ")\" text-anchor=\"" + anchor + "\" dominant-baseline=\"" + baseline +
         "\" font-size=\"" + size + "\" fill=\"#333333\" y=\"0\" x=\"0\">" + content + "</text>";
}

std::string line_el(const std::string& d) {
  return "<path stroke-width=\"2\" stroke=\"#333333\" fill=\"none\" d=\"" + d + "\"/>";
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) {
    ++count;
  }
  return count;
}

TEST(XyChart, CategoriesGolden) {
  // y labels "0".."10": widest 2 columns, 14.7 + 17 + 28 (y title) = left 59.7; plot width
  // 628.3; two bands of 314.15; plot height 500 - 43 - (16 + 17) = 424; y from 459 (0) to 51 (10).
  std::string expected =
      "<svg aria-roledescription=\"xychart\" role=\"graphics-document document\" "
      "viewBox=\"0 0 700 500\" style=\"max-width: 700px; background-color: #ffffff;\" "
      "xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
      "width=\"100%\" id=\"my-svg\"><g/><g class=\"main\"><rect fill=\"#ffffff\" "
      "class=\"background\" height=\"500\" width=\"700\"/><g class=\"chart-title\">" +
      text_el("350", "21.5", "0", "middle", "middle", "20", "Sales &amp; &#39;costs&#39;") +
      // The bar series (0) stands from 0 to its values, four fifths of each band wide, under
      // the line series (1).
      "</g><g class=\"plot\"><g class=\"bar-plot-0\"><rect x=\"91.11499999999998\" y=\"336.6\" "
      "width=\"251.32\" height=\"122.39999999999998\" fill=\"#4e79a7\"/><rect x=\"405.265\" "
      "y=\"295.79999999999995\" width=\"251.32\" height=\"163.20000000000005\" fill=\"#4e79a7\"/>"
      "</g><g class=\"line-plot-1\"><path stroke-width=\"2\" "
      "stroke=\"#f28e2b\" fill=\"none\" stroke-linecap=\"round\" d=\"M216.77499999999998,377.4L530.925,"
      "132.59999999999997\"/></g></g><g class=\"bottom-axis\"><g class=\"axis-line\">" +
      line_el("M 59.7,468 L 688,468") + "</g><g class=\"label\">" +
      text_el("216.77499999999998", "479", "0", "middle", "text-before-edge", "14", "jan") +
      text_el("530.925", "479", "0", "middle", "text-before-edge", "14", "feb") +
      "</g><g class=\"ticks\">" + line_el("M 216.77499999999998,469 L 216.77499999999998,474") +
      line_el("M 530.925,469 L 530.925,474") +
      "</g></g><g class=\"left-axis\"><g class=\"axisl-line\">" + line_el("M 58.7,43 L 58.7,467") +
      "</g><g class=\"label\">";
  const std::vector<std::string> ys = {"459",   "418.2",
                                       "377.4", "336.6",
                                       "295.79999999999995", "255",
                                       "214.20000000000002", "173.40000000000003",
                                       "132.59999999999997", "91.80000000000001",
                                       "51"};
  for (std::size_t i = 0; i < ys.size(); ++i) {
    expected += text_el("47.7", ys[i], "0", "end", "middle", "14", std::to_string(i));
  }
  expected += "</g><g class=\"ticks\">";
  for (const std::string& y : ys) expected += line_el("M 57.7," + y + " L 52.7," + y);
  expected += "</g></g><g class=\"y-axis-title\">" +
              text_el("14", "255", "-90", "middle", "middle", "16", "Revenue") +
              "</g></g><g class=\"mermaid-tmp-group\"/></svg>";
  EXPECT_EQ(render_mermaid_to_svg("xychart-beta\ntitle \"Sales & 'costs'\"\nx-axis [jan, feb]\n"
                                  "y-axis \"Revenue\" 0 --> 10\nbar [3, 4]\nline [2, 8]\n"),
            expected);
}

TEST(XyChart, WithoutXAxis) {
  // Values all 5: y range (4, 6), eleven ticks; no x axis: one tick "0" at the left end of the
  // inset range, points spread by index over [start, end].
  std::string svg = render_xychart_diagram_to_svg("xychart-beta horizontal\nline [5, 5]\n",
                                                  MermaidTheme::light());
  std::size_t previous = 0;
  for (const char* label : {">4<", ">4.2<", ">4.4<", ">4.6<", ">4.8<", ">5<", ">5.2<", ">5.4<",
                            ">5.6<", ">5.8<", ">6<"}) {
    std::size_t at = svg.find(label, previous);
    ASSERT_NE(at, std::string::npos) << label;
    previous = at;
  }
  EXPECT_NE(svg.find("d=\"M42.724999999999994,233.5L684.325,233.5\""), std::string::npos);
  EXPECT_NE(svg.find(text_el("42.724999999999994", "479", "0", "middle", "text-before-edge",
                             "14", "0")),
            std::string::npos);
  EXPECT_EQ(count_of(svg, "<g class=\"x-axis-title\">"), 0u);
}

TEST(XyChart, AxesAndSeries) {
  const MermaidTheme theme = MermaidTheme::light();
  // A quoted category with a comma stays whole; empty items are dropped.
  std::string svg = render_xychart_diagram_to_svg(
      "xychart-beta\nx-axis Month [\"a, b\", c,, 'd'] ignored\nline [1, 2, 3]\n", theme);
  EXPECT_NE(svg.find(">a, b</text>"), std::string::npos);
  EXPECT_NE(svg.find(">d</text>"), std::string::npos);
  EXPECT_NE(svg.find("<g class=\"x-axis-title\">"), std::string::npos);

  // A title alone gives a band axis without labels.
  svg = render_xychart_diagram_to_svg("xychart-beta\nx-axis Months\nline [1, 2]\n", theme);
  EXPECT_NE(svg.find("<g class=\"bottom-axis\"><g class=\"axis-line\">"), std::string::npos);
  EXPECT_NE(svg.find("<g class=\"label\"></g><g class=\"ticks\"></g></g>"), std::string::npos);

  // Eight 14-column categories shrink the labels to fill 0.95 of a band: (band * 0.95) / (14 *
  // 0.525). Twenty 7-column ones would leave less than 3 between them so, and shrink to leave 3:
  // (band - 3) / (7 * 0.525).
  std::string text = "xychart-beta\nx-axis [";
  for (int i = 0; i < 8; ++i) text += std::string(i ? "," : "") + "abcdefghijklmn";
  svg = render_xychart_diagram_to_svg(text + "]\nline [1, 2]\n", theme);
  EXPECT_NE(svg.find(text_el("79.609375", "483", "0", "middle", "text-before-edge",
                             "10.484736394557823", "abcdefghijklmn")),
            std::string::npos);
  text = "xychart-beta\nx-axis [abcdefg";
  for (int i = 1; i < 20; ++i) text += ",abcdefg";
  svg = render_xychart_diagram_to_svg(text + "]\nline [1, 2]\n", theme);
  EXPECT_NE(svg.find(text_el("55.27375", "486", "0", "middle", "text-before-edge",
                             "8.012925170068028", "abcdefg")),
            std::string::npos);

  // A range with the larger number first: descending ticks, larger values lower.
  svg = render_xychart_diagram_to_svg("xychart-beta\ny-axis 10 --> 0\nline [10, 0]\n", theme);
  std::size_t left_axis = svg.find("<g class=\"left-axis\">");
  EXPECT_LT(svg.find(">10</text>", left_axis), svg.find(">0</text>", left_axis));
  EXPECT_NE(svg.find("d=\"M35.375,459L684.325,8\""), std::string::npos);

  // Bars alone: drawn, the range reaching down to 0; two bar series stand side by side, a
  // negative bar hangs from 0.
  svg = render_xychart_diagram_to_svg("xychart-beta\nx-axis [a, b]\nbar [5, 10]\n", theme);
  EXPECT_EQ(count_of(svg.substr(svg.find("<g class=\"bar-plot-0\">")), "<rect"), 2u);
  EXPECT_NE(svg.find(">0</text>", svg.find("<g class=\"left-axis\">")), std::string::npos);
  svg = render_xychart_diagram_to_svg("xychart-beta\nx-axis [a]\nbar [2]\nbar [-2]\n", theme);
  const std::size_t first = svg.find("<g class=\"bar-plot-0\"><rect");
  const std::size_t second = svg.find("<g class=\"bar-plot-1\"><rect");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  const double x0 = std::stod(svg.substr(svg.find("x=\"", first) + 3));
  const double x1 = std::stod(svg.substr(svg.find("x=\"", second) + 3));
  const double width = std::stod(svg.substr(svg.find("width=\"", first) + 7));
  EXPECT_DOUBLE_EQ(x1 - x0, width);  // side by side
  const double y0 = std::stod(svg.substr(svg.find(" y=\"", first) + 4));
  const double y1 = std::stod(svg.substr(svg.find(" y=\"", second) + 4));
  const double h0 = std::stod(svg.substr(svg.find("height=\"", first) + 8));
  EXPECT_DOUBLE_EQ(y0 + h0, y1);  // the first ends at 0, where the second begins

  // An empty series keeps its number; the eleventh series takes the first colour again.
  svg = render_xychart_diagram_to_svg("xychart-beta\nline []\nline [1, 2]\n", theme);
  EXPECT_EQ(svg.find("line-plot-0"), std::string::npos);
  EXPECT_NE(svg.find("<g class=\"line-plot-1\"><path stroke-width=\"2\" stroke=\"#f28e2b\""),
            std::string::npos);
  text = "xychart-beta\n";
  for (int i = 0; i < 11; ++i) text += "line [1]\n";
  svg = render_xychart_diagram_to_svg(text, theme);
  EXPECT_NE(svg.find("<g class=\"line-plot-10\"><path stroke-width=\"2\" stroke=\"#4e79a7\""),
            std::string::npos);
  // "line" must stand alone: "lines [1]" is not a series.
  EXPECT_EQ(mermaid_error_of([&] {
              render_xychart_diagram_to_svg("xychart-beta\nlines [1]\nline[1]\n", theme);
            }),
            std::nullopt);
}

TEST(XyChart, Ticks) {
  std::vector<double> ticks = d3_ticks(0, 1);
  ASSERT_EQ(ticks.size(), 11u);
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(ticks[i], 0.1 * i);
  ticks = d3_ticks(0, 95);
  ASSERT_EQ(ticks.size(), 10u);
  EXPECT_EQ(ticks.front(), 0);
  EXPECT_EQ(ticks.back(), 90);
  EXPECT_EQ(d3_ticks(3, 3), std::vector<double>{3});
  EXPECT_EQ(d3_ticks(10, 0).front(), 10);
  EXPECT_EQ(d3_ticks(-1, 1),
            (std::vector<double>{-1, -0.8, -0.6000000000000001, -0.4, -0.2, 0, 0.2, 0.4,
                                 0.6000000000000001, 0.8, 1}));
  EXPECT_TRUE(d3_ticks(0, 1.0 / 0.0).empty());
  EXPECT_TRUE(d3_ticks(-1e308, 1e308).empty());

  struct Case {
    double value;
    const char* text;
  } cases[] = {{2.0000000001, "2"}, {0.125, "0.125"}, {0.0000001, "0"},
               {-2, "-2"},          {1.5, "1.5"},     {0.30000000000000004, "0.3"},
               {1e20, "100000000000000000000"}, {0.0000015, "0.000002"}};
  for (const Case& c : cases) EXPECT_EQ(format_tick(c.value), c.text) << c.value;
}

TEST(XyChart, ParseErrors) {
  struct Case {
    const char* text;
    std::size_t line;
    const char* message;
  } cases[] = {
      {"", 1, "Expected 'xychart-beta' declaration"},
      {"%% c\n", 1, "Expected 'xychart-beta' declaration"},
      {"\nxychart\nline [1]", 2, "Expected 'xychart-beta' declaration"},
      {"xychart-beta\n", 1, "xychart requires at least one plot"},
      {"xychart-beta\nbar []\nline []\n", 1, "xychart requires at least one plot"},
      {"xychart-beta\nbar [1, x]\n", 2, "Invalid plot value: x"},
      {"xychart-beta\nx-axis t [a, b\nline [1]", 2, "Invalid x-axis categories: t [a, b"},
      {"xychart-beta\nx-axis ] t [a\nline [1]", 2, "Invalid x-axis categories: ] t [a"},
      {"xychart-beta\nx-axis t 1 --> x\nline [1]", 2, "Invalid axis max: x"},
      {"xychart-beta\ny-axis t one --> 2\nline [1]", 2, "Invalid axis min: one"},
      {"xychart-beta\ny-axis -->2\nline [1]", 2, "Invalid axis min: "},
      {"xychart-beta\ny-axis 0x10 --> 2\nline [1]", 2, "Invalid axis min: 0x10"},
      {"xychart-beta\n\nline 1, 2", 3, "Invalid plot data: 1, 2"},
      {"xychart-beta\nline ] [", 2, "Invalid plot data: ] ["},
      {"xychart-beta\nline s [1, two]", 2, "Invalid plot value: two"},
      {"xychart-beta\nline [1, 0x1p3]", 2, "Invalid plot value: 0x1p3"},
      {"xychart-beta\nline [1, nan(5)]", 2, "Invalid plot value: nan(5)"},
      // NaN has no place on a chart: refused as a value and as an axis bound.
      {"xychart-beta\nline [1, NaN, 2]", 2, "Invalid plot value: NaN"},
      {"xychart-beta\ny-axis 0 --> nan\nline [1]", 2, "Invalid axis max: nan"},
      {"xychart-beta\nx-axis -nan --> 1\nline [1]", 2, "Invalid axis min: -nan"},
      // So is an infinite bound, written or overflowing.
      {"xychart-beta\ny-axis -inf --> inf\nline [1]", 2, "Invalid axis max: inf"},
      {"xychart-beta\ny-axis -Infinity --> 1\nline [1]", 2, "Invalid axis min: -Infinity"},
      {"xychart-beta\ny-axis 0 --> 1e400\nline [1]", 2, "Invalid axis max: 1e400"},
      {"xychart-beta\nx-axis t -1e400 --> 1\nline [1]", 2, "Invalid axis min: -1e400"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mermaid_error_of([&] {
                render_xychart_diagram_to_svg(c.text, MermaidTheme::light());
              }),
              MermaidError::parse(c.line, c.message))
        << c.text;
  }
}

// Every attribute value of a document, lower-cased.
std::vector<std::string> attribute_values(const std::string& svg) {
  std::vector<std::string> out;
  for (std::size_t at = svg.find("=\""); at != std::string::npos; at = svg.find("=\"", at + 2)) {
    std::string value = svg.substr(at + 2, svg.find('"', at + 2) - at - 2);
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(std::move(value));
  }
  return out;
}

TEST(XyChart, NoInfiniteOrUndefinedNumberIsWritten) {
  // Infinite values, values at the ends of what a double holds, ranges the width of all doubles
  // and ranges far below one unit, on lines and bars, with and without axes.
  const char* cases[] = {
      "y-axis 0 --> 10\nline [1, inf, 2]",
      "y-axis 0 --> 10\nline [1e400, 2, -1e400, 3]",
      "line [inf, -inf, 5]",
      "line [inf]\nline [-1e400]",
      "line [1e308, -1e308]",
      "y-axis -1e308 --> 1e308\nline [1e308, -1e308, 0]",
      "x-axis -1.7e308 --> 1.7e308\nline [1, 2]",
      "x-axis 0 --> 1e-320\ny-axis 0 --> 5e-324\nline [1e-320, 0]",
      "y-axis 5 --> 5\nline [5, 6]\nbar [4]",
      "x-axis [a, b, c]\ny-axis 0 --> 10\nbar [inf, 1e400, 5]\nline [-inf, 3, inf]",
      "bar [1e308]\nline [-1e308]\nbar [1.7e308, -1.7e308]",
      "x-axis [\"\"]\nline [1e-300, 2e-300]",
  };
  for (const char* body : cases) {
    const std::string svg =
        render_xychart_diagram_to_svg(std::string("xychart-beta\n") + body + "\n", MermaidTheme::light());
    for (const std::string& value : attribute_values(svg)) {
      EXPECT_EQ(value.find("inf"), std::string::npos) << body << ": " << value;
      EXPECT_EQ(value.find("nan"), std::string::npos) << body << ": " << value;
    }
  }
}

TEST(XyChart, ALineBreaksAtAnInfiniteValue) {
  // The line goes on from the next value after each infinite one; the range is taken over the
  // values drawn, so (0, 4) here rather than nothing at all.
  const std::string svg = render_xychart_diagram_to_svg("xychart-beta\nline [1, inf, 2, 3, -1e400, 4]\n",
                                                        MermaidTheme::light());
  const std::size_t d = svg.find("d=\"M", svg.find("line-plot-0"));
  ASSERT_NE(d, std::string::npos);
  const std::string path = svg.substr(d + 3, svg.find('"', d + 3) - d - 3);
  std::string commands;
  for (char c : path) {
    if (c == 'M' || c == 'L') commands += c;
  }
  // 1 and 4 stand alone on their pieces: each a segment of no length, drawn by the round caps.
  EXPECT_EQ(commands, "MLMLML") << path;
  EXPECT_NE(svg.find(">4</text>", svg.find("<g class=\"left-axis\">")), std::string::npos);
  // A series with no finite value draws no line.
  EXPECT_EQ(render_xychart_diagram_to_svg("xychart-beta\nline [inf]\nline [1]\n", MermaidTheme::light())
                .find("line-plot-0"),
            std::string::npos);
}

TEST(XyChart, EveryFiniteValueOfALineIsDrawn) {
  // Each piece of a line path between breaks: a piece of one point draws nothing unless it is a
  // segment of no length under round or square caps.
  struct Case {
    const char* series;
    std::size_t pieces;
  } cases[] = {{"[1, inf, 2, inf, 3]", 3}, {"[5]", 1}, {"[-inf, 2, 3, -inf]", 1}, {"[inf, 1, 2, inf, 4]", 2}};
  for (const Case& c : cases) {
    const std::string svg = render_xychart_diagram_to_svg(std::string("xychart-beta\nline ") + c.series + "\n",
                                                          MermaidTheme::light());
    const std::size_t tag = svg.find("<path", svg.find("line-plot-0"));
    ASSERT_NE(tag, std::string::npos) << c.series;
    const std::string element = svg.substr(tag, svg.find("/>", tag) - tag);
    const bool capped = element.find("stroke-linecap=\"round\"") != std::string::npos ||
                        element.find("stroke-linecap=\"square\"") != std::string::npos;
    const std::size_t d = element.find(" d=\"");
    ASSERT_NE(d, std::string::npos) << c.series;
    const std::string path = element.substr(d + 4, element.find('"', d + 4) - d - 4);
    // The pieces, each as its list of points.
    std::vector<std::vector<std::pair<double, double>>> pieces;
    for (std::size_t at = 0; at < path.size();) {
      const char command = path[at];
      const std::size_t next = path.find_first_of("ML", at + 1);
      const std::string pair = path.substr(at + 1, (next == std::string::npos ? path.size() : next) - at - 1);
      const std::size_t comma = pair.find(',');
      ASSERT_NE(comma, std::string::npos) << path;
      if (command == 'M') pieces.emplace_back();
      ASSERT_FALSE(pieces.empty()) << path;
      pieces.back().push_back({std::stod(pair.substr(0, comma)), std::stod(pair.substr(comma + 1))});
      at = next == std::string::npos ? path.size() : next;
    }
    EXPECT_EQ(pieces.size(), c.pieces) << c.series << ": " << path;
    for (const auto& piece : pieces) {
      double length = 0;
      for (std::size_t i = 0; i + 1 < piece.size(); ++i) {
        length += std::hypot(piece[i + 1].first - piece[i].first, piece[i + 1].second - piece[i].second);
      }
      const bool visible = length > 0 || (piece.size() >= 2 && capped);
      EXPECT_TRUE(visible) << c.series << ": " << path;
    }
  }
}

// An x axis of categories: monthly ones of three years, two years and one year written out, and a
// hundred short ones; with the axis title and a line over them.
std::string categories_chart(std::size_t count, const std::function<std::string(std::size_t)>& name) {
  std::string text = "xychart-beta\ntitle \"Orders a month\"\nx-axis \"Month\" [";
  std::string values;
  for (std::size_t i = 0; i < count; ++i) {
    text += (i ? ", \"" : "\"") + name(i) + "\"";
    values += (i ? ", " : "") + std::to_string(100 + (i * 37) % 90);
  }
  return text + "]\ny-axis \"Orders\"\nline [" + values + "]\n";
}

TEST(XyChart, CategoryLabelsNeverLieOnEachOther) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const char* kLongMonths[] = {"January", "February", "March", "April", "May", "June", "July",
                                      "August", "September", "October", "November", "December"};
  auto short_month = [](std::size_t i) { return std::string(kMonths[i % 12]) + "-" + std::to_string(24 + i / 12); };
  struct Case {
    std::size_t count;
    std::function<std::string(std::size_t)> name;
    bool every_label;  // whether every category keeps its label
  } cases[] = {
      {36, short_month, true},
      {24, short_month, true},
      {12, [](std::size_t i) { return std::string(kLongMonths[i]) + " 2026"; }, true},
      {8, [](std::size_t i) { return "Quarter " + std::to_string(i + 1) + " of the plan"; }, true},
      // Too many for turned labels side by side on the canvas: it widens, every label kept.
      {100, [](std::size_t i) { return "c" + std::to_string(i); }, true},
      // Turned labels this long leave the plot too short for a value label at every tick.
      {16, [](std::size_t i) { return "Customer accounts reviewed and approved by the finance team in the week " + std::to_string(i + 1); }, true},
  };
  for (const Case& c : cases) {
    const std::string text = categories_chart(c.count, c.name);
    const std::string svg = render_xychart_diagram_to_svg(text, MermaidTheme::light());
    // The renderer's measure: 0.525 of the font a column.
    const std::vector<test::TextBox> texts = test::text_boxes(svg, 0.525);
    std::vector<std::string> faults = test::overlapping_texts(texts);
    for (const std::string& o : test::texts_outside_view(svg, 0.5, 0.525)) faults.push_back(o);
    EXPECT_EQ(test::joined(faults), "") << c.count << " categories";
    std::size_t labelled = 0;
    for (std::size_t i = 0; i < c.count; ++i) {
      labelled += svg.find(">" + c.name(i) + "</text>") != std::string::npos ? 1 : 0;
    }
    if (c.every_label) {
      EXPECT_EQ(labelled, c.count);
    } else {
      EXPECT_GE(labelled, c.count / 4) << c.count << " categories";
      EXPECT_NE(svg.find(">" + c.name(0) + "</text>"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace orvex::diagram::xychart_diagram
