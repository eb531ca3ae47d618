#include "layout/network_simplex.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <queue>
#include <span>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "layout/dfs.h"
#include "layout/rank.h"

namespace orvex::layout::rank {
namespace {

std::int32_t truncated_min_length(const GraphEdge& label) {
  const float length = label.min_length.value_or(0.0f);
  if (!(std::fabs(length) < 2.0e9f)) return 0;
  return static_cast<std::int32_t>(length);
}

// True when `x` lies in the subtree of the tree node labelled `tail`.
bool in_subtree(const Graph& tree, const GraphNode& tail, const std::string& x) {
  const GraphNode* n = tree.node(x);
  if (!n || !n->lim) return false;
  return tail.low.value_or(0) <= *n->lim && *n->lim <= tail.lim.value_or(0);
}

}  // namespace

std::optional<Edge> leave_edge(const Graph& tree) {
  std::optional<Edge> found;
  float lowest = 0.0f;
  tree.for_each_edge([&](const Edge& e, const GraphEdge& label) {
    if (label.cut_value && *label.cut_value < lowest) {
      found = e;
      lowest = *label.cut_value;
    }
  });
  return found;
}

std::optional<Edge> enter_edge(const Graph& tree, const Graph& g, const Edge& e) {
  std::string v = e.v;
  std::string w = e.w;
  if (!g.has_edge(v, w)) std::swap(v, w);
  const GraphNode* vl = tree.node(v);
  const GraphNode* wl = tree.node(w);
  if (!vl || !wl) return std::nullopt;
  const bool flip = vl->lim.value_or(0) > wl->lim.value_or(0);
  const GraphNode& tail = flip ? *wl : *vl;
  std::optional<Edge> chosen;
  std::int32_t chosen_slack = 0;
  g.for_each_edge([&](const Edge& f, const GraphEdge&) {
    if (in_subtree(tree, tail, f.v) != flip || in_subtree(tree, tail, f.w) == flip) return;
    const std::int32_t s = slack(g, f);
    if (!chosen || s < chosen_slack) {
      chosen = f;
      chosen_slack = s;
    }
  });
  return chosen;
}

namespace {

// Recomputes the ranks along the tree from its root so that every tree edge is tight.
void update_ranks(const Graph& tree, Graph& g) {
  const std::vector<std::string> nodes = tree.nodes();
  if (nodes.empty()) return;
  std::vector<std::string> walk = dfs(tree, {nodes.front()}, "pre");
  for (std::size_t i = 1; i < walk.size(); ++i) {
    const std::string& c = walk[i];
    const std::optional<std::string>& p = tree.node(c)->parent;
    if (!p) continue;
    const std::int32_t parent_rank = g.node(*p)->rank.value_or(0);
    if (const GraphEdge* up = g.edge(c, *p)) {
      g.node_mut(c)->rank = parent_rank - truncated_min_length(*up);
    } else if (const GraphEdge* down = g.edge(*p, c)) {
      g.node_mut(c)->rank = parent_rank + truncated_min_length(*down);
    }
  }
}

// The network simplex on an indexed form of the working graph (the simplified input): nodes and
// arcs are numbered in the working graph's node and edge order, and the spanning tree is kept as
// a set of arcs in the tree's edge order. Every step follows the graph-based functions of this
// file exactly (same orders, same tie-breaks, same 32-bit sums); only the lookups are cheaper.
struct Network {
  struct Arc {
    int v;
    int w;
    float weight;
    std::int32_t rounded;    // minimum length as ranking rounds it
    std::int32_t truncated;  // minimum length as the rank update truncates it
  };

  std::vector<std::string> names;
  std::vector<std::int32_t> rank;
  std::vector<char> has_rank;
  std::vector<Arc> arcs;
  // The arcs into (out of) each node, in arc order, packed in one array.
  struct Adjacency {
    std::vector<int> start{0};
    std::vector<int> items;
    std::span<const int> operator[](std::size_t v) const {
      return {items.data() + start[v], items.data() + start[v + 1]};
    }
    void build(std::size_t n, const std::vector<Arc>& arcs, bool at_head) {
      start.assign(n + 1, 0);
      for (const Arc& a : arcs) start[static_cast<std::size_t>(at_head ? a.w : a.v) + 1] += 1;
      for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
      items.assign(arcs.size(), 0);
      std::vector<int> fill(start.begin(), start.end() - 1);
      for (std::size_t i = 0; i < arcs.size(); ++i) {
        items[static_cast<std::size_t>(fill[static_cast<std::size_t>(at_head ? arcs[i].w : arcs[i].v)]++)] = static_cast<int>(i);
      }
    }
  };
  Adjacency in_arcs;
  Adjacency out_arcs;

  // The spanning tree.
  std::vector<int> tree_nodes;  // in the order they joined
  std::vector<char> in_tree;
  std::vector<int> tree_order;  // tree arcs in tree edge order
  std::vector<char> is_tree_arc;
  std::vector<float> cut;
  std::vector<std::size_t> low;
  std::vector<std::size_t> lim;
  std::vector<int> parent;
  std::vector<int> parent_arc;
  std::vector<int> preorder;
  std::vector<int> postorder;

