#include "diagram/structural/block_diagram.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "diagram/render.h"
#include "drawing_check.h"
#include "relation_lines.h"
#include "test_util.h"

namespace orvex::diagram::block_diagram {
namespace {

using test::mermaid_error_of;

std::string render(const std::string& text, const MermaidTheme& theme = MermaidTheme::light()) {
  return render_block_diagram_to_svg(text, theme);
}

std::string stylesheet(const std::string& t, const std::string& l, const std::string& p,
                       const std::string& b) {
  const std::string font = "\"trebuchet ms\",verdana,arial,sans-serif";
  return "#my-svg{font-family:" + font + ";font-size:16px;fill:" + t + ";}" +
         "@keyframes edge-animation-frame{from{stroke-dashoffset:0;}}@keyframes dash{to{stroke-dashoffset:0;}}" +
         "#my-svg .edge-animation-slow{stroke-dasharray:9,5!important;stroke-dashoffset:900;animation:dash 50s linear infinite;stroke-linecap:round;}" +
         "#my-svg .edge-animation-fast{stroke-dasharray:9,5!important;stroke-dashoffset:900;animation:dash 20s linear infinite;stroke-linecap:round;}" +
         "#my-svg .error-icon{fill:#552222;}#my-svg .error-text{fill:#552222;stroke:#552222;}" +
         "#my-svg .edge-thickness-normal{stroke-width:1px;}#my-svg .edge-thickness-thick{stroke-width:3.5px;}#my-svg .edge-pattern-solid{stroke-dasharray:0;}#my-svg .edge-thickness-invisible{stroke-width:0;fill:none;}#my-svg .edge-pattern-dashed{stroke-dasharray:3;}#my-svg .edge-pattern-dotted{stroke-dasharray:2;}" +
         "#my-svg .marker{fill:" + l + ";stroke:" + l + ";}#my-svg .marker.cross{stroke:" + l + ";}" +
         "#my-svg svg{font-family:" + font + ";font-size:16px;}#my-svg p{margin:0;}" +
         "#my-svg .label{font-family:" + font + ";color:" + t + ";}#my-svg .cluster-label text{fill:" + t +
         ";}#my-svg .cluster-label span,#my-svg p{color:" + t + ";}#my-svg .label text,#my-svg span,#my-svg p{fill:" +
         t + ";color:" + t + ";}" +
         "#my-svg .node rect,#my-svg .node circle,#my-svg .node ellipse,#my-svg .node polygon,#my-svg .node path{fill:" +
         p + ";stroke:" + b + ";stroke-width:1px;}" +
         "#my-svg .flowchart-label text{text-anchor:middle;}#my-svg .node .label{text-align:center;}#my-svg .node.clickable{cursor:pointer;}" +
         "#my-svg .arrowheadPath{fill:" + l + ";}#my-svg .edgePath .path{stroke:" + l +
         ";stroke-width:2.0px;}#my-svg .flowchart-link{stroke:" + l + ";fill:none;}" +
         "#my-svg .edgeLabel{background-color:rgba(232,232,232, 0.8);text-align:center;}#my-svg .edgeLabel rect{opacity:0.5;background-color:rgba(232,232,232, 0.8);fill:rgba(232,232,232, 0.8);}#my-svg .labelBkg{background-color:rgba(232, 232, 232, 0.5);}" +
         "#my-svg .node .cluster{fill:rgba(255, 255, 222, 0.5);stroke:rgba(170, 170, 51, 0.2);box-shadow:rgba(50, 50, 93, 0.25) 0px 13px 27px -5px,rgba(0, 0, 0, 0.3) 0px 8px 16px -8px;stroke-width:1px;}" +
         "#my-svg .cluster text{fill:" + t + ";}#my-svg .cluster span,#my-svg p{color:" + t + ";}" +
         "#my-svg div.mermaidTooltip{position:absolute;text-align:center;max-width:200px;padding:2px;font-family:" + font +
         ";font-size:12px;background:hsl(80, 100%, 96.2745098039%);border:1px solid #aaaa33;border-radius:2px;pointer-events:none;z-index:100;}" +
         "#my-svg .flowchartTitleText{text-anchor:middle;font-size:18px;fill:" + t + ";}#my-svg :root{--mermaid-font-family:" +
         font + ";}";
}

const std::string kMarkers =
    "<marker orient=\"auto\" markerHeight=\"12\" markerWidth=\"12\" markerUnits=\"userSpaceOnUse\" refY=\"5\" refX=\"6\" viewBox=\"0 0 10 10\" class=\"marker block\" id=\"my-svg_block-pointEnd\"><path style=\"stroke-width: 1; stroke-dasharray: 1, 0;\" class=\"arrowMarkerPath\" d=\"M 0 0 L 10 5 L 0 10 z\"/></marker>"
    "<marker orient=\"auto\" markerHeight=\"12\" markerWidth=\"12\" markerUnits=\"userSpaceOnUse\" refY=\"5\" refX=\"4.5\" viewBox=\"0 0 10 10\" class=\"marker block\" id=\"my-svg_block-pointStart\"><path style=\"stroke-width: 1; stroke-dasharray: 1, 0;\" class=\"arrowMarkerPath\" d=\"M 0 5 L 10 10 L 10 0 z\"/></marker>"
    "<marker orient=\"auto\" markerHeight=\"11\" markerWidth=\"11\" markerUnits=\"userSpaceOnUse\" refY=\"5\" refX=\"11\" viewBox=\"0 0 10 10\" class=\"marker block\" id=\"my-svg_block-circleEnd\"><circle style=\"stroke-width: 1; stroke-dasharray: 1, 0;\" class=\"arrowMarkerPath\" r=\"5\" cy=\"5\" cx=\"5\"/></marker>"
    "<marker orient=\"auto\" markerHeight=\"11\" markerWidth=\"11\" markerUnits=\"userSpaceOnUse\" refY=\"5\" refX=\"-1\" viewBox=\"0 0 10 10\" class=\"marker block\" id=\"my-svg_block-circleStart\"><circle style=\"stroke-width: 1; stroke-dasharray: 1, 0;\" class=\"arrowMarkerPath\" r=\"5\" cy=\"5\" cx=\"5\"/></marker>"
    "<marker orient=\"auto\" markerHeight=\"11\" markerWidth=\"11\" markerUnits=\"userSpaceOnUse\" refY=\"5.2\" refX=\"12\" viewBox=\"0 0 11 11\" class=\"marker cross block\" id=\"my-svg_block-crossEnd\"><path style=\"stroke-width: 2; stroke-dasharray: 1, 0;\" class=\"arrowMarkerPath\" d=\"M 1,1 l 9,9 M 10,1 l -9,9\"/></marker>"
    "<marker orient=\"auto\" markerHeight=\"11\" markerWidth=\"11\" markerUnits=\"userSpaceOnUse\" refY=\"5.2\" refX=\"-1\" viewBox=\"0 0 11 11\" class=\"marker cross block\" id=\"my-svg_block-crossStart\"><path style=\"stroke-width: 2; stroke-dasharray: 1, 0;\" class=\"arrowMarkerPath\" d=\"M 1,1 l 9,9 M 10,1 l -9,9\"/></marker>";

std::string head(const std::string& view_box, const std::string& max_width,
                 const std::string& background = "white", const std::string& t = "#333",
                 const std::string& l = "#333333", const std::string& p = "#ECECFF",
                 const std::string& b = "#9370DB") {
  return "<svg aria-roledescription=\"block\" role=\"graphics-document document\" viewBox=\"" + view_box +
         "\" style=\"max-width: " + max_width + "px; background-color: " + background +
         ";\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" xmlns=\"http://www.w3.org/2000/svg\" "
         "width=\"100%\" id=\"my-svg\"><style>" +
         stylesheet(t, l, p, b) + "</style><g/>" + kMarkers + "<g class=\"block\">";
}

TEST(BlockDiagram, ParseErrors) {
  struct Case {
    std::string text;
    MermaidError error;
  } cases[] = {
      {"", MermaidError::parse(1, "Expected 'block-beta' declaration")},
      {"\n%% only comments\n", MermaidError::parse(1, "Expected 'block-beta' declaration")},
      {"%% c\n\ngraph TD\nblock-beta", MermaidError::parse(3, "Expected 'block-beta' declaration")},
      {"block-beta-2", MermaidError::parse(1, "Expected 'block-beta' declaration")},
      {"block-beta\nA\nA -->", MermaidError::parse(3, "Empty node")},
      {"block-beta\n  --> B", MermaidError::parse(2, "Empty node")},
      {"block-beta\n[x] --> B", MermaidError::parse(2, "Missing node id in '[x]'")},
      {"block-beta\nA --> [\"y\"]", MermaidError::parse(2, "Missing node id in '[\"y\"]'")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mermaid_error_of([&] { parse_block_beta(c.text); }), c.error) << c.text;
  }
}

TEST(BlockDiagram, ColumnCount) {
  struct Case {
    std::string lines;
    std::int32_t columns;
  } cases[] = {
      {"", -1},
      {"columns 3", 3},
      {"columns +4", 4},
      {"columns -2", -2},
      {"columns 0", 0},
      {"columns 3\ncolumns auto", -1},
      {"columns 3\ncolumns abc", 3},
      {"columns 3\ncolumns", 3},
      {"columns 3\ncolumns 2 3", 3},
      {"columns 3\ncolumns 4294967296", 3},
      {"columns 3\ncolumns +-1", 3},
      {"columns2147483647", 2147483647},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_block_beta("block-beta\n" + c.lines).columns, c.columns) << c.lines;
  }
}

TEST(BlockDiagram, BlocksLabelsAndSkippedStatements) {
  BlockDiagram d = parse_block_beta(
      "block-beta columns 9\n"
      "a b c\n"
      "A[Alpha]\n"
      "A\n"
      "B[Bee]\n"
      "B[Beta]\n"
      "block:group1\n"
      "  Q[\"quoted\"]\n"
      "  R[ 'single' ]\n"
      "  S[]\n"
      "  T[x\n"
      "end\n"
      "space\n"
      "space:2\n"
      "style A fill:#f9f\n"
      "classDef blue fill:#00f\n"
      "class A blue\n"
      "linkStyle 0 stroke:#f00\n"
      "[orphan]\n"
      "A --> U[\"You\"]\n");
  EXPECT_EQ(d.columns, -1);  // the declaration line's rest is ignored
  EXPECT_EQ(d.order, (std::vector<std::string>{"a", "b", "c", "A", "B", "Q", "R", "S", "T", "U"}));
  EXPECT_EQ(d.labels, (std::map<std::string, std::string>{{"a", "a"},
                                                          {"b", "b"},
                                                          {"c", "c"},
                                                          {"A", "Alpha"},
                                                          {"B", "Beta"},
                                                          {"Q", "quoted"},
                                                          {"R", "single"},
                                                          {"S", ""},
                                                          {"T", "x"},
                                                          {"U", "You"}}));
  EXPECT_EQ(d.edges, (std::vector<std::pair<std::string, std::string>>{{"A", "U"}}));
  EXPECT_EQ(parse_block_node("  X[ \"it\" ]", 4), (std::pair<std::string, std::string>{"X", "it"}));
  // A shape's marks inside the brackets are not part of the label, unless the label holds them too.
  for (const auto& [text, label] : std::vector<std::pair<std::string, std::string>>{
           {"db[(\"Order database\")]", "Order database"}, {"s[[Subroutine]]", "Subroutine"},
           {"p[/Parallel/]", "Parallel"}, {"t[\\Trapezoid/]", "Trapezoid"}, {"a[(a) or (b)]", "(a) or (b)"}}) {
    EXPECT_EQ(parse_block_node(text, 1).second, label) << text;
  }
}

TEST(BlockDiagram, SeveralBlocksOnALine) {
  // Each block of a line is read on its own: labels with blanks and brackets inside quotes stay
  // whole, ":n" gives a block n columns.
  EXPECT_EQ(split_blocks("a[\"Page\"] b[\"Dispatcher\"]  c[\"Services\"]"),
            (std::vector<std::string_view>{"a[\"Page\"]", "b[\"Dispatcher\"]", "c[\"Services\"]"}));
  EXPECT_EQ(split_blocks("x[\"a ] b\"] y[two words]:2 z:3"),
            (std::vector<std::string_view>{"x[\"a ] b\"]", "y[two words]:2", "z:3"}));
  BlockDiagram d = parse_block_beta("block-beta\ncolumns 3\na[\"Page\"] b[\"Dispatcher\"] c[\"Services\"]\nd:2 e[\"A label\"]:1\n");
  EXPECT_EQ(d.order, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(d.labels.at("b"), "Dispatcher");
  EXPECT_EQ(d.labels.at("e"), "A label");
  EXPECT_EQ(d.spans, (std::map<std::string, std::int32_t>{{"d", 2}}));
  // Drawn: d takes two columns of the second row and the gap between them, e the third.
  const std::string svg = render("block-beta\ncolumns 3\na b c\nd:2 e");
  EXPECT_NE(svg.find("id=\"d\" transform=\"translate(22.97, 17.5)\"><rect class=\"basic label-container\" "
                     "style=\"\" rx=\"0\" ry=\"0\" x=\"-22.97\" y=\"-13.5\" width=\"45.94\""),
            std::string::npos)
      << svg;
  EXPECT_NE(svg.find("id=\"e\" transform=\"translate(63.425, 17.5)\">"), std::string::npos) << svg;
}

TEST(BlockDiagram, ASpaceAmongBlocksIsNoBlock) {
  // "space" and "space:n" are passed over wherever they stand on a line, and leave no gap; only
  // the exact word is a space.
  struct Case {
    std::string lines;
    std::vector<std::string> order;
  } cases[] = {
      {"a[\"Page\"] space b[\"Dispatcher\"]", {"a", "b"}},
      {"space a\nb space", {"a", "b"}},
      {"a space:2 b space:x", {"a", "b"}},
      {"space:3 c", {"c"}},
      {"space:2 --> c", {}},
      {"a spaces b space[Shown] spacer:2", {"a", "spaces", "b", "space", "spacer"}},
  };
  for (const Case& c : cases) {
    const BlockDiagram d = parse_block_beta("block-beta\n" + c.lines);
    EXPECT_EQ(d.order, c.order) << c.lines;
  }
  // Drawn: two boxes side by side, none labelled "space".
  const std::string svg = render("block-beta\ncolumns 3\na[\"Page\"] space b[\"Dispatcher\"]\nspace c");
  std::size_t boxes = 0;
  for (std::size_t at = svg.find("<rect class="); at != std::string::npos; at = svg.find("<rect class=", at + 1)) ++boxes;
  EXPECT_EQ(boxes, 3u);
  EXPECT_EQ(svg.find(">space<"), std::string::npos);
  EXPECT_NE(svg.find("id=\"c\" transform=\"translate(") , std::string::npos);
}

// An arrow that a straight line would draw through a block runs through the gaps instead: from
// A's top up into the free room above the row, across and down into C, turning 16 out (the
// head's 12 and the pull of 4) so that the head lies on a straight run as long as itself; the
// arrow back lies beside it, further out.
TEST(BlockDiagram, ArrowsPassBlocksInTheirWay) {
  const std::string svg = render("block-beta\nA B C\nA --> C\nC --> A\nA --> B");
  EXPECT_NE(svg.find("id=\"1-A-C\" d=\"M6.485,-13.5L6.485,-29.5L60.425,-29.5L60.425,-17.5\""), std::string::npos) << svg;
  EXPECT_NE(svg.find("id=\"2-C-A\" d=\"M66.425,-13.5L66.425,-35.5L12.485,-35.5L12.485,-17.5\""), std::string::npos) << svg;
  EXPECT_NE(svg.find("id=\"3-A-B\" d=\"M18.97,0L22.97,0\""), std::string::npos) << svg;
}

// An arrow that turns into a block from the gap between two rows (8 high, where it once ended in
// a stub of a unit after a long run across) finds that gap grown to 24, its lane 16 above I: the
// rows below move down, the rows above up, the drawing stays centred, and the gap no lane turns
// from keeps its 8.
TEST(BlockDiagram, AGapThatAnArrowTurnsFromGrowsForItsHead) {
  const std::string svg = render("block-beta\ncolumns 3\na b c\nd e f\ng h i\na --> i");
  EXPECT_TRUE(svg.starts_with(head("-5 -61.5 82.91 123", "82.91"))) << svg;
  const char* expected[][3] = {{"a", "9.485", "-43"}, {"e", "36.455", "-8"}, {"i", "63.425", "43"}};
  for (const auto& [id, x, y] : expected) {
    const std::string group = std::string("id=\"") + id + "\" transform=\"translate(" + x + ", " + y + ")\">";
    EXPECT_NE(svg.find(group), std::string::npos) << group;
  }
  EXPECT_NE(svg.find("d=\"M9.485,-29.5L9.485,-25.5L49.94,-25.5L49.94,13.5L63.425,13.5L63.425,25.5\""), std::string::npos) << svg;
}

TEST(BlockDiagram, PathNumbers) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{12.0004, "12"}, {12.5, "12.5"}, {0.125, "0.125"}, {1.0005, "1.001"},
               {-2.25, "-2.25"}, {3.14159, "3.142"}, {66.85, "66.85"}, {-17.5, "-17.5"},
               {1e6, "1000000"}};
  for (const Case& c : cases) EXPECT_EQ(fmt_num(c.value), c.text) << c.value;
}

