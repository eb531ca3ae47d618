// Whole renders through the entry: parser, layered layout, routing and writer together.
#include <gtest/gtest.h>

#include <regex>

#include "diagram/flowchart_parser.h"
#include "diagram/layout_model.h"
#include "diagram/render.h"
#include "diagram/state_parser.h"
#include "test_util.h"

namespace orvex::diagram {
namespace {

// Compared character for character as part of the expected documents, so its indentation and the
// newline before the closing delimiter count. header() appends it, which puts the shadow filter
// and both arrow markers ahead of any drawn shape.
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

// Takes the sizes as ready text because the expected output writes them without decimals here
// ("116"), unlike the shape coordinates ("58.0"). The same pair fills the svg size, the viewBox
// and the background rectangle, so the three must agree for a test to pass.
std::string header(const std::string& w, const std::string& h) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg width=\"" + w + "\" height=\"" + h +
         "\" viewBox=\"0 0 " + w + " " + h +
         "\" xmlns=\"http://www.w3.org/2000/svg\" style=\"background-color: #ffffff;\">\n"
         "<rect x=\"0\" y=\"0\" width=\"" + w + "\" height=\"" + h +
         "\" fill=\"#ffffff\" stroke=\"none\"/>\n" + kDefs;
}

// Coordinates arrive already formatted to one decimal, and the label goes in unescaped, so a label
// with markup characters would have to be passed in its escaped form.
std::string text(const std::string& x, const std::string& y, const std::string& s,
                 const std::string& size = "14") {
  return "<text text-anchor=\"middle\" dominant-baseline=\"central\" font-family=\"Trebuchet MS, "
         "verdana, arial, sans-serif\" font-size=\"" + size + "\" fill=\"#333333\">\n<tspan x=\"" +
         x + "\" y=\"" + y + "\">" + s + "</tspan>\n</text>\n";
}

// Holds the fixed stroke attributes of a plain edge, with a head at the end point alone. Only the
// path data varies between callers.
std::string arrow(const std::string& d) {
  return "<path d=\"" + d +
         "\" fill=\"none\" stroke=\"#333333\" stroke-width=\"1.0\" stroke-linecap=\"round\" "
         "stroke-linejoin=\"round\" marker-end=\"url(#arrowhead)\"/>\n";
}

TEST(Pipeline, SingleNode) {
  LayoutResult layout = compute_layout(parse_mermaid("graph TD\nA[Hello]"));
  const LayoutNode& a = layout.nodes.at("A");
  // The box is 100 by 50 with a margin of 8 on each side: its centre is 8 + 100/2 = 58 across and
  // 8 + 50/2 = 33 down, and the drawing measures 100 + 16 = 116 by 50 + 16 = 66.
  EXPECT_EQ(a.x, 58);
  EXPECT_EQ(a.y, 33);
  EXPECT_EQ(layout.width, 116);
  EXPECT_EQ(layout.height, 66);
  EXPECT_EQ(render_mermaid_to_svg("graph TD\nA[Hello]"),
            header("116", "66") +
                "<rect x=\"8.0\" y=\"8.0\" width=\"100.0\" height=\"50.0\" rx=\"0.0\" "
                "fill=\"#ECECFF\" stroke=\"#9370DB\" stroke-width=\"1.0\"/>\n" +
                text("58.0", "33.0", "Hello") + "</svg>\n");
}

TEST(Pipeline, TwoNodesAndAnArrow) {
  // The boxes span 8 to 58 and 108 to 158, so 50 lies between them. The line starts on A's lower
  // side at 58 but stops at 104, 4 short of B's upper side. The arrow is written before the boxes,
  // so the boxes paint over any edge they touch.
  EXPECT_EQ(render_mermaid_to_svg("graph TD\n  A --> B\n"),
            header("84", "166") + arrow("M42.0,58.0L42.0,104.0") +
                "<rect x=\"8.0\" y=\"8.0\" width=\"68.0\" height=\"50.0\" rx=\"0.0\" "
                "fill=\"#ECECFF\" stroke=\"#9370DB\" stroke-width=\"1.0\"/>\n" +
                text("42.0", "33.0", "A") +
                "<rect x=\"8.0\" y=\"108.0\" width=\"68.0\" height=\"50.0\" rx=\"0.0\" "
                "fill=\"#ECECFF\" stroke=\"#9370DB\" stroke-width=\"1.0\"/>\n" +
                text("42.0", "133.0", "B") + "</svg>\n");
}

// Down the page: the start circle covers 8 to 22, A covers 88 to 130 and the end circle covers 196
// to 210, which with the margin of 8 gives the height 218. Both arrows stop 4 before the shape
// they reach, at 84 and 192. The end state is two circles, a smaller white one over the filled
// one.
TEST(Pipeline, SmallStateDiagram) {
  std::string expected =
      header("51", "218") + arrow("M25.4,22.0L25.4,84.0") + arrow("M25.4,130.0L25.4,192.0") +
      "<rect x=\"8.0\" y=\"88.0\" width=\"34.7\" height=\"42.0\" rx=\"10.0\" fill=\"#ECECFF\" "
      "stroke=\"#9370DB\" stroke-width=\"1.5\" filter=\"url(#soft-shadow)\"/>\n" +
      text("25.4", "109.0", "A") +
      "<circle cx=\"25.4\" cy=\"203.0\" r=\"7.0\" fill=\"#9370DB\" stroke=\"#ffffff\" "
      "stroke-width=\"1\"/>\n"
      "<circle cx=\"25.4\" cy=\"203.0\" r=\"3.9\" fill=\"#ffffff\" stroke=\"none\"/>\n"
      "<circle cx=\"25.4\" cy=\"15.0\" r=\"7.0\" fill=\"#333333\" stroke=\"#333333\" "
      "stroke-width=\"1.5\"/>\n"
      "</svg>\n";
  EXPECT_EQ(render_mermaid_to_svg("stateDiagram-v2\n[*] --> A\nA --> [*]"), expected);
  // Both spellings of the header must give the same document.
  EXPECT_EQ(render_mermaid_to_svg("stateDiagram\n[*] --> A\nA --> [*]"), expected);
}

TEST(Pipeline, FrontMatterThemeAndFontsFollowTheRoute) {
  std::string dark_flowchart = "---\nconfig:\n  theme: dark\n---\ngraph TD\nA";
  EXPECT_NE(render_mermaid_to_svg(dark_flowchart).find("background-color: #1e1e1e;"),
            std::string::npos);
  MermaidTheme light = MermaidTheme::light();
  // A theme passed by the caller wins over the one named in the front matter.
  EXPECT_NE(render_mermaid_to_svg(dark_flowchart, &light).find("background-color: #ffffff;"),
            std::string::npos);

  std::string font = "---\nconfig:\n  fontFamily: Inter\n---\n";
  EXPECT_NE(render_mermaid_to_svg(font + "graph TD\nA").find("font-family=\"Inter\""),
            std::string::npos);
  // State diagrams keep the default font even when the front matter names another, while the
  // flowchart above takes it.
  std::string state = render_mermaid_to_svg(font + "stateDiagram\n[*] --> A");
  EXPECT_EQ(state.find("font-family=\"Inter\""), std::string::npos);
  EXPECT_NE(state.find("font-family=\"Trebuchet MS"), std::string::npos);
  // The state route keeps the front matter's theme.
  EXPECT_NE(render_mermaid_to_svg("---\nconfig:\n  theme: forest\n---\nstateDiagram\n[*] --> A")
                .find("background-color: #f4f4f4;"),
            std::string::npos);
}

// The edges form a cycle and one of them, A to C, skips a rank, so the check also reaches routes
// that are more than one straight drop. The curve name is in capitals to show that its case does
// not matter.
TEST(Pipeline, LinearCurveGivesStraightSegments) {
  std::string svg = render_mermaid_to_svg(
      "---\nconfig:\n  flowchart:\n    curve: LINEAR\n---\ngraph TD\nA --> B\nB --> C\nC --> A\n"
      "A --> C");
  // Starting after the definitions leaves the marker shapes out of the search.
  std::size_t pos = svg.find("</defs>");
  while ((pos = svg.find("<path d=\"", pos)) != std::string::npos) {
    // The opening text of a path is 9 characters long, so the data runs from pos + 9 to the next
    // quote. A capital C there would be a cubic curve command.
    std::string d = svg.substr(pos + 9, svg.find('"', pos + 9) - pos - 9);
    EXPECT_EQ(d.find('C'), std::string::npos) << d;
    // Steps past the current match; without it the next search would find the same path again and
    // never end.
    ++pos;
  }
}

TEST(Pipeline, EdgeFromASubgraphLeavesFromItsLastMember) {
  LayoutResult layout =
      compute_layout(parse_mermaid("graph TD\nsubgraph S\nX --> Y\nend\nS --> Z"));
  const LayoutNode& y = layout.nodes.at("Y");
  const LayoutNode& z = layout.nodes.at("Z");
  EXPECT_LT(y.y, z.y);
  ASSERT_EQ(layout.subgraphs.size(), 1u);
  const LayoutSubgraph& s = layout.subgraphs[0];
  // X's upper side must lie at least 8 + 24 = 32 below the top of the subgraph. The 1e-9 allows
  // for rounding in the subtraction.
  EXPECT_LE(s.y + 8 + 24, layout.nodes.at("X").y - layout.nodes.at("X").height / 2 + 1e-9);
  // The edge from S counts once beside X to Y; it is not multiplied over the members of S.
  EXPECT_EQ(layout.edges.size(), 2u);
}

TEST(Pipeline, ParallelStatesShareOneLevel) {
  LayoutResult layout =
      compute_layout(parse_state_diagram("stateDiagram\n[*] --> A\n[*] --> Longer\nA --> [*]"));
  // A leads on to the end state and Longer does not, yet both follow the start state directly and
  // so share a height.
  EXPECT_EQ(layout.nodes.at("A").y, layout.nodes.at("Longer").y);
  EXPECT_LT(layout.nodes.at("__start").y, layout.nodes.at("A").y);
}

TEST(Pipeline, EveryOutputIsDeterministic) {
  std::string source =
      "graph LR\nsubgraph one[One]\na --> b\nb -.-> c\nend\nsubgraph two\nd ==> e\nend\n"
      "c --> d\ne -->|back| a\nb --> e\nf((f)) --- a\nstyle a fill:#f00";
  std::string first = render_mermaid_to_svg(source);
  // Compares whole documents, so a change in the order of elements fails as surely as a change in
  // a coordinate.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(render_mermaid_to_svg(source), first);
}

// A source whose front matter sets `settings` (lines under config, the flowchart's indented
// under "flowchart:") over `body`.
std::string with_settings(const std::string& settings, const std::string& body) {
  // The settings must end with a newline, or the closing dashes would not stand on a line of their
  // own.
  return "---\nconfig:\n" + settings + "---\n" + body;
}

TEST(Pipeline, SettingsNoDrawingCanUseAreRefusedByName) {
  const std::string three = "flowchart TD\n  A --> B\n  A --> C\n  B --> C\n";
  // The caller gives the key and the value as the message prints it: 1e308 becomes 1e+308, 20000px
  // loses its unit and the quoted '16385' loses its quotes. Where two settings are too large, as
  // with nodeSpacing and rankSpacing, the message names nodeSpacing.
  auto refusal = [](const std::string& text) { return MermaidError::configuration(text + "; a drawing can use at most 16384"); };
  struct Case {
    std::string source;
    std::optional<MermaidError> error;
  } cases[] = {
      {with_settings("  flowchart:\n    padding: 100000\n", "flowchart LR\n  A --> B\n"),
       refusal("config.flowchart.padding is 100000")},
      {with_settings("  flowchart:\n    nodeSpacing: 4294967295\n    rankSpacing: 4294967295\n", three),
       refusal("config.flowchart.nodeSpacing is 4294967295")},
      {with_settings("  flowchart:\n    rankSpacing: '16385'\n", three), refusal("config.flowchart.rankSpacing is 16385")},
      {with_settings("  fontSize: 1e308\n", "graph TD\n  A --> B\n"), refusal("config.fontSize is 1e+308")},
      {with_settings("  fontSize: 20000px\n", "graph TD\n  A --> B\n"), refusal("config.fontSize is 20000")},
      // At the limit, and where the route reads no settings (state diagrams), they are drawn.
      {with_settings("  fontSize: 16384\n  flowchart:\n    padding: 16384\n    nodeSpacing: 16384\n", three), std::nullopt},
      {with_settings("  flowchart:\n    padding: 100000\n", "stateDiagram-v2\n  [*] --> A\n"), std::nullopt},
  };
  for (const Case& c : cases) {
    // An empty optional stands for a render that raises no error, so the last two cases pass only
    // if the drawing succeeds.
    EXPECT_EQ(test::mermaid_error_of([&] { render_mermaid_to_svg(c.source); }), c.error) << c.source;
  }
}

TEST(Pipeline, SettingsUpToTheirLimitsWriteOnlyFiniteNumbers) {
  const std::string bodies[] = {
      "flowchart LR\n  A --> B\n",
      "flowchart TD\n  subgraph S [Group]\n    A --> B\n  end\n  B -->|a label| C{Choice}\n  C --> A\n"
      "  S --> D((round))\n  D --> E[(store)] & F>flag]\n",
  };
  // The three sets are the upper limits, zeros with a tiny font, and the smallest positive double
  // as font size, by which even 1 divided overflows to infinity. The wrapping width may exceed
  // 16384 without being refused.
  const std::string settings[] = {
      "  fontSize: 16384\n  flowchart:\n    padding: 16384\n    nodeSpacing: 16384\n    rankSpacing: 16384\n",
      "  fontSize: 0.0001\n  flowchart:\n    padding: 0\n    nodeSpacing: 0\n    rankSpacing: 0\n    wrappingWidth: 0\n",
      "  fontSize: 5e-324\n  flowchart:\n    wrappingWidth: 4294967295\n",
  };
  // Any attribute value holding an infinity or a NaN, as a number is written.
  const std::regex non_finite(R"re(="[^"]*\b(inf|nan)\b[^"]*")re", std::regex::icase);
  for (const std::string& body : bodies) {
    for (const std::string& setting : settings) {
      // A refusal would throw here and fail the test, so each combination must be drawn as well as
      // hold finite numbers.
      const std::string svg = render_mermaid_to_svg(with_settings(setting, body));
      EXPECT_FALSE(std::regex_search(svg, non_finite)) << setting << body;
    }
  }
}

}  // namespace
}  // namespace orvex::diagram
