/*
 * Feeds hand-built layouts to the SVG writer and compares the text it returns with expected
 * markup, so positions are fixed by the tests and not by a layout run. Small helpers build nodes
 * and edges, and others rebuild the parts of the expected text that repeat, such as the document
 * head and the text elements. The first tests compare whole documents byte for byte, which also
 * pins drawing order, number format and attribute order. The later ones look for fragments, or
 * call the corner and curve functions directly.
 */
#include "diagram/svg_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace orvex::diagram {
namespace {

// Copied literally into the expected documents through header(), so a change of one character in
// the writer's definitions fails the three whole-document tests. The two markers differ only in id
// and in size, 8 against 11.
const char* kDefs = R"(<defs>
  <filter id="soft-shadow" x="-20%" y="-20%" width="140%" height="150%">
    <feDropShadow dx="0" dy="2" stdDeviation="2.5" flood-color="#101828" flood-opacity="0.12"/>
  </filter>
  <marker id="arrowhead" markerWidth="8" markerHeight="8" refX="5" refY="5" orient="auto" markerUnits="userSpaceOnUse" viewBox="0 0 10 10">
    <path d="M 0 0 L 10 5 L 0 10 z" fill="#333333" stroke="#333333" stroke-width="1"/>
  </marker>
  <marker id="arrowhead-thick" markerWidth="11" markerHeight="11" refX="5" refY="5" orient="auto" markerUnits="userSpaceOnUse" viewBox="0 0 10 10">
    <path d="M 0 0 L 10 5 L 0 10 z" fill="#333333" stroke="#333333" stroke-width="1"/>
  </marker>
</defs>
)";

// The tspans must bring their own newlines, as none is added between them and the closing tag. The
// size is text, so it appears exactly as passed: "14", not "14.0".
std::string text_element(const std::string& size, const std::string& tspans) {
  return "<text text-anchor=\"middle\" dominant-baseline=\"central\" font-family=\"Trebuchet MS, "
         "verdana, arial, sans-serif\" font-size=\"" +
         size + "\" fill=\"#333333\">\n" + tspans + "</text>\n";
}

// The document size is printed as whole numbers, while shape coordinates carry one decimal. The
// background rectangle comes before the definitions, so it lies under everything drawn later.
std::string header(int width, int height) {
  std::string w = std::to_string(width), h = std::to_string(height);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg width=\"" + w + "\" height=\"" + h +
         "\" viewBox=\"0 0 " + w + " " + h +
         "\" xmlns=\"http://www.w3.org/2000/svg\" style=\"background-color: #ffffff;\">\n"
         "<rect x=\"0\" y=\"0\" width=\"" + w + "\" height=\"" + h +
         "\" fill=\"#ffffff\" stroke=\"none\"/>\n" + kDefs;
}

// x and y are the centre of the node, not its corner: a 100 by 50 node at (58, 33) is expected as
// a rectangle starting at (8, 8).
LayoutNode node(const std::string& id, const std::string& label, double x, double y, double w,
                double h, NodeShape shape) {
  // Fields not set here, such as fill, keep their defaults; a test that needs them sets them on
  // the returned node.
  LayoutNode n;
  n.id = id;
  n.label = label;
  n.x = x;
  n.y = y;
  n.width = w;
  n.height = h;
  n.shape = shape;
  return n;
}

// Label and label position are separate, so a test can give a label with no place to draw it.
LayoutEdge edge(std::vector<Point> points, EdgeKind kind,
                std::optional<std::string> label = std::nullopt,
                std::optional<Point> label_position = std::nullopt) {
  LayoutEdge e;
  e.points = std::move(points);
  e.kind = kind;
  e.label = std::move(label);
  e.label_position = label_position;
  return e;
}

// emplace does not overwrite an entry, so the ids within one layout must differ.
void add(LayoutResult& layout, LayoutNode n) { layout.nodes.emplace(n.id, std::move(n)); }

TEST(SvgWriter, SingleNodeDocument) {
  LayoutResult layout;
  // With a margin of 8 on each side, the 100 by 50 node gives the document size below: 116 by 66.
  add(layout, node("A", "Hello", 58, 33, 100, 50, NodeShape::Rectangle));
  layout.width = 116;
  layout.height = 66;
  std::string expected =
      header(116, 66) +
      "<rect x=\"8.0\" y=\"8.0\" width=\"100.0\" height=\"50.0\" rx=\"0.0\" fill=\"#ECECFF\" "
      "stroke=\"#9370DB\" stroke-width=\"1.0\"/>\n" +
      text_element("14", "<tspan x=\"58.0\" y=\"33.0\">Hello</tspan>\n") + "</svg>\n";
  EXPECT_EQ(render(layout, MermaidTheme::light()), expected);
}

