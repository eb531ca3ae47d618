#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "diagram/charts/mindmap_diagram.h"
#include "diagram/render.h"
#include "drawing_check.h"
#include "sweep/user_sources.h"
#include "test_util.h"

namespace orvex::diagram::mindmap_diagram {
namespace {

using test::mermaid_error_of;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) {
    ++count;
  }
  return count;
}

const std::string kFont = "font-family=\"'trebuchet ms', verdana, arial, sans-serif\"";

TEST(MindmapDiagram, RootWithTwoChildrenGolden) {
  const std::string expected =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"400\" height=\"114\" viewBox=\"0 0 400 "
      "114\" aria-roledescription=\"mindmap\" role=\"graphics-document document\" "
      "style=\"max-width: 100%;\">"
      "<path d=\"M 200.0,57.0 Q 280.0,57.0 360.0,57.0\" fill=\"none\" stroke=\"hsl(60, 100%, "
      "73.53%)\" stroke-width=\"14.0\" stroke-linecap=\"round\" />"
      "<path d=\"M 200.0,57.0 Q 120.0,57.0 40.0,57.0\" fill=\"none\" stroke=\"hsl(80, 100%, "
      "76.27%)\" stroke-width=\"14.0\" stroke-linecap=\"round\" />"
      "<circle cx=\"200.0\" cy=\"57.0\" r=\"37.0\" fill=\"hsl(240, 100%, 46.27%)\" "
      "stroke=\"none\" />"
      "<text x=\"200.0\" y=\"57.0\" text-anchor=\"middle\" dominant-baseline=\"central\" " +
      kFont + " font-size=\"16\" fill=\"#ffffff\">Root</text>"
      "<rect x=\"340.0\" y=\"34.0\" width=\"40.0\" height=\"46.0\" rx=\"5\" ry=\"5\" "
      "fill=\"hsl(60, 100%, 73.53%)\" stroke=\"none\" />"
      "<line x1=\"340.0\" y1=\"85.0\" x2=\"380.0\" y2=\"85.0\" stroke=\"hsl(60, 100%, 73.53%)\" "
      "stroke-width=\"3\" />"
      "<text x=\"360.0\" y=\"57.0\" text-anchor=\"middle\" dominant-baseline=\"central\" " +
      kFont + " font-size=\"16\" fill=\"black\">A</text>"
      "<rect x=\"20.0\" y=\"34.0\" width=\"40.0\" height=\"46.0\" rx=\"5\" ry=\"5\" "
      "fill=\"hsl(80, 100%, 76.27%)\" stroke=\"none\" />"
      "<line x1=\"20.0\" y1=\"85.0\" x2=\"60.0\" y2=\"85.0\" stroke=\"hsl(80, 100%, 76.27%)\" "
      "stroke-width=\"3\" />"
      "<text x=\"40.0\" y=\"57.0\" text-anchor=\"middle\" dominant-baseline=\"central\" " +
      kFont + " font-size=\"16\" fill=\"black\">B</text></svg>";
  EXPECT_EQ(render_mermaid_to_svg("mindmap\n  Root\n    A\n    B\n"), expected);
}

TEST(MindmapDiagram, SquareRootAloneAndShapes) {
  // A square root 34 + 30 = 64 wide: the canvas is its size plus 20 on every side.
  EXPECT_EQ(render_mindmap_to_svg("%% c\nmindmap ignored words\n  r[Root]\n"),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"104\" height=\"86\" viewBox=\"0 0 "
            "104 86\" aria-roledescription=\"mindmap\" role=\"graphics-document document\" "
            "style=\"max-width: 100%;\"><rect x=\"20.0\" y=\"20.0\" width=\"64.0\" height=\"46.0\" "
            "rx=\"0\" ry=\"0\" fill=\"hsl(240, 100%, 46.27%)\" stroke=\"none\" /><text x=\"52.0\" "
            "y=\"43.0\" text-anchor=\"middle\" dominant-baseline=\"central\" " +
                kFont + " font-size=\"16\" fill=\"#ffffff\">Root</text></svg>");

  // One root child per line; each shape checked by its element.
  std::string svg = render_mindmap_to_svg(
      "mindmap\nR\n  a(())\n  x[ ]\n  c((Circle))\n  b))Bang((\n  h{{Hex}}\n  r(Round)\n"
      "  it's <ok>\n");
  EXPECT_NE(svg.find("\">()</text>"), std::string::npos);
  EXPECT_NE(svg.find("rx=\"0\" ry=\"0\" fill=\"hsl(80, 100%, 76.27%)\""), std::string::npos);
  EXPECT_NE(svg.find("fill=\"black\"></text>"), std::string::npos);
  EXPECT_EQ(count_of(svg, "<circle"), 2u);  // the plain root and ((Circle))
  EXPECT_EQ(count_of(svg, "<ellipse"), 1u);
  EXPECT_EQ(count_of(svg, "<polygon"), 1u);
  EXPECT_NE(svg.find(">it's &lt;ok&gt;</text>"), std::string::npos);
  // Underlines for every non-root node but the circle.
  EXPECT_EQ(count_of(svg, "<line"), 6u);
}

