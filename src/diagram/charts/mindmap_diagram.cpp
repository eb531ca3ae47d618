#include "diagram/charts/mindmap_diagram.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "diagram/layout_model.h"
#include "diagram/number_format.h"
#include "diagram/source_text.h"
#include "diagram/svg_text.h"
#include "diagram/text_width.h"
#include "diagram/unicode.h"

namespace orvex::diagram::mindmap_diagram {
namespace {

struct PlacedNode {
  std::size_t node;
  double x, y, width, height;
};

struct PlacedEdge {
  std::optional<std::size_t> section;
  double parent_x, parent_y, child_x, child_y;
  double depth;
  bool sideways = false;  ///< from its parent's side to its child's, level at both ends
};

struct PaletteRow {
  const char* fill;
  const char* text;
};
constexpr std::array<PaletteRow, 8> kPalette = {{
    {"hsl(60, 100%, 73.53%)", "black"},
    {"hsl(80, 100%, 76.27%)", "black"},
    {"hsl(270, 100%, 76.27%)", "black"},
    {"hsl(300, 100%, 76.27%)", "black"},
    {"hsl(330, 100%, 76.27%)", "black"},
    {"hsl(0, 100%, 76.27%)", "black"},
    {"hsl(30, 100%, 76.27%)", "black"},
    {"hsl(90, 100%, 76.27%)", "black"},
}};
constexpr PaletteRow kRootColours = {"hsl(240, 100%, 46.27%)", "#ffffff"};

// The text between the first `open` and a final `close`, trimmed, when `t` ends with `close`
// and that part is not empty before trimming.
std::optional<std::string_view> delimited(std::string_view t, std::string_view open,
                                          std::string_view close) {
  std::size_t start = t.find(open);
  if (start == std::string_view::npos || !t.ends_with(close)) return std::nullopt;
  std::size_t inner_start = start + open.size();
  std::size_t inner_end = t.size() - close.size();
  if (inner_start >= inner_end) return std::nullopt;
  return trim(t.substr(inner_start, inner_end - inner_start));
}

MindmapNode node_from_line(std::string_view t, bool first) {
  struct Test {
    std::string_view open, close;
    MindmapShape shape;
  };
  static constexpr std::array<Test, 5> kTests = {{
      {"((", "))", MindmapShape::Circle},
      {"{{", "}}", MindmapShape::Hexagon},
      {"))", "((", MindmapShape::Bang},
      {"[", "]", MindmapShape::Square},
      {"(", ")", MindmapShape::Rounded},
  }};
  MindmapNode node;
  for (const Test& test : kTests) {
    if (std::optional<std::string_view> inner = delimited(t, test.open, test.close)) {
      node.text = std::string(*inner);
      node.shape = test.shape;
      return node;
    }
  }
  node.text = std::string(t);
  node.shape = first ? MindmapShape::Circle : MindmapShape::Default;
  return node;
}

std::size_t indentation(std::string_view raw) {
  std::size_t count = 0;
  while (count < raw.size() && (raw[count] == ' ' || raw[count] == '\t')) ++count;
  return count;
}

}  // namespace

NodeList parse_mindmap(std::string_view source) {
  NodeList nodes;
  struct Frame {
    std::size_t indent;
    std::size_t node;
  };
  std::vector<Frame> stack;  // stack.front() holds the root
  auto pop_into_parent = [&] {
    std::size_t child = stack.back().node;
    stack.pop_back();
    nodes[stack.back().node].children.push_back(child);
  };
  bool header_seen = false;
  for (const SourceLine& line : source_lines(source)) {
    std::string_view t = line.text;
    if (t.empty() || is_comment(t)) continue;
    if (!header_seen) {
      expect_declaration(line, "mindmap");
      header_seen = true;
      continue;
    }
    std::size_t depth = indentation(line.raw);
    if (t.starts_with("::")) continue;
    nodes.push_back(node_from_line(t, nodes.empty()));
    while (!stack.empty() && stack.back().indent >= depth) {
      if (stack.size() == 1) {
        stack.front().indent = depth;
        break;
      }
      pop_into_parent();
    }
    stack.push_back({depth, nodes.size() - 1});
  }
  while (stack.size() > 1) pop_into_parent();
  if (nodes.empty()) fail_parse(0, "No nodes found in mindmap");
  return nodes;
}

namespace {

// Root children take their position as section; every other node inherits its parent's.
// Parents precede children in the list, so one forward pass reaches every node.
void assign_sections(NodeList& nodes) {
  for (std::size_t i = 0; i < nodes[0].children.size(); ++i) {
    nodes[nodes[0].children[i]].section = i;
  }
  for (std::size_t n = 1; n < nodes.size(); ++n) {
    for (std::size_t child : nodes[n].children) nodes[child].section = nodes[n].section;
  }
}

// The number of leaves below each node (1 for a leaf), children summed in order. Children
// follow their parent in the list, so a backward pass sees them first.
std::vector<double> subtree_weights(const NodeList& nodes) {
  std::vector<double> weights(nodes.size(), 1.0);
  for (std::size_t n = nodes.size(); n-- > 0;) {
    if (nodes[n].children.empty()) continue;
    double sum = 0;
    for (std::size_t child : nodes[n].children) sum += weights[child];
    weights[n] = std::max(1.0, sum);
  }
  return weights;
}

struct Size {
  double width, height;
};

Size node_size(const MindmapNode& node) {
  double t = display_width_units(node.text) * 8.5;
  switch (node.shape) {
    case MindmapShape::Circle: {
      double w = std::max(std::max(t, 16.0) + 40, 60.0);
      return {w, w};
    }
    case MindmapShape::Bang: return {std::max(t + 37.5, 50.0), 53.5};
    case MindmapShape::Hexagon: return {std::max(t + 45, 50.0), 46};
    default: return {std::max(t + 30, 40.0), 46};
  }
}

struct Layout {
  std::vector<PlacedNode> nodes;
  std::vector<PlacedEdge> edges;
  std::vector<std::size_t> parent;  ///< placed index of each placed node's parent (root: itself)
  std::vector<std::size_t> depth;   ///< 0 for the root
};

// Places the tree with the ring radius and every fan radius multiplied by the factor of the depth
// they lead to (factors[d] for the branches that end at depth d); all factors 1 is the plain
// layout. Centres are around the root at (0, 0).
Layout place_mindmap(const NodeList& nodes, const std::vector<double>& weights,
                     const std::vector<double>& factors) {
  auto factor = [&](std::size_t depth) { return depth < factors.size() ? factors[depth] : 1.0; };
  Layout layout;
  Size root_size = node_size(nodes[0]);
  layout.nodes.push_back({0, 0, 0, root_size.width, root_size.height});
  layout.parent.push_back(0);
  layout.depth.push_back(0);

  struct Pending {
    std::size_t node, parent;
    double depth, parent_x, parent_y, angle, radius;
  };
  std::vector<Pending> stack;
  // Pushes the children of `node` in reverse so that they are placed in text order, each with
  // its share of the arc [cursor, cursor + fan).
  auto push_children = [&](std::size_t node, std::size_t placed, double depth, double x, double y,
                           double cursor, double fan, bool full_circle, double radius) {
    const std::vector<std::size_t>& children = nodes[node].children;
    double total = 0;
    for (std::size_t child : children) total += weights[child];
    std::vector<Pending> ordered;
    ordered.reserve(children.size());
    for (std::size_t child : children) {
      double span = full_circle ? weights[child] / total * fan : fan * (weights[child] / total);
      ordered.push_back({child, placed, depth, x, y, cursor + span * 0.5, radius});
      cursor += span;
    }
    stack.insert(stack.end(), ordered.rbegin(), ordered.rend());
  };

  const std::size_t k = nodes[0].children.size();
  if (k > 0) {
    push_children(0, 0, 1, 0, 0, -std::numbers::pi / 2, 2 * std::numbers::pi, true,
                  (static_cast<double>(k) * 20 + 120) * factor(1));
  }
  while (!stack.empty()) {
    Pending p = stack.back();
    stack.pop_back();
    double x = p.parent_x + std::cos(p.angle) * p.radius;
    double y = p.parent_y + std::sin(p.angle) * p.radius;
    Size size = node_size(nodes[p.node]);
    const std::size_t placed = layout.nodes.size();
    layout.nodes.push_back({p.node, x, y, size.width, size.height});
    layout.parent.push_back(p.parent);
    layout.depth.push_back(static_cast<std::size_t>(p.depth));
    layout.edges.push_back({nodes[p.node].section, p.parent_x, p.parent_y, x, y, p.depth});
    std::size_t count = nodes[p.node].children.size();
    if (count == 0) continue;
    double fan = std::min(std::sqrt(static_cast<double>(count)) * 0.8, std::numbers::pi / 2);
    push_children(p.node, placed, p.depth + 1, x, y, p.angle - fan * 0.5, fan, false,
                  (p.depth * 10 + 100) * factor(static_cast<std::size_t>(p.depth) + 1));
  }
  return layout;
}

// The least room left between two drawn nodes.
constexpr double kClearance = 8;
// How far a node's underline reaches below its box.
constexpr double kUnderlineReach = 6.5;

// What a placed node covers: a circle, or a box (with its underline).
struct Extent {
  bool circle;
  double left, top, right, bottom;  // the bounding box
  double cx, cy, r;
};

Extent extent_of(const PlacedNode& placed, const MindmapNode& node, bool is_root) {
  if (node.shape == MindmapShape::Circle) {
    double r = placed.width * 0.5;
    return {true, placed.x - r, placed.y - r, placed.x + r, placed.y + r, placed.x, placed.y, r};
  }
  double below = is_root ? 0 : kUnderlineReach;
  return {false,   placed.x - placed.width * 0.5, placed.y - placed.height * 0.5,
          placed.x + placed.width * 0.5, placed.y + placed.height * 0.5 + below,
          placed.x, placed.y, 0};
}

bool too_close(const Extent& a, const Extent& b) {
  auto circle_to_box = [](const Extent& c, const Extent& box) {
    double nx = std::clamp(c.cx, box.left, box.right);
    double ny = std::clamp(c.cy, box.top, box.bottom);
    return std::hypot(c.cx - nx, c.cy - ny) < c.r + kClearance;
  };
  if (a.circle && b.circle) return std::hypot(a.cx - b.cx, a.cy - b.cy) < a.r + b.r + kClearance;
  if (a.circle) return circle_to_box(a, b);
  if (b.circle) return circle_to_box(b, a);
  return a.left < b.right + kClearance && b.left < a.right + kClearance &&
         a.top < b.bottom + kClearance && b.top < a.bottom + kClearance;
}

// The depths whose branches must grow to part two nodes that come too close: for each such pair,
// the depth just below the node where their paths from the root part.
std::vector<bool> crowded_depths(const Layout& layout, const NodeList& nodes) {
  const std::size_t n = layout.nodes.size();
  std::vector<Extent> extents;
  extents.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    extents.push_back(extent_of(layout.nodes[i], nodes[layout.nodes[i].node], i == 0));
  }
  std::vector<std::size_t> by_left(n);
  for (std::size_t i = 0; i < n; ++i) by_left[i] = i;
  std::sort(by_left.begin(), by_left.end(),
            [&](std::size_t a, std::size_t b) { return extents[a].left < extents[b].left; });
  std::size_t deepest = 0;
  for (std::size_t d : layout.depth) deepest = std::max(deepest, d);
  std::vector<bool> crowded(deepest + 1, false);
  for (std::size_t i = 0; i < n; ++i) {
    const Extent& a = extents[by_left[i]];
    for (std::size_t j = i + 1; j < n && extents[by_left[j]].left < a.right + kClearance; ++j) {
      if (!too_close(a, extents[by_left[j]])) continue;
      std::size_t u = by_left[i], v = by_left[j];
      while (layout.depth[u] > layout.depth[v]) u = layout.parent[u];
      while (layout.depth[v] > layout.depth[u]) v = layout.parent[v];
      while (u != v) {
        u = layout.parent[u];
        v = layout.parent[v];
      }
      crowded[layout.depth[u] + 1] = true;
    }
  }
  return crowded;
}

// Lays the mindmap out with the ring and fan radii as given, then, while two nodes come too close
// (long texts side by side on the ring, or many children in one fan), lengthens the branches of
// the depth where the two part until every node stands clear. Each round a crowded depth grows
// by 10 %, faster while it stays crowded, so that large fans settle in few rounds. `clear` tells
// whether every node stood clear in the end.
Layout radial_layout(const NodeList& nodes, bool& clear) {
  constexpr int kMostRounds = 64;
  const std::vector<double> weights = subtree_weights(nodes);
  std::vector<double> factors;
  std::vector<int> crowded_rounds;
  Layout layout = place_mindmap(nodes, weights, factors);
  clear = false;
  for (int round = 0; round <= kMostRounds; ++round) {
    const std::vector<bool> crowded = crowded_depths(layout, nodes);
    if (std::find(crowded.begin(), crowded.end(), true) == crowded.end()) {
      clear = true;
      break;
    }
    if (round == kMostRounds) break;
    factors.resize(std::max(factors.size(), crowded.size()), 1.0);
    crowded_rounds.resize(factors.size(), 0);
    for (std::size_t d = 0; d < crowded.size(); ++d) {
      crowded_rounds[d] = crowded[d] ? crowded_rounds[d] + 1 : 0;
      if (crowded[d]) factors[d] *= std::min(2.0, std::pow(1.1, crowded_rounds[d]));
    }
    layout = place_mindmap(nodes, weights, factors);
  }
  return layout;
}

// Whether the segment from (x1, y1) to (x2, y2) enters the extent by more than a unit.
bool segment_enters(const Extent& e, double x1, double y1, double x2, double y2) {
  if (e.circle) {
    const double lx = x2 - x1, ly = y2 - y1, length2 = lx * lx + ly * ly;
    const double t = length2 > 0 ? std::clamp(((e.cx - x1) * lx + (e.cy - y1) * ly) / length2, 0.0, 1.0) : 0;
    return std::hypot(x1 + lx * t - e.cx, y1 + ly * t - e.cy) < e.r - 1;
  }
  return segment_enters_box({x1, y1}, {x2, y2}, e.left + 1, e.top + 1, e.right - 1, e.bottom - 1);
}

// Whether some branch of the radial layout (a straight run from its parent's centre to its
// child's) passes through a node other than its two ends.
bool branch_through_node(const Layout& layout, const NodeList& nodes) {
  std::vector<Extent> extents;
  extents.reserve(layout.nodes.size());
  for (std::size_t i = 0; i < layout.nodes.size(); ++i) {
    extents.push_back(extent_of(layout.nodes[i], nodes[layout.nodes[i].node], i == 0));
  }
  for (std::size_t child = 1; child < layout.nodes.size(); ++child) {
    const std::size_t parent = layout.parent[child];
    const PlacedNode &a = layout.nodes[parent], &b = layout.nodes[child];
    for (std::size_t other = 0; other < layout.nodes.size(); ++other) {
      if (other == parent || other == child) continue;
      if (segment_enters(extents[other], a.x, a.y, b.x, b.y)) return true;
    }
  }
  return false;
}

// The balanced layout: the root in the middle, its children split into a right and a left side
// of about equal leaf counts, each side a tree growing outwards with every node kBalancedGap
// beside its parent and the subtrees of one parent stacked in text order, kSubtreeGap apart.
// Branches run in the gaps between a parent's side and its children's, so none crosses a node.
constexpr double kBalancedGap = 60;
constexpr double kSubtreeGap = 12;

Layout balanced_layout(const NodeList& nodes) {
  const std::size_t n = nodes.size();
  std::vector<Size> sizes;
  sizes.reserve(n);
  for (std::size_t i = 0; i < n; ++i) sizes.push_back(node_size(nodes[i]));
  // How tall each node's subtree stands (children follow their parent in the list).
  auto own_height = [&](std::size_t i) {
    const double below = i == 0 || nodes[i].shape == MindmapShape::Circle ? 0 : kUnderlineReach;
    return sizes[i].height + below;
  };
  std::vector<double> band(n, 0), stacked(n, 0);
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t c : nodes[i].children) stacked[i] += band[c];
    if (!nodes[i].children.empty()) stacked[i] += kSubtreeGap * static_cast<double>(nodes[i].children.size() - 1);
    band[i] = std::max(own_height(i), stacked[i]);
  }
  // The root's children: the first ones on the right, until about half the leaves are there.
  const std::vector<double> weights = subtree_weights(nodes);
  const std::vector<std::size_t>& top = nodes[0].children;
  double all = 0, right_share = 0;
  for (std::size_t c : top) all += weights[c];
  std::size_t split = 0;
  while (split < top.size() && (split == 0 || right_share + weights[top[split]] / 2 <= all / 2)) {
    right_share += weights[top[split]];
    ++split;
  }

  Layout layout;
  layout.nodes.assign(n, PlacedNode{0, 0, 0, 0, 0});
  layout.parent.assign(n, 0);
  layout.depth.assign(n, 0);
  std::vector<double> side(n, 1);  // +1 right of the root, -1 left of it
  for (std::size_t i = 0; i < n; ++i) layout.nodes[i] = {i, 0, 0, sizes[i].width, sizes[i].height};
  // Stacks `children` of node `at` on its side, centred on its middle.
  auto place_children = [&](std::size_t at, const std::vector<std::size_t>& children, double towards) {
    double height = 0;
    for (std::size_t c : children) height += band[c];
    if (!children.empty()) height += kSubtreeGap * static_cast<double>(children.size() - 1);
    double y = layout.nodes[at].y - height / 2;
    for (std::size_t c : children) {
      const double x = layout.nodes[at].x + towards * (sizes[at].width / 2 + kBalancedGap + sizes[c].width / 2);
      // A node stands in the middle of its band (with its underline, when it is taller than its
      // children), its children's stack centred on it.
      const double below = own_height(c) >= stacked[c] ? own_height(c) - sizes[c].height : 0;
      layout.nodes[c].x = x;
      layout.nodes[c].y = y + band[c] / 2 - below / 2;
      layout.parent[c] = at;
      layout.depth[c] = layout.depth[at] + 1;
      side[c] = towards;
      y += band[c] + kSubtreeGap;
    }
  };
  place_children(0, std::vector<std::size_t>(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(split)), 1);
  place_children(0, std::vector<std::size_t>(top.begin() + static_cast<std::ptrdiff_t>(split), top.end()), -1);
  for (std::size_t i = 1; i < n; ++i) place_children(i, nodes[i].children, side[i]);
  // Each branch from its parent's side to its child's facing side; from a circle, at the point
  // of its rim that faces the child (at most 60 degrees above or below level), so that the
  // branches of a round root part where they leave it.
  for (std::size_t c = 1; c < n; ++c) {
    const std::size_t p = layout.parent[c];
    const PlacedNode &a = layout.nodes[p], &b = layout.nodes[c];
    double start_x = a.x + side[c] * a.width / 2, start_y = a.y;
    if (nodes[p].shape == MindmapShape::Circle) {
      const double r = a.width / 2, limit = std::numbers::pi / 3;
      const double turn = std::clamp(std::atan2(b.y - a.y, side[c] * (b.x - b.width / 2 * side[c] - a.x)), -limit, limit);
      start_x = a.x + side[c] * r * std::cos(turn);
      start_y = a.y + r * std::sin(turn);
    }
    layout.edges.push_back({nodes[c].section, start_x, start_y, b.x - side[c] * b.width / 2, b.y,
                            static_cast<double>(layout.depth[c]), true});
  }
  return layout;
}