  explicit Network(const Graph& input) {
    std::unordered_map<std::string_view, int, ::orvex::layout::detail::TextHash> index;
    // A subgraph's own node is no node of the network (its members and border nodes are); an
    // edge that ends at one all the same brings it in, unranked, where the edge first names it.
    input.for_each_node([&](const std::string& v, const GraphNode& n) {
      if (input.has_children(v)) return;
      index.emplace(v, static_cast<int>(names.size()));
      names.push_back(v);
      rank.push_back(n.rank.value_or(0));
      has_rank.push_back(n.rank.has_value());
    });
    auto number = [&](const std::string& v) {
      auto [it, fresh] = index.emplace(v, static_cast<int>(names.size()));
      if (fresh) {
        names.push_back(v);
        rank.push_back(0);
        has_rank.push_back(0);
      }
      return it->second;
    };
    // Parallel edges merge into one arc: weights summed, the greatest minimum length (never
    // below 1), as simplify() does.
    std::unordered_map<std::uint64_t, int> arc_of;
    std::vector<float> min_length;
    input.for_each_edge([&](const Edge& e, const GraphEdge& label) {
      const int v = number(e.v);
      const int w = number(e.w);
      const std::uint64_t key = (static_cast<std::uint64_t>(v) << 32) | static_cast<std::uint32_t>(w);
      auto [it, fresh] = arc_of.emplace(key, static_cast<int>(arcs.size()));
      if (fresh) {
        arcs.push_back(Arc{v, w, 0.0f, 0, 0});
        min_length.push_back(1.0f);
      }
      Arc& arc = arcs[it->second];
      arc.weight = arc.weight + label.weight.value_or(0.0f);
      min_length[it->second] = std::max(min_length[it->second], label.min_length.value_or(1.0f));
    });
    for (std::size_t i = 0; i < arcs.size(); ++i) {
      GraphEdge probe;
      probe.min_length = min_length[i];
      arcs[i].rounded = rounded_min_length(probe);
      arcs[i].truncated = truncated_min_length(probe);
    }
    in_arcs.build(rank.size(), arcs, true);
    out_arcs.build(rank.size(), arcs, false);
    in_tree.assign(rank.size(), 0);
    is_tree_arc.assign(arcs.size(), 0);
    cut.assign(arcs.size(), 0.0f);
  }

  // The numbered form: nodes 0 .. n − 1 at the given feasible values, arcs as given.
  Network(const std::vector<SimplexArc>& input, std::vector<std::int32_t> values) : rank(std::move(values)) {
    const std::size_t n = rank.size();
    has_rank.assign(n, 1);
    arcs.reserve(input.size());
    for (const SimplexArc& a : input) arcs.push_back(Arc{a.v, a.w, a.weight, a.min_length, a.min_length});
    in_arcs.build(n, arcs, true);
    out_arcs.build(n, arcs, false);
    in_tree.assign(n, 0);
    is_tree_arc.assign(arcs.size(), 0);
    cut.assign(arcs.size(), 0.0f);
  }

  std::size_t size() const { return rank.size(); }
  int other(int arc, int v) const { return arcs[arc].v == v ? arcs[arc].w : arcs[arc].v; }
  std::int32_t slack(int arc) const {
    return rank[arcs[arc].w] - rank[arcs[arc].v] - arcs[arc].rounded;
  }
  void set_rank(int v, std::int32_t r) {
    rank[v] = r;
    has_rank[v] = 1;
  }

  void longest_path() {
    struct Frame {
      int v;
      std::size_t next;
      std::optional<std::int32_t> best;
    };
    std::vector<char> visited(rank.size(), 0);
    auto consider = [&](Frame& f, std::int32_t head_rank) {
      const std::int32_t value = head_rank - arcs[out_arcs[f.v][f.next]].rounded;
      if (!f.best || value < *f.best) f.best = value;
      ++f.next;
    };
    for (int source = 0; source < static_cast<int>(rank.size()); ++source) {
      if (!in_arcs[source].empty() || visited[source]) continue;
      visited[source] = 1;
      std::vector<Frame> stack{Frame{source, 0, std::nullopt}};
      while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next < out_arcs[top.v].size()) {
          const int w = arcs[out_arcs[top.v][top.next]].w;
          if (!visited[w]) {
            visited[w] = 1;
            stack.push_back(Frame{w, 0, std::nullopt});
          } else {
            consider(top, rank[w]);
          }
          continue;
        }
        const std::int32_t r = top.best.value_or(0);
        set_rank(top.v, r);
        stack.pop_back();
        if (!stack.empty()) consider(stack.back(), r);
      }
    }
  }

  void add_tree_arc(int arc) {
    is_tree_arc[arc] = 1;
    tree_order.push_back(arc);
  }

  // open[v]: the arcs at v whose other end is not yet in the tree. A tree node without any can
  // add nothing to the tree, so its walk is skipped.
  std::vector<int> open;
  std::vector<std::pair<int, std::size_t>> dfs_stack;

  void join_tree(int v) {
    in_tree[static_cast<std::size_t>(v)] = 1;
    tree_nodes.push_back(v);
    for (const int arc : in_arcs[static_cast<std::size_t>(v)]) open[static_cast<std::size_t>(arcs[arc].v)] -= 1;
    for (const int arc : out_arcs[static_cast<std::size_t>(v)]) open[static_cast<std::size_t>(arcs[arc].w)] -= 1;
  }

  // Grows the tree from v along tight arcs (each node's in-arcs, then its out-arcs).
  void tight_tree_dfs(int root) {
    dfs_stack.clear();
    dfs_stack.emplace_back(root, 0);
    while (!dfs_stack.empty()) {
      auto& [v, next] = dfs_stack.back();
      const std::size_t ins = in_arcs[static_cast<std::size_t>(v)].size();
      if (next == ins + out_arcs[static_cast<std::size_t>(v)].size()) {
        dfs_stack.pop_back();
        continue;
      }
      const int arc = next < ins ? in_arcs[static_cast<std::size_t>(v)][next] : out_arcs[static_cast<std::size_t>(v)][next - ins];
      ++next;
      const int w = other(arc, v);
      if (in_tree[static_cast<std::size_t>(w)] || slack(arc) != 0) continue;
      join_tree(w);
      add_tree_arc(arc);
      dfs_stack.emplace_back(w, 0);
    }
  }

