#include "layout/network_simplex.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/error.h"
#include "layout/dfs.h"
#include "layout/rank.h"
#include "layout/util.h"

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
  tree.for_each_edge([&](const Edge& e, const GraphEdge& label) {
    if (!found && label.cut_value && *label.cut_value < 0.0f) found = e;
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

}  // namespace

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
  Graph g = util::simplify(input);
  longest_path(g);
  Graph tree = feasible_tree(g);
  init_low_lim_values(tree);
  init_cut_values(tree, g);

  const std::size_t limit =
      std::min(max_exchanges, network_simplex_exchange_limit(g.node_count(), g.edge_count()));
  for (std::size_t exchanges = 0; exchanges < limit; ++exchanges) {
    const std::optional<Edge> leaving = leave_edge(tree);
    if (!leaving) break;
    const std::optional<Edge> entering = enter_edge(tree, g, *leaving);
    if (!entering) break;
    exchange_edges(tree, g, *leaving, *entering);
  }

  input.for_each_node_mut([&](const std::string& v, GraphNode& n) {
    if (const GraphNode* ranked = g.node(v)) n.rank = ranked->rank;
  });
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
