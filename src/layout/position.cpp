#include "layout/position.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "layout/util.h"

namespace orvex::layout::position {
namespace {

using Layering = std::vector<std::vector<std::string>>;
using Layers = std::vector<std::vector<int>>;

// What the coordinate assignment reads of a node.
struct Info {
  float width = 0;
  bool dummy = false;
  bool border = false;  // a cluster's border node
  char side = 0;        // label_position: 'l', 'r' or 0
  std::optional<BorderSide> border_type;
  std::size_t order = 0;
};

Info info_of(const GraphNode& n) {
  Info info;
  info.width = n.width;
  info.dummy = n.dummy.has_value();
  info.border = n.dummy == "border";
  if (n.label_position == "l") info.side = 'l';
  if (n.label_position == "r") info.side = 'r';
  info.border_type = n.border_type;
  info.order = n.order.value_or(0);
  return info;
}

float sep_of(const Info& v, const Info& w, float node_separation, float edge_separation, bool reverse) {
  float sum = v.width / 2.0f;
  float d = 0.0f;
  if (v.side == 'l') {
    d = -v.width / 2.0f;
  } else if (v.side == 'r') {
    d = v.width / 2.0f;
  }
  if (d != 0.0f) sum = reverse ? sum + d : sum - d;
  sum += (v.dummy ? edge_separation : node_separation) / 2.0f;
  sum += (w.dummy ? edge_separation : node_separation) / 2.0f;
  sum += w.width / 2.0f;
  d = 0.0f;
  if (w.side == 'l') {
    d = w.width / 2.0f;
  } else if (w.side == 'r') {
    d = -w.width / 2.0f;
  }
  if (d != 0.0f) sum = reverse ? sum + d : sum - d;
  return sum;
}

// The flat graph with its nodes numbered in node order: what the assignment reads of each node,
// predecessors and successors in the graph's order, and the layering as numbers.
struct Flat {
  std::vector<std::string> names;
  std::vector<Info> info;
  std::vector<std::vector<int>> preds;
  std::vector<std::vector<int>> succs;
  Layers layers;

  Flat(const Graph& g, const Layering& layering) {
    std::unordered_map<std::string_view, int> index;
    g.for_each_node([&](const std::string& v, const GraphNode& n) {
      index.emplace(v, static_cast<int>(names.size()));
      names.push_back(v);
      info.push_back(info_of(n));
    });
    preds.resize(names.size());
    succs.resize(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      g.for_each_predecessor(names[i], [&](const std::string& u) { preds[i].push_back(index.at(u)); });
      g.for_each_successor(names[i], [&](const std::string& w) { succs[i].push_back(index.at(w)); });
    }
    for (const auto& layer : layering) {
      std::vector<int> numbers;
      numbers.reserve(layer.size());
      for (const std::string& id : layer) numbers.push_back(index.at(id));
      layers.push_back(std::move(numbers));
    }
  }

  std::size_t size() const { return names.size(); }
};

// Conflicting pairs, unordered, with the order in which they were first found.
struct ConflictSet {
  std::unordered_set<std::uint64_t> pairs;
  std::vector<std::pair<int, int>> found;

  static std::uint64_t key(int a, int b) {
    const auto lo = static_cast<std::uint32_t>(std::min(a, b));
    const auto hi = static_cast<std::uint32_t>(std::max(a, b));
    return (static_cast<std::uint64_t>(lo) << 32) | hi;
  }
  void add(int a, int b) {
    if (pairs.insert(key(a, b)).second) found.emplace_back(a, b);
  }
  bool has(int a, int b) const { return pairs.count(key(a, b)) != 0; }

