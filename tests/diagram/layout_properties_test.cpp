// Properties every flowchart drawing keeps, checked on random layered graphs with subgraphs
// (nested too), edge labels, back edges and self edges, on wide fans with long labels and edges
// from subgraphs, and on a few small diagrams that once broke them.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "diagram/flowchart_parser.h"
#include "diagram/front_matter.h"
#include "diagram/layout_model.h"
#include "diagram/render.h"
#include "diagram/state_parser.h"
#include "diagram/svg_writer.h"
#include "diagram/text_width.h"
#include "diagram/theme.h"
#include "svg_edges.h"
#include "svg_text_boxes.h"
#include "test_util.h"

namespace orvex::diagram {
namespace {

constexpr double kTolerance = 0.5;

struct Box {
  double left, top, right, bottom;
};

Box box_of(const LayoutNode& n) {
  return {n.x - n.width / 2, n.y - n.height / 2, n.x + n.width / 2, n.y + n.height / 2};
}

Box box_of(const LayoutSubgraph& s) { return {s.x, s.y, s.x + s.width, s.y + s.height}; }

bool overlap(const Box& a, const Box& b) {
  return a.left < b.right - kTolerance && b.left < a.right - kTolerance &&
         a.top < b.bottom - kTolerance && b.top < a.bottom - kTolerance;
}

bool inside(const Box& inner, const Box& outer) {
  return inner.left >= outer.left - kTolerance && inner.right <= outer.right + kTolerance &&
         inner.top >= outer.top - kTolerance && inner.bottom <= outer.bottom + kTolerance;
}

// On the outline of a box: inside it, but not inside the box shrunk by the tolerance (or by
// `corner`, for a box with corners cut or rounded that far).
bool on_outline(Point p, const Box& b, double corner = 0) {
  const Box point{p.x, p.y, p.x, p.y};
  const double in = std::max(corner, kTolerance * 2);
  const Box shrunk{b.left + in, b.top + in, b.right - in, b.bottom - in};
  const bool strictly_inside = p.x > shrunk.left && p.x < shrunk.right && p.y > shrunk.top &&
                               p.y < shrunk.bottom;
  return inside(point, b) && !strictly_inside;
}

// On the outline of a node's shape: a circle's, a rhombus's, a box's (whose corners a stadium, a
// rounded box, a hexagon or a flag shape rounds or cuts).
bool on_outline(Point p, const LayoutNode& n) {
  const double dx = std::abs(p.x - n.x), dy = std::abs(p.y - n.y), a = n.width / 2, b = n.height / 2;
  switch (n.shape) {
    case NodeShape::Circle: return std::abs(std::hypot(dx, dy) - std::min(a, b)) <= kTolerance * 2;
    case NodeShape::Rhombus: return std::abs(dx / a + dy / b - 1) * std::min(a, b) <= kTolerance * 2;
    case NodeShape::Stadium:
    case NodeShape::Asymmetric: return on_outline(p, box_of(n), b);
    case NodeShape::Hexagon: return on_outline(p, box_of(n), n.height / 3);
    case NodeShape::RoundedRect: return on_outline(p, box_of(n), 5);
    default: return on_outline(p, box_of(n));
  }
}

// The box an edge label is drawn in (wrapped at 200, at `char_width` per column).
Box label_box_of(const LayoutEdge& e, double char_width) {
  const auto [w, h] = label_box_size(wrap_text_lines(*e.label, 200, char_width), char_width, 14);
  return {e.label_position->x - w / 2, e.label_position->y - h / 2, e.label_position->x + w / 2,
          e.label_position->y + h / 2};
}

// The room between the drawing (frames, node boxes, label boxes as drawn at `char_width` per
// column, route points) and each side of the canvas.
struct Margins {
  double left, top, right, bottom;
};

Margins margins_of(const LayoutResult& r, double char_width = 8) {
  Box drawn{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  auto take = [&](const Box& b) {
    drawn = {std::min(drawn.left, b.left), std::min(drawn.top, b.top),
             std::max(drawn.right, b.right), std::max(drawn.bottom, b.bottom)};
  };
  for (const auto& [id, node] : r.nodes) take(box_of(node));
  for (const LayoutSubgraph& s : r.subgraphs) take(box_of(s));
  for (const LayoutEdge& e : r.edges) {
    for (Point p : e.points) take({p.x, p.y, p.x, p.y});
    if (e.label_position) take(label_box_of(e, char_width));
  }
  return {drawn.left, drawn.top, r.width - drawn.right, r.height - drawn.bottom};
}

// What the drawing of a diagram must keep, given each node's subgraphs (innermost first) and each
// subgraph's enclosing subgraphs. Returns one line per broken promise.
struct Membership {
  std::map<std::string, std::vector<std::string>> node_subgraphs;
  std::map<std::string, std::vector<std::string>> subgraph_ancestors;
};

std::vector<std::string> broken_promises(const LayoutResult& r, const Membership& m,
                                         double char_width = 8) {
  std::vector<std::string> out;
  const Box canvas{0, 0, r.width, r.height};
  if (!r.nodes.empty()) {
    const Margins m = margins_of(r, char_width);
    for (double side : {m.left, m.top, m.right, m.bottom}) {
      if (std::abs(side - 8) > 1e-6) {
        out.push_back("margins not 8: " + std::to_string(m.left) + " " + std::to_string(m.top) +
                      " " + std::to_string(m.right) + " " + std::to_string(m.bottom));
        break;
      }
    }
  }
  std::vector<const LayoutNode*> nodes;
  for (const auto& [id, node] : r.nodes) nodes.push_back(&node);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!inside(box_of(*nodes[i]), canvas)) out.push_back("node off the canvas: " + nodes[i]->id);
    for (std::size_t j = i + 1; j < nodes.size(); ++j) {
      if (overlap(box_of(*nodes[i]), box_of(*nodes[j]))) {
        out.push_back("nodes overlap: " + nodes[i]->id + " " + nodes[j]->id);
      }
    }
  }
  auto related = [&](const std::string& a, const std::string& b) {
    auto up = [&](const std::string& x, const std::string& y) {
      auto it = m.subgraph_ancestors.find(x);
      if (it == m.subgraph_ancestors.end()) return false;
      for (const std::string& s : it->second) {
        if (s == y) return true;
      }
      return false;
    };
    return up(a, b) || up(b, a);
  };
  for (std::size_t i = 0; i < r.subgraphs.size(); ++i) {
    const LayoutSubgraph& s = r.subgraphs[i];
    if (!inside(box_of(s), canvas)) out.push_back("subgraph off the canvas: " + s.id);
    for (const LayoutNode* n : nodes) {
      auto it = m.node_subgraphs.find(n->id);
      bool member = false;
      if (it != m.node_subgraphs.end()) {
        for (const std::string& g : it->second) member = member || g == s.id;
      }
      if (member && !inside(box_of(*n), box_of(s))) {
        out.push_back("member outside its subgraph: " + n->id + " " + s.id);
      }
      if (!member && overlap(box_of(*n), box_of(s))) {
        out.push_back("non-member inside a subgraph: " + n->id + " " + s.id);
      }
    }
    for (std::size_t j = i + 1; j < r.subgraphs.size(); ++j) {
      const LayoutSubgraph& t = r.subgraphs[j];
      if (!related(s.id, t.id) && overlap(box_of(s), box_of(t))) {
        out.push_back("subgraphs overlap: " + s.id + " " + t.id);
      }
    }
  }
  for (const LayoutEdge& e : r.edges) {
    const std::string name = e.from + ">" + e.to;
    for (Point p : e.points) {
      if (!inside(Box{p.x, p.y, p.x, p.y}, canvas)) {
        out.push_back("edge point off the canvas: " + name);
        break;
      }
    }
    if (e.label_position) {
      const Box label = label_box_of(e, char_width);
      if (!inside(label, canvas)) out.push_back("label off the canvas: " + name);
      for (const LayoutNode* n : nodes) {
        if (overlap(label, box_of(*n))) out.push_back("label over a node: " + name + " " + n->id);
      }
    }
    auto ends_on = [&](const std::string& id, Point p) {
      if (auto it = r.nodes.find(id); it != r.nodes.end()) return on_outline(p, it->second);
      for (const LayoutSubgraph& s : r.subgraphs) {
        if (s.id == id) return on_outline(p, box_of(s));
      }
      return false;
    };
    if (e.points.size() < 2) {
      out.push_back("edge without a route: " + name);
      continue;
    }
    if (!ends_on(e.from, e.points.front())) out.push_back("edge does not start on its source: " + name);
    if (!ends_on(e.to, e.points.back())) out.push_back("edge does not end on its target: " + name);
  }
  return out;
}

// The drawn curve of every edge, read back from the SVG path the writer makes of it (moves,
// lines and cubic pieces), as a polyline fine enough to test against boxes.
std::vector<std::vector<Point>> drawn_curves(const std::string& svg) {
  std::vector<std::vector<Point>> out;
  for (const auto& tag : test::svg_text_detail::tags(svg)) {
    if (tag.name != "path" || !tag.attributes.count("fill") || tag.attributes.at("fill") != "none") continue;
    const std::string& d = tag.attributes.at("d");
    std::vector<Point> points;
    std::size_t at = 0;
    while (at < d.size()) {
      const char command = d[at];
      std::size_t next = d.find_first_of("MLC", at + 1);
      if (next == std::string::npos) next = d.size();
      const std::vector<double> v = test::svg_text_detail::numbers(d.substr(at + 1, next - at - 1));
      if ((command == 'M' || command == 'L') && v.size() >= 2) {
        points.push_back({v[0], v[1]});
      } else if (command == 'C' && v.size() >= 6 && !points.empty()) {
        const Point p0 = points.back();
        for (int k = 1; k <= 16; ++k) {
          const double t = k / 16.0, u = 1 - t;
          points.push_back({u * u * u * p0.x + 3 * u * u * t * v[0] + 3 * u * t * t * v[2] + t * t * t * v[4],
                            u * u * u * p0.y + 3 * u * u * t * v[1] + 3 * u * t * t * v[3] + t * t * t * v[5]});
        }
      }
      at = next;
    }
    out.push_back(std::move(points));
  }
  return out;
}

// Whether a drawn curve (a polyline) passes through the inside of the box.
bool curve_enters(const std::vector<Point>& curve, const Box& b) {
  for (std::size_t k = 0; k + 1 < curve.size(); ++k) {
    if (segment_enters_box(curve[k], curve[k + 1], b.left, b.top, b.right, b.bottom)) return true;
  }
  return false;
}

// Edges whose drawn curve enters the box (shrunk by one unit) of a node other than its ends.
std::vector<std::string> curves_through_nodes(const LayoutResult& r) {
  const std::vector<std::vector<Point>> curves = drawn_curves(render(r, MermaidTheme::light()));
  std::vector<const LayoutEdge*> drawn;
  for (const LayoutEdge& e : r.edges) {
    if (e.points.size() >= 2) drawn.push_back(&e);
  }
  std::vector<std::string> out;
  if (curves.size() != drawn.size()) return {"paths and edges differ in number"};
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    const LayoutEdge& e = *drawn[i];
    for (const auto& [id, node] : r.nodes) {
      if (id == e.from || id == e.to) continue;
      const Box b = box_of(node);
      if (curve_enters(curves[i], {b.left + 1, b.top + 1, b.right - 1, b.bottom - 1})) {
        out.push_back(e.from + ">" + e.to + " through " + id);
      }
    }
  }
  return out;
}