  void feasible_tree() {
    if (rank.empty()) return;
    open.assign(rank.size(), 0);
    for (std::size_t v = 0; v < rank.size(); ++v) {
      open[v] = static_cast<int>(in_arcs[v].size() + out_arcs[v].size());
    }
    join_tree(0);
    while (true) {
      // The tree's nodes as they stand at the start of this pass, in the order they joined.
      const std::size_t members = tree_nodes.size();
      for (std::size_t i = 0; i < members; ++i) {
        const int v = tree_nodes[i];
        if (open[static_cast<std::size_t>(v)] > 0) tight_tree_dfs(v);
      }
      if (tree_nodes.size() >= rank.size()) return;
      int chosen = -1;
      std::int32_t chosen_slack = 0;
      for (int a = 0; a < static_cast<int>(arcs.size()); ++a) {
        if (in_tree[arcs[a].v] == in_tree[arcs[a].w]) continue;
        const std::int32_t s = slack(a);
        if (chosen < 0 || s < chosen_slack) {
          chosen = a;
          chosen_slack = s;
        }
      }
      if (chosen < 0) return;
      const std::int32_t delta = in_tree[arcs[chosen].v] ? chosen_slack : -chosen_slack;
      for (const int v : tree_nodes) set_rank(v, rank[v] + delta);
    }
  }

  // A feasible spanning tree of tight arcs grown in one pass, for large numbered networks: the
  // tree grows along tight arcs; when none is left at its boundary, the boundary arc with the
  // least slack is made tight by moving the whole tree, which is kept as an offset (a tree node's
  // value is base + shift), so no pass rescans the arcs. The boundary arcs wait in two heaps,
  // those leaving the tree and those entering it, keyed so that the offset applies to all of
  // them at once. False when the network is in pieces.
  bool feasible_tree_by_heaps() {
    const std::size_t n = rank.size();
    if (n == 0) return true;
    using Entry = std::pair<std::int64_t, int>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> leaving_tree;   // slack = key − shift
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> entering_tree;  // slack = key + shift
    std::vector<std::int64_t> base(n, 0);
    std::int64_t shift = 0;
    std::vector<int> queue;
    auto value = [&](int v) {
      const auto i = static_cast<std::size_t>(v);
      return in_tree[i] ? base[i] + shift : static_cast<std::int64_t>(rank[i]);
    };
    auto join = [&](int v) {
      const auto i = static_cast<std::size_t>(v);
      in_tree[i] = 1;
      tree_nodes.push_back(v);
      base[i] = static_cast<std::int64_t>(rank[i]) - shift;
      queue.push_back(v);
      for (const int a : out_arcs[i]) {
        const Arc& arc = arcs[static_cast<std::size_t>(a)];
        if (!in_tree[static_cast<std::size_t>(arc.w)]) leaving_tree.emplace(rank[static_cast<std::size_t>(arc.w)] - base[i] - arc.rounded, a);
      }
      for (const int a : in_arcs[i]) {
        const Arc& arc = arcs[static_cast<std::size_t>(a)];
        if (!in_tree[static_cast<std::size_t>(arc.v)]) entering_tree.emplace(base[i] - rank[static_cast<std::size_t>(arc.v)] - arc.rounded, a);
      }
    };
    auto spread = [&]() {
      while (!queue.empty()) {
        const int v = queue.back();
        queue.pop_back();
        for (const std::span<const int> around : {in_arcs[static_cast<std::size_t>(v)], out_arcs[static_cast<std::size_t>(v)]}) {
          for (const int a : around) {
            const Arc& arc = arcs[static_cast<std::size_t>(a)];
            const int w = other(a, v);
            if (in_tree[static_cast<std::size_t>(w)]) continue;
            if (value(arc.w) - value(arc.v) - arc.rounded != 0) continue;
            add_tree_arc(a);
            join(w);
          }
        }
      }
    };
    auto drop_inner = [&](auto& heap) {
      while (!heap.empty()) {
        const Arc& arc = arcs[static_cast<std::size_t>(heap.top().second)];
        if (!in_tree[static_cast<std::size_t>(arc.v)] || !in_tree[static_cast<std::size_t>(arc.w)]) break;
        heap.pop();
      }
    };
    join(0);
    spread();
    while (tree_nodes.size() < n) {
      drop_inner(leaving_tree);
      drop_inner(entering_tree);
      if (leaving_tree.empty() && entering_tree.empty()) return false;
      const bool use_leaving = entering_tree.empty() ||
                               (!leaving_tree.empty() && leaving_tree.top().first - shift <= entering_tree.top().first + shift);
      int a = 0;
      if (use_leaving) {
        a = leaving_tree.top().second;
        shift += leaving_tree.top().first - shift;  // the tree moves towards the arc's head
        leaving_tree.pop();
      } else {
        a = entering_tree.top().second;
        shift -= entering_tree.top().first + shift;  // the tree moves towards the arc's tail
        entering_tree.pop();
      }
      const Arc& arc = arcs[static_cast<std::size_t>(a)];
      add_tree_arc(a);
      join(in_tree[static_cast<std::size_t>(arc.v)] ? arc.w : arc.v);
      spread();
    }
    for (const int v : tree_nodes) rank[static_cast<std::size_t>(v)] = static_cast<std::int32_t>(base[static_cast<std::size_t>(v)] + shift);
    return true;
  }

  // Post-order numbers, parents and walk orders of the tree rooted at its first node. The
  // tree's adjacency is rebuilt from the tree arcs into reused buffers.
  std::vector<int> adjacent_start;
  std::vector<int> adjacent;
  std::vector<char> visited;
  struct Frame {
    int v;
    int next;
    std::size_t low;
  };
  std::vector<Frame> stack;