  Conflicts named(const Flat& flat) const {
    Conflicts out;
    for (const auto& [a, b] : found) add_conflict(out, flat.names[static_cast<std::size_t>(a)], flat.names[static_cast<std::size_t>(b)]);
    return out;
  }
};

void type_1_conflicts(const Flat& flat, ConflictSet& conflicts) {
  const std::vector<int>* north = nullptr;
  for (const auto& south : flat.layers) {
    if (south.empty()) continue;
    if (north) {
      std::size_t lower = 0;
      std::size_t start = 0;
      const int last = south.back();
      for (std::size_t i = 0; i < south.size(); ++i) {
        const int v = south[i];
        int w = -1;
        if (flat.info[static_cast<std::size_t>(v)].dummy) {
          for (const int u : flat.preds[static_cast<std::size_t>(v)]) {
            if (flat.info[static_cast<std::size_t>(u)].dummy) {
              w = u;
              break;
            }
          }
        }
        if (w < 0 && v != last) continue;
        const std::size_t upper = w >= 0 ? flat.info[static_cast<std::size_t>(w)].order : north->size();
        for (std::size_t k = start; k <= i; ++k) {
          const int s = south[k];
          for (const int u : flat.preds[static_cast<std::size_t>(s)]) {
            const std::size_t pos = flat.info[static_cast<std::size_t>(u)].order;
            const bool inner = flat.info[static_cast<std::size_t>(u)].dummy && flat.info[static_cast<std::size_t>(s)].dummy;
            if ((pos < lower || pos > upper) && !inner) conflicts.add(u, s);
          }
        }
        start = i + 1;
        lower = upper;
      }
    }
    north = &south;
  }
}

void type_2_conflicts(const Flat& flat, ConflictSet& conflicts) {
  // Orders start at −1 here, so the bounds are signed.
  auto scan = [&](const std::vector<int>& south, std::size_t start, std::size_t end, std::int64_t lo, std::int64_t hi) {
    for (std::size_t i = start; i < end; ++i) {
      const int v = south[i];
      if (!flat.info[static_cast<std::size_t>(v)].dummy) continue;
      for (const int u : flat.preds[static_cast<std::size_t>(v)]) {
        if (!flat.info[static_cast<std::size_t>(u)].dummy) continue;
        const auto pos = static_cast<std::int64_t>(flat.info[static_cast<std::size_t>(u)].order);
        if (pos < lo || pos > hi) conflicts.add(u, v);
      }
    }
  };
  for (std::size_t k = 1; k < flat.layers.size(); ++k) {
    const auto& north = flat.layers[k - 1];
    const auto& south = flat.layers[k];
    if (north.empty() || south.empty()) continue;
    std::int64_t prev = -1;
    std::int64_t next = -1;
    std::size_t start = 0;
    // The closing scan follows every node; a repeat with the same bounds finds nothing new.
    std::optional<std::pair<std::size_t, std::int64_t>> last_tail_scan;
    for (std::size_t i = 0; i < south.size(); ++i) {
      const int v = south[i];
      const auto& preds = flat.preds[static_cast<std::size_t>(v)];
      if (flat.info[static_cast<std::size_t>(v)].border && !preds.empty()) {
        next = static_cast<std::int64_t>(flat.info[static_cast<std::size_t>(preds.front())].order);
        scan(south, start, i, prev, next);
        start = i;
        prev = next;
      }
      if (last_tail_scan != std::pair{start, next}) {
        scan(south, start, south.size(), next, static_cast<std::int64_t>(north.size()));
        last_tail_scan = std::pair{start, next};
      }
    }
  }
}

// Segments that cross the border segment of a subgraph. A subgraph's left and right borders must
// each stay one block in every alignment, or the averaged coordinates bend them from one rank to
// the next, and a frame drawn around the members then covers nodes beside the bend. The scans
// above miss some of these crossings: where a subgraph moves along its neighbours from one rank
// to the next, long edges cross it as well, and the type-1 scan, which takes its bounds from the
// inner segments in layer order, loses them. So every segment that crosses a border segment is
// marked here; a segment between two borders (subgraphs that cross each other) is left alone.
void border_crossing_conflicts(const Flat& flat, ConflictSet& conflicts) {
  std::vector<std::int64_t> pos(flat.size(), -1);
  std::vector<std::pair<std::int64_t, std::int64_t>> borders;  // (north pos, south pos)
  for (std::size_t k = 1; k < flat.layers.size(); ++k) {
    const auto& north = flat.layers[k - 1];
    const auto& south = flat.layers[k];
    if (north.empty() || south.empty()) continue;
    for (std::size_t i = 0; i < north.size(); ++i) pos[static_cast<std::size_t>(north[i])] = static_cast<std::int64_t>(i);
    auto in_north = [&](int u) {
      const std::int64_t p = pos[static_cast<std::size_t>(u)];
      return p >= 0 && static_cast<std::size_t>(p) < north.size() && north[static_cast<std::size_t>(p)] == u;
    };
    borders.clear();
    for (std::size_t i = 0; i < south.size(); ++i) {
      const int v = south[i];
      if (!flat.info[static_cast<std::size_t>(v)].border) continue;
      for (const int u : flat.preds[static_cast<std::size_t>(v)]) {
        if (flat.info[static_cast<std::size_t>(u)].border && in_north(u)) {
          borders.emplace_back(pos[static_cast<std::size_t>(u)], static_cast<std::int64_t>(i));
        }
      }
    }
    if (borders.empty()) continue;
    for (std::size_t i = 0; i < south.size(); ++i) {
      const int s = south[i];
      const bool s_border = flat.info[static_cast<std::size_t>(s)].border;
      for (const int u : flat.preds[static_cast<std::size_t>(s)]) {
        if (!in_north(u) || (s_border && flat.info[static_cast<std::size_t>(u)].border)) continue;
        const std::int64_t north_pos = pos[static_cast<std::size_t>(u)];
        const auto south_pos = static_cast<std::int64_t>(i);
        for (const auto& [bn, bs] : borders) {
          if ((north_pos < bn) != (south_pos < bs)) {
            conflicts.add(u, s);
            break;
          }
        }
      }
    }
  }
}

struct Alignment {
  std::vector<int> root;
  std::vector<int> align;
  std::vector<int> ids;  // the aligned nodes in the order they were first recorded
};

Alignment vertical_alignment(const Flat& flat, const Layers& layers, const ConflictSet& conflicts,
                             bool use_predecessors) {
  const std::size_t n = flat.size();
  Alignment a;
  a.root.assign(n, -1);
  a.align.assign(n, -1);
  std::vector<std::int64_t> pos(n, -1);
  for (const auto& layer : layers) {
    for (std::size_t k = 0; k < layer.size(); ++k) {
      const auto v = static_cast<std::size_t>(layer[k]);
      if (a.root[v] < 0) a.ids.push_back(layer[k]);
      a.root[v] = layer[k];
      a.align[v] = layer[k];
      pos[v] = static_cast<std::int64_t>(k);
    }
  }
  std::vector<int> ws;
  for (const auto& layer : layers) {
    std::int64_t last_pos = -1;  // signed: nothing is aligned yet
    for (const int v : layer) {
      ws.clear();
      for (const int w : (use_predecessors ? flat.preds : flat.succs)[static_cast<std::size_t>(v)]) {
        if (pos[static_cast<std::size_t>(w)] >= 0) ws.push_back(w);
      }
      if (ws.empty()) continue;
      std::stable_sort(ws.begin(), ws.end(), [&](int x, int y) { return pos[static_cast<std::size_t>(x)] < pos[static_cast<std::size_t>(y)]; });
      const float middle = static_cast<float>(ws.size() - 1) * 0.5f;
      const auto from = static_cast<std::size_t>(std::floor(middle));
      const auto to = static_cast<std::size_t>(std::ceil(middle));
      for (std::size_t m = from; m <= to; ++m) {
        const int w = ws[m];
        const std::int64_t w_pos = pos[static_cast<std::size_t>(w)];
        if (a.align[static_cast<std::size_t>(v)] == v && last_pos < w_pos && !conflicts.has(v, w)) {
          const int w_root = a.root[static_cast<std::size_t>(w)];
          a.align[static_cast<std::size_t>(w)] = v;
          a.root[static_cast<std::size_t>(v)] = w_root;
          a.align[static_cast<std::size_t>(v)] = w_root;
          last_pos = w_pos;
        }
      }
    }
  }
  return a;
}

// One node per block root, an edge between neighbouring blocks labelled with the smallest
// distance between their centres.
struct BlockGraph {
  std::vector<int> nodes;             // block roots, in the order they were added
  std::vector<int> slot;              // node number → place in `nodes`, or −1
  std::vector<std::vector<int>> in;   // per place: edges in insertion order
  std::vector<std::vector<int>> out;
  struct Link {
    int from;
    int to;
    float weight;
  };
  std::vector<Link> links;
  std::unordered_map<std::uint64_t, int> link_of;