// Pins the drawing order: edges first, then nodes sorted by id, then edge labels. Nodes go in as
// start, Idle, end but are expected as Idle, __end, __start, because 'I' sorts before '_'.
TEST(SvgWriter, StateDiagramDocument) {
  LayoutResult layout;
  // The start and end nodes have labels too, yet the expected document holds only circles for them
  // and no text.
  add(layout, node("__start", "__start", 40, 20, 14, 14, NodeShape::StateStart));
  add(layout, node("Idle", "Idle", 40, 80, 54.8, 42, NodeShape::RoundedRect));
  add(layout, node("__end", "__end", 40, 140, 14, 14, NodeShape::StateEnd));
  // The route runs from the bottom of the start dot (20 + 7 = 27) to the top of Idle (80 - 21 =
  // 59). The path is expected to stop at 55, leaving 4 units for the arrowhead.
  layout.edges.push_back(edge({{40, 27}, {40, 59}}, EdgeKind::Arrow));
  // The label's box is centred on this point: 42.8 wide and 28 high, it starts at 40 - 21.4 = 18.6
  // and 117 - 14 = 103. Its text is set at 12, while node text is at 14.
  layout.edges.push_back(edge({{40, 101}, {40, 133}}, EdgeKind::Arrow, "done", Point{40, 117}));
  layout.width = 80;
  layout.height = 160;
  std::string expected =
      header(80, 160) +
      "<path d=\"M40.0,27.0L40.0,55.0\" fill=\"none\" stroke=\"#333333\" stroke-width=\"1.0\" "
      "stroke-linecap=\"round\" stroke-linejoin=\"round\" marker-end=\"url(#arrowhead)\"/>\n"
      "<path d=\"M40.0,101.0L40.0,129.0\" fill=\"none\" stroke=\"#333333\" stroke-width=\"1.0\" "
      "stroke-linecap=\"round\" stroke-linejoin=\"round\" marker-end=\"url(#arrowhead)\"/>\n"
      "<rect x=\"12.6\" y=\"59.0\" width=\"54.8\" height=\"42.0\" rx=\"10.0\" fill=\"#ECECFF\" "
      "stroke=\"#9370DB\" stroke-width=\"1.5\" filter=\"url(#soft-shadow)\"/>\n" +
      text_element("14", "<tspan x=\"40.0\" y=\"80.0\">Idle</tspan>\n") +
      "<circle cx=\"40.0\" cy=\"140.0\" r=\"7.0\" fill=\"#9370DB\" stroke=\"#ffffff\" "
      "stroke-width=\"1\"/>\n"
      "<circle cx=\"40.0\" cy=\"140.0\" r=\"3.9\" fill=\"#ffffff\" stroke=\"none\"/>\n"
      "<circle cx=\"40.0\" cy=\"20.0\" r=\"7.0\" fill=\"#333333\" stroke=\"#333333\" "
      "stroke-width=\"1.5\"/>\n"
      "<rect x=\"18.6\" y=\"103.0\" width=\"42.8\" height=\"28.0\" fill=\"#ffffff\" "
      "stroke=\"#d0d5dd\" stroke-width=\"1\" rx=\"8\"/>\n" +
      text_element("12", "<tspan x=\"40.0\" y=\"117.0\">done</tspan>\n") + "</svg>\n";
  EXPECT_EQ(render(layout, MermaidTheme::light()), expected);
}