// Drawn edge curves that cross a subgraph's title: each line of it as the writer sets it, on the
// frame's top band at 8 a column, 14 high, shrunk by one unit.
std::vector<std::string> curves_through_titles(const LayoutResult& r) {
  const std::vector<std::vector<Point>> curves = drawn_curves(render(r, MermaidTheme::light()));
  std::vector<const LayoutEdge*> drawn;
  for (const LayoutEdge& e : r.edges) {
    if (e.points.size() >= 2) drawn.push_back(&e);
  }
  if (curves.size() != drawn.size()) return {"paths and edges differ in number"};
  std::vector<std::string> out;
  for (const LayoutSubgraph& s : r.subgraphs) {
    if (!s.label) continue;
    const std::vector<WrappedLine> lines = wrap_text_lines(*s.label, 200, 8);
    const double n = static_cast<double>(lines.size());
    const Point at = s.title_at;
    const double middle = at.y;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      const double width = line_width_words(lines[k], 8);
      if (width <= 0) continue;
      const double y = middle - (n - 1) * 15.4 / 2 + static_cast<double>(k) * 15.4;
      const Box b{at.x - width / 2 + 1, y - 6, at.x + width / 2 - 1, y + 6};
      for (std::size_t i = 0; i < drawn.size(); ++i) {
        if (curve_enters(curves[i], b)) {
          out.push_back(drawn[i]->from + ">" + drawn[i]->to + " through the title of " + s.id);
        }
      }
    }
  }
  return out;
}