  explicit BlockGraph(std::size_t n) : slot(n, -1) {}

  int add_node(int v) {
    if (slot[static_cast<std::size_t>(v)] < 0) {
      slot[static_cast<std::size_t>(v)] = static_cast<int>(nodes.size());
      nodes.push_back(v);
      in.emplace_back();
      out.emplace_back();
    }
    return slot[static_cast<std::size_t>(v)];
  }
  void set_edge(int from, int to, float weight) {
    const std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(from)) << 32) | static_cast<std::uint32_t>(to);
    auto [it, fresh] = link_of.emplace(key, static_cast<int>(links.size()));
    if (!fresh) {
      links[static_cast<std::size_t>(it->second)].weight = weight;
      return;
    }
    links.push_back(Link{from, to, weight});
    out[static_cast<std::size_t>(slot[static_cast<std::size_t>(from)])].push_back(it->second);
    in[static_cast<std::size_t>(slot[static_cast<std::size_t>(to)])].push_back(it->second);
  }
  const float* weight(int from, int to) const {
    const std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(from)) << 32) | static_cast<std::uint32_t>(to);
    auto it = link_of.find(key);
    return it == link_of.end() ? nullptr : &links[static_cast<std::size_t>(it->second)].weight;
  }
};

BlockGraph build_block_graph(const Graph& g, const Flat& flat, const Layers& layers, const Alignment& a, bool reverse) {
  const float node_sep = g.graph().node_separation.value_or(0.0f);
  const float edge_sep = g.graph().edge_separation.value_or(0.0f);
  BlockGraph bg(flat.size());
  for (const auto& layer : layers) {
    int u = -1;
    for (const int v : layer) {
      const int v_root = a.root[static_cast<std::size_t>(v)];
      bg.add_node(v_root);
      if (u >= 0) {
        const int u_root = a.root[static_cast<std::size_t>(u)];
        if (u_root != v_root) {
          const float* existing = bg.weight(u_root, v_root);
          const float needed = sep_of(flat.info[static_cast<std::size_t>(v)], flat.info[static_cast<std::size_t>(u)],
                                      node_sep, edge_sep, reverse);
          bg.set_edge(u_root, v_root, std::max(needed, existing ? *existing : 0.0f));
        }
      }
      u = v;
    }
  }
  return bg;
}