// Three blocks of 5 columns (62.85 wide) in two columns: Alpha and Beta in the first row
// (y -17.5), Gamma in the second (y 17.5). The arrow runs straight from Alpha's right side
// (62.85), its end pulled back 4 from Beta's left side (70.85).
TEST(BlockDiagram, GridWithColumnsAndAnArrow) {
  const std::string expected =
      head("-5 -36 143.7 72", "143.7") +
      "<g class=\"node default default flowchart-label\" id=\"Alpha\" transform=\"translate(31.425, -17.5)\">"
      "<rect class=\"basic label-container\" style=\"\" rx=\"0\" ry=\"0\" x=\"-31.425\" y=\"-13.5\" width=\"62.85\" height=\"27\"/>"
      "<g class=\"label\" style=\"\"><text text-anchor=\"middle\" dominant-baseline=\"central\" class=\"nodeLabel\" dy=\"0\">Alpha</text></g></g>"
      "<g class=\"node default default flowchart-label\" id=\"Beta\" transform=\"translate(102.27499999999999, -17.5)\">"
      "<rect class=\"basic label-container\" style=\"\" rx=\"0\" ry=\"0\" x=\"-31.425\" y=\"-13.5\" width=\"62.85\" height=\"27\"/>"
      "<g class=\"label\" style=\"\"><text text-anchor=\"middle\" dominant-baseline=\"central\" class=\"nodeLabel\" dy=\"0\">Beta</text></g></g>"
      "<g class=\"node default default flowchart-label\" id=\"C\" transform=\"translate(31.425, 17.5)\">"
      "<rect class=\"basic label-container\" style=\"\" rx=\"0\" ry=\"0\" x=\"-31.425\" y=\"-13.5\" width=\"62.85\" height=\"27\"/>"
      "<g class=\"label\" style=\"\"><text text-anchor=\"middle\" dominant-baseline=\"central\" class=\"nodeLabel\" dy=\"0\">Gamma</text></g></g>"
      "<path marker-end=\"url(#my-svg_block-pointEnd)\" class=\"edge-thickness-normal edge-pattern-solid flowchart-link LS-alpha1 LE-beta1\" "
      "id=\"1-Alpha-Beta\" d=\"M62.85,-17.5L66.85,-17.5\"/>"
      "</g></svg>";
  const std::string text = "block-beta\ncolumns 2\nAlpha --> Beta\nC[Gamma]\n";
  EXPECT_EQ(render(text), expected);
  EXPECT_EQ(render_mermaid_to_svg(text), expected);
}