  void init_low_lim_values() {
    const std::size_t n = rank.size();
    low.assign(n, 0);
    lim.assign(n, 0);
    parent.assign(n, -1);
    parent_arc.assign(n, -1);
    preorder.clear();
    postorder.clear();
    if (tree_nodes.empty()) return;
    adjacent_start.assign(n + 1, 0);
    for (const int arc : tree_order) {
      adjacent_start[static_cast<std::size_t>(arcs[arc].v) + 1] += 1;
      adjacent_start[static_cast<std::size_t>(arcs[arc].w) + 1] += 1;
    }
    for (std::size_t i = 0; i < n; ++i) adjacent_start[i + 1] += adjacent_start[i];
    adjacent.assign(static_cast<std::size_t>(adjacent_start[n]), 0);
    std::vector<int>& fill = parent;  // reused as the fill cursor, reset below
    for (std::size_t i = 0; i < n; ++i) fill[i] = adjacent_start[i];
    for (const int arc : tree_order) {
      adjacent[static_cast<std::size_t>(fill[static_cast<std::size_t>(arcs[arc].v)]++)] = arc;
      adjacent[static_cast<std::size_t>(fill[static_cast<std::size_t>(arcs[arc].w)]++)] = arc;
    }
    parent.assign(n, -1);

    visited.assign(n, 0);
    std::size_t next_number = 1;
    const int root = tree_nodes.front();
    visited[static_cast<std::size_t>(root)] = 1;
    preorder.push_back(root);
    stack.clear();
    stack.push_back(Frame{root, adjacent_start[static_cast<std::size_t>(root)], next_number});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next < adjacent_start[static_cast<std::size_t>(top.v) + 1]) {
        const int arc = adjacent[static_cast<std::size_t>(top.next++)];
        const int w = other(arc, top.v);
        if (visited[static_cast<std::size_t>(w)]) continue;
        visited[static_cast<std::size_t>(w)] = 1;
        parent[static_cast<std::size_t>(w)] = top.v;
        parent_arc[static_cast<std::size_t>(w)] = arc;
        preorder.push_back(w);
        stack.push_back(Frame{w, adjacent_start[static_cast<std::size_t>(w)], next_number});
        continue;
      }
      low[static_cast<std::size_t>(top.v)] = top.low;
      lim[static_cast<std::size_t>(top.v)] = next_number;
      next_number += 1;
      postorder.push_back(top.v);
      stack.pop_back();
    }
  }

  void init_cut_values() {
    for (const int c : postorder) {
      const std::size_t child = static_cast<std::size_t>(c);
      if (parent[child] >= 0) cut[static_cast<std::size_t>(parent_arc[child])] = local_cut(c);
    }
  }


  int leave_edge() const {
    int found = -1;
    for (const int arc : tree_order) {
      if (cut[arc] < (found < 0 ? 0.0f : cut[found])) found = arc;
    }
    return found;
  }

  bool in_subtree(int tail, int x) const { return lim[x] != 0 && low[tail] <= lim[x] && lim[x] <= lim[tail]; }

  int enter_edge(int leaving) const {
    const int v = arcs[leaving].v;
    const int w = arcs[leaving].w;
    const bool flip = lim[v] > lim[w];
    const int tail = flip ? w : v;
    int chosen = -1;
    std::int32_t chosen_slack = 0;
    for (int a = 0; a < static_cast<int>(arcs.size()); ++a) {
      if (in_subtree(tail, arcs[a].v) != flip || in_subtree(tail, arcs[a].w) == flip) continue;
      const std::int32_t s = slack(a);
      if (chosen < 0 || s < chosen_slack) {
        chosen = a;
        chosen_slack = s;
      }
    }
    return chosen;
  }

  void exchange(int leaving, int entering) {
    is_tree_arc[leaving] = 0;
    tree_order.erase(std::find(tree_order.begin(), tree_order.end(), leaving));
    add_tree_arc(entering);
    init_low_lim_values();
    init_cut_values();
    for (const int c : preorder) {
      const int p = parent[c];
      if (p < 0) continue;
      const Arc& arc = arcs[parent_arc[c]];
      set_rank(c, arc.v == c ? rank[p] - arc.truncated : rank[p] + arc.truncated);
    }
  }

  // ----- the incremental form of an exchange -----
  //
  // Only what an exchange changes is updated: the ranks of the side of the tree that the leaving
  // edge cut off, the post-order numbers below the lowest common ancestor of the entering edge's
  // ends, and the cut values on the tree path between those ends. It gives the same tree, cut
  // values and ranks as the full renumbering, as long as the rank update's truncated minimum
  // lengths equal the rounded ones of the slack (always so for whole minimum lengths) and the
  // tree spans the graph.
  bool incremental = true;
  // The tree arcs at each node, in the order they joined, each node's in a slot as large as its
  // number of arcs (no node has more tree arcs than arcs).
  struct TreeAdjacency {
    std::vector<int> start;
    std::vector<int> count;
    std::vector<int> items;
    void reset(const Adjacency& ins, const Adjacency& outs, std::size_t n) {
      start.assign(n + 1, 0);
      for (std::size_t v = 0; v < n; ++v) start[v + 1] = start[v] + static_cast<int>(ins[v].size() + outs[v].size());
      count.assign(n, 0);
      items.assign(static_cast<std::size_t>(start[n]), -1);
    }
    std::span<const int> operator[](std::size_t v) const {
      return {items.data() + start[v], static_cast<std::size_t>(count[v])};
    }
    void push(std::size_t v, int arc) { items[static_cast<std::size_t>(start[v] + count[v]++)] = arc; }
    // Removes `arc` from v's list, keeping the order of the others.
    void remove(std::size_t v, int arc) {
      int* first = items.data() + start[v];
      int* last = first + count[v];
      int* at = std::find(first, last, arc);
      if (at == last) return;
      std::copy(at + 1, last, at);
      count[v] -= 1;
    }
  };
  TreeAdjacency tree_adjacent;
  std::vector<int> by_lim;                      // node with lim i + 1
  std::vector<std::uint64_t> tree_seq;          // position of each tree arc in the tree order
  std::uint64_t next_seq = 0;
  // Tree arcs with a cut value below 0, most negative first, then in tree order.
  std::set<std::tuple<float, std::uint64_t, int>> negative;

  void start_incremental() {
    // A tree that does not span the graph (only a graph in pieces) takes the full way too.
    incremental = tree_nodes.size() == rank.size();
    for (const Arc& arc : arcs) incremental = incremental && arc.rounded == arc.truncated;
    if (!incremental) return;
    tree_adjacent.reset(in_arcs, out_arcs, rank.size());
    tree_seq.assign(arcs.size(), 0);
    for (const int arc : tree_order) {
      tree_adjacent.push(static_cast<std::size_t>(arcs[arc].v), arc);
      tree_adjacent.push(static_cast<std::size_t>(arcs[arc].w), arc);
      tree_seq[static_cast<std::size_t>(arc)] = next_seq++;
      if (cut[arc] < 0.0f) negative.emplace(cut[arc], tree_seq[static_cast<std::size_t>(arc)], arc);
    }
    by_lim.assign(rank.size(), -1);
    for (std::size_t v = 0; v < rank.size(); ++v) {
      if (lim[v] != 0) by_lim[lim[v] - 1] = static_cast<int>(v);
    }
  }

  void set_cut(int arc, float value) {
    const std::size_t a = static_cast<std::size_t>(arc);
    if (cut[a] < 0.0f) negative.erase({cut[a], tree_seq[a], arc});
    cut[a] = value;
    if (value < 0.0f) negative.emplace(value, tree_seq[a], arc);
  }

  int leave_edge_incremental() const { return negative.empty() ? -1 : std::get<2>(*negative.begin()); }

  // The entering edge, found among the arcs at the smaller side of the cut.
  int enter_edge_incremental(int leaving) {
    const int v = arcs[leaving].v;
    const int w = arcs[leaving].w;
    const bool flip = lim[v] > lim[w];
    const int tail = flip ? w : v;
    const std::size_t first = low[tail] - 1, last = lim[tail];  // by_lim range of the subtree
    const bool scan_inside = 2 * (last - first) <= rank.size();
    int chosen = -1;
    std::int32_t chosen_slack = 0;
    auto consider = [&](int a) {
      if (in_subtree(tail, arcs[a].v) != flip || in_subtree(tail, arcs[a].w) == flip) return;
      const std::int32_t s = slack(a);
      if (chosen < 0 || s < chosen_slack || (s == chosen_slack && a < chosen)) {
        chosen = a;
        chosen_slack = s;
      }
    };
    auto scan = [&](int x) {
      for (const int a : in_arcs[static_cast<std::size_t>(x)]) consider(a);
      for (const int a : out_arcs[static_cast<std::size_t>(x)]) consider(a);
    };
    visits += scan_inside ? last - first : rank.size() - (last - first);
    if (scan_inside) {
      for (std::size_t i = first; i < last; ++i) scan(by_lim[i]);
    } else {
      for (std::size_t i = 0; i < by_lim.size(); ++i) {
        if (i < first || i >= last) scan(by_lim[i]);
      }
    }
    return chosen;
  }

  // Nodes visited by renumbering and by searches for entering arcs: the work done so far.
  std::size_t visits = 0;

  // Numbers the subtree of `top` again from `start` (its low), keeping its parent, and sets the
  // ranks below it from its own along the tree arcs.
  void renumber(int top, std::size_t start) {
    stack.clear();
    std::size_t next_number = start;
    stack.push_back(Frame{top, 0, next_number});
    while (!stack.empty()) {
      Frame& f = stack.back();
      const std::span<const int> around = tree_adjacent[static_cast<std::size_t>(f.v)];
      if (static_cast<std::size_t>(f.next) < around.size()) {
        const int arc = around[static_cast<std::size_t>(f.next++)];
        if (arc == parent_arc[static_cast<std::size_t>(f.v)]) continue;
        const int w = other(arc, f.v);
        parent[static_cast<std::size_t>(w)] = f.v;
        parent_arc[static_cast<std::size_t>(w)] = arc;
        const Arc& tight = arcs[static_cast<std::size_t>(arc)];
        rank[static_cast<std::size_t>(w)] = tight.v == w ? rank[static_cast<std::size_t>(f.v)] - tight.truncated
                                                         : rank[static_cast<std::size_t>(f.v)] + tight.truncated;
        visits += 1;
        stack.push_back(Frame{w, 0, next_number});
        continue;
      }
      low[static_cast<std::size_t>(f.v)] = f.low;
      lim[static_cast<std::size_t>(f.v)] = next_number;
      by_lim[next_number - 1] = f.v;
      next_number += 1;
      stack.pop_back();
    }
  }

  // The cut value of the tree arc between `c` and its parent, from its other arcs and the cut
  // values of its child arcs.
  float local_cut(int c) const {
    const int up = parent_arc[static_cast<std::size_t>(c)];
    const bool child_is_tail = arcs[up].v == c;
    float value = arcs[up].weight;
    auto visit = [&](int x) {
      if (x == up) return;
      const bool out = arcs[x].v == c;
      const bool points_to_head = out == child_is_tail;
      value = points_to_head ? value + arcs[x].weight : value - arcs[x].weight;
      if (is_tree_arc[x]) value = points_to_head ? value - cut[x] : value + cut[x];
    };
    for (const int x : in_arcs[static_cast<std::size_t>(c)]) visit(x);
    for (const int x : out_arcs[static_cast<std::size_t>(c)]) visit(x);
    return value;
  }

  void exchange_incremental(int leaving, int entering) {
    const int a = arcs[leaving].v;
    const int b = arcs[leaving].w;
    const int cut_off = parent[static_cast<std::size_t>(a)] == b ? a : b;  // root of the side cut off
    const int x = arcs[entering].v;
    const int y = arcs[entering].w;
    // The lowest common ancestor of x and y in the present tree stays above both afterwards, and
    // only its subtree changes shape. The cut-off side lies below it: renumbering the subtree
    // sets its ranks again along the tree arcs, which moves that side as one so that the entering
    // arc becomes tight and leaves every other rank as it was.
    int top = x;
    while (!in_subtree(top, y)) top = parent[static_cast<std::size_t>(top)];
    // Swap the arcs.
    set_cut(leaving, 0.0f);
    is_tree_arc[static_cast<std::size_t>(leaving)] = 0;
    for (const int end : {a, b}) tree_adjacent.remove(static_cast<std::size_t>(end), leaving);
    is_tree_arc[static_cast<std::size_t>(entering)] = 1;
    tree_seq[static_cast<std::size_t>(entering)] = next_seq++;
    cut[static_cast<std::size_t>(entering)] = 0.0f;
    tree_adjacent.push(static_cast<std::size_t>(x), entering);
    tree_adjacent.push(static_cast<std::size_t>(y), entering);
    renumber(top, low[static_cast<std::size_t>(top)]);
    // Cut values change on the cycle that the entering arc closed: now the path from the cut-off
    // node up to the common ancestor (through the entering arc) and the path from the leaving
    // arc's other end up to it. The two meet only there; children come before parents.
    const int kept = cut_off == a ? b : a;
    for (const int start : {cut_off, kept}) {
      for (int c = start; c != top; c = parent[static_cast<std::size_t>(c)]) {
        set_cut(parent_arc[static_cast<std::size_t>(c)], local_cut(c));
      }
    }
  }

  // ----- the numbered form's exchange, without post-order numbers -----
  //
  // The numbered form needs no tie-break in the tree's numbering, so it keeps only parents:
  // the two sides of the leaving arc are walked at once until the smaller one is done, and only
  // that side is searched for the entering arc and moved to make it tight; the side cut off
  // is hung from the entering arc by turning the parent links on its path; the common ancestor
  // is found by walking up from both ends. An exchange costs about twice the smaller side plus
  // the paths, where renumbering costs the whole subtree of the common ancestor.
  std::vector<std::uint32_t> mark;  // == stamp: on the side being walked or the path being climbed
  std::uint32_t stamp = 0;
  std::vector<int> side[2];
  std::vector<std::pair<int, std::size_t>> walk[2];
  int small_side = 0;  // 0: the side of the leaving arc's tail, 1: its head's

  std::uint32_t next_stamp() {
    if (++stamp == 0) {
      std::fill(mark.begin(), mark.end(), 0u);
      stamp = 1;
    }
    return stamp;
  }

  // The number of nodes in each node's subtree, kept through the exchanges: it tells which side
  // of a leaving arc is the smaller before either is walked.
  std::vector<int> subtree_size;

  void init_subtree_sizes() {
    subtree_size.assign(rank.size(), 0);
    for (std::size_t v = 0; v < rank.size(); ++v) {
      if (lim[v] != 0) subtree_size[v] = static_cast<int>(lim[v] - low[v] + 1);
    }
  }

  // The exchanges by sides need neither the post-order numbers nor the lists that built the
  // tree: freed, they leave room for the rest while the exchanges run.
  void release_numbering() {
    for (auto* numbers : {&low, &lim}) std::vector<std::size_t>().swap(*numbers);
    for (auto* list : {&by_lim, &preorder, &postorder, &adjacent_start, &adjacent, &tree_nodes, &tree_order, &open}) {
      std::vector<int>().swap(*list);
    }
    for (auto* flags : {&visited, &in_tree}) std::vector<char>().swap(*flags);
    std::vector<Frame>().swap(stack);
    std::vector<std::pair<int, std::size_t>>().swap(dfs_stack);
  }

  // The two sides of the tree without `leaving`: the smaller (the tail's on a tie) is walked
  // depth first from its end of the arc, and its nodes are left in side[small_side], marked.
  void split(int leaving) {
    if (mark.size() != rank.size()) mark.assign(rank.size(), 0);
    const int ends[2] = {arcs[leaving].v, arcs[leaving].w};
    const int below = parent[static_cast<std::size_t>(ends[0])] == ends[1] ? 0 : 1;  // the child end
    const std::size_t below_size = static_cast<std::size_t>(subtree_size[static_cast<std::size_t>(ends[below])]);
    const std::size_t sizes[2] = {below == 0 ? below_size : rank.size() - below_size,
                                  below == 1 ? below_size : rank.size() - below_size};
    const int k = sizes[0] <= sizes[1] ? 0 : 1;
    small_side = k;
    const std::uint32_t own = next_stamp();
    std::vector<int>& nodes = side[k];
    std::vector<std::pair<int, std::size_t>>& path = walk[k];
    nodes.clear();
    path.clear();
    mark[static_cast<std::size_t>(ends[k])] = own;
    nodes.push_back(ends[k]);
    path.emplace_back(ends[k], 0);
    while (!path.empty()) {
      auto& [v, next] = path.back();
      const std::span<const int> around = tree_adjacent[static_cast<std::size_t>(v)];
      if (next == around.size()) {
        path.pop_back();
        continue;
      }
      const int arc = around[next++];
      if (arc == leaving) continue;
      const int w = other(arc, v);
      if (mark[static_cast<std::size_t>(w)] == own) continue;
      mark[static_cast<std::size_t>(w)] = own;
      nodes.push_back(w);
      path.emplace_back(w, 0);
    }
    // Counted as walking both sides up to the smaller's size, as the bound on the work expects.
    visits += 2 * nodes.size();
  }

  bool on_small_side(int v) const { return mark[static_cast<std::size_t>(v)] == stamp; }

  // The entering arc: one that crosses from the head's side to the tail's side of `leaving`,
  // with the least slack (a tight one ends the search), among the arcs at the smaller side.
  int enter_edge_by_sides(int leaving) {
    split(leaving);
    // Arcs must run against the leaving arc: from the side of its head into the side of its tail.
    const bool small_is_tail_side = small_side == 0;
    int chosen = -1;
    std::int32_t chosen_slack = 0;
    for (const int x : side[small_side]) {
      const auto xi = static_cast<std::size_t>(x);
      for (const int a : small_is_tail_side ? in_arcs[xi] : out_arcs[xi]) {
        const int o = small_is_tail_side ? arcs[static_cast<std::size_t>(a)].v : arcs[static_cast<std::size_t>(a)].w;
        if (on_small_side(o)) continue;
        const std::int32_t sl = slack(a);
        if (chosen < 0 || sl < chosen_slack) {
          chosen = a;
          chosen_slack = sl;
          if (sl == 0) return chosen;
        }
      }
    }
    return chosen;
  }

  // Replaces `leaving` by `entering` (found by enter_edge_by_sides, so the sides are marked).
  void exchange_by_sides(int leaving, int entering) {
    const int a = arcs[leaving].v;
    const int b = arcs[leaving].w;
    const int cut_off = parent[static_cast<std::size_t>(a)] == b ? a : b;  // below the leaving arc
    const int kept = cut_off == a ? b : a;
    const int x = arcs[entering].v;
    const int y = arcs[entering].w;
    // Make the entering arc tight by moving the smaller side.
    const std::int32_t s = slack(entering);
    const bool small_has_tail = on_small_side(x);
    for (const int v : side[small_side]) {
      rank[static_cast<std::size_t>(v)] += small_has_tail ? s : -s;
    }
    // The cut-off side's end of the entering arc and the other end.
    const bool cut_off_small = on_small_side(cut_off);
    const int q = on_small_side(x) == cut_off_small ? x : y;  // in the cut-off side
    const int p = q == x ? y : x;
    // Swap the arcs in the adjacency.
    set_cut(leaving, 0.0f);
    is_tree_arc[static_cast<std::size_t>(leaving)] = 0;
    for (const int end : {a, b}) tree_adjacent.remove(static_cast<std::size_t>(end), leaving);
    is_tree_arc[static_cast<std::size_t>(entering)] = 1;
    tree_seq[static_cast<std::size_t>(entering)] = next_seq++;
    cut[static_cast<std::size_t>(entering)] = 0.0f;
    tree_adjacent.push(static_cast<std::size_t>(x), entering);
    tree_adjacent.push(static_cast<std::size_t>(y), entering);
    // Hang the cut-off side from p: the parent links from q up to cut_off turn round.
    // On that path each node's subtree becomes the side less what hung below it before.
    const int moved = subtree_size[static_cast<std::size_t>(cut_off)];
    {
      int child = q;
      int up = p;
      int up_arc = entering;
      int below_size = 0;  // the old subtree size of the node before `child` on the path
      while (true) {
        const int old_parent = parent[static_cast<std::size_t>(child)];
        const int old_arc = parent_arc[static_cast<std::size_t>(child)];
        const int old_size = subtree_size[static_cast<std::size_t>(child)];
        parent[static_cast<std::size_t>(child)] = up;
        parent_arc[static_cast<std::size_t>(child)] = up_arc;
        subtree_size[static_cast<std::size_t>(child)] = moved - below_size;
        below_size = old_size;
        visits += 1;
        if (child == cut_off) break;
        up = child;
        up_arc = old_arc;
        child = old_parent;
      }
    }
    // The common ancestor of kept and p in the new tree: climb from both in turn.
    const std::uint32_t from_kept = next_stamp();
    const std::uint32_t from_p = next_stamp();
    int top = -1;
    {
      int u = kept;
      int w = p;
      mark[static_cast<std::size_t>(u)] = from_kept;
      if (mark[static_cast<std::size_t>(w)] == from_kept) top = w;
      mark[static_cast<std::size_t>(w)] = from_p;
      // One step up from `at` (−1 once past the root); true when it meets the other side's mark.
      auto climb = [&](int& at, std::uint32_t own, std::uint32_t other) {
        if (at < 0 || parent[static_cast<std::size_t>(at)] < 0) {
          at = -1;
          return false;
        }
        at = parent[static_cast<std::size_t>(at)];
        if (mark[static_cast<std::size_t>(at)] == other) {
          top = at;
          return true;
        }
        mark[static_cast<std::size_t>(at)] = own;
        return false;
      };
      while (top < 0) {
        if (climb(u, from_kept, from_p) || climb(w, from_p, from_kept)) break;
        visits += 1;
      }
    }
    // Cut values change on the cycle the entering arc closed: from the cut-off node up through
    // q and p to the common ancestor, and from kept up to it. Children come before parents.
    for (const int start : {cut_off, kept}) {
      for (int c = start; c != top; c = parent[static_cast<std::size_t>(c)]) {
        set_cut(parent_arc[static_cast<std::size_t>(c)], local_cut(c));
        visits += 1;
      }
    }
    // Below the common ancestor, the side moved from kept's path onto p's.
    for (int c = kept; c != top; c = parent[static_cast<std::size_t>(c)]) subtree_size[static_cast<std::size_t>(c)] -= moved;
    for (int c = p; c != top; c = parent[static_cast<std::size_t>(c)]) subtree_size[static_cast<std::size_t>(c)] += moved;
  }

  void copy_ranks_to(Graph& input) const {
    for (std::size_t i = 0; i < rank.size(); ++i) {
      GraphNode& n = *input.node_mut(names[i]);
      if (has_rank[i]) {
        n.rank = rank[i];
      } else {
        n.rank.reset();
      }
    }
  }
};

}  // namespace