TEST(MindmapDiagram, NodeSizes) {
  // Circle root: max(max(t, 16) + 40, 60); the child is a Bang: max(t + 37.5, 50) x 53.5;
  // "日本" counts four columns (t = 34).
  std::string svg = render_mindmap_to_svg("mindmap\n((a))\n  ))日本((\n");
  EXPECT_NE(svg.find("r=\"30.0\""), std::string::npos);
  EXPECT_NE(svg.find("rx=\"35.8\" ry=\"26.8\""), std::string::npos);  // 71.5 / 2, 53.5 / 2
  // Hexagon: max(t + 45, 50) x 46; points from (x0 + h/4, y0).
  svg = render_mindmap_to_svg("mindmap\nroot\n  {{ab}}\n");
  // Root circle 74 wide at (0, 0); the only child (62 x 46) at angle pi / 2, radius 140:
  // centre (0, 140). Shift by (57, 57): x0 = 57 - 31 = 26, y0 = 197 - 23 = 174.
  EXPECT_NE(svg.find("<polygon points=\"37.5,174.0 76.5,174.0 88.0,197.0 76.5,220.0 37.5,220.0 "
                     "26.0,197.0\" fill=\"hsl(60, 100%, 73.53%)\" stroke=\"none\" />"),
            std::string::npos);
}

TEST(MindmapDiagram, TreeShapeAndPalette) {
  // Two lines at the root's indentation: the second is a child of the first. A later line
  // indented less than the root also becomes a child.
  std::string svg = render_mindmap_to_svg("mindmap\n  A\n  B\nC\n");
  EXPECT_EQ(count_of(svg, "<path"), 2u);
  EXPECT_EQ(count_of(svg, "stroke-width=\"14.0\""), 2u);

  // The ninth root child takes palette row 0 again.
  std::string text = "mindmap\nroot\n";
  for (int i = 0; i < 9; ++i) text += "  c" + std::to_string(i) + "\n";
  svg = render_mindmap_to_svg(text);
  EXPECT_EQ(count_of(svg, "stroke=\"hsl(60, 100%, 73.53%)\" stroke-width=\"14.0\""), 2u);

  // Branch widths 14, 11, 8, 5, then 2 from depth 5 on.
  text = "mindmap\nroot\n";
  for (int depth = 1; depth <= 7; ++depth) text += std::string(depth, ' ') + "n\n";
  svg = render_mindmap_to_svg(text);
  for (const char* width : {"14.0", "11.0", "8.0", "5.0"}) {
    EXPECT_EQ(count_of(svg, std::string("stroke-width=\"") + width + "\""), 1u) << width;
  }
  EXPECT_EQ(count_of(svg, "stroke-width=\"2.0\""), 3u);
  // Icon and class lines attach nothing.
  svg = render_mindmap_to_svg("mindmap\nroot\n  ::icon(fa fa-book)\n  a\n  :::urgent\n");
  EXPECT_EQ(count_of(svg, "<path"), 1u);
}

TEST(MindmapDiagram, ParseErrors) {
  struct Case {
    const char* text;
    std::size_t line;
    const char* message;
  } cases[] = {
      {"", 0, "No nodes found in mindmap"},
      {"%% c\n\n", 0, "No nodes found in mindmap"},
      {"mindmap\n\n%% c\n  ::icon(x)\n", 0, "No nodes found in mindmap"},
      {"\nMindmap\n  a", 2, "Expected 'mindmap' declaration"},
      {"mindmaps\n  a", 1, "Expected 'mindmap' declaration"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mermaid_error_of([&] { render_mindmap_to_svg(c.text); }),
              MermaidError::parse(c.line, c.message))
        << c.text;
  }
}

// The nodes of a drawn mindmap as the SVG shows them: circles, and boxes for every other shape
// (with the underline below a box, when it has one).
struct DrawnNode {
  bool circle;
  double left, top, right, bottom;
  double cx, cy, r;
};

double attribute(const std::string& element, const std::string& name) {
  std::smatch m;
  const std::regex pattern(" " + name + "=\"([-0-9.]+)\"");
  if (!std::regex_search(element, m, pattern)) ADD_FAILURE() << name << " in " << element;
  return std::stod(m[1]);
}

