// Reads back the relation lines of a class, entity-relationship, requirement or block drawing
// (its paths of class "relation", "relationshipLine" or "flowchart-link") and the boxes they join,
// and finds the lines that cannot be told apart: a turn of one line that lies on another line,
// and two lines that run along each other, and the end texts of a class drawing that stand at
// the wrong end of their relation. Group translations count. For tests; not a general SVG
// reader.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "diagram/structural/class_diagram.h"
#include "svg_edges.h"
#include "svg_text_boxes.h"

namespace orvex::diagram::test {

struct RelationDrawing {
  std::vector<DrawnBox> boxes;  ///< the first rectangle of each node group
  std::vector<DrawnEdge> lines;
};

inline RelationDrawing read_relations(const std::string& svg) {
  using namespace svg_text_detail;
  RelationDrawing out;
  std::vector<Matrix> stack{Matrix{}};
  std::vector<bool> in_node{false};  // inside a node group whose box is still to come
  int defs = 0;
  auto has_class = [](const Attributes& a, const std::string& name) {
    const std::vector<std::string> names = class_names(a);
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  for (const Tag& tag : tags(svg)) {
    if (tag.name.empty()) continue;
    if (tag.name[0] == '/') {
      if (tag.name == "/defs" || tag.name == "/marker") --defs;
      if (stack.size() > 1) {
        stack.pop_back();
        in_node.pop_back();
      }
      continue;
    }
    const Attributes& a = tag.attributes;
    Matrix m = stack.back();
    if (a.count("transform")) m = m.then(parse_transform(a.at("transform")));
    bool node = in_node.back();
    if (tag.name == "g" && has_class(a, "node")) node = true;
    if ((tag.name == "defs" || tag.name == "marker") && !tag.self_closing) ++defs;
    if (defs == 0 && tag.name == "rect" && node) {
      auto number = [&](const char* key) { return a.count(key) ? std::atof(a.at(key).c_str()) : 0.0; };
      const double x = number("x"), y = number("y");
      const auto [x0, y0] = m.apply(x, y);
      const auto [x1, y1] = m.apply(x + number("width"), y + number("height"));
      out.boxes.push_back({std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1),
                           a.count("id") ? a.at("id") : "box " + std::to_string(out.boxes.size()), {}, false});
      node = false;
      // The node group's own flag goes too: one box per node.
      for (std::size_t k = in_node.size(); k-- > 0;) {
        if (!in_node[k]) break;
        in_node[k] = false;
      }
    }
    if (defs == 0 && tag.name == "path" && a.count("d") &&
        (has_class(a, "relation") || has_class(a, "relationshipLine") || has_class(a, "flowchart-link"))) {
      DrawnEdge e = svg_edges_detail::read_path(a.at("d"));
      for (Xy& p : e.points) {
        const auto [px, py] = m.apply(p.x, p.y);
        p = {px, py};
      }
      out.lines.push_back(std::move(e));
    }
    if (!tag.self_closing) {
      stack.push_back(m);
      in_node.push_back(node);
    }
  }
  return out;
}

/// The lines that cannot be told apart: a turn of one line (away from the boxes' borders) within
/// `apart` of another line, and two lines within `apart` of each other for more than `together`
/// units (a crossing at a right angle is shorter).
inline std::vector<std::string> merged_lines(const RelationDrawing& d, double apart = 2, double together = 6) {
  auto on_border = [&](Xy p) {
    return std::any_of(d.boxes.begin(), d.boxes.end(), [&](const DrawnBox& b) { return outline_distance(b, p) < 1; });
  };
  // The turns of a line: its points where it changes direction.
  auto turns = [](const std::vector<Xy>& points) {
    std::vector<Xy> out;
    for (std::size_t k = 1; k + 1 < points.size(); ++k) {
      const Xy a = points[k - 1], b = points[k], c = points[k + 1];
      const double cross = (b.x - a.x) * (c.y - b.y) - (b.y - a.y) * (c.x - b.x);
      if (std::fabs(cross) > 0.05 * std::hypot(b.x - a.x, b.y - a.y) * std::hypot(c.x - b.x, c.y - b.y) + 1e-9) out.push_back(b);
    }
    return out;
  };
  std::vector<std::string> out;
  for (std::size_t i = 0; i < d.lines.size(); ++i) {
    for (std::size_t j = 0; j < d.lines.size(); ++j) {
      if (i == j) continue;
      for (const Xy& turn : turns(d.lines[i].points)) {
        if (!on_border(turn) && distance_to_edge(d.lines[j], turn) < apart) {
          out.push_back("a turn of " + d.lines[i].d.substr(0, 60) + " at " + std::to_string(turn.x) + "," +
                        std::to_string(turn.y) + " on " + d.lines[j].d.substr(0, 60));
          break;
        }
      }
      if (j < i) continue;
      // The longest stretch of line i that runs near line j.
      double run = 0, longest = 0;
      const std::vector<Xy>& p = d.lines[i].points;
      for (std::size_t k = 0; k + 1 < p.size(); ++k) {
        const double length = std::hypot(p[k + 1].x - p[k].x, p[k + 1].y - p[k].y);
        const int steps = std::max(1, static_cast<int>(length * 2));
        for (int s = 0; s < steps; ++s) {
          const Xy q{p[k].x + (p[k + 1].x - p[k].x) * s / steps, p[k].y + (p[k + 1].y - p[k].y) * s / steps};
          run = !on_border(q) && distance_to_edge(d.lines[j], q) < apart ? run + length / steps : 0;
          longest = std::max(longest, run);
        }
      }
      if (longest > together) {
        out.push_back("lines along each other for " + std::to_string(longest) + ": " + d.lines[i].d.substr(0, 60) +
                      " and " + d.lines[j].d.substr(0, 60));
      }
    }
  }
  return out;
}

/// The distance from `p` to a box: 0 inside it.
inline double distance_to_box(const DrawnBox& b, Xy p) {
  return std::hypot(std::max({b.left - p.x, 0.0, p.x - b.right}), std::max({b.top - p.y, 0.0, p.y - b.bottom}));
}

/// The multiplicities of a class drawing that do not stand at their own end of their relation:
/// each must stand nearer its own end of the line than the other end, and nearer its own class
/// than the class at the other end. The drawing is read in the order it is written: the classes
/// by name, the relation lines in the source's order, and each relation's multiplicities after
/// the lines, the first class's before the second's.
inline std::vector<std::string> class_end_text_faults(const std::string& source, const std::string& svg) {
  const class_diagram::ClassDiagram diagram = class_diagram::parse_class_diagram(source);
  const RelationDrawing drawing = read_relations(svg);
  std::vector<std::string> out;
  if (drawing.boxes.size() != diagram.classes.size() || drawing.lines.size() != diagram.relations.size()) {
    out.push_back(std::to_string(drawing.boxes.size()) + " boxes and " + std::to_string(drawing.lines.size()) +
                  " lines drawn for " + std::to_string(diagram.classes.size()) + " classes and " +
                  std::to_string(diagram.relations.size()) + " relations");
    return out;
  }
  auto box_of = [&](const std::string& name) {
    return &drawing.boxes[static_cast<std::size_t>(std::distance(diagram.classes.begin(), diagram.classes.find(name)))];
  };
  const auto tags = svg_text_detail::tags(svg);
  std::vector<TextBox> texts;
  for (TextBox& t : text_boxes(svg, 8.0 / 14)) {
    const auto& a = tags[t.tag].attributes;
    if (a.count("class") && a.at("class") == "cardinality") texts.push_back(std::move(t));
  }
  std::size_t next = 0;
  for (std::size_t i = 0; i < diagram.relations.size(); ++i) {
    const class_diagram::ClassRelation& r = diagram.relations[i];
    const std::vector<Xy>& line = drawing.lines[i].points;
    for (const bool first : {true, false}) {
      const std::optional<std::string>& text = first ? r.from_cardinality : r.to_cardinality;
      if (!text || text->empty()) continue;
      if (next >= texts.size()) {
        out.push_back("\"" + *text + "\" of " + r.from + " to " + r.to + " is not drawn");
        continue;
      }
      const TextBox& t = texts[next++];
      if (r.from == r.to || line.size() < 2) continue;
      const Xy c{(t.left + t.right) / 2, (t.top + t.bottom) / 2};
      const Xy own = first ? line.front() : line.back(), other = first ? line.back() : line.front();
      const DrawnBox* own_box = box_of(first ? r.from : r.to);
      const DrawnBox* other_box = box_of(first ? r.to : r.from);
      const std::string what = "\"" + t.text + "\" of " + (first ? r.from : r.to) + " (" + r.from + " to " + r.to +
                               ") at " + std::to_string(c.x) + "," + std::to_string(c.y);
      if (std::hypot(c.x - own.x, c.y - own.y) >= std::hypot(c.x - other.x, c.y - other.y)) {
        out.push_back(what + " stands nearer the other end of its line");
      } else if (distance_to_box(*own_box, c) >= distance_to_box(*other_box, c)) {
        out.push_back(what + " stands nearer " + (first ? r.to : r.from));
      }
    }
  }
  if (next != texts.size()) out.push_back(std::to_string(texts.size() - next) + " multiplicities drawn past those written");
  return out;
}

/// The end marks of an entity-relationship drawing that another relation's line runs through: each
/// mark is the stretch of its line's end segment that its crow's foot, bars or ring cover (as long
/// as its marker reaches back along the line, `half_width` either side of it).
inline std::vector<std::string> er_marks_crossed(const std::string& svg, double half_width = 8) {
  struct Line {
    std::vector<Xy> points;
    std::string start, end;  // the marker names
  };
  std::vector<Line> lines;
  for (const auto& tag : svg_text_detail::tags(svg)) {
    const auto& a = tag.attributes;
    if (tag.name != "path" || !a.count("class") || a.at("class").find("relationshipLine") == std::string::npos) continue;
    Line line{svg_edges_detail::read_path(a.at("d")).points, {}, {}};
    auto marker = [&](const char* key) {
      if (!a.count(key)) return std::string();
      const std::string& v = a.at(key);
      const std::size_t dash = v.find("er-");
      return dash == std::string::npos ? std::string() : v.substr(dash + 3, v.find(')') - dash - 3);
    };
    line.start = marker("marker-start");
    line.end = marker("marker-end");
    lines.push_back(std::move(line));
  }
  // How far back along its line each mark reaches from the line's end.
  auto reach = [](const std::string& name) {
    if (name.starts_with("onlyOne")) return 18.0;
    if (name.starts_with("zeroOrOne")) return 30.0;
    if (name.starts_with("oneOrMore")) return 27.0;
    if (name.starts_with("zeroOrMore")) return 36.0;
    return 0.0;
  };
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::vector<Xy>& p = lines[i].points;
    if (p.size() < 2) continue;
    for (const bool first : {true, false}) {
      const Xy end = first ? p.front() : p.back(), next = first ? p[1] : p[p.size() - 2];
      const double length = std::hypot(next.x - end.x, next.y - end.y);
      const double r = std::min(reach(first ? lines[i].start : lines[i].end), length);
      if (r <= 0 || length == 0) continue;
      const Xy tip{end.x + (next.x - end.x) / length * r, end.y + (next.y - end.y) / length * r};
      const double hx = std::fabs(next.y - end.y) / length * half_width, hy = std::fabs(next.x - end.x) / length * half_width;
      const DrawnBox mark{std::min(end.x, tip.x) - hx, std::min(end.y, tip.y) - hy, std::max(end.x, tip.x) + hx,
                          std::max(end.y, tip.y) + hy, "mark", {}, false};
      for (std::size_t j = 0; j < lines.size(); ++j) {
        if (j == i) continue;
        DrawnEdge other;
        other.points = lines[j].points;
        if (runs_through(mark, other, 0.5)) {
          out.push_back("a line through the " + (first ? lines[i].start : lines[i].end) + " mark at " +
                        std::to_string(end.x) + "," + std::to_string(end.y));
          break;
        }
      }
    }
  }
  return out;
}

}  // namespace orvex::diagram::test
