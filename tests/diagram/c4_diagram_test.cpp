/*
 * Tests C4 diagrams at three depths: the parsed model, the geometry of the layout, and the
 * finished SVG text. The parser and drawing tests pin exact values and exact bytes, so a change to
 * an attribute's order or to a spacing constant shows up here as a failed literal. The relation
 * tests work by rules instead: relation_faults and labels_over_lines take a computed layout and
 * return one sentence for each broken rule, and a test passes when the list is empty. The same set
 * of sources from c4_cases is checked once as a layout and once more as a drawing read back from
 * the SVG. No state passes from one test to another; the shared sources and expected strings are
 * constant.
 */
#include "diagram/charts/c4_diagram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "core/base64.h"
#include "drawing_check.h"
#include "svg_edges.h"
#include "svg_text_boxes.h"
#include "sweep/user_sources.h"
#include "test_util.h"

namespace orvex::diagram::c4_diagram {
namespace {

using test::mermaid_error_of;

// A plain substring search, so an expected part must match the SVG byte for byte, attribute order
// and spacing included.
bool contains(const std::string& svg, const std::string& part) {
  return svg.find(part) != std::string::npos;
}

// The light theme is the default because the expected colours rely on it, such as the #333333 of
// the arrowhead in kMarkers. A test that passes its own theme has to expect that theme's colours.
std::string render(const std::string& text, const MermaidTheme& theme = MermaidTheme::light()) {
  return render_c4_diagram_to_svg(text, theme);
}

// ---- parsing ----

TEST(C4Parser, HeaderErrors) {
  struct Case {
    std::string text;
    MermaidError error;
  } cases[] = {
      {"c4context", MermaidError::parse(1, "Expected C4 diagram type, got 'c4context'")},
      {"title X\nC4Context", MermaidError::parse(1, "Expected C4 diagram type, got 'title'")},
      {"%% c\n\nFoo bar", MermaidError::parse(3, "Expected C4 diagram type, got 'Foo'")},
      {"\n}\nC4Context", MermaidError::parse(2, "Expected C4 diagram type, got '}'")},
      {"", MermaidError::parse(1, "Expected C4 diagram type declaration")},
      {"\n%% only\n  \n", MermaidError::parse(1, "Expected C4 diagram type declaration")},
  };
  // The source text is streamed into the failure message because all cases share this one
  // expectation; without it a failure would not tell which case broke.
  for (const Case& c : cases) {
    EXPECT_EQ(mermaid_error_of([&] { parse_c4_diagram(c.text); }), c.error) << c.text;
  }
}

// A comment may come before the header, and words after the diagram type on the same line are
// dropped.
TEST(C4Parser, HeaderOnly) {
  C4Diagram d = parse_c4_diagram("%% first\nC4Deployment with words\n");
  EXPECT_EQ(d.diagram_type, "C4Deployment");
  EXPECT_EQ(d.title, "");
  EXPECT_TRUE(d.shapes.empty());
  EXPECT_TRUE(d.rels.empty());
  // Even an empty diagram has one boundary, the root called global. It is the only one here with
  // an empty parent, and elements declared outside every boundary get it as theirs, so code that
  // walks the boundaries meets it first.
  ASSERT_EQ(d.boundaries.size(), 1u);
  EXPECT_EQ(d.boundaries[0].alias, "global");
  EXPECT_EQ(d.boundaries[0].label, "global");
  EXPECT_EQ(d.boundaries[0].boundary_type, "global");
  EXPECT_EQ(d.boundaries[0].parent_boundary, "");
}

// One source packs in the argument rules, and the order of the expectations follows the order of
// the lines. Arguments are taken by position: a container has alias, label, technology and
// description, while a person or system has no technology, so its third argument is the
// description.
TEST(C4Parser, PositionalArguments) {
  C4Diagram d = parse_c4_diagram(
      "C4Container\ntitle  First\ntitle Second one \ntitle\n"
      "Person(p, \"Label, with comma\", \"Desc (with parens)\")\n"
      "Container(c, \"C\", \"Go\", \"D\", \"extra\")\n"
      "System(s,,c)\nSystemDb(a,)\nComponentQueue()\n"
      "Person_Ext(n, \"N\", $descr=\"d\")\n"
      "System(f, f(x,y), z)\n"
      "System(u, \"unclosed)\n"
      "UpdateElementStyle(p, $fontColor=\"red\")\nno parentheses here\n"
      "Rel(a, b, \"l\", \"t\", \"extra\")\nRel_Back(b, a)\nBiRel_Neighbor(x, y, \"both\")");
  // The last title that has text wins and its outer blanks are trimmed. The bare title line that
  // follows does not clear it.
  EXPECT_EQ(d.title, "Second one");
  // Twelve statements come before the relations section ends, yet seven elements result: the call
  // with the unclosed quote, the style update and the line without parentheses add none and raise
  // no error.
  ASSERT_EQ(d.shapes.size(), 7u);
  auto shape = [](const C4Shape& s) {
    return std::vector<std::string>{s.alias, s.shape_type, s.label,
                                    s.techn, s.descr,      s.parent_boundary};
  };
  using V = std::vector<std::string>;
  // Commas and parentheses inside quotes belong to the text and neither split nor end the
  // arguments.
  EXPECT_EQ(shape(d.shapes[0]),
            (V{"p", "person", "Label, with comma", "", "Desc (with parens)", "global"}));
  // A container reads four arguments, and the fifth, extra, is ignored.
  EXPECT_EQ(shape(d.shapes[1]), (V{"c", "container", "C", "Go", "D", "global"}));
  // An empty slot still counts as a position: in System(s,,c) the label is empty and c lands in
  // the description, not in the label.
  EXPECT_EQ(shape(d.shapes[2]), (V{"s", "system", "", "", "c", "global"}));
  EXPECT_EQ(shape(d.shapes[3]), (V{"a", "system_db", "", "", "", "global"}));
  // An empty argument list still declares an element, with an empty alias.
  EXPECT_EQ(shape(d.shapes[4]), (V{"", "component_queue", "", "", "", "global"}));
  // A named argument gets no special handling. It fills the next position as text with its quotes
  // removed, so $descr="d" becomes the description $descr=d, name and all.
  EXPECT_EQ(shape(d.shapes[5]), (V{"n", "external_person", "N", "", "$descr=d", "global"}));
  // Nested parentheses are balanced outside quotes too, so the comma in f(x,y) does not split the
  // label.
  EXPECT_EQ(shape(d.shapes[6]), (V{"f", "system", "f(x,y)", "", "z", "global"}));
  ASSERT_EQ(d.rels.size(), 3u);
  auto rel = [](const C4Rel& r) { return V{r.rel_type, r.from, r.to, r.label, r.techn}; };
  EXPECT_EQ(rel(d.rels[0]), (V{"rel", "a", "b", "l", "t"}));
  // Rel_Back is stored as an ordinary rel with its ends as written, b to a, not swapped. Missing
  // label and technology come out as empty strings.
  EXPECT_EQ(rel(d.rels[1]), (V{"rel", "b", "a", "", ""}));
  EXPECT_EQ(rel(d.rels[2]), (V{"birel", "x", "y", "both", ""}));
}

// The trace: the first closing brace has nothing to close and is ignored, b1 opens and takes s1,
// b2 opens inside it and takes s2, end closes b2 just as a brace would, s3 falls back to b1, and
// after the next brace s4 belongs to global. The node b2 opens without any brace of its own on the
// line. The last brace is surplus again.
TEST(C4Parser, BoundariesNest) {
  C4Diagram d = parse_c4_diagram(
      "C4Context\n}\nSystem_Boundary(b1, \"B1\") {\nSystem(s1, \"S1\")\n"
      "Deployment_Node(b2, \"B2\", \"node\")\nSystem(s2, \"S2\")\nend\nSystem(s3, \"S3\")\n}\n"
      "System(s4, \"S4\")\n}");
  // Boundaries are kept in the order of declaration after the root, so index 1 is b1 and index 2
  // is b2.
  ASSERT_EQ(d.boundaries.size(), 3u);
  EXPECT_EQ(d.boundaries[1].alias, "b1");
  EXPECT_EQ(d.boundaries[1].parent_boundary, "global");
  // The third argument of the node is stored as its boundary type.
  EXPECT_EQ(d.boundaries[2].boundary_type, "node");
  EXPECT_EQ(d.boundaries[2].parent_boundary, "b1");
  std::vector<std::string> parents;
  for (const C4Shape& s : d.shapes) parents.push_back(s.parent_boundary);
  EXPECT_EQ(parents, (std::vector<std::string>{"b1", "b2", "b1", "global"}));
}

// ---- layout ----

TEST(C4Layout, RowsWrapAfterTwoDefaultElements) {
  C4Bounds bounds;
  std::vector<C4Shape> shapes(3);
  for (C4Shape& s : shapes) s.shape_type = "system";
  layout_shapes_in_bounds(bounds, shapes);
  EXPECT_EQ(shapes[0].x, 100);
  EXPECT_EQ(shapes[0].y, 110);
  EXPECT_EQ(shapes[1].x, 416);
  EXPECT_EQ(shapes[1].y, 110);
  EXPECT_EQ(shapes[2].x, 100);
  EXPECT_EQ(shapes[2].y, 270);
  EXPECT_EQ(shapes[2].width, 216);
  EXPECT_EQ(shapes[2].height, 60);
  // The stop edges lie 50 beyond the furthest element: 416 + 216 + 50 = 682 across and 270 + 60 +
  // 50 = 380 down.
  EXPECT_EQ(bounds.area_stop_x, 682);
  EXPECT_EQ(bounds.area_stop_y, 380);

  // With no elements the stops still get definite values, so whatever is placed after an empty
  // area has a place to start from.
  C4Bounds empty;
  std::vector<C4Shape> none;
  layout_shapes_in_bounds(empty, none);
  EXPECT_EQ(empty.area_stop_x, 100);
  EXPECT_EQ(empty.area_stop_y, 60);
}

TEST(C4Layout, ElementSizes) {
  struct Case {
    C4Shape shape;
    double width;
    double height;
  } cases[] = {
      {{"a", "system", std::string(40, 'x')}, 404, 60},
      {{"p", "person", "P"}, 216, 104},
      {{"p", "external_person", "P", "", "d"}, 216, 140},
      {{"c", "container", "C", "Go", "d"}, 216, 113},
      {{"c", "container", "C", std::string(30, 't')}, 32 * 14 * 0.6 + 20, 77},
  };
  // Each case gets fresh bounds and stands alone in its row, so its size cannot depend on an
  // element placed before it.
  for (const Case& c : cases) {
    C4Bounds bounds;
    std::vector<C4Shape> shapes{c.shape};
    layout_shapes_in_bounds(bounds, shapes);
    EXPECT_EQ(shapes[0].width, c.width) << c.shape.label;
    EXPECT_EQ(shapes[0].height, c.height) << c.shape.label;
  }
}

TEST(C4Layout, IntersectPoints) {
  struct Case {
    C4Point target;
    C4Point expected;
  } cases[] = {
      // The line from the centre (5, 10) towards the target, where it leaves the rectangle.
      {{5, 10}, {5, 10}},  {{50, 10}, {10, 10}},  {{-50, 10}, {0, 10}},  {{5, 50}, {5, 20}},
      {{5, -50}, {5, 0}},  {{-10, 2.5}, {0, 7.5}}, {{20, 17.5}, {10, 12.5}}, {{8, 40}, {6, 20}},
      {{8, -20}, {6, 0}},
  };
  // The rectangle is 10 wide and 20 high. For the target (-10, 2.5) the line falls 7.5 over 15, so
  // on reaching x = 0 it has moved 5 across and 2.5 up, to (0, 7.5). For (8, 40) the bottom is met
  // first: a third of the way down, at (6, 20). A target at the centre has no direction, and the
  // centre itself is returned.
  for (const Case& c : cases) {
    EXPECT_EQ(get_intersect_point(0, 0, 10, 20, c.target), c.expected)
        << c.target.x << "," << c.target.y;
  }
}

// ---- drawing ----

std::string c4_style(const std::string& text, const std::string& line) {
  // Builds the whole style element as one string, so rule order and spacing are part of what is
  // tested. The text colour enters only the root rule, the line colour the fill and stroke of the
  // marker rules; the other colours are fixed here and do not follow these two arguments.
  const std::string f = "\"trebuchet ms\",verdana,arial,sans-serif";
  return "<style>#my-svg{font-family:" + f + ";font-size:16px;fill:" + text + ";}" +
         "@keyframes edge-animation-frame{from{stroke-dashoffset:0;}}" +
         "@keyframes dash{to{stroke-dashoffset:0;}}" +
         "#my-svg .edge-animation-slow{stroke-dasharray:9,5!important;stroke-dashoffset:900;"
         "animation:dash 50s linear infinite;stroke-linecap:round;}" +
         "#my-svg .edge-animation-fast{stroke-dasharray:9,5!important;stroke-dashoffset:900;"
         "animation:dash 20s linear infinite;stroke-linecap:round;}" +
         "#my-svg .error-icon{fill:#552222;}" +
         "#my-svg .error-text{fill:#552222;stroke:#552222;}" +
         "#my-svg .edge-thickness-normal{stroke-width:1px;}" +
         "#my-svg .edge-thickness-thick{stroke-width:3.5px;}" +
         "#my-svg .edge-pattern-solid{stroke-dasharray:0;}" +
         "#my-svg .edge-thickness-invisible{stroke-width:0;fill:none;}" +
         "#my-svg .edge-pattern-dashed{stroke-dasharray:3;}" +
         "#my-svg .edge-pattern-dotted{stroke-dasharray:2;}" + "#my-svg .marker{fill:" + line +
         ";stroke:" + line + ";}" + "#my-svg .marker.cross{stroke:" + line + ";}" +
         "#my-svg svg{font-family:" + f + ";font-size:16px;}" + "#my-svg p{margin:0;}" +
         "#my-svg .person{stroke:hsl(240, 60%, 86.2745098039%);fill:#ECECFF;}" +
         "#my-svg :root{--mermaid-font-family:" + f + ";}</style>";
}

// The arrowhead in the theme's line colour (the light theme's here), like the lines.
const std::string kMarkers =
    "<defs><marker id=\"arrowhead\" refX=\"9\" refY=\"5\" markerUnits=\"userSpaceOnUse\" "
    "markerWidth=\"12\" markerHeight=\"12\" orient=\"auto\"><path d=\"M 0 0 L 10 5 L 0 10 z\" "
    "fill=\"#333333\"/></marker></defs>"
    "<defs><marker id=\"arrowend\" refX=\"1\" refY=\"5\" markerUnits=\"userSpaceOnUse\" "
    "markerWidth=\"12\" markerHeight=\"12\" orient=\"auto\"><path d=\"M 10 0 L 0 5 L 10 10 z\"/>"
    "</marker></defs>"
    "<defs><marker id=\"crosshead\" markerWidth=\"15\" markerHeight=\"8\" orient=\"auto\" "
    "refX=\"16\" refY=\"4\"><path fill=\"black\" stroke=\"#000000\" stroke-width=\"1px\" "
    "d=\"M 9,2 V 6 L16,4 Z\" style=\"stroke-dasharray: 0, 0;\"/><path fill=\"none\" "
    "stroke=\"#000000\" stroke-width=\"1px\" d=\"M 0,1 L 6,7 M 6,1 L 0,7\" "
    "style=\"stroke-dasharray: 0, 0;\"/></marker></defs>"
    "<defs><marker id=\"filled-head\" refX=\"18\" refY=\"7\" markerWidth=\"20\" "
    "markerHeight=\"28\" orient=\"auto\"><path d=\"M 18,7 L9,13 L14,7 L9,1 Z\"/></marker></defs>";

// The document is checked from both ends: an exact head up to the empty group, an exact tail from
// the markers on, and what lies between just by its structure, since the icon paths are long. With
// nothing drawn the view is the margin of 8 on each side, hence 16 by 16 from -8.
TEST(C4Drawing, HeaderOnlyDocument) {
  std::string svg = render("C4Context");
  std::string head =
      "<svg id=\"my-svg\" width=\"100%\" xmlns=\"http://www.w3.org/2000/svg\" "
      "xmlns:xlink=\"http://www.w3.org/1999/xlink\" style=\"max-width: 16px; background-color: "
      "white;\" viewBox=\"-8 -8 16 16\" role=\"graphics-document document\" "
      "aria-roledescription=\"c4\">" +
      c4_style("#333", "#333333") + "<g/>";
  ASSERT_EQ(svg.substr(0, head.size()), head);
  std::string tail = kMarkers + "</svg>";
  // Makes sure that head and tail do not share characters. The sizes are unsigned, so without this
  // the subtractions below could wrap round and substr would be given a meaningless position.
  ASSERT_GE(svg.size(), head.size() + tail.size());
  EXPECT_EQ(svg.substr(svg.size() - tail.size()), tail);
  // Between them only the three icon symbols.
  std::string symbols = svg.substr(head.size(), svg.size() - head.size() - tail.size());
  std::size_t computer = symbols.find(
      "<defs><symbol id=\"computer\" width=\"24\" height=\"24\">"
      "<path transform=\"scale(.5)\"");
  std::size_t database = symbols.find(
      "</defs><defs><symbol id=\"database\" fill-rule=\"evenodd\" "
      "clip-rule=\"evenodd\"><path transform=\"scale(.5)\"");
  std::size_t clock = symbols.find(
      "</defs><defs><symbol id=\"clock\" width=\"24\" height=\"24\">"
      "<path transform=\"scale(.5)\"");
  EXPECT_EQ(computer, 0u);
  EXPECT_LT(computer, database);
  EXPECT_LT(database, clock);
  // A missing clock would pass the comparison above, because npos is larger than any position
  // found. A missing database needs no such line: nothing is greater than npos, so the comparison
  // with clock already fails.
  EXPECT_NE(clock, std::string::npos);
  // The 16 characters are the length of the two closing tags, so nothing may follow the last
  // symbol.
  EXPECT_EQ(symbols.substr(symbols.size() - 16), "</symbol></defs>");
}

TEST(C4Drawing, TitleAndThemeColours) {
  // Three colours unlike the light theme's own, so a colour left hard-coded in the background, the
  // text rule or the marker rules would be noticed.
  MermaidTheme theme = MermaidTheme::light();
  theme.background = "#fafafa";
  theme.text_color = "#123456";
  theme.line_color = "red";
  std::string svg = render("C4Context\ntitle Sys & <co>", theme);
  // The title alone: ten columns of 16 px at 0.6 wide each, and the margin of 8 around it.
  EXPECT_TRUE(contains(svg,
                       "style=\"max-width: 112px; background-color: #fafafa;\" "
                       "viewBox=\"-8 -8 112 36\""));
  // The markup characters of the title come out escaped, yet the width counts them as typed: the
  // ten columns are 96 px, and the text is centred at 48.
  EXPECT_TRUE(contains(svg, c4_style("#123456", "red")));
  EXPECT_TRUE(contains(
      svg, "</defs><text x=\"48\" y=\"16\" text-anchor=\"middle\">Sys &amp; &lt;co&gt;</text></svg>"));
}

// The height of a row is that of its tallest element. The person is 140 high, so the wrapped
// system starts at 110 + 140 + 100 = 350, although its neighbour in the first row is only 60. The
// view runs from 8 before x 100 to 8 after 416 + 216 = 632, which makes 548.
TEST(C4Drawing, ElementsAndTheirTexts) {
  std::string svg = render(
      "C4Context\nPerson(p, \"Pat's\", \"A \\\"d\\\"\")\nSystem(a, \"A\")\nSystem(b, \"B\")");
  // Three elements: the person and the first system share the first row, the third wraps.
  EXPECT_TRUE(contains(svg, "viewBox=\"92 102 548 316\""));
  EXPECT_TRUE(contains(
      svg,
      "<g class=\"person-man\"><rect x=\"100\" y=\"110\" fill=\"#08427B\" stroke=\"#073B6F\" "
      "width=\"216\" height=\"140\" rx=\"2.5\" ry=\"2.5\" stroke-width=\"0.5\"/>"
      "<text fill=\"#FFFFFF\" font-family=\"'Open Sans', sans-serif\" font-size=\"12\" "
      "font-style=\"italic\" text-anchor=\"middle\" x=\"208\" y=\"130\">"
      "&lt;&lt;person&gt;&gt;</text>"
      "<image width=\"48\" height=\"48\" x=\"184\" y=\"140\" href=\"data:image/png;base64,"));
  // A backslash does not escape a quote in the source: the inner quotes are dropped and the
  // backslashes stay in the text as drawn.
  EXPECT_TRUE(contains(
      svg,
      "\"/><text x=\"208\" y=\"196\" dominant-baseline=\"middle\" fill=\"#FFFFFF\" "
      "style=\"text-anchor: middle; font-size: 16px; font-weight: bold; font-family: 'Open Sans', "
      "sans-serif;\"><tspan dy=\"0\" alignment-baseline=\"mathematical\">Pat's</tspan></text>"
      "<text x=\"208\" y=\"234\" dominant-baseline=\"middle\" fill=\"#FFFFFF\" "
      "style=\"text-anchor: middle; font-size: 14px; font-weight: normal; font-family: 'Open "
      "Sans', "
      "sans-serif;\"><tspan dy=\"0\" alignment-baseline=\"mathematical\">A "
      "\\d\\</tspan></text></g>"));
  EXPECT_TRUE(contains(svg,
                       "<rect x=\"416\" y=\"110\" fill=\"#1168BD\" stroke=\"#3C7FC0\" "
                       "width=\"216\" height=\"60\""));
  EXPECT_TRUE(contains(svg, "<rect x=\"100\" y=\"350\" fill=\"#1168BD\""));
  // No relation is declared, so no line group may appear.
  EXPECT_FALSE(contains(svg, "<g><line"));
}

TEST(C4Drawing, PersonIconsAreOurPngs) {
  std::string svg = render("C4Context\nPerson(p, \"P\")\nPerson_Ext(q, \"Q\")");
  std::vector<std::string> uris;
  // Collects the contents of each href up to its closing quote; 6 is the length of the opening
  // href=" itself. The search goes on from one past the last match so that it moves forward.
  for (std::size_t at = svg.find("href=\""); at != std::string::npos;
       at = svg.find("href=\"", at + 1)) {
    uris.push_back(svg.substr(at + 6, svg.find('"', at + 6) - at - 6));
  }
  ASSERT_EQ(uris.size(), 2u);
  // The person and the external person must not share one picture.
  EXPECT_NE(uris[0], uris[1]);
  for (const std::string& uri : uris) {
    // The prefix is 22 characters long, and the Base64 data starts right after it.
    ASSERT_EQ(uri.substr(0, 22), "data:image/png;base64,");
    std::string png = base64_decode(uri.substr(22));
    // The PNG signature, then the header chunk: 48 x 48, 8 bits per sample, RGB.
    ASSERT_GT(png.size(), 26u);
    // The explicit length keeps the literal whole. It matters most for the header bytes below,
    // which begin with a zero: a string built from the bare pointer would end there and be empty.
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(png.substr(16, 10), std::string("\0\0\0\x30\0\0\0\x30\x08\x02", 10));
    // A PNG ends with a chunk whose last 8 bytes are its type and its checksum, so the type starts
    // 8 before the end. This shows that the data was not cut short.
    EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
  }
}

// A cylinder is drawn as two paths, body and front rim, with caps that bulge 10 above and below
// the 216 by 60 box; each curve spans half the width, 108. A queue is the same idea on its side:
// ends that bulge by 5 and curves of half the height, 30.
TEST(C4Drawing, CylindersAndQueues) {
  std::string svg = render("C4Container\nContainerDb(d, \"D\")\nSystemQueue_Ext(q, \"Q\")");
  EXPECT_TRUE(contains(
      svg,
      "<path fill=\"#438DD5\" stroke-width=\"0.5\" stroke=\"#3C7FC0\" d=\"M100,110c0,-10 108,-10 "
      "108,-10c0,0 108,0 108,10l0,60c0,10 -108,10 -108,10c0,0 -108,0 -108,-10l0,-60\"/>"
      "<path fill=\"none\" stroke-width=\"0.5\" stroke=\"#3C7FC0\" d=\"M100,110c0,10 108,10 "
      "108,10c0,0 108,0 108,-10\"/>"));
  EXPECT_TRUE(contains(
      svg,
      "<path fill=\"#999999\" stroke-width=\"0.5\" stroke=\"#8A8A8A\" d=\"M416,110l216,0c5,0 5,30 "
      "5,30c0,0 0,30 -5,30l-216,0c-5,0 -5,-30 -5,-30c0,0 0,-30 5,-30\"/>"
      "<path fill=\"none\" stroke-width=\"0.5\" stroke=\"#8A8A8A\" d=\"M632,110c-5,0 -5,30 "
      "-5,30c0,30 5,30 5,30\"/>"));
}

// A relation to an alias that was never declared is left out, label and all, rather than reported
// as an error.
TEST(C4Drawing, RelationsAreRoutedLinesWithTheirTexts) {
  std::string svg = render(
      "C4Context\nSystem(a, \"A\")\nSystem(b, \"B\")\nRel(a, b, \"uses\", \"HTTP\")\n"
      "Rel(b, a, \"back\")\nRel(a, nowhere, \"skipped\")");
  // The two systems stand side by side: the first relation runs straight across the gap between
  // their facing sides, at middle height; the one back takes a place of its own on each side.
  EXPECT_TRUE(contains(svg,
                       "<g><path fill=\"none\" stroke-width=\"1\" stroke=\"#333333\" d=\"M316,140L416,140\" "
                       "marker-end=\"url(#arrowhead)\"/>"));
  EXPECT_TRUE(contains(svg, ">uses</tspan>"));
  EXPECT_TRUE(contains(svg, ">[HTTP]</tspan>"));
  EXPECT_TRUE(contains(svg, ">back</tspan>"));
  EXPECT_FALSE(contains(svg, "skipped"));
  EXPECT_FALSE(contains(svg, "<line"));

  std::string dynamic = render(
      "C4Dynamic\nSystem(a, \"A\")\nSystem(b, \"B\")\nRel(a, x, \"skip\")\nRel(a, b, \"go\")\n"
      "BiRel(b, a)");
  // In a dynamic diagram the number is the relation's place in the source, counting those not
  // drawn: the skipped relation to x uses up 1, so go is 2. A relation without a label still shows
  // its number.
  EXPECT_TRUE(contains(dynamic, ">2: go</tspan>"));
  EXPECT_TRUE(contains(dynamic, ">3: </tspan>"));
}

// ---- relation geometry ----

bool enters(const C4Box& box, C4Point a, C4Point b, double margin) {
  // Whether the segment a-b passes through the box shrunk by `margin` (clipped against its sides).
  const C4Box in{box.left + margin, box.top + margin, box.right - margin, box.bottom - margin};
  // The segment is a + t(b - a) with t from 0 to 1, and each side of the box cuts this range down.
  // For a box from 0 to 10 with margin 1, a line leaving from (0, 5) to (-10, 5) would need t at
  // most -0.1, so nothing is left and it does not enter. That is how a line may touch the outline
  // of its own element.
  double t0 = 0, t1 = 1;
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {a.x - in.left, in.right - a.x, a.y - in.top, in.bottom - a.y};
  for (int k = 0; k < 4; ++k) {
    // The segment runs parallel to this side, so t cannot change which side of it the segment is
    // on, and dividing by zero is avoided. On the side or beyond it there is no way in; otherwise
    // this side sets no limit.
    if (p[k] == 0) {
      if (q[k] <= 0) return false;
      continue;
    }
    const double t = q[k] / p[k];
    // A negative p means the segment is heading inwards across this side and moves the start of
    // the range; a positive one means it is leaving and moves the end.
    if (p[k] < 0) t0 = std::max(t0, t);
    else t1 = std::min(t1, t);
  }
  // Strictly greater, so merely touching a corner of the shrunk box does not count as passing
  // through.
  return t1 > t0;
}

bool boxes_overlap(const C4Box& a, const C4Box& b) {
  // Strict comparisons let boxes share an edge: one that ends at 10 and one that starts at 10 do
  // not overlap.
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// The side of `box` the point lies on (0 right, 1 bottom, 2 left, 3 top), or -1.
int side_of(const C4Box& box, C4Point p) {
  // Both tests are strict, which keeps corners off every side: for a box from (0, 0) to (10, 20)
  // the point (10, 20) is neither across nor down and gives -1. Even results are the upright sides
  // and odd ones the level sides, and relation_faults relies on that parity.
  const bool across = p.x > box.left && p.x < box.right, down = p.y > box.top && p.y < box.bottom;
  if (std::abs(p.x - box.right) < 1e-6 && down) return 0;
  if (std::abs(p.y - box.bottom) < 1e-6 && across) return 1;
  if (std::abs(p.x - box.left) < 1e-6 && down) return 2;
  if (std::abs(p.y - box.top) < 1e-6 && across) return 3;
  return -1;
}

// Everything wrong with how the relations of a diagram are laid out, one line per fault.
std::vector<std::string> relation_faults(const C4Layout& layout) {
  const C4Diagram& d = layout.diagram;
  std::vector<std::string> faults;
  // Resolves an alias to the first element declared with it, so a relation to an alias declared
  // twice is expected to end at the earlier one. With no match it gives the element count, which
  // is not a valid index; the code below indexes with the result, so laid out relations must have
  // declared ends.
  auto first = [&](const std::string& alias) {
    for (std::size_t i = 0; i < d.shapes.size(); ++i) {
      if (d.shapes[i].alias == alias) return i;
    }
    return d.shapes.size();
  };
  // Keyed by element and side, with the places of the ends along that side, so that ends of
  // different relations can be compared once all have been read.
  std::map<std::pair<std::size_t, int>, std::vector<double>> ends;  // heads and tails per side
  for (const C4RelationLayout& r : layout.relations) {
    const C4Rel& rel = d.rels[r.rel];
    const std::string name = rel.from + "->" + rel.to + " \"" + rel.label + "\"";
    const std::size_t from = first(rel.from), to = first(rel.to);
    // The end checks read the second and the last but one point, so a shorter route is reported
    // and then left out of all the other checks.
    if (r.points.size() < 2) {
      faults.push_back(name + " has no line");
      continue;
    }
    // Through no element at all: its own ends it only meets at their outlines.
    for (std::size_t e = 0; e < d.shapes.size(); ++e) {
      for (std::size_t i = 0; i + 1 < r.points.size(); ++i) {
        // The margin of 1 allows an end on the outline and a line along a side, but nothing
        // deeper. The break reports an element once per relation, however many runs cross it.
        if (enters(extent_of(d.shapes[e]), r.points[i], r.points[i + 1], 1)) {
          faults.push_back(name + " runs through " + d.shapes[e].alias);
          break;
        }
      }
    }
    // Each end on a side of its element, its last run square to that side and longer than a head.
    for (const auto& [element, at, next] : {std::tuple{from, r.points.front(), r.points[1]},
                                             std::tuple{to, r.points.back(), r.points[r.points.size() - 2]}}) {
      // With just two points the next point of each end is the other end, so one run has to
      // satisfy both sides. For a loop both ends land on the same element and are spaced against
      // each other too.
      const int side = side_of(extent_of(d.shapes[element]), at);
      if (side < 0) {
        faults.push_back(name + " ends off the outline of " + d.shapes[element].alias);
        // An end without a side cannot be tested for squareness or spaced against others, so the
        // fault just recorded is all that is said of it.
        continue;
      }
      // A line leaving an upright side must stay level, and one leaving a level side must stay
      // upright. A run of exactly 12 is long enough.
      const bool square = side % 2 == 0 ? std::abs(next.y - at.y) < 1e-6 : std::abs(next.x - at.x) < 1e-6;
      if (!square || std::hypot(next.x - at.x, next.y - at.y) < 12) {
        faults.push_back(name + " meets " + d.shapes[element].alias + " askew or too short");
      }
      // The place is measured along the side: y on the left and right, x on the top and bottom.
      ends[{element, side}].push_back(side % 2 == 0 ? at.y : at.x);
    }
    // What follows is about the label, so a relation that has no label box is done here.
    if (!r.box) continue;
    for (const C4Shape& s : d.shapes) {
      if (boxes_overlap(*r.box, extent_of(s))) faults.push_back(name + "'s label lies on " + s.alias);
    }
    for (const C4RelationLayout& other : layout.relations) {
      // Each pair is met from both relations, so one overlap gives two lines in the result.
      if (&other != &r && other.box && boxes_overlap(*r.box, *other.box)) {
        faults.push_back(name + "'s label lies on the label of " + d.rels[other.rel].label);
      }
    }
    // Inside a boundary or outside it, not across its dashed side.
    for (const C4Boundary& b : d.boundaries) {
      // The root has no frame of its own, and a boundary less than one unit wide has no side that
      // a label could cross.
      if (b.alias == "global" || b.width < 1) continue;
      const C4Box frame{b.x, b.y, b.x + b.width, b.y + b.height};
      const C4Box& l = *r.box;
      // Touching the frame from within counts as inside, and touching it from outside is no
      // overlap, so only a label that really straddles a side is reported.
      const bool inside = l.left >= frame.left && l.right <= frame.right && l.top >= frame.top && l.bottom <= frame.bottom;
      if (boxes_overlap(l, frame) && !inside) faults.push_back(name + "'s label lies across the side of " + b.alias);
    }
  }
  // An arrowhead is 10 wide: ends on one side at least 12 apart keep every head clear of the others.
  for (auto& [where, places] : ends) {
    // After sorting it is enough to compare neighbours, since no other pair can be closer than the
    // closest neighbours are.
    std::sort(places.begin(), places.end());
    for (std::size_t i = 0; i + 1 < places.size(); ++i) {
      if (places[i + 1] - places[i] < 12) {
        faults.push_back("two ends " + std::to_string(places[i + 1] - places[i]) + " apart on " +
                         d.shapes[where.first].alias);
      }
    }
  }
  return faults;
}

// Relation labels whose box another relation's line runs through (by more than a unit).
std::vector<std::string> labels_over_lines(const C4Layout& layout) {
  std::vector<std::string> out;
  for (const C4RelationLayout& r : layout.relations) {
    if (!r.box) continue;
    const C4Box& b = *r.box;
    for (const C4RelationLayout& other : layout.relations) {
      // A label may lie on its own line; only the lines of other relations count.
      if (&other == &r) continue;
      bool covers = false;
      // Stops at the first run that hits, so a pair of label and line is listed once even if the
      // route bends through the box several times.
      for (std::size_t i = 0; i + 1 < other.points.size() && !covers; ++i) {
        covers = enters(b, other.points[i], other.points[i + 1], 1);
      }
      if (covers) {
        out.push_back("the label of " + layout.diagram.rels[r.rel].label + " on the line of " +
                      layout.diagram.rels[other.rel].label);
      }
    }
  }
  return out;
}

// The most label and line pairs the large diagram may have. With 0 the test demands none; raising
// it would let labels cover lines again without a failure.
constexpr std::size_t kLabelsOverLinesBound = 0;

// Five elements in rows of two: a relation from the first row to the third would run straight
// through the element between them.
const std::string kFive =
    "C4Context\nPerson(user, \"Researcher\")\nSystem(app, \"Orvex\", \"The workbench\")\n"
    "System(desktop, \"Desktop\")\nSystemDb(store, \"Store\")\nSystem_Ext(cloud, \"Cloud\")\n";

// Built on the first call and handed out by reference, so the layout test and the drawing test
// judge the very same sources. A new case added here is checked by both.
const std::vector<std::string>& c4_cases() {
  static const std::vector<std::string> cases = {
      kFive + "Rel(user, cloud, \"Signs in\")",
      kFive + "Rel(user, app, \"Uses\")\nRel(app, desktop, \"Runs on\")\nRel(app, cloud, \"Syncs\", \"HTTPS\")\n"
              "Rel(desktop, store, \"Writes\")\nRel(user, cloud, \"Signs in\")\nRel(store, cloud, \"Backs up\")\n"
              "Rel(cloud, app, \"Notifies\")",
      // Both ways between one pair, twice, a loop, and a relation to an element declared twice.
      "C4Context\nSystem(a, \"A\")\nSystem(b, \"B\")\nSystem(a, \"A again\")\nRel(a, b, \"one\")\n"
      "Rel(b, a, \"two\")\nRel(a, b, \"three\")\nBiRel(b, a, \"four\")\nRel(a, a, \"itself\")",
      // Boundaries, cylinders and queues, relations into and out of boundaries, long texts.
      "C4Container\ntitle Internet banking\nPerson(customer, \"Personal Banking Customer\", \"A customer of the bank\")\n"
      "System_Ext(mail, \"E-mail System\", \"Microsoft Exchange\")\n"
      "Container_Boundary(c1, \"Internet Banking\") {\n"
      "Container(web, \"Web Application\", \"Java, Spring MVC\", \"Delivers the static content\")\n"
      "Container(spa, \"Single-Page App\", \"JavaScript, Angular\")\n"
      "Container(api, \"API Application\", \"Java, Docker Container\", \"Provides banking over the API\")\n"
      "ContainerDb(db, \"Database\", \"SQL Database\", \"Stores user registration information\")\n"
      "ContainerQueue(queue, \"Events\", \"Kafka\")\n}\n"
      "System_Boundary(core, \"Core\") {\nSystem_Ext(mainframe, \"Mainframe Banking System\")\n}\n"
      "Rel(customer, web, \"Visits bigbank.com/ib using\", \"HTTPS\")\nRel(customer, spa, \"Views account balances\")\n"
      "Rel(web, spa, \"Delivers to the customer's web browser\")\nRel(spa, api, \"Makes API calls to\", \"JSON/HTTPS\")\n"
      "Rel(api, db, \"Reads from and writes to\", \"JDBC\")\nRel(api, mail, \"Sends e-mail using\", \"SMTP\")\n"
      "Rel(mail, customer, \"Sends e-mails to\")\nRel(api, mainframe, \"Makes API calls to\", \"XML/HTTPS\")\n"
      "Rel(api, queue, \"Publishes\")\nRel(queue, mail, \"Triggers\")\nRel(mainframe, customer, \"Statements\")",
      // A boundary of seven containers with long names, related to the elements outside it.
      "C4Container\ntitle Container diagram for the internet banking system of the bank\n"
      "Person(customer, \"Personal banking customer\", \"A customer of the bank with personal bank accounts\")\n"
      "System_Ext(email, \"Corporate e-mail delivery system\", \"The internal Microsoft Exchange e-mail system\")\n"
      "System_Ext(mainframe, \"Mainframe banking system of record\", \"Stores the core banking information\")\n"
      "Container_Boundary(banking, \"Internet banking platform boundary\") {\n"
      "Container(web, \"Web application server\", \"Java and Spring MVC\", \"Delivers the static content\")\n"
      "Container(spa, \"Single page application in the browser\", \"JavaScript and Angular\")\n"
      "Container(mobile, \"Mobile banking application\", \"Xamarin\")\n"
      "Container(api, \"API application for all clients\", \"Java and Spring MVC\")\n"
      "ContainerDb(db, \"Relational database of user credentials\", \"Oracle Database Schema\")\n"
      "ContainerQueue(queue, \"Outbound notification message queue\", \"RabbitMQ\")\n"
      "Container(worker, \"Notification dispatch background worker\", \"Go\")\n}\n"
      "Rel(customer, web, \"Visits the banking website using\", \"HTTPS\")\n"
      "Rel(customer, spa, \"Views account balances and makes payments using\")\n"
      "Rel(customer, mobile, \"Views account balances and makes payments using\")\n"
      "Rel(web, spa, \"Delivers the application to the customer's web browser\")\n"
      "Rel(spa, api, \"Makes API calls to\", \"JSON/HTTPS\")\nRel(mobile, api, \"Makes API calls to\", \"JSON/HTTPS\")\n"
      "Rel(api, db, \"Reads from and writes to\", \"JDBC\")\n"
      "Rel(api, mainframe, \"Makes API calls to the mainframe using\", \"XML/HTTPS\")\n"
      "Rel(api, queue, \"Publishes notification events to\", \"AMQP\")\n"
      "Rel(worker, queue, \"Consumes notification events from\", \"AMQP\")\n"
      "Rel(worker, email, \"Sends e-mail using the relay\", \"SMTP\")\nRel(email, customer, \"Sends e-mails to the customer\")",
      // Many relations into one element, from every side.
      "C4Dynamic\nSystem(hub, \"Hub\")\nSystem(a, \"A\")\nSystem(b, \"B\")\nSystem(c, \"C\")\nSystem(d, \"D\")\n"
      "Rel(a, hub, \"1\")\nRel(b, hub, \"2\")\nRel(c, hub, \"3\")\nRel(d, hub, \"4\")\nRel(a, hub, \"5\")\n"
      "Rel(b, hub, \"6\")\nRel(c, hub, \"7\")\nRel(d, hub, \"8\")\nRel(hub, d, \"9\")\nRel(hub, c, \"10\")",
      // A short relation between neighbours, whose label fills the gap between them, and a later
      // one that would run down through that gap and so through the label.
      "C4Component\nComponent(a, \"Payment\", \"facade\", \"Stream customer checkout\")\n"
      "Component(b, \"Shipment\", \"backup\", \"Supplier export dataset\")\n"
      "Component(c, \"Queue\", \"release\", \"Checkout with metric\")\nPerson(d, \"Batch search\", \"Backup retry policy\")\n"
      "System_Boundary(x, \"Store\") {\nContainer(e, \"Checkout\", \"ledger\", \"Shipment\")\n}\n"
      "Rel(c, d, \"Index\", \"supplier\")\nRel(b, e, \"Review data\", \"sync\")",
  };
  return cases;
}

// Checks the computed geometry directly, so a fault here points at the routing and label placement
// rather than at how they are written out as SVG.
TEST(C4Relations, RouteAroundElementsWithLabelsClearOfEveryBox) {
  for (const std::string& text : c4_cases()) {
    const C4Layout layout = layout_c4_diagram(text);
    // An empty layout would have no faults either, so without this a case whose relations were all
    // dropped would pass.
    EXPECT_FALSE(layout.relations.empty()) << text;
    const std::vector<std::string> faults = relation_faults(layout);
    EXPECT_TRUE(faults.empty()) << text << "\n" << ::testing::PrintToString(faults);
  }
}

TEST(C4Relations, TheDrawingShowsEveryLineAndHead) {
  // What is drawn, read back from the document: no line through a box it does not end at, no
  // label over another relation's line, no two heads on each other, every head along its line.
  // (The reader sees rectangles only: the layout's own test above covers cylinders and queues.)
  for (const std::string& text : c4_cases()) {
    const std::string svg = render(text);
    const test::DrawnDiagram drawing = test::read_drawing(svg);
    // Guards against a reader that finds no lines, with which the four fault lists below would be
    // empty for the wrong reason.
    EXPECT_FALSE(drawing.edges.empty()) << text;
    for (const std::vector<std::string>& faults :
         {test::edges_through_boxes(drawing), test::edges_through_labels(drawing), test::overlapping_heads(drawing),
          test::hooked_heads(drawing)}) {
      EXPECT_TRUE(faults.empty()) << text << "\n" << ::testing::PrintToString(faults);
    }
  }
}

TEST(C4Relations, AllTogetherStayClearOnALargeDiagram) {
  // Thirty elements in and out of boundaries, each related to the next three.
  std::string text = "C4Container\n";
  for (int i = 0; i < 30; ++i) {
    // Elements 0 to 9 stay outside, 10 to 19 go into b1 and 20 to 29 into b2. The closing brace
    // comes before the second opening, otherwise b2 would nest in b1.
    if (i == 10) text += "System_Boundary(b1, \"First\") {\n";
    if (i == 20) text += "}\nContainer_Boundary(b2, \"Second\") {\n";
    // Every third element is a database, so the routes have to pass cylinders as well as plain
    // boxes.
    text += fmt::format("{}(e{}, \"Element {}\")\n", i % 3 == 0 ? "ContainerDb" : "Container", i, i);
  }
  text += "}\n";
  for (int i = 0; i < 30; ++i) {
    // The targets are 7, 14 and 21 places on and wrap round at 30: e25 goes to e2, e9 and e16.
    // None of these steps is a multiple of 30, so no element is related to itself, and most
    // relations have to cross rows or boundaries.
    for (int k = 1; k <= 3; ++k) text += fmt::format("Rel(e{}, e{}, \"r{}-{}\")\n", i, (i + k * 7) % 30, i, k);
  }
  const C4Layout layout = layout_c4_diagram(text);
  EXPECT_EQ(layout.relations.size(), 90u);
  const std::vector<std::string> faults = relation_faults(layout);
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  // Label boxes over other relations' lines: 27 once, 14 later, none now that each route keeps
  // off the texts placed before it and texts with no clear place on their line stand beside it.
  const std::vector<std::string> covering = labels_over_lines(layout);
  EXPECT_LE(covering.size(), kLabelsOverLinesBound) << ::testing::PrintToString(covering);
}

TEST(C4Relations, AnElementWithNoFreePlaceLeftIsStillReachedAroundTheOthers) {
  // Twenty-six relations into one element take every place its sides have at the usual spacing:
  // the last one once ran straight from centre to centre, through the names of S1, S3 ... S23.
  std::string text = "C4Context\nSystem(hub, \"Hub\")\n";
  for (int i = 0; i < 26; ++i) text += fmt::format("System(s{0}, \"S{0}\")\n", i);
  for (int i = 0; i < 26; ++i) text += fmt::format("Rel(s{0}, hub, \"r{0}\")\n", i);
  const C4Layout layout = layout_c4_diagram(text);
  // All 26 relations must be laid out, since one that was dropped would leave no fault to find.
  ASSERT_EQ(layout.relations.size(), 26u);
  std::vector<std::string> through;
  for (const std::string& fault : relation_faults(layout)) {
    // Only routing faults count here. With this many ends on one element they may stand closer
    // than 12, so the spacing and label faults are let through. The choice is made by the wording
    // of the messages in relation_faults: if a message is changed there, it has to be changed here
    // too, or this test goes blind to that fault.
    if (fault.find(" runs through ") != std::string::npos || fault.find(" has no line") != std::string::npos ||
        fault.find(" ends off ") != std::string::npos || fault.find(" askew ") != std::string::npos) {
      through.push_back(fault);
    }
  }
  EXPECT_TRUE(through.empty()) << ::testing::PrintToString(through);
}

// The rectangles of a document, in document order, with the index of their tag.
struct Rect {
  // The position in the list of tags serves as paint order, because SVG draws later elements over
  // earlier ones.
  std::size_t at;
  std::string fill;
  double left, top, right, bottom;
};

std::vector<Rect> rects_of(const std::vector<test::svg_text_detail::Tag>& tags) {
  std::vector<Rect> out;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (tags[i].name != "rect") continue;
    const auto& a = tags[i].attributes;
    // Reads numbers straight from the attributes, so each rect of the document must carry fill, x,
    // y, width and height; one without them stops the test instead of being skipped.
    const double x = std::stod(a.at("x")), y = std::stod(a.at("y"));
    out.push_back({i, a.at("fill"), x, y, x + std::stod(a.at("width")), y + std::stod(a.at("height"))});
  }
  return out;
}

TEST(C4Drawing, RelationLabelsStandOnBoxesOverEveryLine) {
  // Every text of a relation, its technology line too, stands on a box of the background drawn
  // after every line, so that no line runs through its letters.
  MermaidTheme theme = MermaidTheme::light();
  // A colour unlike the fill of the systems, #1168BD, so that an element's own box is not mistaken
  // for one behind a label.
  theme.background = "#fafafa";
  const std::string svg = render(
      "C4Context\nSystem(a, \"A\")\nSystem(b, \"B\")\nSystem(c, \"C\")\n"
      "Rel(a, b, \"Uses\", \"JSON over HTTPS\")\nRel(c, b, \"Reads from\")\nRel(b, a, \"Calls back\")",
      theme);
  const auto tags = test::svg_text_detail::tags(svg);
  std::size_t last_line = 0;
  // Lines are recognised by their arrowhead, and the last one in the document decides: a box after
  // it lies over all of them.
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (tags[i].attributes.count("marker-end")) last_line = i;
  }
  // Zero would mean that no line was found, and then nearly any box would count as drawn after the
  // lines.
  ASSERT_GT(last_line, 0u);
  const std::vector<Rect> rects = rects_of(tags);
  // The technology is drawn in square brackets, so it has to be looked up with them.
  for (const std::string text : {"Uses", "[JSON over HTTPS]", "Reads from", "Calls back"}) {
    const std::vector<test::TextBox> boxes = test::text_boxes(svg, 0.6);
    auto box = std::find_if(boxes.begin(), boxes.end(), [&](const test::TextBox& b) { return b.text == text; });
    // Has to stop the test, since the iterator is dereferenced just below.
    ASSERT_NE(box, boxes.end()) << text;
    const bool covered = std::any_of(rects.begin(), rects.end(), [&](const Rect& r) {
      return r.at > last_line && r.fill == "#fafafa" && r.left <= box->left && r.top <= box->top &&
             r.right >= box->right && r.bottom >= box->bottom;
    });
    EXPECT_TRUE(covered) << text << " has no box of the background over every line";
  }
}

TEST(C4Drawing, TheViewFitsTheDrawingWithTheSameMarginOnEverySide) {
  for (const char* text : {
           "C4Context\ntitle System Context\nPerson(p, \"Customer\", \"A customer of the bank\")\n"
           "System(s, \"Banking System\", \"Lets customers see their accounts\")\nRel(p, s, \"Uses\")",
           "C4Container\nSystem(a, \"A\")\nSystem_Boundary(b, \"B\") {\nContainer(c, \"C\", \"Go\")\n}\n"
           "Rel(a, c, \"Calls\")",
           "C4Context\ntitle A title far wider than the one element it stands above\nSystem(a, \"A\")",
       }) {
    const std::string svg = render(text);
    const test::ViewBox view = test::view_box_of(svg);
    // Start values beyond any drawing, so that the first box taken replaces all four.
    double left = 1e300, top = 1e300, right = -1e300, bottom = -1e300;
    auto take = [&](double l, double t, double r, double b) {
      left = std::min(left, l);
      top = std::min(top, t);
      right = std::max(right, r);
      bottom = std::max(bottom, b);
    };
    for (const Rect& r : rects_of(test::svg_text_detail::tags(svg))) take(r.left, r.top, r.right, r.bottom);
    for (const test::TextBox& b : test::text_boxes(svg, 0.6)) take(b.left, b.top, b.right, b.bottom);
    // 8 beyond the rectangles; a line of text's box here is a little smaller than the one the
    // renderer keeps room for, so up to 12 beyond that.
    for (const double gap : {left - view.x, top - view.y, view.x + view.width - right,
                             view.y + view.height - bottom}) {
      // The lower bound allows for rounding in the sums. The upper one catches a view with too
      // much empty space, for example one that still keeps room for something not drawn there.
      EXPECT_GE(gap, 8 - 1e-9) << text;
      EXPECT_LE(gap, 12) << text;
    }
  }
}

// The title has 65 characters, about 624 px at 16 px and 0.6, while a frame around one default
// element is 316 wide, so the frame has to grow beyond what its content needs.
TEST(C4Drawing, ABoundaryWidensToHoldItsTitle) {
  test::DrawingReading reading;
  // The settings for reading a C4 drawing come from the sweep's entry for this kind, so this test
  // judges by the same rules as the sweep. If no entry is named c4, the default settings stay in
  // place.
  for (const test::sweep::KindSweep& kind : test::sweep::chart_sweeps()) {
    if (kind.kind == "c4") reading = kind.reading;
  }
  const std::string svg = render(
      "C4Container\nSystem_Boundary(b, \"A boundary whose title is far wider than the one element it holds\") {\n"
      "Container(c, \"C\")\n}");
  std::vector<std::string> faults;
  for (const test::DrawingFault& f : test::drawing_faults(svg, reading)) faults.push_back(f.what);
  // Joining the faults and comparing with an empty string prints every one of them when the test
  // fails.
  EXPECT_EQ(test::joined(faults), "");
}

// A boundary's title, or the diagram's, wider than the drawing's rows wraps rather than widening
// the drawing, the boundary's elements moving down below its lines; every word is drawn.
TEST(C4Drawing, TitlesWiderThanTheDrawingWrap) {
  test::DrawingReading reading;
  for (const test::sweep::KindSweep& kind : test::sweep::chart_sweeps()) {
    if (kind.kind == "c4") reading = kind.reading;
  }
  std::string long_title;
  // Alternating words make 2249 characters, about 21,600 px on one line at the title's size, so a
  // view below 1000 is possible only if the title wraps over many lines.
  for (int i = 0; i < 300; ++i) long_title += std::string(i ? " " : "") + (i % 2 ? "ledger" : "payment");
  for (const std::string& source :
       {"C4Container\nSystem_Boundary(b, \"" + long_title + "\", \"system\") {\nContainer(c, \"Cache\")\n}\n"
        "Person(p, \"Clerk\")\nRel(p, c, \"Reads\")",
        "C4Context\ntitle " + long_title + "\nSystem(a, \"A\")"}) {
    const std::string svg = render(source);
    // Only the start of the source is printed, as the whole title would bury the message.
    EXPECT_LT(test::view_box_of(svg).width, 1000) << source.substr(0, 40);
    std::vector<std::string> faults;
    for (const test::DrawingFault& f : test::drawing_faults(svg, reading)) faults.push_back(f.what);
    // Wrapping must not lose words, and a shortened title would pass the width check above, so the
    // full title is looked for in the drawing as well.
    for (const test::DrawingFault& f : test::missing_texts(svg, {long_title})) faults.push_back(f.what);
    EXPECT_EQ(test::joined(faults), "") << source.substr(0, 40);
  }
}

TEST(C4Drawing, BoundariesStackBelowTheGlobalElements) {
  std::string svg = render(
      "C4Context\nSystem(a, \"A\")\nSystem_Boundary(b1, \"B1\") {\nSystem(s, \"S\")\n}\n"
      "Boundary(b2, \"B2\", \"type\") {\nSystem(t, \"T\")\n}\n"
      "Enterprise_Boundary(e, \"Outer\") {\nBoundary(i, \"Inner\") {\n}\n}");
  // The frames are 316 wide from x 100, and with 8 on each side that gives 332. The second one
  // ends at 530 + 240 = 770, and 770 + 8 - 102 = 676.
  EXPECT_TRUE(contains(svg, "viewBox=\"92 102 332 676\""));
  std::string text_style =
      "style=\"text-anchor: middle; font-size: 16px; font-weight: bold; "
      "font-family: 'Open Sans', sans-serif;\">";
  // The frames stack: the first runs from 230 to 470 and the next starts 60 lower, at 530. B1 was
  // given no type and shows only its name, while B2 has its type in brackets 19 lower. Both frames
  // are written next to each other, with an element's group after them, so their outlines do not
  // cover that element.
  EXPECT_TRUE(contains(
      svg,
      "<g><rect x=\"100\" y=\"230\" fill=\"none\" stroke=\"#333333\" width=\"316\" height=\"240\" "
      "rx=\"2.5\" ry=\"2.5\" stroke-width=\"1\" stroke-dasharray=\"7.0,7.0\"/>"
      "<text x=\"258\" y=\"245\" dominant-baseline=\"middle\" fill=\"black\" " +
          text_style +
          "B1</text></g>"
          "<g><rect x=\"100\" y=\"530\" fill=\"none\" stroke=\"#333333\" width=\"316\" "
          "height=\"240\" "
          "rx=\"2.5\" ry=\"2.5\" stroke-width=\"1\" stroke-dasharray=\"7.0,7.0\"/>"
          "<text x=\"258\" y=\"545\" dominant-baseline=\"middle\" fill=\"black\" " +
          text_style +
          "B2</text><text x=\"258\" y=\"564\" dominant-baseline=\"middle\" fill=\"black\" "
          "style=\"text-anchor: middle; font-size: 14px; font-weight: normal; font-family: 'Open "
          "Sans', "
          "sans-serif;\">[type]</text></g><g class=\"person-man\">"));
  // Inside a frame the element stands 50 from the left side and 130 below the top, which leaves
  // room for the title: 230 + 130 = 360, and 530 + 130 = 660 for the second.
  EXPECT_TRUE(contains(svg, "<rect x=\"150\" y=\"360\" fill=\"#1168BD\""));
  EXPECT_TRUE(contains(svg, "<rect x=\"150\" y=\"660\" fill=\"#1168BD\""));
  // Inner holds no elements and Outer holds only Inner, so neither of them is drawn, not even its
  // title.
  EXPECT_FALSE(contains(svg, "Outer"));
  EXPECT_FALSE(contains(svg, "Inner"));
}

}  // namespace
}  // namespace orvex::diagram::c4_diagram