// Covers seven more shapes and the edge kinds in one document. The order expected is subgraph
// frame, edges as listed, nodes by id, subgraph title, edge labels, so titles and labels are not
// covered by the shapes.
TEST(SvgWriter, FlowchartShapesEdgesAndSubgraph) {
  LayoutResult layout;
  add(layout, node("c", "C", 50, 50, 40, 40, NodeShape::Circle));
  // The label is made of characters that are markup in XML, to show that each is escaped.
  add(layout, node("d", "<&>", 150, 50, 60, 60, NodeShape::Rhombus));
  add(layout, node("h", "H", 250, 50, 90, 30, NodeShape::Hexagon));
  // The left side comes to a point at 320, half the height (15) out from the body's edge at 335.
  // The label is expected at 353.8, right of the centre at 350.
  add(layout, node("a", "A", 350, 50, 60, 30, NodeShape::Asymmetric));
  add(layout, node("s", "S", 50, 150, 60, 30, NodeShape::Subroutine));
  // The ellipse has a vertical radius of 5 and is centred at 125, so body and both arcs together
  // span 120 to 180, the node's full height of 60.
  add(layout, node("y", "Y", 150, 150, 40, 60, NodeShape::Cylinder));
  LayoutNode stadium = node("t", "T", 250, 150, 60, 30, NodeShape::Stadium);
  // A fill set on the node replaces the theme's. The stray quote would end the attribute if it
  // were written unescaped.
  stadium.fill = "#f9f\"";
  add(layout, stadium);
  // The title where the layout puts it: the middle of the frame's top band, 20 high.
  layout.subgraphs.push_back(LayoutSubgraph{"G", "Group", 10, 100, 300, 90, {160, 110}});
  // The thick arrowhead is larger, so the line is cut by 5.5 (120 to 114.5) instead of 4. The two
  // edges after this one have no arrowhead and keep their full length.
  layout.edges.push_back(edge({{70, 50}, {120, 50}}, EdgeKind::ThickArrow));
  layout.edges.push_back(edge({{180, 50}, {205, 50}}, EdgeKind::Dotted));
  layout.edges.push_back(edge({{295, 50}, {310, 50}, {320, 50}}, EdgeKind::Open));
  layout.edges.push_back(edge({{80, 150}, {130, 150}}, EdgeKind::DottedArrow, "it's", Point{105, 150}));
  // A single point makes no line, and the label has no position: the expected text holds neither a
  // path nor "lonely".
  layout.edges.push_back(edge({{1, 1}}, EdgeKind::Arrow, "lonely"));
  layout.width = 400;
  layout.height = 200;

  auto text = [](const std::string& x, const std::string& y, const std::string& s) {
    return text_element("14", "<tspan x=\"" + x + "\" y=\"" + y + "\">" + s + "</tspan>\n");
  };
  // Starts with the quote that closes the path data and stops just inside the stroke-width value,
  // so each use goes on with the number.
  std::string path_tail = "\" fill=\"none\" stroke=\"#333333\" stroke-width=\"";
  std::string expected =
      header(400, 200) +
      "<rect x=\"10.0\" y=\"100.0\" width=\"300.0\" height=\"90.0\" fill=\"#ffffde\" "
      "stroke=\"#aaaa33\" stroke-width=\"1\"/>\n"
      "<path d=\"M70.0,50.0L114.5,50.0" + path_tail +
      "3.5\" stroke-linecap=\"round\" stroke-linejoin=\"round\" "
      "marker-end=\"url(#arrowhead-thick)\"/>\n"
      "<path d=\"M180.0,50.0L205.0,50.0" + path_tail +
      "1.0\" stroke-linecap=\"round\" stroke-linejoin=\"round\" stroke-dasharray=\"3 3\"/>\n"
      // Three points in a row on one line: the smoothed curve is that line.
      "<path d=\"M295.0,50.0L320.0,50.0" + path_tail +
      "1.0\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/>\n"
      "<path d=\"M80.0,150.0L126.0,150.0" + path_tail +
      "1.0\" stroke-linecap=\"round\" stroke-linejoin=\"round\" stroke-dasharray=\"3 3\" "
      "marker-end=\"url(#arrowhead)\"/>\n"
      // a
      "<polygon points=\"335.0,35.0 380.0,35.0 380.0,65.0 335.0,65.0 320.0,50.0\" "
      "fill=\"#ECECFF\" stroke=\"#9370DB\" stroke-width=\"1\"/>\n" +
      text("353.8", "50.0", "A") +
      // c
      "<circle cx=\"50.0\" cy=\"50.0\" r=\"20.0\" fill=\"#ECECFF\" stroke=\"#9370DB\" "
      "stroke-width=\"1\"/>\n" +
      text("50.0", "50.0", "C") +
      // d
      "<polygon points=\"150.0,20.0 180.0,50.0 150.0,80.0 120.0,50.0\" fill=\"#ECECFF\" "
      "stroke=\"#9370DB\" stroke-width=\"1\"/>\n" +
      text("150.0", "50.0", "&lt;&amp;&gt;") +
      // h
      "<polygon points=\"215.0,35.0 285.0,35.0 295.0,50.0 285.0,65.0 215.0,65.0 205.0,50.0\" "
      "fill=\"#ECECFF\" stroke=\"#9370DB\" stroke-width=\"1\"/>\n" +
      text("250.0", "50.0", "H") +
      // s
      "<rect x=\"20.0\" y=\"135.0\" width=\"60.0\" height=\"30.0\" fill=\"#ECECFF\" "
      "stroke=\"#9370DB\" stroke-width=\"1\"/>\n"
      "<line x1=\"28.0\" y1=\"135.0\" x2=\"28.0\" y2=\"165.0\" stroke=\"#9370DB\" "
      "stroke-width=\"1\"/>\n"
      "<line x1=\"72.0\" y1=\"135.0\" x2=\"72.0\" y2=\"165.0\" stroke=\"#9370DB\" "
      "stroke-width=\"1\"/>\n" +
      text("50.0", "150.0", "S") +
      // t
      "<rect x=\"220.0\" y=\"135.0\" width=\"60.0\" height=\"30.0\" rx=\"15.0\" "
      "fill=\"#f9f&quot;\" stroke=\"#9370DB\" stroke-width=\"1.0\"/>\n" +
      text("250.0", "150.0", "T") +
      // y
      "<path d=\"M 130.0 125.0 L 130.0 175.0 A 20.0 5.0 0 0 0 170.0 175.0 L 170.0 125.0 A 20.0 "
      "5.0 0 0 0 130.0 125.0 Z\" fill=\"#ECECFF\" stroke=\"#9370DB\" stroke-width=\"1\"/>\n"
      "<ellipse cx=\"150.0\" cy=\"125.0\" rx=\"20.0\" ry=\"5.0\" fill=\"#ECECFF\" "
      "stroke=\"#9370DB\" stroke-width=\"1\"/>\n" +
      text("150.0", "150.0", "Y") +
      // subgraph title
      text("160.0", "110.0", "Group") +
      // edge label
      "<rect x=\"81.0\" y=\"136.0\" width=\"48.0\" height=\"28.0\" fill=\"#ffffff\" "
      "stroke=\"#d0d5dd\" stroke-width=\"1\" rx=\"8\"/>\n" +
      text("105.0", "150.0", "it&#39;s") + "</svg>\n";
  EXPECT_EQ(render(layout, MermaidTheme::light()), expected);
}