double area_of(const Layout& layout) {
  double left = 0, top = 0, right = 0, bottom = 0;
  for (std::size_t i = 0; i < layout.nodes.size(); ++i) {
    const PlacedNode& n = layout.nodes[i];
    const double l = n.x - n.width / 2, t = n.y - n.height / 2, r = n.x + n.width / 2, b = n.y + n.height / 2;
    if (i == 0 || l < left) left = l;
    if (i == 0 || t < top) top = t;
    if (i == 0 || r > right) right = r;
    if (i == 0 || b > bottom) bottom = b;
  }
  return (right - left + 40) * (bottom - top + 40);
}

// The radial layout where it draws the map clearly: every node clear of the others, no branch
// through a node, and no more than kRadialAreaShare of the room the balanced layout takes (long
// texts on a ring need a wide one). Otherwise the balanced layout. Then both are moved 20 units
// from the top and left edges.
constexpr double kRadialAreaShare = 5;

Layout layout_mindmap(const NodeList& nodes) {
  bool clear = false;
  Layout layout = radial_layout(nodes, clear);
  if (!clear || branch_through_node(layout, nodes)) {
    layout = balanced_layout(nodes);
  } else if (nodes.size() > 1) {
    Layout balanced = balanced_layout(nodes);
    if (area_of(layout) > kRadialAreaShare * area_of(balanced)) layout = std::move(balanced);
  }

  double min_x = 0, min_y = 0;
  for (std::size_t i = 0; i < layout.nodes.size(); ++i) {
    const PlacedNode& n = layout.nodes[i];
    double left = n.x - n.width * 0.5, top = n.y - n.height * 0.5;
    if (i == 0 || left < min_x) min_x = left;
    if (i == 0 || top < min_y) min_y = top;
  }
  double dx = 20 - min_x, dy = 20 - min_y;
  for (PlacedNode& n : layout.nodes) {
    n.x += dx;
    n.y += dy;
  }
  for (PlacedEdge& e : layout.edges) {
    e.parent_x += dx;
    e.parent_y += dy;
    e.child_x += dx;
    e.child_y += dy;
  }
  return layout;
}