struct RandomDiagram {
  std::string text;
  Membership membership;
};

struct Shape {
  int nodes = 100;
  bool nested = false;    // the second half of each subgraph in a subgraph of its own
  int label_every = 0;    // every n-th edge labelled (0: none)
  int back_every = 0;     // every n-th node gets an edge back to an earlier layer (0: none)
  int self_every = 0;     // every n-th node gets a self edge (0: none)
  const char* direction = "TD";
};

// A random layered graph: layers of ten nodes; each node after the first layer gets an edge from
// the layer above and, half of the time, a second one from one or two layers above; up to five
// subgraphs of ten nodes in the first layers, left by their members' edges.
RandomDiagram random_diagram(std::uint32_t seed, const Shape& shape) {
  std::mt19937 rng(seed);
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
  auto name = [](int i) { return "n" + std::to_string(i); };
  const int n = shape.nodes;
  const int layer = 10;
  const int groups = std::max(1, std::min(5, n / 20));
  const int group_size = std::min(10, n / (2 * groups));
  RandomDiagram out;
  std::string& text = out.text;
  text = std::string("graph ") + shape.direction + "\n";
  // Spread the subgraphs over the first layers: group g takes every groups-th node.
  std::vector<int> group_of(static_cast<std::size_t>(n), -1);
  for (int g = 0; g < groups; ++g) {
    for (int k = 0; k < group_size; ++k) group_of[static_cast<std::size_t>(g + k * groups)] = g;
  }
  for (int g = 0; g < groups; ++g) {
    const std::string sg = "s" + std::to_string(g);
    const std::string inner = sg + "i";
    text += "subgraph " + sg + "\n";
    std::vector<int> members;
    for (int i = 0; i < n; ++i) {
      if (group_of[static_cast<std::size_t>(i)] == g) members.push_back(i);
    }
    const std::size_t split = shape.nested ? members.size() / 2 : members.size();
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (k == split) text += "subgraph " + inner + "\n";
      const std::string id = name(members[k]);
      text += id + "[Node " + std::to_string(members[k] * 37 % 1000) + "]\n";
      if (k >= split) {
        out.membership.node_subgraphs[id] = {inner, sg};
      } else {
        out.membership.node_subgraphs[id] = {sg};
      }
    }
    if (split < members.size()) {
      text += "end\n";
      out.membership.subgraph_ancestors[inner] = {sg};
    }
    text += "end\n";
  }
  for (int i = 0; i < n; ++i) {
    if (group_of[static_cast<std::size_t>(i)] < 0) {
      text += name(i) + "[Node " + std::to_string(i * 37 % 1000) + "]\n";
    }
  }
  int edges = 0;
  auto edge = [&](int from, int to) {
    ++edges;
    if (shape.label_every && edges % shape.label_every == 0) {
      text += name(from) + " -->|l" + std::to_string(edges) + "| " + name(to) + "\n";
    } else {
      text += name(from) + " --> " + name(to) + "\n";
    }
  };
  for (int i = layer; i < n; ++i) {
    const int l = i / layer;
    edge((l - 1) * layer + below(layer), i);
    if (below(2) == 0) {
      const int back = l >= 2 && below(3) == 0 ? 2 : 1;
      edge((l - back) * layer + below(layer), i);
    }
    if (shape.back_every && i % shape.back_every == 0 && l >= 2) edge(i, below(l - 1) * layer);
    if (shape.self_every && i % shape.self_every == 0) edge(i, i);
  }
  return out;
}

