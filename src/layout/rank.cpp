/*
 * Dispatches on the configured ranker and holds the two simpler methods. The longest path walk
 * fixes ranks from the sinks backwards, so they come out zero or negative when minimum lengths are
 * not negative. The tight tree method then shifts those ranks, and needs them set first because
 * slack is computed from the ranks stored in the graph. Slack and the rounded minimum length are
 * shared, so every step here measures an edge alike.
 */
#include "layout/rank.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "layout/network_simplex.h"
#include "layout/util.h"

namespace orvex::layout::rank {
namespace {

std::int32_t rank_of(const Graph& g, const std::string& v) {
  const GraphNode* n = g.node(v);
  return n ? n->rank.value_or(0) : 0;
}

// Grows `tree` from `root` along tight edges of `g`, depth first, each edge of a node examined
// in turn (in-edges, then out-edges) and a newly reached node explored before the next edge.
void tight_tree_dfs(const std::string& root, Graph& tree, const Graph& g) {
  struct Frame {
    std::string v;
    std::vector<Edge> edges;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{root, g.node_edges(root).value_or(std::vector<Edge>{})});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.edges.size()) {
      stack.pop_back();
      continue;
    }
    const Edge& e = top.edges[top.next++];
    const std::string& w = e.v == top.v ? e.w : e.v;
    // A node joins only once, together with the edge that reached it, so the result stays a tree.
    if (tree.has_node(w) || slack(g, e) != 0) continue;
    tree.set_node(w);
    tree.set_edge(top.v, w);
    std::string next = w;
    stack.push_back(Frame{next, g.node_edges(next).value_or(std::vector<Edge>{})});
  }
}

}  // namespace

void rank(Graph& g) {
  const std::optional<std::string>& ranker = g.graph().ranker;
  if (!ranker || *ranker == "network-simplex") {
    network_simplex(g);
    return;
  }
  if (*ranker != "longest-path" && *ranker != "tight-tree") return;
  // The walks over graph records need the subgraph nodes out of the way: they rank a flat copy.
  std::optional<Graph> flat;
  if (g.is_compound()) flat = util::as_non_compound_graph(g);
  Graph& target = flat ? *flat : g;
  longest_path(target);
  // Only the shifted ranks matter here; the returned tree is dropped.
  if (*ranker == "tight-tree") feasible_tree(target);
  if (flat) util::transfer_node_edge_labels(*flat, g);
}

std::int32_t rounded_min_length(const GraphEdge& label) {
  const float length = label.min_length.value_or(0.0f);
  // Written as a negated test so that not-a-number also gives 0; the bound keeps the rounded value
  // within 32 bits.
  if (!(std::fabs(length) < 2.0e9f)) return 0;
  return static_cast<std::int32_t>(std::lround(length));
}

void longest_path(Graph& g) {
  struct Frame {
    std::string v;
    std::vector<Edge> outs;
    std::size_t next = 0;
    std::optional<std::int32_t> best;
  };
  OrderedSet<std::string> visited;
  // Keeps the tightest bound: heads at ranks 0 and -2 over edges of length 1 allow -1 and -3, so
  // -3 stays.
  auto consider = [&](Frame& f, std::int32_t head_rank) {
    const std::int32_t value = head_rank - rounded_min_length(*g.edge_with_obj(f.outs[f.next]));
    if (!f.best || value < *f.best) f.best = value;
    ++f.next;
  };
  for (const std::string& source : g.sources()) {
    if (!visited.insert(source)) continue;
    std::vector<Frame> stack;
    stack.push_back(Frame{source, g.out_edges(source).value_or(std::vector<Edge>{})});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next < top.outs.size()) {
        const std::string& w = top.outs[top.next].w;
        // The parent's edge index stays put while the head is explored; the edge is counted once
        // the head's frame is popped with its final rank.
        if (visited.insert(w)) {
          std::string next = w;
          stack.push_back(Frame{next, g.out_edges(next).value_or(std::vector<Edge>{})});
        } else {
          consider(top, rank_of(g, w));
        }
        continue;
      }
      const std::int32_t r = top.best.value_or(0);
      g.node_mut(top.v)->rank = r;
      stack.pop_back();
      if (!stack.empty()) consider(stack.back(), r);
    }
  }
}

std::int32_t slack(const Graph& g, const Edge& e) {
  const GraphEdge* label = g.edge_with_obj(e);
  const std::int32_t length = label ? rounded_min_length(*label) : 0;
  return rank_of(g, e.w) - rank_of(g, e.v) - length;
}

Graph feasible_tree(Graph& g) {
  Graph tree(GraphOption{false, false, false});
  const std::vector<std::string> nodes = g.nodes();
  const std::string start = nodes.empty() ? std::string() : nodes.front();
  const std::size_t size = g.node_count();
  tree.set_node(start);
  while (true) {
    for (const std::string& v : tree.nodes()) tight_tree_dfs(v, tree, g);
    if (tree.node_count() >= size) return tree;
    std::optional<Edge> chosen;
    std::int32_t chosen_slack = 0;
    // Taking the least slack matters: a larger shift would leave another edge across the tree's
    // boundary shorter than its minimum.
    g.for_each_edge([&](const Edge& e, const GraphEdge&) {
      if (tree.has_node(e.v) == tree.has_node(e.w)) return;
      const std::int32_t s = slack(g, e);
      if (!chosen || s < chosen_slack) {
        chosen = e;
        chosen_slack = s;
      }
    });
    // Only a graph that is not connected has no edge leaving the tree.
    if (!chosen) return tree;
    // With the tail in the tree at rank -3, the head at 0 and length 1, the slack is 2: the tree
    // moves to put the tail at -1 and the edge becomes tight. With the head inside, the tree moves
    // the other way. Edges within the tree keep their slack, and the next walk gains at least one
    // node.
    const std::int32_t delta = tree.has_node(chosen->v) ? chosen_slack : -chosen_slack;
    tree.for_each_node([&](const std::string& v, const GraphNode&) {
      GraphNode& n = *g.node_mut(v);
      n.rank = n.rank.value_or(0) + delta;
    });
  }
}

}  // namespace orvex::layout::rank
