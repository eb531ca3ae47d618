#include "layout/position.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <queue>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "layout/network_simplex.h"
#include "layout/util.h"

namespace orvex::layout::position {
namespace {

using Layering = std::vector<std::vector<std::string>>;
using Layers = std::vector<std::vector<int>>;

// The layers of the leaf nodes (subgraphs left out), each in order; of equal orders the later
// node in node order stays.
Layering leaf_layer_matrix(const Graph& g) {
  std::int32_t max = -1;
  g.for_each_node([&](const std::string& v, const GraphNode& n) {
    if (n.rank && *n.rank > max && !g.has_children(v)) max = *n.rank;
  });
  if (max < 0) return {};
  // Each rank's nodes as (order, place in node order), sorted; of two nodes with one order the
  // later in node order holds the place.
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> layers(static_cast<std::size_t>(max) + 1);
  std::vector<std::string_view> names;
  names.reserve(g.node_count());
  g.for_each_node([&](const std::string& v, const GraphNode& n) {
    if (!n.rank || *n.rank < 0 || g.has_children(v)) return;
    layers[static_cast<std::size_t>(*n.rank)].emplace_back(n.order.value_or(0), names.size());
    names.push_back(v);
  });
  Layering out(layers.size());
  for (std::size_t r = 0; r < layers.size(); ++r) {
    auto& layer = layers[r];
    std::sort(layer.begin(), layer.end());
    out[r].reserve(layer.size());
    for (std::size_t k = 0; k < layer.size(); ++k) {
      if (k + 1 < layer.size() && layer[k + 1].first == layer[k].first) continue;
      out[r].emplace_back(names[layer[k].second]);
    }
  }
  return out;
}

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

// A list of node numbers for each node, packed in one array.
struct Lists {
  std::vector<int> start{0};
  std::vector<int> items;
  std::span<const int> operator[](std::size_t v) const {
    return {items.data() + start[v], items.data() + start[v + 1]};
  }
  void close_list() { start.push_back(static_cast<int>(items.size())); }
};

// The flat graph with its nodes numbered in node order: what the assignment reads of each node,
// predecessors and successors in the graph's order, and the layering as numbers.
struct Flat {
  std::vector<std::string> names;
  std::vector<Info> info;
  Lists preds;
  Lists succs;
  Layers layers;

  Flat(const Graph& g, const Layering& layering) {
    std::unordered_map<std::string_view, int, ::orvex::layout::detail::TextHash> index;
    // Subgraph nodes are left out: the assignment places leaves only.
    g.for_each_node([&](const std::string& v, const GraphNode& n) {
      if (g.has_children(v)) return;
      index.emplace(v, static_cast<int>(names.size()));
      names.push_back(v);
      info.push_back(info_of(n));
    });
    for (std::size_t i = 0; i < names.size(); ++i) {
      g.for_each_predecessor(names[i], [&](const std::string& u) {
        if (auto it = index.find(u); it != index.end()) preds.items.push_back(it->second);
      });
      preds.close_list();
      g.for_each_successor(names[i], [&](const std::string& w) {
        if (auto it = index.find(w); it != index.end()) succs.items.push_back(it->second);
      });
      succs.close_list();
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
      const auto by_pos = [&](int x, int y) { return pos[static_cast<std::size_t>(x)] < pos[static_cast<std::size_t>(y)]; };
      if (ws.size() > 32) {
        std::stable_sort(ws.begin(), ws.end(), by_pos);
      } else {
        // Most nodes have few neighbours: a stable insertion sort, without stable_sort's buffer.
        for (std::size_t i = 1; i < ws.size(); ++i) {
          for (std::size_t j = i; j > 0 && by_pos(ws[j], ws[j - 1]); --j) std::swap(ws[j], ws[j - 1]);
        }
      }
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
  std::vector<int> nodes;  // block roots, in the order they were added
  std::vector<int> slot;   // node number → place in `nodes`, or −1
  struct Link {
    int from;
    int to;
    float weight;
  };
  std::vector<Link> links;
  std::unordered_map<std::uint64_t, int> link_of;
  // Per place, its in-links (out-links) in the order they were added: in_links[in_begin[p] ..
  // in_begin[p + 1]), filled by finish().
  std::vector<int> in_begin, in_links, out_begin, out_links;

  explicit BlockGraph(std::size_t n) : slot(n, -1) {}

  int add_node(int v) {
    if (slot[static_cast<std::size_t>(v)] < 0) {
      slot[static_cast<std::size_t>(v)] = static_cast<int>(nodes.size());
      nodes.push_back(v);
    }
    return slot[static_cast<std::size_t>(v)];
  }
  // Adds the link from → to with weight max(needed, 0), or raises an existing one's weight to
  // max(needed, its weight).
  void raise_edge(int from, int to, float needed) {
    const std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(from)) << 32) | static_cast<std::uint32_t>(to);
    auto [it, fresh] = link_of.emplace(key, static_cast<int>(links.size()));
    if (!fresh) {
      float& weight = links[static_cast<std::size_t>(it->second)].weight;
      weight = std::max(needed, weight);
      return;
    }
    links.push_back(Link{from, to, std::max(needed, 0.0f)});
  }
  void finish() {
    auto group = [&](bool by_tail, std::vector<int>& begin, std::vector<int>& out) {
      begin.assign(nodes.size() + 1, 0);
      for (const Link& l : links) begin[static_cast<std::size_t>(slot[static_cast<std::size_t>(by_tail ? l.from : l.to)]) + 1] += 1;
      for (std::size_t p = 0; p < nodes.size(); ++p) begin[p + 1] += begin[p];
      out.resize(links.size());
      std::vector<int> fill(begin.begin(), begin.end() - 1);
      for (std::size_t k = 0; k < links.size(); ++k) {
        const Link& l = links[k];
        out[static_cast<std::size_t>(fill[static_cast<std::size_t>(slot[static_cast<std::size_t>(by_tail ? l.from : l.to)])]++)] =
            static_cast<int>(k);
      }
    };
    group(false, in_begin, in_links);
    group(true, out_begin, out_links);
  }
  template <class F>
  void for_each_in(std::size_t place, F&& f) const {
    for (int k = in_begin[place]; k < in_begin[place + 1]; ++k) f(links[static_cast<std::size_t>(in_links[static_cast<std::size_t>(k)])]);
  }
  template <class F>
  void for_each_out(std::size_t place, F&& f) const {
    for (int k = out_begin[place]; k < out_begin[place + 1]; ++k) f(links[static_cast<std::size_t>(out_links[static_cast<std::size_t>(k)])]);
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
          const float needed = sep_of(flat.info[static_cast<std::size_t>(v)], flat.info[static_cast<std::size_t>(u)],
                                      node_sep, edge_sep, reverse);
          bg.raise_edge(u_root, v_root, needed);
        }
      }
      u = v;
    }
  }
  bg.finish();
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
      bg.for_each_in(place, [&](const BlockGraph::Link& l) { stack.push_back(l.from); });
    } else {
      bg.for_each_out(place, [&](const BlockGraph::Link& l) { stack.push_back(l.to); });
    }
  }
}