bool network_simplex(std::vector<SimplexArc> arcs, std::vector<std::int32_t>& values, std::size_t max_exchanges,
                     std::size_t max_visits) {
  Network net(arcs, values);
  std::vector<SimplexArc>().swap(arcs);
  if (!net.feasible_tree_by_heaps()) return false;
  net.init_low_lim_values();
  net.init_cut_values();
  net.start_incremental();
  if (!net.incremental) return false;
  net.init_subtree_sizes();
  net.release_numbering();
  for (std::size_t exchanges = 0; exchanges < max_exchanges && net.visits < max_visits; ++exchanges) {
    const int leaving = net.leave_edge_incremental();
    if (leaving < 0) break;
    const int entering = net.enter_edge_by_sides(leaving);
    if (entering < 0) break;
    net.exchange_by_sides(leaving, entering);
  }
  values = std::move(net.rank);
  return true;
}

std::size_t network_simplex_exchange_limit(std::size_t nodes, std::size_t edges) {
  return 10 * (nodes + edges) + 100;
}

void exchange_edges(Graph& tree, Graph& g, const Edge& leaving, const Edge& entering) {
  tree.remove_edge(leaving);
  tree.set_edge(entering.v, entering.w);
  init_low_lim_values(tree);
  init_cut_values(tree, g);
  update_ranks(tree, g);
}