// Seven one-letter blocks (18.97 wide) in rows of three, 35 apart and centred on y = 0; the
// single block of the last row starts at the left.
TEST(BlockDiagram, SevenBlocksInThreeColumns) {
  const std::string svg = render("block-beta\ncolumns 3\nA\nB\nC\nD\nE\nF\nG");
  EXPECT_TRUE(svg.starts_with(head("-5 -53.5 82.91 107", "82.91"))) << svg;
  const char* expected[][3] = {{"A", "9.485", "-35"}, {"B", "36.455", "-35"}, {"C", "63.425", "-35"},
                               {"D", "9.485", "0"},   {"E", "36.455", "0"},   {"F", "63.425", "0"},
                               {"G", "9.485", "35"}};
  for (const auto& [id, x, y] : expected) {
    const std::string group = std::string("id=\"") + id + "\" transform=\"translate(" + x + ", " + y + ")\">";
    EXPECT_NE(svg.find(group), std::string::npos) << group;
  }
}

TEST(BlockDiagram, WithoutAPositiveColumnCountAllBlocksShareOneRow) {
  for (const char* columns : {"", "columns auto\n", "columns 0\n", "columns -2\n", "columns 5\n"}) {
    const std::string svg = render(std::string("block-beta\n") + columns + "A\nB\nC");
    EXPECT_TRUE(svg.starts_with(head("-5 -18.5 82.91 37", "82.91"))) << columns;
    EXPECT_NE(svg.find("id=\"C\" transform=\"translate(63.425, 0)\">"), std::string::npos) << columns;
  }
}