// x per node number, and the order in which the nodes got their first x.
struct XCoords {
  std::vector<float> x;
  std::vector<char> has;
  std::vector<int> keys;

  explicit XCoords(std::size_t n) : x(n, 0.0f), has(n, 0) {}
  void set(int v, float value) {
    if (!has[static_cast<std::size_t>(v)]) {
      has[static_cast<std::size_t>(v)] = 1;
      keys.push_back(v);
    }
    x[static_cast<std::size_t>(v)] = value;
  }
  float get(int v) const { return has[static_cast<std::size_t>(v)] ? x[static_cast<std::size_t>(v)] : 0.0f; }
  friend bool operator==(const XCoords& a, const XCoords& b) {
    if (a.keys != b.keys) return false;
    for (const int v : a.keys) {
      if (a.x[static_cast<std::size_t>(v)] != b.x[static_cast<std::size_t>(v)]) return false;
    }
    return true;
  }
};

// Walks the block graph with an explicit stack: a block is set once everything `forward`
// reaches from it has been visited, and again each time it is met after that.
template <class Set>
void iterate(const BlockGraph& bg, bool forward_is_predecessors, Set set) {
  std::vector<int> stack = bg.nodes;
  std::vector<char> visited(bg.nodes.size(), 0);
  while (!stack.empty()) {
    const int elem = stack.back();
    stack.pop_back();
    const auto place = static_cast<std::size_t>(bg.slot[static_cast<std::size_t>(elem)]);
    if (visited[place]) {
      set(elem, place);
      continue;
    }
    visited[place] = 1;
    stack.push_back(elem);
    if (forward_is_predecessors) {
      for (const int link : bg.in[place]) stack.push_back(bg.links[static_cast<std::size_t>(link)].from);
    } else {
      for (const int link : bg.out[place]) stack.push_back(bg.links[static_cast<std::size_t>(link)].to);
    }
  }
}

