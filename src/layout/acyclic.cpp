#include "layout/acyclic.h"

#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "layout/util.h"

namespace orvex::layout::acyclic {
namespace {

// The edges that close a cycle on the current search path, in the order found. The search runs
// from every node in node order, each out-edge examined in turn and a new node explored before
// the next edge; an explicit stack stands in for recursion.
std::vector<Edge> dfs_feedback_edges(const Graph& g) {
  struct Frame {
    std::string v;
    std::vector<Edge> outs;
    std::size_t next = 0;
  };
  OrderedSet<std::string> visited;
  OrderedSet<std::string> on_path;
  std::vector<Edge> fas;
  for (const std::string& start : g.nodes()) {
    if (!visited.insert(start)) continue;
    on_path.insert(start);
    std::vector<Frame> stack;
    stack.push_back(Frame{start, g.out_edges(start).value_or(std::vector<Edge>{})});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.outs.size()) {
        on_path.erase(top.v);
        stack.pop_back();
        continue;
      }
      const Edge& e = top.outs[top.next++];
      if (on_path.contains(e.w)) {
        fas.push_back(e);
      } else if (visited.insert(e.w)) {
        on_path.insert(e.w);
        std::string w = e.w;
        stack.push_back(Frame{w, g.out_edges(w).value_or(std::vector<Edge>{})});
      }
    }
  }
  return fas;
}

// The subgraphs a turned edge leaves and enters change ends with it.
void turn_cluster_ends(GraphEdge& label) {
  if (label.cluster_ends) std::swap(label.cluster_ends->tail, label.cluster_ends->head);
}

// The label of a turned edge as its own edge carries it again: without the turn's marks.
GraphEdge restored(const GraphEdge& turned) {
  GraphEdge label = turned;
  label.reversed = std::nullopt;
  label.forward_name = std::nullopt;
  turn_cluster_ends(label);
  return label;
}

}  // namespace

void run(Graph& g) {
  for (const Edge& e : dfs_feedback_edges(g)) {
    const GraphEdge* found = g.edge_with_obj(e);
    if (!found) continue;
    GraphEdge label = *found;
    label.forward_name = e.name;
    label.reversed = true;
    turn_cluster_ends(label);
    // The turned edge is added before the original goes, so that a graph refusing the named
    // edge (one that is not a multigraph) keeps the original instead of losing it.
    // A name already used by an edge between the same ends is drawn again rather than reused.
    std::string name = "rev" + std::to_string(util::next_unique());
    while (g.has_edge(e.w, e.v, name)) name = "rev" + std::to_string(util::next_unique());
    try {
      g.set_edge(e.w, e.v, std::move(label), name);
    } catch (const Error&) {
      continue;
    }
    g.remove_edge(e);
  }
}

void undo(Graph& g) {
  for (const Edge& e : g.edges()) {
    const GraphEdge* found = g.edge_with_obj(e);
    if (!found || found->reversed != true) continue;
    const std::optional<std::string> name = found->forward_name;
    try {
      g.set_edge(e.w, e.v, restored(*found), name);
    } catch (const Error&) {
      continue;
    }
    g.remove_edge(e);
  }
}

}  // namespace orvex::layout::acyclic