std::string escape(std::string_view text) {
  return escape_xml(text, Apostrophe::Kept);
}

PaletteRow colours_of(std::optional<std::size_t> section) {
  return section ? kPalette[*section % kPalette.size()] : kRootColours;
}

void write_node(std::string& out, const PlacedNode& placed, const MindmapNode& node,
                bool is_root) {
  PaletteRow colours = is_root ? kRootColours : colours_of(node.section);
  const std::string fill = colours.fill;
  double x0 = placed.x - placed.width * 0.5;
  double y0 = placed.y - placed.height * 0.5;
  switch (node.shape) {
    case MindmapShape::Default:
    case MindmapShape::Rounded:
    case MindmapShape::Square: {
      const char* radius = node.shape == MindmapShape::Square ? "0" : "5";
      out += "<rect x=\"" + num1(x0) + "\" y=\"" + num1(y0) + "\" width=\"" +
             num1(placed.width) + "\" height=\"" + num1(placed.height) + "\" rx=\"" + radius +
             "\" ry=\"" + radius + "\" fill=\"" + fill + "\" stroke=\"none\" />";
      break;
    }
    case MindmapShape::Circle:
      out += "<circle cx=\"" + num1(placed.x) + "\" cy=\"" + num1(placed.y) + "\" r=\"" +
             num1(placed.width * 0.5) + "\" fill=\"" + fill + "\" stroke=\"none\" />";
      break;
    case MindmapShape::Bang:
      out += "<ellipse cx=\"" + num1(placed.x) + "\" cy=\"" + num1(placed.y) + "\" rx=\"" +
             num1(placed.width * 0.5) + "\" ry=\"" + num1(placed.height * 0.5) + "\" fill=\"" +
             fill + "\" stroke=\"none\" />";
      break;
    case MindmapShape::Hexagon: {
      double w = placed.width, h = placed.height;
      const double points[6][2] = {{x0 + h / 4, y0},         {x0 + w - h / 4, y0},
                                   {x0 + w, placed.y},       {x0 + w - h / 4, y0 + h},
                                   {x0 + h / 4, y0 + h},     {x0, placed.y}};
      std::string list;
      for (const auto& point : points) {
        if (!list.empty()) list += ' ';
        list += num1(point[0]) + "," + num1(point[1]);
      }
      out += "<polygon points=\"" + list + "\" fill=\"" + fill + "\" stroke=\"none\" />";
      break;
    }
  }
  if (!is_root && node.shape != MindmapShape::Circle) {
    double line_y = placed.y + placed.height * 0.5 + 5;
    out += "<line x1=\"" + num1(x0) + "\" y1=\"" + num1(line_y) + "\" x2=\"" +
           num1(x0 + placed.width) + "\" y2=\"" + num1(line_y) + "\" stroke=\"" + fill +
           "\" stroke-width=\"3\" />";
  }
  out += "<text x=\"" + num1(placed.x) + "\" y=\"" + num1(placed.y) +
         "\" text-anchor=\"middle\" dominant-baseline=\"central\" font-family=\"'trebuchet ms', "
         "verdana, arial, sans-serif\" font-size=\"16\" fill=\"" +
         colours.text + "\">" + escape(node.text) + "</text>";
}

}  // namespace