XCoords horizontal_compaction(const Graph& g, const Flat& flat, const Layers& layers, const Alignment& a, bool reverse) {
  const BlockGraph bg = build_block_graph(g, flat, layers, a, reverse);
  XCoords xs(flat.size());
  iterate(bg, true, [&](int elem, std::size_t place) {
    float best = 0.0f;
    for (const int link : bg.in[place]) {
      const BlockGraph::Link& l = bg.links[static_cast<std::size_t>(link)];
      const float value = xs.get(l.from) + l.weight;
      if (value > best) best = value;
    }
    xs.set(elem, best);
  });
  const BorderSide blocked = reverse ? BorderSide::Left : BorderSide::Right;
  iterate(bg, false, [&](int elem, std::size_t place) {
    double m = std::numeric_limits<double>::infinity();
    for (const int link : bg.out[place]) {
      const BlockGraph::Link& l = bg.links[static_cast<std::size_t>(link)];
      const float value = xs.get(l.to) - l.weight;
      if (static_cast<double>(value) < m) m = value;
    }
    if (!std::isfinite(m)) return;
    if (flat.info[static_cast<std::size_t>(elem)].border_type == blocked) return;
    xs.set(elem, std::max(xs.get(elem), static_cast<float>(m)));
  });
  for (const int v : a.ids) {
    const int r = a.root[static_cast<std::size_t>(v)];
    if (r >= 0 && xs.has[static_cast<std::size_t>(r)]) xs.set(v, xs.x[static_cast<std::size_t>(r)]);
  }
  return xs;
}

// IEEE 754 total order on doubles: −NaN < −∞ < … < −0 < +0 < … < +∞ < +NaN.
std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

double width_of(const std::vector<std::pair<float, float>>& x_and_width) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (const auto& [x, width] : x_and_width) {
    const float half = width * 0.5f;
    const double left = x - half;
    const double right = x + half;
    if (left < lo) lo = left;
    if (right > hi) hi = right;
  }
  return hi - lo;
}

const std::array<const char*, 4> kAlignments = {"ul", "ur", "dl", "dr"};

}  // namespace

namespace {

// The flat graph that placing works on: the leaf nodes with only what placing reads of them
// (sizes, rank, order, dummy kind, label side, border side) and every edge without its label,
// so that the copy weighs little beside the graph it is made from.
Graph placing_graph(const Graph& g) {
  Graph ng(GraphOption{true, true, false});
  ng.graph() = g.graph();
  g.for_each_node([&](const std::string& v, const GraphNode& n) {
    if (g.has_children(v)) return;
    GraphNode slim;
    slim.width = n.width;
    slim.height = n.height;
    slim.rank = n.rank;
    slim.order = n.order;
    slim.dummy = n.dummy;
    slim.label_position = n.label_position;
    slim.border_type = n.border_type;
    ng.set_node(v, std::move(slim));
  });
  g.for_each_edge([&](const Edge& e, const GraphEdge&) { ng.set_edge(e.v, e.w, GraphEdge{}, e.name); });
  return ng;
}

}  // namespace

void position(Graph& g) {
  Graph ng = placing_graph(g);
  position_y(ng);
  const Coords xs = position_x(ng);
  for (const auto& [v, x] : xs) {
    GraphNode* n = g.node_mut(v);
    if (!n) continue;
    n->x = x;
    n->y = ng.node(v)->y;
  }
}

void position_y(Graph& ng) {
  const Layering layering = util::build_layer_matrix(ng);
  const float sep = ng.graph().rank_separation.value_or(0.0f);
  float prev = 0.0f;
  for (const auto& layer : layering) {
    float tallest = 0.0f;
    for (std::size_t i = 0; i < layer.size(); ++i) {
      const float h = std::trunc(ng.node(layer[i])->height);
      if (i == 0 || h > tallest) tallest = h;
    }
    for (const std::string& v : layer) ng.node_mut(v)->y = prev + tallest / 2.0f;
    prev = prev + (sep + tallest);
  }
}

void add_conflict(Conflicts& conflicts, const std::string& v, const std::string& w) {
  if (w < v) {
    conflicts[w].insert(v);
  } else {
    conflicts[v].insert(w);
  }
}

bool has_conflict(const Conflicts& conflicts, const std::string& v, const std::string& w) {
  const bool swap = w < v;
  const OrderedSet<std::string>* set = conflicts.find(swap ? w : v);
  return set && set->contains(swap ? v : w);
}

Conflicts find_type_1_conflicts(const Graph& g, const Layering& layering) {
  const Flat flat(g, layering);
  ConflictSet conflicts;
  type_1_conflicts(flat, conflicts);
  return conflicts.named(flat);
}

Conflicts find_type_2_conflicts(const Graph& g, const Layering& layering) {
  const Flat flat(g, layering);
  ConflictSet conflicts;
  type_2_conflicts(flat, conflicts);
  return conflicts.named(flat);
}