std::vector<DrawnNode> drawn_nodes(const std::string& svg) {
  std::vector<DrawnNode> out;
  const std::regex element("<(rect|circle|ellipse|polygon|line) [^>]*>");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), element);
       it != std::sregex_iterator(); ++it) {
    const std::string e = it->str(), kind = (*it)[1];
    if (kind == "circle") {
      const double cx = attribute(e, "cx"), cy = attribute(e, "cy"), r = attribute(e, "r");
      out.push_back({true, cx - r, cy - r, cx + r, cy + r, cx, cy, r});
    } else if (kind == "rect") {
      const double x = attribute(e, "x"), y = attribute(e, "y");
      out.push_back({false, x, y, x + attribute(e, "width"), y + attribute(e, "height"), 0, 0, 0});
    } else if (kind == "ellipse") {
      const double cx = attribute(e, "cx"), cy = attribute(e, "cy");
      const double rx = attribute(e, "rx"), ry = attribute(e, "ry");
      out.push_back({false, cx - rx, cy - ry, cx + rx, cy + ry, 0, 0, 0});
    } else if (kind == "polygon") {
      DrawnNode box{false, 1e300, 1e300, -1e300, -1e300, 0, 0, 0};
      std::smatch m;
      std::regex_search(e, m, std::regex("points=\"([^\"]*)\""));
      const std::string points = m[1];
      const std::regex pair("([-0-9.]+),([-0-9.]+)");
      for (auto p = std::sregex_iterator(points.begin(), points.end(), pair);
           p != std::sregex_iterator(); ++p) {
        const double x = std::stod((*p)[1]), y = std::stod((*p)[2]);
        box = {false, std::min(box.left, x), std::min(box.top, y), std::max(box.right, x),
               std::max(box.bottom, y), 0, 0, 0};
      }
      out.push_back(box);
    } else if (!out.empty() && !out.back().circle) {
      out.back().bottom = std::max(out.back().bottom, attribute(e, "y1") + 1.5);  // underline
    }
  }
  return out;
}

bool overlap(const DrawnNode& a, const DrawnNode& b) {
  auto circle_box = [](const DrawnNode& c, const DrawnNode& box) {
    const double nx = std::clamp(c.cx, box.left, box.right);
    const double ny = std::clamp(c.cy, box.top, box.bottom);
    return std::hypot(c.cx - nx, c.cy - ny) < c.r;
  };
  if (a.circle && b.circle) return std::hypot(a.cx - b.cx, a.cy - b.cy) < a.r + b.r;
  if (a.circle) return circle_box(a, b);
  if (b.circle) return circle_box(b, a);
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Nodes that overlap and nodes that leave the canvas, one line each.
std::vector<std::string> crowding(const std::string& svg) {
  std::vector<std::string> out;
  const double width = attribute(svg.substr(0, svg.find('>')), "width");
  const double height = attribute(svg.substr(0, svg.find('>')), "height");
  const std::vector<DrawnNode> nodes = drawn_nodes(svg);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const DrawnNode& a = nodes[i];
    if (a.left < 0 || a.top < 0 || a.right > width || a.bottom > height) {
      out.push_back("node " + std::to_string(i) + " off the canvas");
    }
    for (std::size_t j = i + 1; j < nodes.size(); ++j) {
      if (overlap(a, nodes[j])) {
        out.push_back("nodes " + std::to_string(i) + " and " + std::to_string(j) + " overlap");
      }
    }
  }
  return out;
}

TEST(MindmapDiagram, LongTextsOnTheRingStandApart) {
  // Six children: the second and third pair sit side by side 240 apart on the plain ring, too
  // close for texts this long.
  const std::string text =
      "mindmap\n  root((Quarterly planning))\n    Customer research and interviews\n"
      "    Pricing\n    Platform reliability work\n    Hiring and onboarding plans\n"
      "    Support\n    Marketing campaigns for launch\n";
  const std::string svg = render_mindmap_to_svg(text);
  EXPECT_EQ(drawn_nodes(svg).size(), 7u);
  EXPECT_EQ(crowding(svg), std::vector<std::string>{});
  // A mindmap that has room keeps its plain geometry (radius 160 for two children).
  EXPECT_NE(render_mindmap_to_svg("mindmap\n  Root\n    A\n    B\n").find("M 200.0,57.0 Q 280.0"),
            std::string::npos);
}

