#include "diagram/charts/pie_diagram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "diagram/render.h"
#include "drawing_check.h"
#include "svg_text_boxes.h"
#include "test_util.h"

namespace orvex::diagram::pie_diagram {
namespace {

using test::mermaid_error_of;

bool contains(const std::string& svg, const std::string& part) {
  return svg.find(part) != std::string::npos;
}

std::string slice(const std::string& path, const std::string& colour, const std::string& at,
                  const std::string& percent) {
  return "<path d=\"M0,0L" + path + "Z\" fill=\"" + colour + "\" class=\"pieCircle\"/>" +
         "<text transform=\"translate(" + at +
         ")\" class=\"slice\" style=\"text-anchor: middle;\">" + percent + "%</text>";
}

std::string legend(const std::string& y, const std::string& colour, const std::string& text) {
  return "<g class=\"legend\" transform=\"translate(216," + y +
         ")\"><rect width=\"18\" "
         "height=\"18\" style=\"fill: " +
         colour + "; stroke: " + colour +
         ";\"/><text x=\"22\" "
         "y=\"14\">" +
         text + "</text></g>";
}

TEST(PieChart, ThreeSliceDocument) {
  const std::string f = "trebuchet ms,verdana,arial,sans-serif";
  std::string expected =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 552.0000 450\" style=\"max-width: "
      "552.000px; background-color: white;\" role=\"graphics-document document\" "
      "aria-roledescription=\"pie\"><style>.pieCircle{stroke:black;stroke-width:2px;opacity:0.7;}"
      ".pieOuterCircle{stroke:black;stroke-width:2px;fill:none;}.pieTitleText{text-anchor:middle;"
      "font-size:25px;fill:black;font-family:" +
      f + ";}.slice{font-family:" + f +
      ";fill:#333;"
      "font-size:17px;}.legend text{fill:black;font-family:" +
      f +
      ";font-size:17px;}</style>"
      "<g transform=\"translate(225,225)\"><circle cx=\"0\" cy=\"0\" r=\"186\" "
      "class=\"pieOuterCircle\"/>" +
      slice("0.000,-185.000A185,185,0,1,1,-177.899,-50.763", "#ECECFF", "83.573,110.757", "79") +
      slice("-177.899,-50.763A185,185,0,0,1,-35.652,-181.532", "#ffffde", "-93.903,-102.146",
            "17") +
      slice("-35.652,-181.532A185,185,0,0,1,-0.000,-185.000", "hsl(80, 100%, 56.2745098039%)",
            "-13.433,-138.098", "3") +
      "<text x=\"0\" y=\"-200\" class=\"pieTitleText\">Pets &amp; co</text>" +
      legend("-33", "#ECECFF", "Dogs") + legend("-11", "#ffffde", "Cats") +
      legend("11", "hsl(80, 100%, 56.2745098039%)", "Rats") + "</g></svg>";
  EXPECT_EQ(render_pie_diagram_to_svg(
                "%% pets\npie title Ignored\ntitle Nope\n\"Dogs\" : 386\nCats: 85\n  Rats :15\n"
                "title Pets & co"),
            expected);
}

// A title on the "pie" line is drawn as one on a line of its own is; a later title line wins.
TEST(PieChart, TheTitleMayStandOnThePieLine) {
  const std::string slices = "\n\"Dogs\" : 386\n\"Cats\" : 85\n";
  const std::string title = "<text x=\"0\" y=\"-200\" class=\"pieTitleText\">Pets adopted</text>";
  EXPECT_TRUE(contains(render_pie_diagram_to_svg("pie title Pets adopted" + slices), title));
  EXPECT_EQ(render_pie_diagram_to_svg("pie title Pets adopted" + slices),
            render_pie_diagram_to_svg("pie\ntitle Pets adopted" + slices));
  const std::string shown = render_pie_diagram_to_svg("pie showData title Pets adopted" + slices);
  EXPECT_TRUE(contains(shown, title));
  EXPECT_TRUE(contains(shown, "Dogs [386]"));
  EXPECT_FALSE(contains(render_pie_diagram_to_svg("pie title Pets adopted\ntitle Later" + slices), "Pets adopted"));
  // Other words on the "pie" line are passed over, never a reason to refuse the chart.
  struct Case {
    std::string header;
    bool titled, shown;
  };
  for (const Case& c : std::vector<Case>{{"pie showdata", false, false},
                                         {"pie chart", false, false},
                                         {"pie showData Pets", false, true},
                                         {"pie title: Pets adopted", true, false},
                                         {"pie chart title Pets adopted", true, false}}) {
    const std::string svg = render_pie_diagram_to_svg(c.header + slices);
    EXPECT_EQ(contains(svg, title), c.titled) << c.header;
    EXPECT_EQ(contains(svg, "Dogs [386]"), c.shown) << c.header;
    EXPECT_TRUE(contains(svg, ">Cats")) << c.header;
  }
}

TEST(PieChart, SmallSharesStayInTheLegendOnly) {
  std::string svg = render_pie_diagram_to_svg("pie\nA: 1000\nB: 5\nC: -3");
  EXPECT_TRUE(contains(svg, legend("-33", "#ECECFF", "A") + legend("-11", "#ffffde", "B") +
                                legend("11", "hsl(80, 100%, 56.2745098039%)", "C")));
  // Only A is drawn, and its span is its share of the whole total.
  EXPECT_EQ(svg.find("class=\"pieCircle\""), svg.rfind("class=\"pieCircle\""));
  EXPECT_TRUE(contains(svg, slice("0.000,-185.000A185,185,0,1,1,-2.320,-184.985", "#ECECFF",
                                  "0.870,138.747", "100")));
}

TEST(PieChart, DrawnLargestFirstLegendInDeclarationOrder) {
  std::string svg = render_pie_diagram_to_svg("pie showData\nA: 10\nB: 30\nC: 20");
  // B spans exactly half the circle: the large-arc flag stays 0.
  EXPECT_TRUE(contains(
      svg, slice("0.000,-185.000A185,185,0,0,1,0.000,185.000", "#ECECFF", "138.750,0.000", "50") +
               slice("0.000,185.000A185,185,0,0,1,-160.215,-92.500", "#ffffde", "-120.161,69.375",
                     "33") +
               slice("-160.215,-92.500A185,185,0,0,1,-0.000,-185.000",
                     "hsl(80, 100%, 56.2745098039%)", "-69.375,-120.161", "17")));
  EXPECT_TRUE(contains(svg, legend("-33", "hsl(80, 100%, 56.2745098039%)", "A [10]") +
                                legend("-11", "#ECECFF", "B [30]") +
                                legend("11", "#ffffde", "C [20]")));
  EXPECT_TRUE(contains(svg, "viewBox=\"0 0 572.0000 450\" style=\"max-width: 572.000px;"));

  // Entries with one label share the colour of its first drawn slice.
  std::string shared = render_pie_diagram_to_svg("pie showData\nX: 5\nY: 10\nX: 1.25");
  EXPECT_TRUE(contains(shared, legend("-33", "#ffffde", "X [5]") +
                                   legend("-11", "#ECECFF", "Y [10]") +
                                   legend("11", "#ffffde", "X [1.25]")));
}

// A slice that holds the whole total is a full disc: an arc that ends where it starts draws
// nothing, which left the pie blank but for its radius line.
TEST(PieChart, OneSliceIsAFullDisc) {
  const std::string disc = "M0,-185.000A185,185,0,1,1,0,185.000A185,185,0,1,1,0,-185.000Z";
  for (const std::string text : {"pie\n\"a\"b\": 42", "pie\n\"Yes\" : 5\n\"No\" : 0", "pie\nA: 10\nB: -1"}) {
    const std::string svg = render_pie_diagram_to_svg(text);
    EXPECT_TRUE(contains(svg, "<path d=\"" + disc + "\" fill=\"#ECECFF\" class=\"pieCircle\"/>")) << text;
    EXPECT_EQ(svg.find("class=\"pieCircle\"", svg.find("class=\"pieCircle\"") + 1), std::string::npos) << text;
  }
  std::string svg = render_pie_diagram_to_svg("pie\n\"a\"b\": 42");
  EXPECT_TRUE(contains(svg, "<text transform=\"translate(0.000,138.750)\" class=\"slice\" "
                            "style=\"text-anchor: middle;\">100%</text>"));
  EXPECT_TRUE(contains(svg, ">a&quot;b</text></g></g></svg>"));
  EXPECT_TRUE(contains(svg, "viewBox=\"0 0 542.0000 450\""));
  // A slice just short of the whole is still a wedge from the centre.
  EXPECT_TRUE(contains(render_pie_diagram_to_svg("pie\nA: 1000\nB: 5"), "<path d=\"M0,0L0.000,-185.000A185,185,0,1,1,"));
}

TEST(PieChart, ParsedValues) {
  PieChart chart = parse_pie_chart("pie showData extra\nx: +1.5e1\n\"\": .5\n\"q: 7");
  EXPECT_TRUE(chart.show_data);
  ASSERT_EQ(chart.slices.size(), 3u);
  EXPECT_EQ(chart.slices[0].value, 15);
  EXPECT_EQ(chart.slices[1].label, "");
  EXPECT_EQ(chart.slices[2].label, "\"q");
  EXPECT_FALSE(parse_pie_chart("pie showdata\nx: 1").show_data);
  // Beyond a double's range: an infinity of the value's sign, or zero.
  chart = parse_pie_chart("pie\na: 1e999\nb: -1e-999");
  EXPECT_EQ(chart.slices[0].value, HUGE_VAL);
  EXPECT_EQ(chart.slices[1].value, 0);
  EXPECT_TRUE(contains(render_pie_diagram_to_svg("pie showData\na: 1e999"), "a [inf]"));
}

TEST(PieChart, ErrorTable) {
  struct Case {
    std::string text;
    MermaidError error;
  } cases[] = {
      {"Pie\nA: 1", MermaidError::parse(1, "Expected 'pie' declaration")},
      {"\n%% x\npies", MermaidError::parse(3, "Expected 'pie' declaration")},
      {"pie", MermaidError::parse(1, "Pie diagram requires at least one slice")},
      {"", MermaidError::parse(1, "Pie diagram requires at least one slice")},
      {"pie\ntitle x", MermaidError::parse(1, "Pie diagram requires at least one slice")},
      {"pie\nshowData", MermaidError::parse(2, "Invalid pie slice: showData")},
      {"pie\n\ntitle", MermaidError::parse(3, "Invalid pie slice: title")},
      {"pie\n\"a:b\": 5", MermaidError::parse(2, "Invalid pie value: b\": 5")},
      {"pie\nA:", MermaidError::parse(2, "Invalid pie value: ")},
      {"pie\nA: 1,5", MermaidError::parse(2, "Invalid pie value: 1,5")},
      {"pie\nA: 0x10", MermaidError::parse(2, "Invalid pie value: 0x10")},
      {"pie\nA: 0x1p3", MermaidError::parse(2, "Invalid pie value: 0x1p3")},
      {"pie\nA: nan(1)", MermaidError::parse(2, "Invalid pie value: nan(1)")},
      {"pie\nA: 0", MermaidError::parse(1, "Pie diagram total must be > 0")},
      {"pie\nA: -5\nB: 5", MermaidError::parse(1, "Pie diagram total must be > 0")},
      {"pie\nA: 5\nB: NaN", MermaidError::parse(1, "Pie diagram total must be > 0")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mermaid_error_of([&] { render_pie_diagram_to_svg(c.text); }), c.error) << c.text;
  }
}

// Pies whose thin slices sit side by side: a repository's languages (with a title, whose text
// the labels must keep off, and without), a run of shares of 1 to 3 %, and a dozen thin slices
// beside one large one.
std::vector<std::string> crowded_pies() {
  const std::string languages =
      "\"C++\" : 71.2\n\"TypeScript\" : 22.4\n\"Shell\" : 2.1\n\"CMake\" : 1.6\n\"Python\" : 1.2\n"
      "\"CSS\" : 1.1\n\"HTML\" : 0.4\n";
  std::string dozen = "pie\n\"Big\" : 80\n";
  for (int i = 1; i <= 12; ++i) dozen += "\"s" + std::to_string(i) + "\" : 1.6\n";
  return {
      "pie\ntitle Languages of the repository\n" + languages,
      "pie\n" + languages,
      "pie\ntitle Many slices\n\"a\" : 10\n\"b\" : 9\n\"c\" : 8\n\"d\" : 7\n\"e\" : 6\n\"f\" : 5\n\"g\" : 4\n"
      "\"h\" : 3\n\"i\" : 2\n\"j\" : 1\n\"k\" : 1\n\"l\" : 1",
      "pie showData\n\"Rent\" : 50\n\"Food\" : 30\n\"Fun\" : 3\n\"Books\" : 2.5\n\"Phone\" : 2.5\n"
      "\"Gifts\" : 2\n\"Tools\" : 1.5\n\"Misc\" : 8.5",
      dozen,
      // A title wider than the pie, over a dozen long names.
      "pie showData\ntitle Share of support tickets by product area in the last quarter\n"
      "\"Billing and invoices for enterprise customers\" : 182\n"
      "\"Login problems and two factor authentication\" : 154\n\"Data import from spreadsheets\" : 97\n"
      "\"Performance of dashboards with many widgets\" : 64\n\"Mobile application crashes\" : 41\n"
      "\"Integrations with third party CRM systems\" : 33\n\"Permission settings\" : 21\n"
      "\"Requests for new chart types and layouts\" : 12\n\"Data retention policy\" : 7\n"
      "\"Accessibility of the reporting screens\" : 4\n\"Other topics\" : 3\n\"Localisation errors\" : 2\n",
  };
}

TEST(PieChart, NoLabelLiesOnAnother) {
  for (const std::string& text : crowded_pies()) {
    const std::string svg = render_pie_diagram_to_svg(text);
    // The renderer's measures: 0.75 of the font per column for the percentages (digits and a
    // wide "%"), 0.6 for the title and the legend.
    std::vector<test::TextBox> boxes;
    for (const test::TextBox& b : test::text_boxes(svg, 0.75)) {
      if (b.text.back() == '%') boxes.push_back(b);
    }
    for (const test::TextBox& b : test::text_boxes(svg, 0.6)) {
      if (b.text.back() != '%') boxes.push_back(b);
    }
    std::string faults;
    for (const std::string& o : test::overlapping_texts(boxes)) faults += "\n  " + o;
    const test::ViewBox view = test::view_box_of(svg);
    for (const test::TextBox& b : boxes) {
      if (b.left < view.x || b.top < view.y || b.right > view.x + view.width || b.bottom > view.y + view.height) {
        faults += "\n  \"" + b.text + "\" outside the view";
      }
    }
    // A label outside the pie is joined to its slice by a leader that keeps off the pie and off
    // every label.
    for (const auto& tag : test::svg_text_detail::tags(svg)) {
      if (tag.name != "line") continue;
      const double x1 = std::stod(tag.attributes.at("x1")), y1 = std::stod(tag.attributes.at("y1"));
      const double x2 = std::stod(tag.attributes.at("x2")), y2 = std::stod(tag.attributes.at("y2"));
      EXPECT_NEAR(std::hypot(x1, y1), 186, 0.01) << text;
      for (int i = 0; i <= 20; ++i) {
        const double x = x1 + (x2 - x1) * i / 20, y = y1 + (y2 - y1) * i / 20;
        if (std::hypot(x, y) < 186 - 0.5) faults += "\n  a leader runs over the pie";
        for (const test::TextBox& b : boxes) {
          if (x > b.left - 225 && x < b.right - 225 && y > b.top - 225 && y < b.bottom - 225) {
            faults += "\n  a leader runs through \"" + b.text + "\"";
          }
        }
      }
    }
    // No label lies partly on a slice other than its own, nor across its slice's sides.
    for (const test::DrawingFault& f : test::drawing_faults(render_mermaid_to_svg(text))) faults += "\n  " + f.what;
    EXPECT_EQ(faults, "") << text;
  }
}

TEST(PieChart, LabelsWithRoomStayOnTheirSlices) {
  // The labels of slices too thin to hold them (here 2 % and less) leave the pie, each with its
  // leader; the others stay on their slices.
  const std::string svg = render_pie_diagram_to_svg(crowded_pies()[1]);
  std::size_t inside = 0, outside = 0;
  for (const test::TextBox& b : test::text_boxes(svg, 0.75)) {
    if (b.text.back() != '%') continue;
    const double x = (b.left + b.right) / 2 - 225, y = (b.top + b.bottom) / 2 - 225;
    (std::hypot(x, y) < 186 ? inside : outside) += 1;
  }
  EXPECT_EQ(inside, 2u);
  EXPECT_EQ(outside, 4u);
  std::size_t leaders = 0;
  for (std::size_t at = svg.find("<line "); at != std::string::npos; at = svg.find("<line ", at + 1)) ++leaders;
  EXPECT_EQ(leaders, 4u);
}

}  // namespace
}  // namespace orvex::diagram::pie_diagram