TEST(SvgWriter, ConfigurationFontsCurveAndThemeEscaping) {
  LayoutResult layout;
  add(layout, node("A", "two\nlines", 100, 100, 100, 60, NodeShape::Rectangle));
  layout.edges.push_back(edge({{0, 0}, {0, 50}, {50, 50}}, EdgeKind::Arrow));
  layout.width = 200;
  layout.height = 200;
  RenderConfig config;
  // Mixed case is accepted as linear: the path below has straight segments only, its last point
  // moved from 50 to 46 for the arrowhead.
  config.curve = "LiNeAr";
  config.font_family = "A \"quoted\" <font>";
  // Surrounding blanks and the unit are dropped, giving font-size 20.
  config.font_size = " 20px ";
  MermaidTheme theme = MermaidTheme::dark();
  // Unescaped, this colour would close its attribute and open a new element. The checks below want
  // the escaped form present and the raw quote after "red" absent.
  theme.line_color = "red\"/><x";
  std::string svg = render_with_config(layout, theme, config);
  EXPECT_NE(svg.find("<path d=\"M0.0,0.0L0.0,50.0L46.0,50.0\""), std::string::npos) << svg;
  EXPECT_NE(svg.find("font-family=\"A &quot;quoted&quot; &lt;font&gt;\" font-size=\"20\""),
            std::string::npos);
  // Two lines 22 apart around the centre.
  EXPECT_NE(svg.find("<tspan x=\"100.0\" y=\"89.0\">two</tspan>\n<tspan x=\"100.0\" y=\"111.0\">"
                     "lines</tspan>"),
            std::string::npos);
  EXPECT_EQ(svg.find("red\""), std::string::npos);
  EXPECT_NE(svg.find("stroke=\"red&quot;/&gt;&lt;x\""), std::string::npos);
  EXPECT_NE(svg.find("style=\"background-color: #1e1e1e;\""), std::string::npos);

  // Blanks are not trimmed from the curve name, unlike the font size, so this one is not linear
  // and a smoothed path is expected. Corner softening puts a point at (0, 45), and the curve's
  // opening line ends a sixth of the way there: 45 / 6 = 7.5.
  config.curve = " linear";
  std::string curved = render_with_config(layout, theme, config);
  EXPECT_NE(curved.find("<path d=\"M0.0,0.0L0.0,7.5C"), std::string::npos) << curved;
}

