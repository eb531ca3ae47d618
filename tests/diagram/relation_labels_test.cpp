// The labels that stand on the lines of a drawing (class and entity relations, sequence messages
// and conditions, git commits, sankey nodes), read back from the SVG: each stands on an opaque box drawn before
// its text, and every line that runs under a box is drawn before it, so no line shows through or
// runs over a label's letters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "diagram/render.h"
#include "svg_edges.h"
#include "svg_text_boxes.h"

namespace orvex::diagram {
namespace {

using test::Xy;
using test::svg_text_detail::Attributes;
using test::svg_text_detail::Matrix;

struct LabelBack {
  std::size_t order;        // place of its element in the document
  std::vector<Xy> corners;  // on the canvas, turned as drawn
  std::string problem;      // why it does not hide what lies under it, empty when it does
};

struct DrawnLine {
  std::size_t order;
  std::vector<Xy> points;  // curves sampled
  double half_width;
  std::string what;
};

struct DrawnLabel {
  std::size_t order;
  Xy anchor;
  std::string text;
  std::optional<LabelBack> back;  // the rectangle drawn right before it, when there is one
};

struct LabelDrawing {
  std::vector<DrawnLine> lines;
  std::vector<DrawnLabel> texts;
};

std::string attribute_or(const Attributes& a, const char* key, std::string fallback = {}) {
  auto it = a.find(key);
  return it == a.end() ? fallback : it->second;
}

// What keeps a label's box from hiding the lines under it: an opacity below 1 (attribute, style or
// a stylesheet rule of its class) or no fill.
std::string see_through(const Attributes& a, const std::string& stylesheet) {
  Attributes decls = test::svg_text_detail::declarations(attribute_or(a, "style"));
  for (const char* key : {"opacity", "fill-opacity", "fill"}) {
    if (a.count(key)) decls[key] = a.at(key);
  }
  std::string classes = attribute_or(a, "class");
  for (std::size_t at = 0; at < classes.size();) {
    const std::size_t end = std::min(classes.find(' ', at), classes.size());
    const std::string rule = "." + classes.substr(at, end - at) + "{";
    if (const std::size_t found = stylesheet.find(rule); end > at && found != std::string::npos) {
      const std::size_t open = found + rule.size();
      for (const auto& [key, value] :
           test::svg_text_detail::declarations(stylesheet.substr(open, stylesheet.find('}', open) - open))) {
        decls.try_emplace(key, value);
      }
    }
    at = end + 1;
  }
  for (const char* key : {"opacity", "fill-opacity"}) {
    if (decls.count(key) && std::atof(decls.at(key).c_str()) < 1) return std::string(key) + " " + decls.at(key);
  }
  const std::string fill = attribute_or(decls, "fill", "none");
  if (fill == "none" || fill == "transparent" || fill.starts_with("rgba")) return "fill " + fill;
  return {};
}

// Every drawn line outside the markers and every text with the rectangle drawn right before it,
// in document order, on the canvas.
LabelDrawing read_labels(const std::string& svg) {
  using namespace test::svg_text_detail;
  LabelDrawing out;
  std::string stylesheet;
  std::vector<Matrix> stack{Matrix{}};
  int in_defs = 0;
  std::optional<LabelBack> last_rect;
  const std::vector<Tag> all = tags(svg);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Tag& tag = all[i];
    if (tag.name.empty()) continue;
    if (tag.name[0] == '/') {
      if (tag.name == "/defs" || tag.name == "/marker") --in_defs;
      if (stack.size() > 1) stack.pop_back();
      continue;
    }
    const Attributes& a = tag.attributes;
    Matrix m = stack.back();
    if (a.count("transform")) m = m.then(parse_transform(a.at("transform")));
    if (!tag.self_closing) stack.push_back(m);
    if ((tag.name == "defs" || tag.name == "marker") && !tag.self_closing) ++in_defs;
    if (tag.name == "style") stylesheet += tag.text_after;
    if (in_defs > 0) continue;
    auto at = [&](double x, double y) {
      const auto [px, py] = m.apply(x, y);
      return Xy{px, py};
    };
    auto number = [&](const char* key) { return std::atof(attribute_or(a, key, "0").c_str()); };
    if (tag.name == "rect") {
      const double x = number("x"), y = number("y"), w = number("width"), h = number("height");
      last_rect = LabelBack{i, {at(x, y), at(x + w, y), at(x + w, y + h), at(x, y + h)}, see_through(a, stylesheet)};
    } else if (tag.name == "path" || tag.name == "line") {
      test::DrawnEdge read = tag.name == "path"
                                 ? test::svg_edges_detail::read_path(attribute_or(a, "d"))
                                 : test::svg_edges_detail::read_path("M" + attribute_or(a, "x1") + "," + attribute_or(a, "y1") +
                                                                     "L" + attribute_or(a, "x2") + "," + attribute_or(a, "y2"));
      DrawnLine line{i, {}, std::atof(attribute_or(a, "stroke-width", "1").c_str()) / 2,
                     "<" + tag.name + "> " + attribute_or(a, "d", attribute_or(a, "x1")).substr(0, 60)};
      for (const Xy& p : read.points) line.points.push_back(at(p.x, p.y));
      out.lines.push_back(std::move(line));
    } else if (tag.name == "text") {
      std::string text = tag.text_after;
      for (std::size_t k = i + 1; k < all.size() && all[k].name != "/text"; ++k) text += all[k].text_after;
      const bool after_rect = last_rect && last_rect->order + 1 == i;
      out.texts.push_back({i, at(number("x"), number("y")), text, after_rect ? last_rect : std::nullopt});
    }
  }
  return out;
}

// Whether p lies in the (turned) box grown by `grow` on every side.
bool in_box(const std::vector<Xy>& c, Xy p, double grow) {
  const Xy u{c[1].x - c[0].x, c[1].y - c[0].y}, v{c[3].x - c[0].x, c[3].y - c[0].y};
  const double lu = std::hypot(u.x, u.y), lv = std::hypot(v.x, v.y);
  if (lu == 0 || lv == 0) return false;
  const double su = ((p.x - c[0].x) * u.x + (p.y - c[0].y) * u.y) / lu;
  const double sv = ((p.x - c[0].x) * v.x + (p.y - c[0].y) * v.y) / lv;
  return su > -grow && su < lu + grow && sv > -grow && sv < lv + grow;
}

bool runs_under(const DrawnLine& line, const std::vector<Xy>& box) {
  for (std::size_t k = 0; k + 1 < line.points.size(); ++k) {
    const Xy a = line.points[k], b = line.points[k + 1];
    const int steps = std::max(1, static_cast<int>(std::hypot(b.x - a.x, b.y - a.y)));
    for (int s = 0; s <= steps; ++s) {
      if (in_box(box, {a.x + (b.x - a.x) * s / steps, a.y + (b.y - a.y) * s / steps}, line.half_width)) return true;
    }
  }
  return line.points.size() == 1 && in_box(box, line.points[0], line.half_width);
}

struct Case {
  const char* kind;
  std::string text;
  std::vector<std::string> labels;  // the texts that stand on lines
  std::size_t lines_under;          // the fixture runs this many lines under one of their boxes
};

TEST(RelationLabels, EveryLabelStandsOnAnOpaqueBoxOverTheLinesUnderIt) {
  const std::vector<Case> cases = {
      // Each label stands on its own relation (repeated relations are routed apart, so no other
      // line reaches these labels; the box must still hide its own line).
      {"class", "classDiagram\nA --> D : some words\nC --> B : a long label here\nB --> D\nC --> B",
       {"some words", "a long label here"}, 1},
      // Each label stands on its own line.
      {"entity", "erDiagram\nCUSTOMER ||--o{ ORDER : places\nORDER ||--|{ LINE-ITEM : contains", {"places", "contains"}, 1},
      // B's lifeline runs down through the middle of the messages between A and C, and of the
      // condition of the fragment's second part.
      {"sequence",
       "sequenceDiagram\nparticipant A\nparticipant B\nparticipant C\nalt first\nA->>C: over B\nelse second\n"
       "C-->>A: back over B\nend",
       {"over B", "back over B", "[second]"}, 1},
      // The curves down to both branches leave the first commit where its label would stand;
      // the label moves along clear of them.
      {"git", "gitGraph\ncommit\nbranch develop\ncheckout develop\ncommit\ncheckout main\nbranch feature\n"
              "checkout feature\ncommit\nmerge develop",
       {"0-79ad076", "1-9ada9cf", "2-bf42304"}, 0},
      // Each label stands on the band that leaves (or reaches) its node.
      {"sankey", "sankey-beta\na,b,10\nb,c,10", {"a 10", "b 10", "c 10"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const LabelDrawing d = read_labels(render_mermaid_to_svg(c.text));
    std::size_t most_under = 0;
    for (const std::string& label : c.labels) {
      auto text = std::find_if(d.texts.begin(), d.texts.end(), [&](const DrawnLabel& t) { return t.text == label; });
      if (text == d.texts.end()) {
        ADD_FAILURE() << "no text " << label;
        continue;
      }
      const std::optional<LabelBack>& back = text->back;
      if (!back || !in_box(back->corners, text->anchor, 0)) {
        ADD_FAILURE() << "the label " << label << " has no box behind it";
        continue;
      }
      EXPECT_EQ(back->problem, "") << "the box behind " << label << " lets lines show through";
      std::size_t under = 0;
      for (const DrawnLine& line : d.lines) {
        if (!runs_under(line, back->corners)) continue;
        ++under;
        EXPECT_LT(line.order, back->order) << line.what << " is drawn over the label " << label;
      }
      most_under = std::max(most_under, under);
    }
    EXPECT_GE(most_under, c.lines_under) << "fewer lines under the labels than the drawing is made to show";
  }
}

}  // namespace
}  // namespace orvex::diagram