void network_simplex(Graph& input) { network_simplex(input, std::numeric_limits<std::size_t>::max()); }

void network_simplex(Graph& input, std::size_t max_exchanges) {
  Network net(input);
  net.longest_path();
  net.feasible_tree();
  net.init_low_lim_values();
  net.init_cut_values();
  const std::size_t limit = std::min(max_exchanges, network_simplex_exchange_limit(net.size(), net.arcs.size()));
  net.start_incremental();
  for (std::size_t exchanges = 0; exchanges < limit; ++exchanges) {
    const int leaving = net.incremental ? net.leave_edge_incremental() : net.leave_edge();
    if (leaving < 0) break;
    const int entering = net.incremental ? net.enter_edge_incremental(leaving) : net.enter_edge(leaving);
    if (entering < 0) break;
    if (net.incremental) {
      net.exchange_incremental(leaving, entering);
    } else {
      net.exchange(leaving, entering);
    }
  }
  net.copy_ranks_to(input);
}

void init_low_lim_values(Graph& tree, const std::optional<std::string>& root_name) {
  std::string root;
  if (root_name) {
    root = *root_name;
  } else {
    const std::vector<std::string> nodes = tree.nodes();
    if (!nodes.empty()) root = nodes.front();
  }
  if (!tree.has_node(root)) return;

  struct Frame {
    std::string v;
    std::optional<std::string> parent;
    std::size_t low;
    std::vector<std::string> neighbours;
    std::size_t next = 0;
  };
  OrderedSet<std::string> visited;
  std::size_t next = 1;
  std::vector<Frame> stack;
  visited.insert(root);
  stack.push_back(Frame{root, std::nullopt, next, tree.neighbors(root).value_or(std::vector<std::string>{})});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.neighbours.size()) {
      std::string w = top.neighbours[top.next++];
      if (!visited.insert(w)) continue;
      std::optional<std::string> parent = top.v;
      std::vector<std::string> ns = tree.neighbors(w).value_or(std::vector<std::string>{});
      stack.push_back(Frame{std::move(w), std::move(parent), next, std::move(ns)});
      continue;
    }
    GraphNode& label = *tree.node_mut(top.v);
    label.low = top.low;
    label.lim = next;
    label.parent = top.parent;
    next += 1;
    stack.pop_back();
  }
}