// A wide fan: trees from three roots, each node with three to eight children, one node in five
// with an edge into a sibling's subtree and one in thirty-three with an edge back to an ancestor,
// labels of 1 to 40 characters with spaces and letters outside ASCII, one edge in ten labelled,
// and subgraphs nested two and three deep around a node and its children, each with an edge from
// the subgraph to the tree parent of its first node.
RandomDiagram random_fan(std::uint32_t seed, int n) {
  std::mt19937 rng(seed);
  auto below = [&](int k) { return static_cast<int>(rng() % static_cast<std::uint32_t>(k)); };
  auto name = [](int i) { return "n" + std::to_string(i); };
  static const char* const kLetters[] = {"a", "e", "k", "o", "s", "t", "é", "ü", "ß", "ø", "ж", "λ"};
  std::vector<int> parent(static_cast<std::size_t>(n), -1);
  std::vector<std::vector<int>> children(static_cast<std::size_t>(n));
  std::vector<std::pair<int, int>> edges;
  int made = std::min(n, 3);
  for (int v = 0; v < n && made < n; ++v) {
    for (int k = 3 + below(6); k > 0 && made < n; --k, ++made) {
      parent[static_cast<std::size_t>(made)] = v;
      children[static_cast<std::size_t>(v)].push_back(made);
      edges.emplace_back(v, made);
    }
  }
  for (int u = 3; u < n; ++u) {
    const auto& siblings = children[static_cast<std::size_t>(parent[static_cast<std::size_t>(u)])];
    if (below(5) == 0 && siblings.size() > 1) {
      int v = siblings[static_cast<std::size_t>(below(static_cast<int>(siblings.size())))];
      if (below(2) == 0 && !children[static_cast<std::size_t>(v)].empty()) {
        v = children[static_cast<std::size_t>(v)].front();
      }
      if (v != u) edges.emplace_back(u, v);
    }
    if (below(33) == 0) edges.emplace_back(u, parent[static_cast<std::size_t>(u)] >= 3 ? parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(u)])] : 0);
  }
  RandomDiagram out;
  std::vector<int> group(static_cast<std::size_t>(n), -1);
  std::vector<int> group_parent;
  std::vector<int> group_top;
  for (int top0 = 3; top0 < std::min(n, 40); top0 += 4) {
    int top = top0, enclosing = -1;
    for (int level = 0; level < (top0 % 8 == 3 ? 2 : 3); ++level) {
      const int id = static_cast<int>(group_parent.size());
      group_parent.push_back(enclosing);
      group_top.push_back(top);
      group[static_cast<std::size_t>(top)] = id;
      for (int child : children[static_cast<std::size_t>(top)]) group[static_cast<std::size_t>(child)] = id;
      if (children[static_cast<std::size_t>(top)].empty()) break;
      enclosing = id;
      top = children[static_cast<std::size_t>(top)].back();
    }
  }
  auto label = [&]() {
    std::string text;
    const int length = 1 + below(40);
    for (int i = 0; i < length; ++i) {
      text += i > 1 && i + 1 < length && below(5) == 0 && text.back() != ' ' ? " " : kLetters[below(12)];
    }
    return text;
  };
  std::string& text = out.text;
  text = "graph TD\n";
  auto chain = [&](int g) {
    std::vector<std::string> up;
    for (int at = g; at >= 0; at = group_parent[static_cast<std::size_t>(at)]) up.push_back("f" + std::to_string(at));
    return up;
  };
  std::function<void(int)> write_group = [&](int g) {
    text += "subgraph f" + std::to_string(g) + "\n";
    for (int i = 0; i < n; ++i) {
      if (group[static_cast<std::size_t>(i)] != g) continue;
      text += name(i) + "[" + label() + "]\n";
      out.membership.node_subgraphs[name(i)] = chain(g);
    }
    for (std::size_t inner = 0; inner < group_parent.size(); ++inner) {
      if (group_parent[inner] == g) write_group(static_cast<int>(inner));
    }
    text += "end\n";
    std::vector<std::string> up = chain(g);
    up.erase(up.begin());
    if (!up.empty()) out.membership.subgraph_ancestors["f" + std::to_string(g)] = up;
  };
  for (std::size_t g = 0; g < group_parent.size(); ++g) {
    if (group_parent[g] < 0) write_group(static_cast<int>(g));
  }
  for (int i = 0; i < n; ++i) {
    if (group[static_cast<std::size_t>(i)] < 0) text += name(i) + "[" + label() + "]\n";
  }
  for (std::size_t e = 0; e < edges.size(); ++e) {
    text += name(edges[e].first) + ((e + 1) % 10 == 0 ? " -->|e" + std::to_string(e) + "| " : " --> ") +
            name(edges[e].second) + "\n";
  }
  for (std::size_t g = 0; g < group_top.size(); ++g) {
    const int up = parent[static_cast<std::size_t>(group_top[g])];
    if (up >= 0) text += "f" + std::to_string(g) + " --> " + name(up) + "\n";
  }
  return out;
}