XCoords horizontal_compaction(const Graph& g, const Flat& flat, const Layers& layers, const Alignment& a, bool reverse) {
  const BlockGraph bg = build_block_graph(g, flat, layers, a, reverse);
  XCoords xs(flat.size());
  iterate(bg, true, [&](int elem, std::size_t place) {
    float best = 0.0f;
    bg.for_each_in(place, [&](const BlockGraph::Link& l) {
      const float value = xs.get(l.from) + l.weight;
      if (value > best) best = value;
    });
    xs.set(elem, best);
  });
  const BorderSide blocked = reverse ? BorderSide::Left : BorderSide::Right;
  iterate(bg, false, [&](int elem, std::size_t place) {
    double m = std::numeric_limits<double>::infinity();
    bg.for_each_out(place, [&](const BlockGraph::Link& l) {
      const float value = xs.get(l.to) - l.weight;
      if (static_cast<double>(value) < m) m = value;
    });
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

void position_y(Graph& g) {
  const Layering layering = leaf_layer_matrix(g);
  const float sep = g.graph().rank_separation.value_or(0.0f);
  const std::vector<std::int32_t>* gaps = g.graph().rank_gaps ? &*g.graph().rank_gaps : nullptr;
  std::vector<float> closed;
  float prev = 0.0f;
  for (std::size_t k = 0; k < layering.size(); ++k) {
    const auto& layer = layering[k];
    // Closed empty ranks still stand between their neighbours, each one separation tall.
    if (gaps && k < gaps->size()) {
      for (std::int32_t i = 0; i < (*gaps)[k]; ++i) {
        closed.push_back(prev);
        prev = prev + sep;
      }
    }
    float tallest = 0.0f;
    for (std::size_t i = 0; i < layer.size(); ++i) {
      const float h = std::trunc(g.node(layer[i])->height);
      if (i == 0 || h > tallest) tallest = h;
    }
    for (const std::string& v : layer) g.node_mut(v)->y = prev + tallest / 2.0f;
    prev = prev + (sep + tallest);
  }
  if (!closed.empty()) g.graph().closed_rank_ys = std::move(closed);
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

namespace {

// position_x on the numbered graph; nothing placed when every layer is empty.
XCoords assign_x(const Graph& g, const Flat& flat) {
  if (flat.layers.empty() || std::all_of(flat.layers.begin(), flat.layers.end(), [](const auto& layer) { return layer.empty(); })) {
    return XCoords(flat.size());
  }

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
  XCoords out(flat.size());
  for (const int v : alignments[0].keys) {
    const auto i = static_cast<std::size_t>(v);
    if (fixed) {
      const XCoords* chosen = fixed_index ? &alignments[*fixed_index] : nullptr;
      out.set(v, chosen && chosen->has[i] ? chosen->x[i] : 0.0f);
      continue;
    }
    std::array<float, 4> values{};
    for (std::size_t k = 0; k < alignments.size(); ++k) {
      values[k] = alignments[k].has[i] ? alignments[k].x[i] : std::numeric_limits<float>::infinity();
    }
    std::sort(values.begin(), values.end(), [](float a, float b) { return total_less(a, b); });
    out.set(v, (values[1] + values[2]) * 0.5f);
  }
  return out;
}

// The weight of an edge in the length that compact_x lowers: segments of long edges weigh more,
// so that long edges are drawn straighter than short ones.
float segment_weight(const Info& a, const Info& b) {
  if (a.dummy && b.dummy) return 8.0f;
  if (a.dummy || b.dummy) return 2.0f;
  return 1.0f;
}

// The weighted median interval of (value, weight) pairs, sorted here.
std::pair<float, float> weighted_median(std::vector<std::pair<float, float>>& values) {
  std::sort(values.begin(), values.end());
  float total = 0.0f;
  for (const auto& value : values) total += value.second;
  float seen = 0.0f;
  for (std::size_t i = 0; i < values.size(); ++i) {
    seen += values[i].second;
    if (2.0f * seen == total && i + 1 < values.size()) return {values[i].first, values[i + 1].first};
    if (2.0f * seen >= total) return {values[i].first, values[i].first};
  }
  return {values.back().first, values.back().first};
}

// The units that compact_x moves: single nodes, except that every border segment of a subgraph
// (its left or its right border nodes, one per rank) moves as one, so that frames stay straight.
struct Units {
  std::vector<int> of;                 // node number → unit
  std::vector<std::vector<int>> members;
  std::vector<std::size_t> top;        // the first layer of each unit
  std::vector<signed char> hug;        // +1: a left border (hugs its members on the right), −1: a right one
};

Units make_units(const Flat& flat) {
  Units u;
  u.of.assign(flat.size(), -1);
  for (std::size_t k = 0; k < flat.layers.size(); ++k) {
    for (const int v : flat.layers[k]) {
      const auto vi = static_cast<std::size_t>(v);
      const Info& info = flat.info[vi];
      int unit = -1;
      if (info.border && info.border_type) {
        for (const int p : flat.preds[vi]) {
          const Info& pi = flat.info[static_cast<std::size_t>(p)];
          if (pi.border && pi.border_type == info.border_type && u.of[static_cast<std::size_t>(p)] >= 0) {
            unit = u.of[static_cast<std::size_t>(p)];
            break;
          }
        }
      }
      if (unit < 0) {
        unit = static_cast<int>(u.members.size());
        u.members.emplace_back();
        u.top.push_back(k);
        u.hug.push_back(info.border && info.border_type ? (*info.border_type == BorderSide::Left ? 1 : -1) : 0);
      }
      u.of[vi] = unit;
      u.members[static_cast<std::size_t>(unit)].push_back(v);
    }
  }
  return u;
}

// compact_x on the numbered graph: moves the nodes placed in `xs` in place.
void compact(const Graph& g, const Flat& flat, XCoords& xs) {
  const std::size_t n = flat.size();
  if (n == 0) return;
  const float node_sep = g.graph().node_separation.value_or(0.0f);
  const float edge_sep = g.graph().edge_separation.value_or(0.0f);
  const std::vector<char>& placed = xs.has;
  std::vector<float> x(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    if (placed[i]) x[i] = xs.x[i];
  }
  const Units units = make_units(flat);
  const std::size_t unit_count = units.members.size();
  // The separation links between neighbours in a layer, unit to unit (left → right).
  struct Link {
    int left;
    int right;
    float gap;  // the least distance between the two nodes' centres
  };
  std::vector<Link> links;
  std::vector<std::vector<int>> left_links(unit_count);   // links where the unit is the right one
  std::vector<std::vector<int>> right_links(unit_count);  // links where it is the left one
  for (const auto& layer : flat.layers) {
    for (std::size_t i = 1; i < layer.size(); ++i) {
      const auto a = static_cast<std::size_t>(layer[i - 1]);
      const auto b = static_cast<std::size_t>(layer[i]);
      const int ua = units.of[a];
      const int ub = units.of[b];
      if (ua == ub) continue;
      const float gap = sep_of(flat.info[b], flat.info[a], node_sep, edge_sep, false);
      right_links[static_cast<std::size_t>(ua)].push_back(static_cast<int>(links.size()));
      left_links[static_cast<std::size_t>(ub)].push_back(static_cast<int>(links.size()));
      links.push_back(Link{layer[i - 1], layer[i], gap});
    }
  }
  // The units left to right: a topological order of the links. Units that take part in a cycle
  // (subgraphs that cross each other) keep their places.
  std::vector<int> order;
  {
    std::vector<int> waiting(unit_count, 0);
    for (std::size_t p = 0; p < unit_count; ++p) waiting[p] = static_cast<int>(left_links[p].size());
    for (std::size_t p = 0; p < unit_count; ++p) {
      if (waiting[p] == 0) order.push_back(static_cast<int>(p));
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
      for (const int link : right_links[static_cast<std::size_t>(order[i])]) {
        const int to = units.of[static_cast<std::size_t>(links[static_cast<std::size_t>(link)].right)];
        if (--waiting[static_cast<std::size_t>(to)] == 0) order.push_back(to);
      }
    }
  }
  // The room a unit has, given where everything else stands: [lo, hi] for its x.
  auto room = [&](int unit, float& lo, float& hi) {
    const auto p = static_cast<std::size_t>(unit);
    const float at = x[static_cast<std::size_t>(units.members[p].front())];
    lo = -std::numeric_limits<float>::infinity();
    hi = std::numeric_limits<float>::infinity();
    for (const int link : left_links[p]) {
      const Link& l = links[static_cast<std::size_t>(link)];
      lo = std::max(lo, x[static_cast<std::size_t>(l.left)] + l.gap - (x[static_cast<std::size_t>(l.right)] - at));
    }
    for (const int link : right_links[p]) {
      const Link& l = links[static_cast<std::size_t>(link)];
      hi = std::min(hi, x[static_cast<std::size_t>(l.right)] - l.gap - (x[static_cast<std::size_t>(l.left)] - at));
    }
    // A unit that stands closer to a neighbour than allowed never moves further in.
    lo = std::min(lo, at);
    hi = std::max(hi, at);
  };
  auto shift_unit = [&](int unit, float delta) {
    for (const int v : units.members[static_cast<std::size_t>(unit)]) x[static_cast<std::size_t>(v)] += delta;
  };
  std::vector<std::pair<float, float>> values;

  // 1. Whole lower parts of the drawing move sideways: for each gap between two layers, every
  // unit that starts below it moves by the weighted median of the offsets of the edges across
  // the gap, as far as units that reach across the gap (subgraph borders) leave room. This
  // takes out the drift from one layer to the next that moving single nodes cannot.
  std::vector<char> moving(unit_count, 0);
  // Moves every unit marked in `moving` by one offset: the weighted median of the offsets of the
  // edges between the marked units and the others, as far as the links between them leave room.
  auto move_marked = [&]() -> bool {
    values.clear();
    for (std::size_t p = 0; p < unit_count; ++p) {
      if (!moving[p]) continue;
      for (const int v : units.members[p]) {
        const auto vi = static_cast<std::size_t>(v);
        for (const std::span<const int> around : {flat.preds[vi], flat.succs[vi]}) {
          for (const int u : around) {
            const auto ui = static_cast<std::size_t>(u);
            if (moving[static_cast<std::size_t>(units.of[ui])]) continue;
            values.emplace_back(x[ui] - x[vi], segment_weight(flat.info[ui], flat.info[vi]));
          }
        }
      }
    }
    if (values.empty()) return false;
    auto [low, high] = weighted_median(values);
    float delta = std::clamp(0.0f, low, high);
    if (delta == 0.0f) return false;
    float lo = -std::numeric_limits<float>::infinity();
    float hi = std::numeric_limits<float>::infinity();
    for (const Link& l : links) {
      const bool left_moves = moving[static_cast<std::size_t>(units.of[static_cast<std::size_t>(l.left)])];
      const bool right_moves = moving[static_cast<std::size_t>(units.of[static_cast<std::size_t>(l.right)])];
      if (left_moves == right_moves) continue;
      const float slack = x[static_cast<std::size_t>(l.right)] - x[static_cast<std::size_t>(l.left)] - l.gap;
      if (left_moves) {
        hi = std::min(hi, std::max(slack, 0.0f));
      } else {
        lo = std::max(lo, -std::max(slack, 0.0f));
      }
    }
    delta = std::clamp(delta, lo, hi);
    if (delta == 0.0f) return false;
    for (std::size_t p = 0; p < unit_count; ++p) {
      if (moving[p]) shift_unit(static_cast<int>(p), delta);
    }
    return true;
  };
  // The units that start in each layer, and the links at units that span several layers (only
  // those can hold a lower part back).
  std::vector<std::vector<int>> starting_in(flat.layers.size());
  for (std::size_t p = 0; p < unit_count; ++p) starting_in[units.top[p]].push_back(static_cast<int>(p));
  std::vector<int> spanning_links;
  for (std::size_t i = 0; i < links.size(); ++i) {
    const auto ul = static_cast<std::size_t>(units.of[static_cast<std::size_t>(links[i].left)]);
    const auto ur = static_cast<std::size_t>(units.of[static_cast<std::size_t>(links[i].right)]);
    if (units.members[ul].size() > 1 || units.members[ur].size() > 1) spanning_links.push_back(static_cast<int>(i));
  }
  // One pass down the gaps. The shift of everything below a gap is carried down lazily: units
  // get it when their first layer is reached.
  auto shift_lower_parts = [&]() {
    float pending = 0.0f;
    auto current = [&](int v, std::size_t gap) {
      const auto vi = static_cast<std::size_t>(v);
      return units.top[static_cast<std::size_t>(units.of[vi])] > gap + 1 ? x[vi] + pending : x[vi];
    };
    for (std::size_t gap = 0; gap + 1 < flat.layers.size(); ++gap) {
      for (const int p : starting_in[gap + 1]) shift_unit(p, pending);
      values.clear();
      for (const int v : flat.layers[gap + 1]) {
        const auto vi = static_cast<std::size_t>(v);
        if (units.top[static_cast<std::size_t>(units.of[vi])] != gap + 1) continue;
        for (const int u : flat.preds[vi]) {
          const auto ui = static_cast<std::size_t>(u);
          if (units.top[static_cast<std::size_t>(units.of[ui])] > gap) continue;
          values.emplace_back(x[ui] - x[vi], segment_weight(flat.info[ui], flat.info[vi]));
        }
      }
      if (values.empty()) continue;
      auto [low, high] = weighted_median(values);
      float delta = std::clamp(0.0f, low, high);
      if (delta == 0.0f) continue;
      float lo = -std::numeric_limits<float>::infinity();
      float hi = std::numeric_limits<float>::infinity();
      for (const int i : spanning_links) {
        const Link& l = links[static_cast<std::size_t>(i)];
        const bool left_moves = units.top[static_cast<std::size_t>(units.of[static_cast<std::size_t>(l.left)])] > gap;
        const bool right_moves = units.top[static_cast<std::size_t>(units.of[static_cast<std::size_t>(l.right)])] > gap;
        if (left_moves == right_moves) continue;
        const float slack = current(l.right, gap) - current(l.left, gap) - l.gap;
        if (left_moves) {
          hi = std::min(hi, std::max(slack, 0.0f));
        } else {
          lo = std::max(lo, -std::max(slack, 0.0f));
        }
      }
      delta = std::clamp(delta, lo, hi);
      if (delta == 0.0f) continue;
      pending += delta;
      for (const int p : starting_in[gap + 1]) shift_unit(p, delta);
    }
  };
  // Each subgraph moves whole too: its borders and everything between them, in every layer it
  // spans. Its borders hug its members and its members cannot pass its borders, so neither
  // could lead the other there alone.
  std::vector<std::pair<int, int>> frames;  // (left border unit, right border unit)
  {
    std::vector<std::size_t> position_in_layer(n, 0);
    for (const auto& layer : flat.layers) {
      for (std::size_t i = 0; i < layer.size(); ++i) position_in_layer[static_cast<std::size_t>(layer[i])] = i;
    }
    for (std::size_t p = 0; p < unit_count; ++p) {
      if (units.hug[p] <= 0) continue;
      // The matching right border: the first right border after it in its top layer that
      // closes no frame opened after it.
      const int first = units.members[p].front();
      const auto& layer = flat.layers[units.top[p]];
      int depth = 0;
      for (std::size_t i = position_in_layer[static_cast<std::size_t>(first)] + 1; i < layer.size(); ++i) {
        const int u = units.of[static_cast<std::size_t>(layer[i])];
        const signed char hug = units.hug[static_cast<std::size_t>(u)];
        if (hug > 0) ++depth;
        if (hug < 0 && depth-- == 0) {
          if (units.members[static_cast<std::size_t>(u)].size() == units.members[p].size()) {
            frames.emplace_back(static_cast<int>(p), u);
          }
          break;
        }
      }
    }
  }
  auto move_frame = [&](const std::pair<int, int>& frame) {
    std::fill(moving.begin(), moving.end(), 0);
    const auto& left = units.members[static_cast<std::size_t>(frame.first)];
    const auto& right = units.members[static_cast<std::size_t>(frame.second)];
    std::size_t k = units.top[static_cast<std::size_t>(frame.first)];
    for (std::size_t m = 0; m < left.size(); ++m, ++k) {
      bool inside = false;
      for (const int v : flat.layers[k]) {
        if (v == left[m]) inside = true;
        if (inside) moving[static_cast<std::size_t>(units.of[static_cast<std::size_t>(v)])] = 1;
        if (v == right[m]) break;
      }
    }
    // A unit that reaches out of the frame's layers cannot move with it.
    const std::size_t top = units.top[static_cast<std::size_t>(frame.first)];
    for (std::size_t p = 0; p < unit_count; ++p) {
      if (!moving[p]) continue;
      const std::size_t last = units.top[p] + units.members[p].size();
      if (units.top[p] < top || last > top + left.size()) moving[p] = 0;
    }
    move_marked();
  };
  // Every vertical cut closes: all units right of a cut move left together as far as the
  // links across it leave room, but no further than the shortest sideways run of an edge across
  // it, so that every edge across gets shorter and none longer. This takes out the wide empty
  // columns that moving single nodes or whole lower parts leaves.
  std::vector<int> by_x;
  std::vector<std::size_t> rank_of_unit(unit_count, 0);
  struct Pending {
    float key;         // what the item allows, plus the shift done before its left end
    std::size_t ends;  // place (in x order) of its right end
    bool operator>(const Pending& other) const { return key > other.key; }
  };
  std::vector<std::vector<std::pair<float, std::size_t>>> starting(unit_count);  // (allowance, right place)
  auto close_gaps = [&]() {
    by_x.clear();
    for (std::size_t p = 0; p < unit_count; ++p) by_x.push_back(static_cast<int>(p));
    auto unit_x = [&](int p) { return x[static_cast<std::size_t>(units.members[static_cast<std::size_t>(p)].front())]; };
    std::stable_sort(by_x.begin(), by_x.end(), [&](int a, int b) { return unit_x(a) < unit_x(b); });
    for (std::size_t i = 0; i < unit_count; ++i) rank_of_unit[static_cast<std::size_t>(by_x[i])] = i;
    for (auto& list : starting) list.clear();
    for (const Link& l : links) {
      const auto ul = static_cast<std::size_t>(units.of[static_cast<std::size_t>(l.left)]);
      const auto ur = static_cast<std::size_t>(units.of[static_cast<std::size_t>(l.right)]);
      const float slack = x[static_cast<std::size_t>(l.right)] - x[static_cast<std::size_t>(l.left)] - l.gap;
      const std::size_t a = std::min(rank_of_unit[ul], rank_of_unit[ur]);
      const std::size_t b = std::max(rank_of_unit[ul], rank_of_unit[ur]);
      // A link whose ends stand in the other order would be broken by any move: it blocks.
      const bool ordered = rank_of_unit[ul] < rank_of_unit[ur];
      starting[a].emplace_back(ordered ? std::max(slack, 0.0f) : 0.0f, b);
    }
    for (std::size_t v = 0; v < n; ++v) {
      for (const int w : flat.succs[v]) {
        const auto uv = static_cast<std::size_t>(units.of[v]);
        const auto uw = static_cast<std::size_t>(units.of[static_cast<std::size_t>(w)]);
        if (uv == uw) continue;
        const std::size_t a = std::min(rank_of_unit[uv], rank_of_unit[uw]);
        const std::size_t b = std::max(rank_of_unit[uv], rank_of_unit[uw]);
        starting[a].emplace_back(std::fabs(x[static_cast<std::size_t>(w)] - x[v]), b);
      }
    }
    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> open;
    float shifted = 0.0f;
    bool any = false;
    std::vector<float> shift(unit_count, 0.0f);
    for (std::size_t i = 0; i < unit_count; ++i) {
      shift[i] = shifted;
      for (const auto& [allows, ends] : starting[i]) open.push(Pending{allows + shifted, ends});
      while (!open.empty() && open.top().ends <= i) open.pop();
      if (i + 1 == unit_count || open.empty()) continue;  // nothing holds the parts together
      const float delta = open.top().key - shifted;
      if (delta > 0.0f) {
        shifted += delta;
        any = true;
      }
    }
    if (!any) return;
    for (std::size_t i = 0; i < unit_count; ++i) {
      if (shift[i] != 0.0f) shift_unit(by_x[i], -shift[i]);
    }
  };
  // 2. Single units move to the weighted median of the nodes their edges lead to, within their
  // room; borders with no edges of their own hug the members they enclose.
  auto place_unit = [&](int unit) -> bool {
    const auto p = static_cast<std::size_t>(unit);
    float lo = 0.0f;
    float hi = 0.0f;
    room(unit, lo, hi);
    const float at = x[static_cast<std::size_t>(units.members[p].front())];
    float target = at;
    values.clear();
    for (const int v : units.members[p]) {
      const auto vi = static_cast<std::size_t>(v);
      for (const std::span<const int> around : {flat.preds[vi], flat.succs[vi]}) {
        for (const int u : around) {
          const auto ui = static_cast<std::size_t>(u);
          if (units.of[ui] == unit) continue;
          values.emplace_back(x[ui] - (x[vi] - at), segment_weight(flat.info[ui], flat.info[vi]));
        }
      }
    }
    if (!values.empty()) {
      const auto [low, high] = weighted_median(values);
      target = low == high ? low : (low + high) * 0.5f;
    } else if (units.hug[p] > 0 && std::isfinite(hi)) {
      target = hi;
    } else if (units.hug[p] < 0 && std::isfinite(lo)) {
      target = lo;
    }
    target = std::clamp(target, lo, hi);
    if (target == at) return false;
    shift_unit(unit, target - at);
    return true;
  };
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    shift_lower_parts();
    for (const auto& frame : frames) move_frame(frame);
    close_gaps();
    bool moved = false;
    for (const int unit : order) moved = place_unit(unit) || moved;
    for (auto it = order.rbegin(); it != order.rend(); ++it) moved = place_unit(*it) || moved;
    if (!moved) break;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (placed[i]) xs.x[i] = x[i];
  }
}

// simplex_x on the numbered graph: moves the nodes placed in `xs` in place and returns true, or
// leaves them and returns false (subgraphs that cross, a drawing too wide for 32 bits, or the
// bound on the work reached).
bool simplex(const Graph& g, const Flat& flat, XCoords& xs) {
  const std::size_t n = flat.size();
  if (n == 0) return true;
  const float node_sep = g.graph().node_separation.value_or(0.0f);
  const float edge_sep = g.graph().edge_separation.value_or(0.0f);
  const std::vector<char>& placed = xs.has;
  std::vector<float> x(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    if (placed[i]) x[i] = xs.x[i];
  }
  // Values are whole half units, so that the half widths of the separations stay exact.
  auto halves = [](float v) { return static_cast<std::int64_t>(std::llround(static_cast<double>(v) * 2.0)); };
  Units units = make_units(flat);
  const std::size_t unit_count = units.members.size();
  std::vector<std::int64_t> value(unit_count, 0);
  std::vector<std::int64_t> offset(n, 0);  // a member's place relative to its unit
  for (std::size_t p = 0; p < unit_count; ++p) {
    const auto front = static_cast<std::size_t>(units.members[p].front());
    value[p] = halves(x[front]);
    for (const int v : units.members[p]) offset[static_cast<std::size_t>(v)] = halves(x[static_cast<std::size_t>(v)]) - value[p];
  }
  // The separations between neighbours in a layer. A border's separation towards the members it
  // encloses weighs a little, so that frames hug their members.
  std::vector<rank::SimplexArc> arcs;
  std::vector<std::vector<int>> left_arcs(unit_count);
  std::vector<int> waiting(unit_count, 0);
  std::vector<std::int64_t> least;  // the minimum length of each separation, before the narrowing to 32 bits
  for (const auto& layer : flat.layers) {
    for (std::size_t i = 1; i < layer.size(); ++i) {
      const auto a = static_cast<std::size_t>(layer[i - 1]);
      const auto b = static_cast<std::size_t>(layer[i]);
      const int ua = units.of[a];
      const int ub = units.of[b];
      if (ua == ub) continue;
      const float gap = sep_of(flat.info[b], flat.info[a], node_sep, edge_sep, false);
      const auto gap_halves = static_cast<std::int64_t>(std::ceil(static_cast<double>(gap) * 2.0 - 1e-6));
      const std::int64_t min_length = gap_halves + offset[a] - offset[b];
      const bool hugs = units.hug[static_cast<std::size_t>(ua)] > 0 || units.hug[static_cast<std::size_t>(ub)] < 0;
      left_arcs[static_cast<std::size_t>(ub)].push_back(static_cast<int>(arcs.size()));
      waiting[static_cast<std::size_t>(ub)] += 1;
      least.push_back(min_length);
      arcs.push_back(rank::SimplexArc{ua, ub, hugs ? 0.5f : 0.0f, 0});
    }
  }
  // A feasible start: the units left to right, each pushed right of its left neighbours as far
  // as their separations ask. Crossing subgraphs (a cycle of separations) keep the places given.
  {
    std::vector<std::vector<int>> right_arcs(unit_count);
    for (std::size_t i = 0; i < arcs.size(); ++i) right_arcs[static_cast<std::size_t>(arcs[i].v)].push_back(static_cast<int>(i));
    std::vector<int> order;
    for (std::size_t p = 0; p < unit_count; ++p) {
      if (waiting[p] == 0) order.push_back(static_cast<int>(p));
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
      const auto p = static_cast<std::size_t>(order[i]);
      for (const int a : left_arcs[p]) {
        value[p] = std::max(value[p], value[static_cast<std::size_t>(arcs[static_cast<std::size_t>(a)].v)] + least[static_cast<std::size_t>(a)]);
      }
      for (const int a : right_arcs[p]) {
        const auto to = static_cast<std::size_t>(arcs[static_cast<std::size_t>(a)].w);
        if (--waiting[to] == 0) order.push_back(static_cast<int>(to));
      }
    }
    if (order.size() != unit_count) return false;
  }
  // The edges: each adds a node that stands left of both ends, so that the cost of its two arcs
  // is the edge's sideways length, weighted as compact_x weighs it.
  std::vector<std::int64_t> start(value);
  for (std::size_t v = 0; v < n; ++v) {
    for (const int w : flat.succs[v]) {
      const auto wi = static_cast<std::size_t>(w);
      const int uv = units.of[v];
      const int uw = units.of[wi];
      if (uv == uw || uv < 0 || uw < 0) continue;
      const float weight = segment_weight(flat.info[v], flat.info[wi]);
      const int e = static_cast<int>(start.size());
      start.push_back(std::min(value[static_cast<std::size_t>(uv)] + offset[v], value[static_cast<std::size_t>(uw)] + offset[wi]));
      arcs.push_back(rank::SimplexArc{e, uv, weight, 0});
      least.push_back(-offset[v]);
      arcs.push_back(rank::SimplexArc{e, uw, weight, 0});
      least.push_back(-offset[wi]);
    }
  }
  // The drawing's width: a node left of every layer's first box and one right of every layer's
  // last, tied by an arc weighed once per layer. Edge lengths alone leave a large graph free to
  // lean sideways rank by rank at no cost; narrowing it by one unit is worth a unit of sideways
  // length in each layer.
  {
    const int left = static_cast<int>(start.size());
    const int right = left + 1;
    std::int64_t lo = std::numeric_limits<std::int64_t>::max();
    std::int64_t hi = std::numeric_limits<std::int64_t>::min();
    for (const auto& layer : flat.layers) {
      if (layer.empty()) continue;
      const auto a = static_cast<std::size_t>(layer.front());
      const auto b = static_cast<std::size_t>(layer.back());
      if (units.of[a] < 0 || units.of[b] < 0) continue;
      const auto wa = static_cast<std::int64_t>(std::ceil(flat.info[a].width));
      const auto wb = static_cast<std::int64_t>(std::ceil(flat.info[b].width));
      lo = std::min(lo, value[static_cast<std::size_t>(units.of[a])] + offset[a] - wa);
      hi = std::max(hi, value[static_cast<std::size_t>(units.of[b])] + offset[b] + wb);
      arcs.push_back(rank::SimplexArc{left, units.of[a], 0.0f, 0});
      least.push_back(wa - offset[a]);
      arcs.push_back(rank::SimplexArc{units.of[b], right, 0.0f, 0});
      least.push_back(offset[b] + wb);
    }
    if (lo <= hi) {
      start.push_back(lo);
      start.push_back(hi);
      arcs.push_back(rank::SimplexArc{left, right, static_cast<float>(flat.layers.size()), 0});
      least.push_back(0);
    }
  }
  // Everything must fit 32 bits, measured from the leftmost value.
  const std::int64_t lowest = *std::min_element(start.begin(), start.end());
  const std::int64_t highest = *std::max_element(start.begin(), start.end());
  constexpr std::int64_t kRoom = std::int64_t{1} << 29;
  if (highest - lowest >= kRoom) return false;
  std::vector<std::int32_t> values(start.size(), 0);
  for (std::size_t i = 0; i < start.size(); ++i) values[i] = static_cast<std::int32_t>(start[i] - lowest);
  for (std::size_t i = 0; i < arcs.size(); ++i) {
    if (least[i] <= -kRoom || least[i] >= kRoom) return false;
    arcs[i].min_length = static_cast<std::int32_t>(least[i]);
  }
  // The simplex is where the layout's memory peaks: what built its network goes first.
  std::vector<std::int64_t>().swap(start);
  std::vector<std::int64_t>().swap(least);
  std::vector<std::vector<int>>().swap(left_arcs);
  std::vector<int>().swap(waiting);
  std::vector<std::vector<int>>().swap(units.members);
  // Each exchange walks up to half the network; the work is bounded so that no graph can take
  // long (every step on the way keeps the separations). The benchmark graphs of 3,000 nodes reach
  // the least within about 2,000 visits per node.
  constexpr std::size_t kVisitsPerNode = 4000;
  if (!rank::network_simplex(std::move(arcs), values, 4 * (values.size() + arcs.size()) + 100, kVisitsPerNode * values.size())) {
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!placed[i]) continue;
    const std::int64_t at = values[static_cast<std::size_t>(units.of[i])] + lowest + offset[i];
    xs.x[i] = static_cast<float>(static_cast<double>(at) / 2.0);
  }
  return true;
}

// The numbered graph of the leaf layers of `g`; the layering by name is dropped once numbered.
Flat flat_of(const Graph& g) { return Flat(g, leaf_layer_matrix(g)); }

XCoords numbered(const Flat& flat, const Coords& xs) {
  XCoords out(flat.size());
  for (std::size_t i = 0; i < flat.size(); ++i) {
    if (const float* value = xs.find(flat.names[i])) out.set(static_cast<int>(i), *value);
  }
  return out;
}

Coords named(const Flat& flat, const XCoords& xs) {
  Coords out;
  for (const int v : xs.keys) out.set(flat.names[static_cast<std::size_t>(v)], xs.x[static_cast<std::size_t>(v)]);
  return out;
}

// `xs` with the places that `step` (compact or simplex, on the numbered graph) gives its nodes.
template <class Step>
Coords moved_by(const Graph& g, const Coords& xs, Step step) {
  const Flat flat = flat_of(g);
  XCoords numbered_xs = numbered(flat, xs);
  step(g, flat, numbered_xs);
  Coords out = xs;
  for (const int v : numbered_xs.keys) out.set(flat.names[static_cast<std::size_t>(v)], numbered_xs.x[static_cast<std::size_t>(v)]);
  return out;
}

}  // namespace

void position(Graph& g) {
  // Works on the graph itself: the subgraph nodes are left out of every layer and neighbour
  // list, so no flat copy is needed; the three steps share one numbering of the leaves.
  position_y(g);
  const Flat flat = flat_of(g);
  XCoords xs = assign_x(g, flat);
  // The simplex reaches the least weighted length from the alignments' places directly; the
  // compaction, a heuristic, stands in where it cannot run.
  if (!g.graph().alignment && !simplex(g, flat, xs)) compact(g, flat, xs);
  for (const int v : xs.keys) {
    if (GraphNode* n = g.node_mut(flat.names[static_cast<std::size_t>(v)])) n->x = xs.x[static_cast<std::size_t>(v)];
  }
}

Coords position_x(const Graph& g) {
  const Flat flat = flat_of(g);
  return named(flat, assign_x(g, flat));
}

Coords compact_x(const Graph& g, const Coords& xs) { return moved_by(g, xs, compact); }

Coords simplex_x(const Graph& g, const Coords& xs) { return moved_by(g, xs, simplex); }

}  // namespace orvex::layout::position