// Reads the ellipse and the first text line back out of the drawing and compares their heights, so
// it holds for any ellipse size that leaves the label clear.
TEST(SvgWriter, ACylindersTopKeepsAboveItsLabel) {
  // The top's ellipse once took a quarter of the height however little room the label left: on a
  // wide cylinder its lower arc ran through the label's line. Sizes as the layout measures a
  // label of 5 and of 24 characters, and a two-line label.
  struct Case {
    const char* label;
    double width, height;
  };
  const Case cases[] = {
      {"Hello", 55, 57.9}, {"A rather long table name", 207, 81.8}, {"Orders by customer and by month", 215, 97.2}};
  for (const Case& c : cases) {
    LayoutResult layout;
    add(layout, node("db", c.label, 150, 100, c.width, c.height, NodeShape::Cylinder));
    layout.width = 300;
    layout.height = 200;
    // The match results point into this string, so it must stay alive and unchanged while they are
    // read.
    const std::string svg = render(layout, MermaidTheme::light());
    std::smatch top, first_line;
    // Only one node is drawn, so the first ellipse and the first tspan belong to the same
    // cylinder.
    ASSERT_TRUE(std::regex_search(svg, top, std::regex(R"re(<ellipse cx="[-0-9.]+" cy="([-0-9.]+)" rx="[-0-9.]+" ry="([-0-9.]+)")re")));
    ASSERT_TRUE(std::regex_search(svg, first_line, std::regex(R"re(<tspan x="[-0-9.]+" y="([-0-9.]+)")re")));
    // Centre plus vertical radius is the lowest point of the top ellipse. In the flowchart test's
    // cylinder that is 125 + 5 = 130, well above its label's limit of 150 - 7 = 143.
    const double arc_bottom = std::atof(top[1].str().c_str()) + std::atof(top[2].str().c_str());
    // A line of 14 reaches 7 above the middle it is set on.
    EXPECT_LE(arc_bottom, std::atof(first_line[1].str().c_str()) - 7) << c.label;
  }
}

TEST(SvgWriter, ArrowEndsArePulledBackAlongTheRoute) {
  auto path_of = [](std::vector<Point> points, EdgeKind kind) {
    LayoutResult layout;
    layout.edges.push_back(edge(std::move(points), kind));
    std::string svg = render(layout, MermaidTheme::light());
    // The search starts after the definitions because the markers hold paths of their own. The 9
    // skipped below is the length of the opening up to the first quote, so the result begins with
    // M.
    std::size_t start = svg.find("<path d=\"M", svg.find("</defs>"));
    return svg.substr(start + 9, svg.find('"', start + 9) - start - 9);
  };
  // A short route keeps a unit; a short last segment gives way to the one before it.
  EXPECT_EQ(path_of({{0, 0}, {0, 3}}, EdgeKind::Arrow), "M0.0,0.0L0.0,1.0");
  EXPECT_EQ(path_of({{0, 0}, {0, 20}}, EdgeKind::Arrow), "M0.0,0.0L0.0,16.0");
  // The last segment is only 2 long and the cut is 4, so the point at 18 goes and the line ends at
  // 16, as it does without that point.
  EXPECT_EQ(path_of({{0, 0}, {0, 18}, {0, 20}}, EdgeKind::Arrow), "M0.0,0.0L0.0,16.0");
  EXPECT_EQ(path_of({{0, 0}, {0, 20}}, EdgeKind::ThickArrow), "M0.0,0.0L0.0,14.5");
  EXPECT_EQ(path_of({{0, 0}, {0, 20}}, EdgeKind::Open), "M0.0,0.0L0.0,20.0");
}