// A random graph of the kind whose subgraph edges once lost their labels' room: any direction;
// rectangles, rounded boxes, rhombi, stadiums and circles with labels up to a long one; two to
// five subgraphs nested up to three deep; a hub, and a quarter of the nodes with an edge back;
// and edges whose end is a subgraph: between a subgraph and a member of it, between a subgraph
// and one inside it, and between a subgraph and a node outside it. Half of the edges labelled.
RandomDiagram random_subgraph_edges(std::uint32_t seed, int n) {
  std::mt19937 rng(seed);
  auto below = [&](int k) { return static_cast<int>(rng() % static_cast<std::uint32_t>(k)); };
  auto name = [](int i) { return "n" + std::to_string(i); };
  auto group_name = [](int g) { return "g" + std::to_string(g); };
  static const char* const kDirections[] = {"TD", "BT", "LR", "RL"};
  static const char* const kWords[] = {"load", "the", "parse", "a rather long label for it", "x", "check it"};
  auto words = [&] {
    std::string text = kWords[below(6)];
    if (below(3) == 0) text += std::string(" ") + kWords[below(6)];
    return text;
  };
  auto shaped = [&](const std::string& label) {
    switch (below(6)) {
      case 0: return "{" + label + "}";
      case 1: return "([" + label + "])";
      case 2: return "((" + label + "))";
      case 3: return "(" + label + ")";
      default: return "[" + label + "]";
    }
  };
  RandomDiagram out;
  std::string& text = out.text;
  text = std::string("graph ") + kDirections[below(4)] + "\n";
  const int groups = 2 + below(4);
  std::vector<int> parent(static_cast<std::size_t>(groups), -1), depth(static_cast<std::size_t>(groups), 0);
  for (int g = 1; g < groups; ++g) {
    const int p = below(g + 1) - 1;
    if (p >= 0 && depth[static_cast<std::size_t>(p)] < 2) {
      parent[static_cast<std::size_t>(g)] = p;
      depth[static_cast<std::size_t>(g)] = depth[static_cast<std::size_t>(p)] + 1;
    }
  }
  std::vector<std::vector<int>> members(static_cast<std::size_t>(groups));
  std::vector<int> group_of(static_cast<std::size_t>(n), -1);
  for (int i = 0; i < n; ++i) {
    if (below(2) == 0) continue;
    group_of[static_cast<std::size_t>(i)] = below(groups);
    members[static_cast<std::size_t>(group_of[static_cast<std::size_t>(i)])].push_back(i);
  }
  for (int g = 0; g < groups; ++g) {
    if (!members[static_cast<std::size_t>(g)].empty()) continue;
    group_of.push_back(g);  // a subgraph without nodes gets one of its own
    members[static_cast<std::size_t>(g)].push_back(n++);
  }
  auto chain = [&](int g) {
    std::vector<std::string> up;
    for (int at = g; at >= 0; at = parent[static_cast<std::size_t>(at)]) up.push_back(group_name(at));
    return up;
  };
  std::function<void(int)> write = [&](int g) {
    text += "subgraph " + group_name(g) + (below(2) ? " [Group " + std::to_string(g) + "]" : "") + "\n";
    for (int i : members[static_cast<std::size_t>(g)]) {
      text += name(i) + shaped(words()) + "\n";
      out.membership.node_subgraphs[name(i)] = chain(g);
    }
    for (int h = 0; h < groups; ++h) {
      if (parent[static_cast<std::size_t>(h)] == g) write(h);
    }
    text += "end\n";
    std::vector<std::string> up = chain(g);
    up.erase(up.begin());
    if (!up.empty()) out.membership.subgraph_ancestors[group_name(g)] = up;
  };
  for (int g = 0; g < groups; ++g) {
    if (parent[static_cast<std::size_t>(g)] < 0) write(g);
  }
  for (int i = 0; i < n; ++i) {
    if (group_of[static_cast<std::size_t>(i)] < 0) text += name(i) + shaped(words()) + "\n";
  }
  auto edge = [&](const std::string& from, const std::string& to) {
    text += from + (below(2) ? " -->|" + words() + "| " : " --> ") + to + "\n";
  };
  const int hub = below(n);
  for (int i = 1; i < n; ++i) {
    edge(name(below(i)), name(i));
    if (below(4) == 0) edge(name(i), name(below(i)));
    if (below(6) == 0) edge(name(hub), name(i));
  }
  auto holds = [&](int outer, int g) {
    for (int at = g; at >= 0; at = parent[static_cast<std::size_t>(at)]) {
      if (at == outer) return true;
    }
    return false;
  };
  for (int g = 0; g < groups; ++g) {
    const std::vector<int>& own = members[static_cast<std::size_t>(g)];
    const std::string member = name(own[static_cast<std::size_t>(below(static_cast<int>(own.size())))]);
    if (below(2)) {
      edge(member, group_name(g));
    } else {
      edge(group_name(g), member);
    }
    const int other = below(n);
    const int other_group = group_of[static_cast<std::size_t>(other)];
    if (other_group < 0 || !holds(g, other_group)) {
      if (below(2)) {
        edge(group_name(g), name(other));
      } else {
        edge(name(other), group_name(g));
      }
    }
    for (int h = 0; h < groups; ++h) {
      if (parent[static_cast<std::size_t>(h)] != g || below(2)) continue;
      if (below(2)) {
        edge(group_name(g), group_name(h));
      } else {
        edge(group_name(h), group_name(g));
      }
    }
  }
  return out;
}

LayoutResult flowchart_layout(const std::string& text) {
  return compute_layout_with_config(parse_mermaid(text), RenderConfig{});
}