float sep(const Graph& g, float node_separation, float edge_separation, bool reverse, const std::string& v,
          const std::string& w) {
  const GraphNode* nv = g.node(v);
  const GraphNode* nw = g.node(w);
  return sep_of(nv ? info_of(*nv) : Info{}, nw ? info_of(*nw) : Info{}, node_separation, edge_separation, reverse);
}

Coords position_x(const Graph& g) {
  const Layering layering = util::build_layer_matrix(g);
  if (std::all_of(layering.begin(), layering.end(), [](const auto& layer) { return layer.empty(); })) return {};
  const Flat flat(g, layering);

  ConflictSet conflicts;
  type_1_conflicts(flat, conflicts);
  type_2_conflicts(flat, conflicts);
  border_crossing_conflicts(flat, conflicts);

  std::vector<XCoords> alignments;
  for (const char vert : {'u', 'd'}) {
    Layers adjusted = flat.layers;
    if (vert == 'd') std::reverse(adjusted.begin(), adjusted.end());
    for (const char horiz : {'l', 'r'}) {
      Layers oriented = adjusted;
      if (horiz == 'r') {
        for (auto& layer : oriented) std::reverse(layer.begin(), layer.end());
      }
      const Alignment a = vertical_alignment(flat, oriented, conflicts, vert == 'u');
      XCoords xs = horizontal_compaction(g, flat, oriented, a, horiz == 'r');
      if (horiz == 'r') {
        for (const int v : xs.keys) xs.x[static_cast<std::size_t>(v)] = -xs.x[static_cast<std::size_t>(v)];
      }
      alignments.push_back(std::move(xs));
    }
  }

  // The narrowest alignment (the first on ties); the others are shifted onto it.
  std::size_t narrowest = 0;
  double best_width = 0.0;
  for (std::size_t k = 0; k < alignments.size(); ++k) {
    std::vector<std::pair<float, float>> boxes;
    for (const int v : alignments[k].keys) {
      boxes.emplace_back(alignments[k].x[static_cast<std::size_t>(v)], flat.info[static_cast<std::size_t>(v)].width);
    }
    const double width = width_of(boxes);
    if (k == 0 || total_less(width, best_width)) {
      narrowest = k;
      best_width = width;
    }
  }
  const XCoords to = alignments[narrowest];
  auto extremes = [](const XCoords& xs) {
    float lo = 0.0f;
    float hi = 0.0f;
    bool first = true;
    for (const int v : xs.keys) {
      const float x = xs.x[static_cast<std::size_t>(v)];
      if (first || x < lo) lo = x;
      if (first || x > hi) hi = x;
      first = false;
    }
    return std::pair{lo, hi};
  };
  const auto [to_min, to_max] = extremes(to);
  for (std::size_t k = 0; k < alignments.size(); ++k) {
    XCoords& xs = alignments[k];
    if (xs == to || xs.keys.empty()) continue;
    const auto [lo, hi] = extremes(xs);
    const bool left = kAlignments[k][1] == 'l';
    const float delta = left ? to_min - lo : to_max - hi;
    if (delta != 0.0f) {
      for (const int v : xs.keys) xs.x[static_cast<std::size_t>(v)] += delta;
    }
  }

  const std::optional<std::string>& fixed = g.graph().alignment;
  std::optional<std::size_t> fixed_index;
  if (fixed) {
    for (std::size_t k = 0; k < kAlignments.size(); ++k) {
      if (*fixed == kAlignments[k]) fixed_index = k;
    }
  }
  Coords out;
  for (const int v : alignments[0].keys) {
    const auto i = static_cast<std::size_t>(v);
    if (fixed) {
      const XCoords* chosen = fixed_index ? &alignments[*fixed_index] : nullptr;
      out.set(flat.names[i], chosen && chosen->has[i] ? chosen->x[i] : 0.0f);
      continue;
    }
    std::array<float, 4> values{};
    for (std::size_t k = 0; k < alignments.size(); ++k) {
      values[k] = alignments[k].has[i] ? alignments[k].x[i] : std::numeric_limits<float>::infinity();
    }
    std::sort(values.begin(), values.end(), [](float a, float b) { return total_less(a, b); });
    out.set(flat.names[i], (values[1] + values[2]) * 0.5f);
  }
  return out;
}

}  // namespace orvex::layout::position