void init_cut_values(Graph& tree, const Graph& g) {
  std::vector<std::string> order;
  try {
    order = dfs(tree, tree.nodes(), "post");
  } catch (const Error&) {
    order.clear();
  }
  if (!order.empty()) order.pop_back();
  for (const std::string& c : order) {
    const std::string p = tree.node(c)->parent.value_or(std::string());
    const bool child_is_tail = g.has_edge(c, p);
    const GraphEdge* graph_edge = child_is_tail ? g.edge(c, p) : g.edge(p, c);
    float cut = graph_edge ? graph_edge->weight.value_or(0.0f) : 0.0f;
    for (const Edge& x : g.node_edges(c).value_or(std::vector<Edge>{})) {
      const bool out = x.v == c;
      const std::string& other = out ? x.w : x.v;
      if (other == p) continue;
      const bool points_to_head = out == child_is_tail;
      const float weight = g.edge_with_obj(x)->weight.value_or(0.0f);
      cut = points_to_head ? cut + weight : cut - weight;
      if (const GraphEdge* tree_edge = tree.edge(c, other)) {
        const float other_cut = tree_edge->cut_value.value_or(0.0f);
        cut = points_to_head ? cut - other_cut : cut + other_cut;
      }
    }
    if (GraphEdge* tree_edge = tree.edge_mut(c, p)) tree_edge->cut_value = cut;
  }
}

}  // namespace orvex::layout::rank