TEST(BlockDiagram, ArrowsToItselfAndRepeatedArrows) {
  const std::string self = render("block-beta\nA --> A");
  // A loop out of the right side (18.97), 16 out and back into it, the end pulled back 4.
  EXPECT_NE(self.find("id=\"1-A-A\" d=\"M18.97,-6L34.97,-6L34.97,6L22.97,6\"/>"), std::string::npos)
      << self;

  // Repeated arrows lie side by side, 6 apart.
  const std::string twice = render("block-beta\nA --> B\nA --> B");
  EXPECT_NE(twice.find("LS-a1 LE-b1\" id=\"1-A-B\" d=\"M18.97,-3L22.97,-3\"/><path marker-end=\"url(#my-svg_block-pointEnd)\" "
                       "class=\"edge-thickness-normal edge-pattern-solid flowchart-link LS-a1 LE-b1\" id=\"2-A-B\" "
                       "d=\"M18.97,3L22.97,3\"/></g></svg>"),
            std::string::npos)
      << twice;
}

TEST(BlockDiagram, EmptyDiagramHasAFiniteViewBox) {
  EXPECT_EQ(render("block-beta\ncolumns 3\n"), head("-5 -5 10 10", "10") + "</g></svg>");
}

TEST(BlockDiagram, EscapingLowerCaseIdsAndThemeColours) {
  const std::string svg = render("block-beta\n\u00c4rger&Co --> B'x[<b>]", MermaidTheme::dark());
  EXPECT_NE(svg.find("background-color: #1e1e1e;"), std::string::npos);
  EXPECT_NE(svg.find(stylesheet("#ffffff", "#888888", "#2d2d2d", "#888888")), std::string::npos);
  EXPECT_NE(svg.find("id=\"\u00c4rger&amp;Co\""), std::string::npos);
  EXPECT_NE(svg.find(">&lt;b&gt;</text>"), std::string::npos);
  EXPECT_NE(svg.find("LS-\u00e4rger&amp;co1 LE-b&apos;x1\" id=\"1-\u00c4rger&amp;Co-B&apos;x\""),
            std::string::npos)
      << svg;
}

