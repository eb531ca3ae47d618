/*
 * Cuts each edge whose ends are not exactly one rank apart into single-rank steps, and later joins
 * the pieces again. run() stores the edge's label and key on every dummy and lists only the first
 * dummy of each chain. undo() starts from that list, takes label and key from the first dummy and
 * follows successors, so node positions must be set between the two calls.
 */
#include "layout/normalize.h"

#include <string>
#include <vector>

#include "layout/util.h"

namespace orvex::layout::normalize {
namespace {

std::int32_t rank_of(const Graph& g, const std::string& v) {
  const GraphNode* n = g.node(v);
  return n ? n->rank.value_or(0) : 0;
}

}  // namespace

void run(Graph& g) {
  g.graph().dummy_chains = std::vector<std::string>{};
  for (const Edge& e : g.edges()) {
    GraphEdge* found = g.edge_with_obj_mut(e);
    if (!found) continue;
    found->points = std::vector<GraphEdgePoint>{};
    const std::int32_t rv = rank_of(g, e.v);
    const std::int32_t rw = rank_of(g, e.w);
    if (rw == rv + 1) continue;

    const std::optional<float> weight = found->weight;
    // Copied before remove_edge, since found points into the record being removed; the chain edges
    // carry only the weight, the dummies the whole label.
    const GraphEdge label = *found;
    g.remove_edge(e);
    GraphEdge chain_label;
    chain_label.weight = weight;

    std::string prev = e.v;
    bool first = true;
    // Ranks 1 and 4 give dummies at 2 and 3, joined by three edges; with rw at or below rv the
    // body never runs.
    for (std::int32_t r = rv + 1; r < rw; ++r) {
      GraphNode dummy;
      dummy.edge_label = label;
      dummy.edge_obj = e;
      dummy.rank = r;
      std::string kind = "edge";
      if (r == label.label_rank.value_or(0)) {
        dummy.width = label.width.value_or(0.0f);
        dummy.height = label.height.value_or(0.0f);
        dummy.label_position = label.label_position;
        kind = "edge-label";
      }
      const std::string d = util::add_dummy_node(g, kind, std::move(dummy), "_d");
      g.set_edge(prev, d, chain_label);
      if (first) {
        g.graph().dummy_chains->push_back(d);
        first = false;
      }
      prev = d;
    }
    // An edge that gets no dummies keeps its own name, so the caller still finds it.
    const std::optional<std::string> name = prev == e.v ? e.name : std::nullopt;
    g.set_edge(prev, e.w, chain_label, name);
  }
}

void undo(Graph& g) {
  if (!g.graph().dummy_chains) return;
  const std::vector<std::string>& chains = *g.graph().dummy_chains;
  for (const std::string& start : chains) {
    const GraphNode* first = g.node(start);
    if (!first || !first->edge_label || !first->edge_obj) continue;
    // Label and key are copied because the first pass of the loop removes the node that holds
    // them.
    GraphEdge label = *first->edge_label;
    const Edge e = *first->edge_obj;
    if (!label.points) label.points = std::vector<GraphEdgePoint>{};
    std::string current = start;
    while (true) {
      const GraphNode* node = g.node(current);
      // A node without a dummy kind, normally the edge's real head, ends the walk and stays in the
      // graph.
      if (!node || !node->dummy) break;
      const std::string* first_next = g.first_successor(current);
      const bool has_next = first_next != nullptr;
      // The name is copied out before remove_node changes the graph that first_next points into.
      std::string next = has_next ? *first_next : std::string();
      label.points->push_back(GraphEdgePoint{node->x, node->y});
      if (*node->dummy == "edge-label") {
        label.x = node->x;
        label.y = node->y;
        label.width = node->width;
        label.height = node->height;
      }
      g.remove_node(current);
      if (!has_next) break;  // a broken chain ends where it breaks
      current = std::move(next);
    }
    g.set_edge(e.v, e.w, std::move(label), e.name);
  }
}

}  // namespace orvex::layout::normalize