TEST(LayoutProperties, RandomLayeredGraphsKeepEveryPromise) {
  const Shape shapes[] = {
      {100},
      {60, true, 5, 0, 0},
      {80, false, 4, 7, 11},
      {120, true, 6, 9, 13, "LR"},
      {40, true, 3, 5, 7, "BT"},
      {300, true, 8, 17, 23},
  };
  // Seeds of a wider search that once broke a promise: nodes dropped from a rank when the
  // subgraph constraints formed a cycle (15, 19), a label without room beside a parallel edge
  // (33, 44), sibling subgraphs swapping sides between ranks (1006, 1036), a node centred onto a
  // label (1054, 1109).
  const std::pair<std::size_t, std::uint32_t> found[] = {{0, 15},   {0, 19},   {1, 33},  {1, 44},
                                                         {0, 1006}, {0, 1036}, {1, 1054}, {2, 1109}};
  auto check = [](const RandomDiagram& d) {
    const LayoutResult r = flowchart_layout(d.text);
    std::vector<std::string> broken = broken_promises(r, d.membership);
    for (std::string& line : curves_through_nodes(r)) broken.push_back("edge " + line);
    const std::string svg = render_mermaid_to_svg(d.text);
    for (std::string& line : test::texts_outside_view(svg)) {
      broken.push_back("text outside the view: " + line);
    }
    // Every arrow ends in a drawn segment that runs into its box, its head on the border.
    const test::DrawnDiagram drawing = test::read_drawing(svg);
    for (std::string& line : test::ends_not_pointing_in(drawing)) broken.push_back(line);
    for (std::string& line : test::markers_off_their_border(drawing)) broken.push_back(line);
    return broken;
  };
  for (const auto& [shape, seed] : found) {
    const std::vector<std::string> broken = check(random_diagram(seed, shapes[shape]));
    EXPECT_TRUE(broken.empty()) << "seed " << seed << test::joined(broken);
  }
  std::uint32_t seed = 1;
  for (const Shape& shape : shapes) {
    for (int run = 0; run < 3; ++run, ++seed) {
      const std::vector<std::string> broken = check(random_diagram(seed, shape));
      EXPECT_TRUE(broken.empty()) << "seed " << seed << ", " << shape.nodes << " nodes"
                                  << test::joined(broken);
    }
  }
  for (const int nodes : {40, 100, 160}) {
    for (int run = 0; run < 3; ++run, ++seed) {
      const std::vector<std::string> broken = check(random_fan(seed, nodes));
      EXPECT_TRUE(broken.empty()) << "fan seed " << seed << ", " << nodes << " nodes" << test::joined(broken);
    }
  }
}

TEST(LayoutProperties, SubgraphsLeaveNoEmptyBandBesideTheDrawing) {
  // Frames once stood far from the left edge when the subgraphs' members were centred on each
  // other, and a node beside a subgraph once started 35 in.
  for (const char* text : {
           "graph TD\nsubgraph S1\nA\nend\nsubgraph S2\nD\nend\nA --> D",
           "graph TD\nsubgraph S1\nA\nend\nA --> D",
           "graph TD\nsubgraph S1\nA\nB\nend\nsubgraph S2\nD\nend\nsubgraph S3\nE\nend\n"
           "A --> D\nB --> E\nD --> E",
           "graph BT\nsubgraph S1\nA\nend\nsubgraph S2\nD\nend\nA --> D",
           "graph LR\nsubgraph S1\nA\nend\nsubgraph S2\nD\nend\nA -->|over| D",
           "graph RL\nsubgraph S1\nA\nend\nsubgraph S2\nD\nend\nA --> D\nD --> C",
           "graph TD\nsubgraph Outer\nsubgraph Inner\nA\nend\nB\nend\nA --> B\nB --> C",
       }) {
    const Margins m = margins_of(flowchart_layout(text));
    EXPECT_DOUBLE_EQ(m.left, 8) << text;
    EXPECT_DOUBLE_EQ(m.top, 8) << text;
    EXPECT_DOUBLE_EQ(m.right, 8) << text;
    EXPECT_DOUBLE_EQ(m.bottom, 8) << text;
  }
}

TEST(LayoutProperties, OtherEdgesKeepOutOfEdgeLabels) {
  // Many labels on tall ranks, top to bottom and left to right, with subgraphs, loops and back
  // edges, and fans with long labels: an edge runs through another edge's label at most once in
  // twenty labels (the routes once turned beside ranks that held only labels, through them: three
  // labels in four on these graphs).
  const Shape shapes[] = {{120, false, 3, 0, 0, "LR"}, {100, true, 3, 9, 13, "LR"}, {120, true, 2, 0, 11}};
  std::size_t labels = 0;
  std::vector<std::string> crossed;
  auto count = [&](const std::string& text) {
    const test::DrawnDiagram drawing = test::read_drawing(render_mermaid_to_svg(text));
    labels += drawing.labels.size();
    for (std::string& line : test::edges_through_labels(drawing)) crossed.push_back(std::move(line));
  };
  std::uint32_t seed = 71;
  for (const Shape& shape : shapes) {
    for (int run = 0; run < 2; ++run) count(random_diagram(seed++, shape).text);
  }
  count(random_fan(seed++, 160).text);
  ASSERT_GT(labels, 200u);
  EXPECT_LE(crossed.size() * 20, labels) << crossed.size() << " of " << labels << test::joined(crossed);
}