TEST(SvgWriter, CornersAreSoftenedBeforeSmoothing) {
  // The corner at (10, 60) becomes three points: one 5 before it, one 5 after it, and a middle one
  // drawn inwards by 5 - 2√2, about 2.17, on each axis.
  std::vector<Point> corner = fix_corners({{10, 10}, {10, 60}, {60, 60}});
  // Stops the test here if the count is wrong, since the checks below index into the result.
  ASSERT_EQ(corner.size(), 5u);
  EXPECT_EQ(corner[1], (Point{10, 55}));
  EXPECT_NEAR(corner[2].x, 12.171572875253810, 1e-12);
  EXPECT_NEAR(corner[2].y, 57.828427124746190, 1e-12);
  EXPECT_EQ(corner[3], (Point{15, 60}));
  // The curve does not pass through its inner points. Straight pieces join it to the true ends: it
  // starts at (5 * 10 + 55) / 6 = 17.5 and finishes at (5 * 60 + 15) / 6 = 52.5.
  EXPECT_EQ(basis_path(corner),
            "M10.0,10.0L10.0,17.5C10.0,25.0 10.0,40.0 10.4,48.0C10.7,55.9 11.4,56.9 12.3,57.7"
            "C13.1,58.6 14.1,59.3 22.0,59.6C30.0,60.0 45.0,60.0 52.5,60.0L60.0,60.0");
  // Short legs keep the corner.
  EXPECT_EQ(fix_corners({{0, 0}, {0, 4}, {50, 4}}).size(), 3u);
  // A corner whose ends are close keeps its own point in the middle.
  std::vector<Point> tight = fix_corners({{0, 0}, {0, 50}, {8, 50}});
  ASSERT_EQ(tight.size(), 5u);
  EXPECT_EQ(tight[2], (Point{0, 50}));
}

// Both labels ask for the same centre. Each box is 24 wide, and they are expected at 68 and 108:
// moved 20 left and right, 16 apart, with the height unchanged.
TEST(SvgWriter, OverlappingLabelsArePushedApart) {
  LayoutResult layout;
  layout.edges.push_back(edge({{0, 0}, {200, 200}}, EdgeKind::Open, "A", Point{100, 100}));
  layout.edges.push_back(edge({{200, 0}, {0, 200}}, EdgeKind::Open, "B", Point{100, 100}));
  // A blank label takes no part: it gets no text, and the other two move as if it were not there.
  layout.edges.push_back(edge({{0, 0}, {0, 100}}, EdgeKind::Open, " ", Point{100, 100}));
  std::string svg = render(layout, MermaidTheme::light());
  EXPECT_NE(svg.find("<rect x=\"68.0\" y=\"86.0\" width=\"24.0\" height=\"28.0\""),
            std::string::npos)
      << svg;
  EXPECT_NE(svg.find("<rect x=\"108.0\" y=\"86.0\" width=\"24.0\" height=\"28.0\""),
            std::string::npos);
  EXPECT_EQ(svg.find("<tspan x=\"100.0\""), std::string::npos);
}

// The same rounded node is drawn twice. Adding one fork bar to the layout changes its corners from
// 5 to 10, thickens its outline and gives it a shadow, so the look depends on the whole layout and
// not on the node alone.
TEST(SvgWriter, StateLookOnlyWithStateShapes) {
  LayoutResult layout;
  add(layout, node("A", "A", 50, 50, 40, 30, NodeShape::RoundedRect));
  std::string plain = render(layout, MermaidTheme::light());
  // The closing "/>" right after the stroke width is part of the check: it shows that no filter
  // follows.
  EXPECT_NE(plain.find("rx=\"5.0\" fill=\"#ECECFF\" stroke=\"#9370DB\" stroke-width=\"1.0\"/>"),
            std::string::npos);
  add(layout, node("J", "J", 50, 100, 70, 7, NodeShape::ForkJoin));
  std::string state = render(layout, MermaidTheme::light());
  EXPECT_NE(state.find("rx=\"10.0\" fill=\"#ECECFF\" stroke=\"#9370DB\" stroke-width=\"1.5\" "
                       "filter=\"url(#soft-shadow)\"/>"),
            std::string::npos);
  // The bar is centred like other nodes: 50 - 35 = 15 and 100 - 3.5 = 96.5.
  EXPECT_NE(state.find("<rect x=\"15.0\" y=\"96.5\" width=\"70.0\" height=\"7.0\" rx=\"1\" "
                       "fill=\"#333333\" stroke=\"#333333\" stroke-width=\"1\"/>"),
            std::string::npos);
}

}  // namespace
}  // namespace orvex::diagram