std::string render_mindmap_to_svg(std::string_view text) {
  NodeList nodes = parse_mindmap(text);
  assign_sections(nodes);
  Layout layout = layout_mindmap(nodes);

  double right = 0, bottom = 0;
  for (const PlacedNode& n : layout.nodes) {
    right = std::max(right, n.x + n.width * 0.5);
    bottom = std::max(bottom, n.y + n.height * 0.5);
  }
  double width = right + 20;
  double height = bottom + 20;

  std::string svg = "<svg xmlns=\"" + std::string(kSvgNamespace) + "\" width=\"" +
                    num(width) + "\" height=\"" + num(height) + "\" viewBox=\"0 0 " + num(width) +
                    " " + num(height) +
                    "\" aria-roledescription=\"mindmap\" role=\"graphics-document document\" "
                    "style=\"max-width: 100%;\">";
  for (const PlacedEdge& e : layout.edges) {
    const double mid_x = (e.parent_x + e.child_x) * 0.5, mid_y = (e.parent_y + e.child_y) * 0.5;
    const std::string way = e.sideways ? " C " + num1(mid_x) + "," + num1(e.parent_y) + " " + num1(mid_x) + "," +
                                             num1(e.child_y) + " "
                                       : " Q " + num1(mid_x) + "," + num1(mid_y) + " ";
    svg += "<path d=\"M " + num1(e.parent_x) + "," + num1(e.parent_y) + way + num1(e.child_x) + "," +
           num1(e.child_y) + "\" fill=\"none\" stroke=\"" +
           colours_of(e.section).fill + "\" stroke-width=\"" +
           num1(std::max(17 - 3 * e.depth, 2.0)) + "\" stroke-linecap=\"round\" />";
  }
  for (std::size_t i = 0; i < layout.nodes.size(); ++i) {
    write_node(svg, layout.nodes[i], nodes[layout.nodes[i].node], i == 0);
  }
  svg += "</svg>";
  return svg;
}

}  // namespace orvex::diagram::mindmap_diagram