TEST(LayoutProperties, HeadsLieAlongTheirLinesAndEdgesKeepApart) {
  // Wide fans and random layered graphs: every arrowhead lies along the last 12 units of its line
  // (nearly half of them once turned off a long flat run into a short stub), and edges hardly ever
  // run within 2 units of each other for most of their length (49 pairs of these 641 edges once
  // did: spread ends met again in one point out from their side, and runs across a gap shared one
  // line; later runs across on tracks of their own were lifted onto one line to give the arrows
  // below them their straight run, and a back edge ran beside its forward edge); edges between
  // the same two nodes and ends spread on one side never do.
  std::vector<std::string> hooked, together;
  std::size_t heads = 0;
  auto check = [&](const std::string& text) {
    const test::DrawnDiagram drawing = test::read_drawing(render_mermaid_to_svg(text));
    heads += drawing.edges.size();
    for (std::string& line : test::hooked_heads(drawing)) hooked.push_back(std::move(line));
    for (std::string& line : test::edges_running_together(drawing)) together.push_back(std::move(line));
  };
  std::uint32_t seed = 91;
  for (const int nodes : {60, 100, 100}) check(random_fan(seed++, nodes).text);
  check(random_diagram(seed++, Shape{100, true, 4, 9, 0}).text);
  check(random_diagram(seed++, Shape{100, false, 4, 0, 0, "LR"}).text);
  ASSERT_GT(heads, 600u);
  EXPECT_EQ(test::joined(hooked), "");
  // One pair is left: on the left-to-right graph a straight edge between two ranks runs beside a
  // long edge's lane where it crosses a rank closed between them.
  EXPECT_LE(together.size(), 1u) << test::joined(together);

  const test::DrawnDiagram parallel = test::read_drawing(render_mermaid_to_svg(
      "graph TD\nA --> B\nA --> B\nA --> B\nA --> C\nC --> D\nA --> D\nA --> D\nX --> D\nY --> D\n"
      "A --> E[A wide node on the right]\nA --> F\nA --> G"));
  EXPECT_EQ(test::joined(test::edges_running_together(parallel)), "");
  EXPECT_EQ(test::joined(test::hooked_heads(parallel)), "");
}

// The label boxes the drawing shows on a node, and those less than 8 from an edge of its view.
std::vector<std::string> labels_on_nodes_or_edges(const LayoutResult& r, const std::string& svg) {
  const test::ViewBox view = test::view_box_of(svg);
  std::vector<std::string> out;
  for (const test::DrawnBox& label : test::read_drawing(svg).labels) {
    const Box box{label.left, label.top, label.right, label.bottom};
    for (const auto& [id, node] : r.nodes) {
      if (overlap(box, box_of(node))) out.push_back(label.what + " on " + id);
    }
    if (box.left < view.x + 8 - 1e-9 || box.top < view.y + 8 - 1e-9 ||
        box.right > view.x + view.width - 8 + 1e-9 || box.bottom > view.y + view.height - 8 + 1e-9) {
      out.push_back(label.what + " within 8 of an edge of the view");
    }
  }
  return out;
}

TEST(LayoutProperties, SubgraphEdgeLabelsHaveRoomOfTheirOwn) {
  // Edges whose end is a subgraph, labelled: their label boxes once lay on the nodes beside the
  // frame (those between a subgraph and its own members had no room at all), and label boxes
  // reached to 2 from the edge of the view.
  auto check = [](const std::string& text, const Membership& membership) {
    const LayoutResult r = flowchart_layout(text);
    std::vector<std::string> broken = broken_promises(r, membership);
    for (std::string& line : curves_through_nodes(r)) broken.push_back("edge " + line);
    for (std::string& line : curves_through_titles(r)) broken.push_back("edge " + line);
    for (std::string& line : labels_on_nodes_or_edges(r, render_mermaid_to_svg(text))) broken.push_back(line);
    return broken;
  };
  using Groups = std::map<std::string, std::vector<std::string>>;
  const std::pair<const char*, Membership> cases[] = {
      // to and from the frame of the subgraph a node is in
      {"graph TD\nsubgraph S [Group]\nA --> B\nend\nA -->|to its frame| S\nS -->|from its frame| B",
       {Groups{{"A", {"S"}}, {"B", {"S"}}}, {}}},
      // out of a subgraph and into it from a node outside
      {"graph LR\nsubgraph S\nA\nB\nend\nC\nA --> B\nS -->|leaves| C\nC -->|enters| S",
       {Groups{{"A", {"S"}}, {"B", {"S"}}}, {}}},
      // between a subgraph and one inside it, and from a node two deep to the outer frame
      {"graph TD\nsubgraph Outer\nsubgraph Inner\nX --> Y\nend\nZ\nend\nOuter -->|into the inner one| Inner\n"
       "Inner -->|back out| Outer\nX -->|two deep| Outer\nZ --> X",
       {Groups{{"X", {"Inner", "Outer"}}, {"Y", {"Inner", "Outer"}}, {"Z", {"Outer"}}},
        Groups{{"Inner", {"Outer"}}}}},
      {"graph BT\nsubgraph S\nA --> B --> C\nend\nD --> A\nC -->|a rather long label for the frame| S\nS -->|out| D",
       {Groups{{"A", {"S"}}, {"B", {"S"}}, {"C", {"S"}}}, {}}},
      // between two subgraphs side by side
      {"graph RL\nsubgraph S1\nA --> B\nend\nsubgraph S2\nC --> D\nend\nS1 -->|between frames| S2\nB -->|x| S1",
       {Groups{{"A", {"S1"}}, {"B", {"S1"}}, {"C", {"S2"}}, {"D", {"S2"}}}, {}}},
      // the node a subgraph's edge reaches leads back into it: it cannot lie beyond the frame
      {"graph TD\nsubgraph S\nA --> B\nend\nB --> C\nS -->|from S| C\nC --> A",
       {Groups{{"A", {"S"}}, {"B", {"S"}}}, {}}},
      // from a titled frame to its own member, unlabelled and labelled: the hook once came down
      // through the title
      {"graph TD\nsubgraph S [Title]\nA\nend\nS --> A", {Groups{{"A", {"S"}}}, {}}},
      {"graph TD\nsubgraph S [Title]\nA\nB\nC\nend\nS -->|e| B",
       {Groups{{"A", {"S"}}, {"B", {"S"}}, {"C", {"S"}}}, {}}},
  };
  for (const auto& [text, membership] : cases) EXPECT_EQ(test::joined(check(text, membership)), "") << text;
  // Random graphs of 36 to 76 nodes (once, on a family like these, 342 of 2,509 such labels lay
  // on a node, against 1 of 2,648 labels of edges between nodes).
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    const RandomDiagram d = random_subgraph_edges(seed, 36 + static_cast<int>(seed % 3) * 20);
    EXPECT_EQ(test::joined(check(d.text, d.membership)), "") << "seed " << seed;
  }
}