// Arrows routed round the grid: down a gap that a block over two columns closes (once through
// "Command table" and "x"), along one gap between rows with another arrow (once on one line
// there), out of and into one block's side (once from one point, slanting across the narrow
// gap over each other), and two down a gap too narrow for a track each. None runs through a
// block, and none runs along another or turns on it.
TEST(BlockDiagram, ArrowsKeepOutOfBlocksAndApartFromEachOther) {
  const char* diagrams[] = {
      "block-beta\ncolumns 3\na b c\nd:2 e\nx:2 y\nf g h\nc --> g",
      "block-beta\ncolumns 3\na[\"Page\"] b[\"Dispatcher\"] c[\"Services\"]\nd[\"Command table\"]:2 e[\"Store\"]\n"
      "f[\"Journal\"] g[\"Worker pool\"] h[\"Events\"]\nc --> g\na --> h",
      "block-beta\ncolumns 2\nPrompt\nVisualManager[\"VisualManager\"] Review2\nCacheManager[\"CacheManager\"]\n"
      "EventRecord[\"EventRecord\"]\nPrompt --> VisualManager\nVisualManager --> Review2\nPrompt --> CacheManager\n"
      "Review2 --> EventRecord\nVisualManager --> EventRecord",
      // Two arrows down one narrow gap between columns, each turning back into the column it
      // left (once on one track there, one's turn on the other).
      "block-beta\ncolumns 2\na[\"Request\"]:2\nb[\"Timer model\"] c[\"Session\"]\nd[\"Session for\"] e[\"Queue policy\"]\n"
      "f[\"Checkout approval\"] g[\"Search\"]\nh[\"Index supplier\"] i[\"Token\"]\nj[\"And coöp\"]:2\ng --> a\n"
      "a --> k\ni --> c",
  };
  for (const char* text : diagrams) {
    const std::string svg = render(text);
    std::vector<std::string> faults;
    for (const test::DrawingFault& f : test::drawing_faults(svg)) faults.push_back(std::string(test::fault_sort_name(f.sort)) + ": " + f.what);
    EXPECT_EQ(test::joined(faults), "") << text;
    EXPECT_EQ(test::joined(test::merged_lines(test::read_relations(svg))), "") << text;
  }
}

}  // namespace
}  // namespace orvex::diagram::block_diagram