TEST(MindmapDiagram, RandomMindmapsKeepEveryNodeClear) {
  const char* shapes[] = {"", "[", "(", "((", "{{", "))"};
  const char* closers[] = {"", "]", ")", "))", "}}", "(("};
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    auto below = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
    auto line = [&](int indent) {
      const int shape = below(6);
      std::string words;
      for (int w = below(5); w >= 0; --w) words += std::string(1 + below(9), 'x') + " ";
      words.pop_back();
      return std::string(static_cast<std::size_t>(indent), ' ') + "n" + shapes[shape] + words +
             closers[shape] + "\n";
    };
    std::string text = "mindmap\n" + line(0);
    for (int child = 1 + below(10); child > 0; --child) {
      text += line(2);
      for (int grandchild = below(4) == 0 ? below(9) : below(3); grandchild > 0; --grandchild) {
        text += line(4);
        for (int leaf = below(3) == 0 ? below(4) : 0; leaf > 0; --leaf) text += line(6);
      }
    }
    EXPECT_EQ(crowding(render_mindmap_to_svg(text)), std::vector<std::string>{})
        << "seed " << seed << "\n" << text;
  }
}

// Runs the renderer on a thread with a small stack: a walk that recursed once per level would
// overflow it long before the deepest node.
std::optional<std::string> render_on_small_stack(const std::string& text) {
  struct Job {
    const std::string* text;
    std::optional<std::string> svg;
  } job{&text, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    j->svg = render_mindmap_to_svg(*j->text);
    return nullptr;
  };
  if (pthread_create(&thread, &attr, run, &job) != 0) return std::nullopt;
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return job.svg;
}

// The faults a reader sees in a drawn mindmap, its branches read as the lines joining its nodes.
std::vector<std::string> drawing_faults_of(const std::string& svg) {
  test::DrawingReading reading;
  for (const test::sweep::KindSweep& kind : test::sweep::chart_sweeps()) {
    if (kind.kind == "mindmap") reading = kind.reading;
  }
  std::vector<std::string> out;
  for (const test::DrawingFault& f : test::drawing_faults(svg, reading)) out.push_back(f.what);
  return out;
}

// A map of phrases, as users write one: the root, a handful of topics and their points.
std::string phrase_map(int topics, int points) {
  static const char* kWords[] = {"review", "the", "quarterly", "budget", "with", "finance", "and", "plan",
                                 "hiring", "for", "next", "year", "launch", "mobile", "app", "beta"};
  std::mt19937 rng(static_cast<std::uint32_t>(topics * 31 + points));
  auto phrase = [&] {
    std::string out;
    for (int w = 4 + static_cast<int>(rng() % 5); w > 0; --w) out += std::string(out.empty() ? "" : " ") + kWords[rng() % 16];
    return out;
  };
  std::string text = "mindmap\n  root((" + phrase() + "))\n";
  for (int t = 0; t < topics; ++t) {
    text += "    " + phrase() + "\n";
    for (int p = 0; p < points; ++p) text += "      " + phrase() + "\n";
  }
  return text;
}

TEST(MindmapDiagram, BranchesOfLongTextsPassThroughNoOtherNode) {
  // Nineteen nodes: six topics of two points each, every text a phrase. On a ring these boxes are
  // wide enough for branches to run through their neighbours.
  const std::string svg = render_mindmap_to_svg(phrase_map(6, 2));
  EXPECT_EQ(drawn_nodes(svg).size(), 19u);
  EXPECT_EQ(test::joined(drawing_faults_of(svg)), "");
  // Each branch leaves its parent's side and meets its child's.
  EXPECT_EQ(crowding(svg), std::vector<std::string>{});
}

TEST(MindmapDiagram, ALargeMapOfPhrasesIsDrawnSmallEnoughToShow) {
  // 46 and 53 nodes of phrases: a ring would need thousands of units a side to part them.
  for (const auto& [topics, points] : {std::pair{9, 4}, std::pair{13, 3}}) {
    const std::string svg = render_mermaid_to_svg(phrase_map(topics, points));
    const test::ViewBox view = test::view_box_of(svg);
    EXPECT_LE(view.width * view.height, 32e6) << topics << " topics";
    EXPECT_LE(std::max(view.width, view.height), 4000) << topics << " topics";
    EXPECT_EQ(test::joined(drawing_faults_of(svg)), "") << topics << " topics";
  }
}

TEST(MindmapDiagram, DeepNestingNeedsNoDeepStack) {
  constexpr int kDepth = 4000;
  std::string text = "mindmap\nroot\n";
  for (int depth = 1; depth <= kDepth; ++depth) text += std::string(depth, ' ') + "n\n";
  std::optional<std::string> svg = render_on_small_stack(text);
  ASSERT_TRUE(svg);
  EXPECT_EQ(count_of(*svg, "<path"), static_cast<std::size_t>(kDepth));
  EXPECT_EQ(count_of(*svg, "stroke-width=\"2.0\""), static_cast<std::size_t>(kDepth - 4));
}

}  // namespace
}  // namespace orvex::diagram::mindmap_diagram