TEST(LayoutProperties, EdgeLabelsKeepOffArrowheads) {
  // Graphs of the kind above, of 6 to 12 nodes, and larger ones of a wider search: once about one
  // in a hundred had a label's box on an arrowhead, all of it or a part, its own edge's or
  // another's (the label of an edge into a frame where the edge turned into the frame's side, a
  // label by a frame's port where an edge came back onto the frame, labels pushed apart onto the
  // heads beside them).
  std::vector<std::pair<std::uint32_t, int>> graphs = {{64, 18}, {583, 54}, {614, 72}, {788, 40}};
  for (std::uint32_t seed = 1; seed <= 300; ++seed) graphs.emplace_back(seed, 6 + static_cast<int>(seed % 3) * 3);
  std::vector<std::string> broken;
  for (const auto& [seed, nodes] : graphs) {
    const RandomDiagram d = random_subgraph_edges(seed, nodes);
    for (std::string& line : test::heads_under_labels(test::read_drawing(render_mermaid_to_svg(d.text)))) {
      broken.push_back("seed " + std::to_string(seed) + ": " + line);
    }
  }
  EXPECT_EQ(test::joined(broken), "");
}

// Segments of edge routes that pass through a node other than the edge's own ends.
std::vector<std::string> edges_through_nodes(const LayoutResult& r) {
  std::vector<std::string> out;
  for (const LayoutEdge& e : r.edges) {
    for (const auto& [id, node] : r.nodes) {
      if (id == e.from || id == e.to) continue;
      const Box b = box_of(node);
      for (std::size_t i = 0; i + 1 < e.points.size(); ++i) {
        // Sample the segment: enough for boxes tens of units wide.
        const Point a = e.points[i], c = e.points[i + 1];
        bool crosses = false;
        for (int k = 0; k <= 64 && !crosses; ++k) {
          const double t = k / 64.0;
          const Point p{a.x + (c.x - a.x) * t, a.y + (c.y - a.y) * t};
          crosses = p.x > b.left + 1 && p.x < b.right - 1 && p.y > b.top + 1 && p.y < b.bottom - 1;
        }
        if (crosses) {
          out.push_back(e.from + ">" + e.to + " through " + id);
          break;
        }
      }
    }
  }
  return out;
}

TEST(LayoutProperties, StateLabelsAndLoopsKeepClearOfTheStates) {
  const LayoutResult r = compute_layout(parse_state_diagram(
      "stateDiagram-v2\n[*] --> Idle\nIdle --> Running\nRunning --> Paused : pause\n"
      "Paused --> Running : resume\nRunning --> Completed\nRunning --> Failed\n"
      "Completed --> [*]"));
  EXPECT_EQ(test::joined(broken_promises(r, {}, 6.7)), "");
  EXPECT_EQ(test::joined(edges_through_nodes(r)), "");
}

TEST(LayoutProperties, BackEdgesStayOnTheCanvas) {
  for (const char* text : {"graph TD\nA --> B\nB --> C\nC --> D\nD --> A",
                           "graph TD\nA[Start] --> B[Work]\nB --> C[Check]\nC -->|retry| A",
                           "graph LR\nA --> B --> C\nC -->|again| A\nC --> C",
                           "graph BT\nA --> B\nB --> C\nC --> A"}) {
    const LayoutResult r = flowchart_layout(text);
    EXPECT_EQ(test::joined(broken_promises(r, {})), "") << text;
    EXPECT_EQ(test::joined(edges_through_nodes(r)), "") << text;
  }
}

TEST(LayoutProperties, ParallelEdgesGetRoutesAndLabelPlacesOfTheirOwn) {
  // Two labels on one pair of nodes, and a label followed by a bare edge on the same pair (whose
  // label once lost its room and landed on the node beside the edge).
  for (const char* text : {"graph TD\nA -->|one| B\nA -->|two| B",
                           "graph TD\nA --> C\nC --> D\nA -->|a much longer label| D\nA --> D\nA --> E\nE --> D",
                           "graph LR\nA -->|go| B\nB -->|back| A\nB -->|again| A"}) {
    const LayoutResult r = flowchart_layout(text);
    EXPECT_EQ(test::joined(broken_promises(r, {})), "") << text;
    std::vector<Box> labels;
    for (const LayoutEdge& e : r.edges) {
      if (!e.label_position) continue;
      const double w = 8.0 * static_cast<double>(e.label->size()) + 4;
      labels.push_back({e.label_position->x - w / 2, e.label_position->y - 12,
                        e.label_position->x + w / 2, e.label_position->y + 12});
    }
    for (std::size_t i = 0; i < labels.size(); ++i) {
      for (std::size_t j = i + 1; j < labels.size(); ++j) {
        EXPECT_FALSE(overlap(labels[i], labels[j])) << text << ": labels " << i << " and " << j;
      }
    }
  }
}

}  // namespace
}  // namespace orvex::diagram
