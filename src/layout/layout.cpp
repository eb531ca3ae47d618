#include "layout/layout.h"

#include "core/error.h"
#include "layout/acyclic.h"
#include "layout/border_segments.h"
#include "layout/coordinate_system.h"
#include "layout/edge_labels.h"
#include "layout/geometry.h"
#include "layout/nesting_graph.h"
#include "layout/normalize.h"
#include "layout/order.h"
#include "layout/position.h"
#include "layout/rank.h"
#include "layout/util.h"

namespace orvex::layout {

void layout(Graph& graph) {
  Graph g = build_layout_graph(graph);
  run_layout(g);
  update_input_graph(graph, g);
}

Graph build_layout_graph(const Graph& input) {
  Graph g(GraphOption{true, true, true});
  GraphConfig config = input.graph();
  if (!config.rank_separation) config.rank_separation = 50.0f;
  if (!config.edge_separation) config.edge_separation = 20.0f;
  if (!config.node_separation) config.node_separation = 50.0f;
  if (!config.rank_direction) config.rank_direction = "tb";
  if (!config.margin_x) config.margin_x = 0.0f;
  if (!config.margin_y) config.margin_y = 0.0f;
  g.graph() = std::move(config);

  input.for_each_node([&](const std::string& v, const GraphNode& label) {
    g.set_node(v, label);
    try {
      g.set_parent(v, input.parent(v));
    } catch (const Error&) {
      // A refused parent leaves the node where it is.
    }
  });
  input.for_each_edge([&](const Edge& e, const GraphEdge& label) {
    GraphEdge copy = label;
    if (!copy.min_length) copy.min_length = 1.0f;
    if (!copy.weight) copy.weight = 1.0f;
    if (!copy.width) copy.width = 0.0f;
    if (!copy.height) copy.height = 0.0f;
    if (!copy.label_offset) copy.label_offset = 10.0f;
    if (!copy.label_position) copy.label_position = "r";
    g.set_edge(e.v, e.w, std::move(copy), e.name);
  });
  return g;
}

void run_layout(Graph& g) {
  make_space_for_edge_labels(g);
  remove_self_edges(g);
  acyclic::run(g);
  nesting_graph::run(g);
  {
    Graph flat = util::as_non_compound_graph(g);
    rank::rank(flat);
    util::transfer_node_edge_labels(flat, g);
  }
  inject_edge_label_proxies(g);
  util::remove_empty_ranks(g);
  nesting_graph::cleanup(g);
  util::normalize_ranks(g);
  assign_rank_min_max(g);
  remove_edge_label_proxies(g);
  normalize::run(g);
  parent_dummy_chains(g);
  add_border_segments(g);
  order::order(g);
  insert_self_edges(g);
  coordinate_system::adjust(g);
  position::position(g);
  position_self_edges(g);
  remove_border_nodes(g);
  normalize::undo(g);
  fixup_edge_label_coords(g);
  coordinate_system::undo(g);
  translate_graph(g);
  assign_node_intersects(g);
  reverse_points_for_reversed_edges(g);
  acyclic::undo(g);
}

void update_input_graph(Graph& input, const Graph& layout_graph) {
  input.for_each_node_mut([&](const std::string& v, GraphNode& label) {
    const GraphNode* laid = layout_graph.node(v);
    if (!laid) return;
    label.x = laid->x;
    label.y = laid->y;
    if (layout_graph.has_children(v)) {
      label.width = laid->width;
      label.height = laid->height;
    }
  });
  input.for_each_edge_mut([&](const Edge& e, GraphEdge& label) {
    const GraphEdge* laid = layout_graph.edge(e.v, e.w, e.name);
    if (!laid) return;
    label.points = laid->points;
    label.x = laid->x;
    label.y = laid->y;
  });
  input.graph().width = layout_graph.graph().width;
  input.graph().height = layout_graph.graph().height;
}

}  // namespace orvex::layout
