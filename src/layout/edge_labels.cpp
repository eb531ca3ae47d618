/*
 * Rewrites edges and nodes in steps that hand work to one another through the graph. Label sizes
 * become proxy nodes whose rank comes back as label_rank, which fixup_edge_label_coords() reads
 * later. Loops wait in self_edges, become dummies inside the ordered layers and return as edges
 * with points. Leaving out the second half of such a pair leaves dummies in the graph or loops
 * missing from it.
 */
#include "layout/edge_labels.h"

#include <algorithm>
#include <string>
#include <vector>

#include "layout/util.h"

namespace orvex::layout {

void make_space_for_edge_labels(Graph& g) {
  GraphConfig& config = g.graph();
  // Halved separation and doubled length cancel out: at separation 50, an edge of length 1 becomes
  // two steps of 25, which frees a rank between its ends for the label.
  config.rank_separation = config.rank_separation ? *config.rank_separation / 2.0f : 25.0f;
  const bool vertical = config.rank_direction == "tb" || config.rank_direction == "bt";
  g.for_each_edge_mut([&](const Edge&, GraphEdge& e) {
    e.min_length = e.min_length.value_or(1.0f) * 2.0f;
    if (e.label_position == "c") return;
    const float grown_by = e.label_offset.value_or(10.0f);
    if (vertical) {
      e.width = grown_by + e.width.value_or(0.0f);
    } else {
      e.height = grown_by + e.height.value_or(0.0f);
    }
  });
}

void remove_self_edges(Graph& g) {
  for (const Edge& e : g.edges()) {
    if (e.v != e.w) continue;
    // Copied, because the edge that holds it is removed below.
    const GraphEdge label = *g.edge_with_obj(e);
    g.node_mut(e.v)->self_edges.emplace_back(e, label);
    g.remove_edge(e);
  }
}

void inject_edge_label_proxies(Graph& g) {
  for (const Edge& e : g.edges()) {
    const GraphEdge& label = *g.edge_with_obj(e);
    if (!(label.width && *label.width > 0.0f && label.height && *label.height > 0.0f)) continue;
    const std::int32_t rv = g.node(e.v)->rank.value_or(0);
    const std::int32_t rw = g.node(e.w)->rank.value_or(0);
    GraphNode proxy;
    proxy.rank = rv + (rw - rv) / 2;
    // The label of an edge drawn from or to a subgraph's frame goes between that border and the
    // far end, where the drawn edge runs, when the ranks leave room there.
    if (const auto span = util::cluster_end_span(g, e, label)) {
      const std::int32_t lo = g.node(span->first)->rank.value_or(rv);
      const std::int32_t hi = g.node(span->second)->rank.value_or(rw);
      // The span counts only if it lies within the edge's own ranks and has a rank strictly
      // inside. With ends on ranks 0 and 8 and the border on 4, the label goes to rank 6 instead
      // of 4.
      if (rv <= lo && hi <= rw && hi - lo >= 2) proxy.rank = lo + (hi - lo) / 2;
    }
    proxy.width = *label.width;
    proxy.height = *label.height;
    proxy.label_position = label.label_position;
    proxy.proxied_edge = e;
    util::add_dummy_node(g, "edge-proxy", std::move(proxy), "_ep");
  }
}

void remove_edge_label_proxies(Graph& g) {
  for (const std::string& v : g.nodes()) {
    const GraphNode& node = *g.node(v);
    if (node.dummy != "edge-proxy") continue;
    if (node.proxied_edge) {
      if (GraphEdge* label = g.edge_with_obj_mut(*node.proxied_edge)) label->label_rank = node.rank.value_or(0);
    }
    g.remove_node(v);
  }
}

void insert_self_edges(Graph& g) {
  for (const auto& layer : util::build_layer_matrix(g)) {
    std::size_t shift = 0;
    for (std::size_t i = 0; i < layer.size(); ++i) {
      GraphNode& node = *g.node_mut(layer[i]);
      // shift counts the loops placed so far in this layer. For a node with two loops followed by
      // a plain one, the first gets 0, its dummies 1 and 2, and the second 3.
      node.order = i + shift;
      const std::optional<std::int32_t> rank = node.rank;
      const std::vector<std::pair<Edge, GraphEdge>> loops = node.self_edges;
      for (const auto& [e, label] : loops) {
        shift += 1;
        GraphNode dummy;
        dummy.width = label.width.value_or(0.0f);
        dummy.height = label.height.value_or(0.0f);
        dummy.rank = rank;
        dummy.order = i + shift;
        dummy.proxied_edge = e;
        dummy.self_edge_label = label;
        util::add_dummy_node(g, "selfedge", std::move(dummy), "_se");
      }
    }
  }
}

void position_self_edges(Graph& g) {
  for (const std::string& v : g.nodes()) {
    const GraphNode* found = g.node(v);
    if (!found || found->dummy != "selfedge" || !found->proxied_edge) continue;
    const GraphNode dummy = *found;
    const Edge& e = *dummy.proxied_edge;
    const GraphNode& self = *g.node(e.v);
    const float x = self.x + self.width / 2.0f;
    const float y = self.y;
    const float dx = dummy.x - x;
    const float dy = self.height / 2.0f;
    GraphEdge label = dummy.self_edge_label.value_or(GraphEdge{});
    // For a node at x = 100 of width 40 with its dummy at 150, x is 120 and dx is 30, so the
    // points lie at 140, 140, 145, 150, 145 and 140, going out level with the node's top and back
    // level with its bottom.
    label.points = std::vector<GraphEdgePoint>{
        {x + (dx + dx) / 3.0f, y - dy}, {x + (dx + dx) / 3.0f, y - dy}, {x + (dx * 5.0f) / 6.0f, y - dy},
        {x + dx, y},                    {x + (dx * 5.0f) / 6.0f, y + dy}, {x + (dx + dx) / 3.0f, y + dy},
    };
    label.x = dummy.x;
    label.y = dummy.y;
    g.set_edge(e.v, e.w, std::move(label), e.name);
    g.remove_node(v);
  }
}

void fixup_edge_label_coords(Graph& g) {
  g.for_each_edge_mut([](const Edge&, GraphEdge& e) {
    // A label that got a rank of its own was placed, even when it was placed at x = 0.
    if ((e.x == 0.0f && !e.label_rank) || !e.label_position) return;
    const std::string& side = *e.label_position;
    if (side != "l" && side != "r") return;
    const float offset = e.label_offset.value_or(0.0f);
    e.width = e.width.value_or(0.0f) - offset;
    // With an offset of 10 and a width of 60, the width returns to 50 and the centre moves by 10 +
    // 25 = 35, which leaves a gap of 10 between edge and label.
    const float shift = offset + *e.width * 0.5f;
    e.x = side == "l" ? e.x - shift : e.x + shift;
  });
}

void reverse_points_for_reversed_edges(Graph& g) {
  g.for_each_edge_mut([](const Edge&, GraphEdge& e) {
    if (e.reversed == true && e.points) std::reverse(e.points->begin(), e.points->end());
  });
}

}  // namespace orvex::layout
