#include "layout/layout.h"

#include <string_view>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unordered_map>

#include "core/error.h"
#include "layout/acyclic.h"
#include "layout/border_segments.h"
#include "layout/coordinate_system.h"
#include "layout/edge_labels.h"
#include "layout/geometry.h"
#include "layout/lanes.h"
#include "layout/nesting_graph.h"
#include "layout/normalize.h"
#include "layout/order.h"
#include "layout/position.h"
#include "layout/rank.h"
#include "layout/util.h"

namespace orvex::layout {
namespace {

// The layout graph names the caller's nodes and named edges by their position ("n0", "n1", ...
// and "e0", "e1", ...), so that no caller's name can meet a name of the layout's own: the root
// of the node tree, the dummy nodes' prefixes, the names of turned edges.
std::string internal_node_name(std::size_t index) { return "n" + std::to_string(index); }

std::string internal_edge_name(std::size_t index) { return "e" + std::to_string(index); }

struct InternalNames {
  std::unordered_map<std::string_view, std::string, ::orvex::layout::detail::TextHash> nodes;

  explicit InternalNames(const Graph& input) {
    nodes.reserve(input.node_count());
    input.for_each_node([&](const std::string& v, const GraphNode&) {
      nodes.emplace(v, internal_node_name(nodes.size()));
    });
  }

  // The key of the caller's edge `e`, the `index`-th in edge order, in the layout graph.
  Edge edge(const Edge& e, std::size_t index) const {
    return Edge{nodes.at(e.v), nodes.at(e.w),
                e.name ? std::optional<std::string>(internal_edge_name(index)) : std::nullopt};
  }
};

}  // namespace

void layout(Graph& graph) {
  std::size_t working_nodes = 0;
  {
    Graph g = build_layout_graph(graph);
    run_layout(g);
    update_input_graph(graph, g);
    working_nodes = g.node_count();
  }
#if defined(__GLIBC__)
  // The working graph of a large drawing leaves its pages free but resident, and what the
  // caller builds next (the drawing's text) grows in fresh ones: give them back first. A small
  // drawing's few pages are cheaper to reuse than to give back and fault in again.
  constexpr std::size_t kTrimAbove = 2000;
  if (working_nodes > kTrimAbove) malloc_trim(0);
#endif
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

  const InternalNames names(input);
  input.for_each_node([&](const std::string& v, const GraphNode& label) {
    const std::string& id = names.nodes.at(v);
    g.set_node(id, label);
    const std::optional<std::string> parent = input.parent(v);
    try {
      g.set_parent(id, parent ? std::optional<std::string>(names.nodes.at(*parent)) : std::nullopt);
    } catch (const Error&) {
      // A refused parent leaves the node where it is.
    }
  });
  std::size_t index = 0;
  input.for_each_edge([&](const Edge& e, const GraphEdge& label) {
    GraphEdge copy = label;
    if (!copy.min_length) copy.min_length = 1.0f;
    if (!copy.weight) copy.weight = 1.0f;
    if (!copy.width) copy.width = 0.0f;
    if (!copy.height) copy.height = 0.0f;
    if (!copy.label_offset) copy.label_offset = 10.0f;
    if (!copy.label_position) copy.label_position = "r";
    if (copy.cluster_ends) {
      // The subgraphs by their names in the layout graph; one the caller does not have is dropped.
      for (std::optional<std::string>* id : {&copy.cluster_ends->tail, &copy.cluster_ends->head}) {
        if (!*id) continue;
        auto it = names.nodes.find(**id);
        if (it == names.nodes.end()) {
          id->reset();
        } else {
          *id = it->second;
        }
      }
    }
    const Edge key = names.edge(e, index++);
    g.set_edge(key.v, key.w, std::move(copy), key.name);
  });
  return g;
}

void run_layout(Graph& g) {
  make_space_for_edge_labels(g);
  remove_self_edges(g);
  acyclic::run(g);
  nesting_graph::run(g);
  rank::rank(g);
  inject_edge_label_proxies(g);
  util::remove_empty_ranks(g);
  nesting_graph::cleanup(g);
  util::normalize_ranks(g);
  assign_rank_min_max(g);
  remove_edge_label_proxies(g);
  util::close_empty_ranks(g);
  util::merge_ranks(g);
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
  keep_lanes(g);
  util::add_closed_rank_points(g);
  fixup_edge_label_coords(g);
  coordinate_system::undo(g);
  translate_graph(g);
  assign_node_intersects(g);
  reverse_points_for_reversed_edges(g);
  acyclic::undo(g);
}

void update_input_graph(Graph& input, const Graph& layout_graph) {
  const InternalNames names(input);
  input.for_each_node_mut([&](const std::string& v, GraphNode& label) {
    const std::string& id = names.nodes.at(v);
    const GraphNode* laid = layout_graph.node(id);
    if (!laid) return;
    label.x = laid->x;
    label.y = laid->y;
    if (layout_graph.has_children(id)) {
      label.width = laid->width;
      label.height = laid->height;
    }
  });
  std::size_t index = 0;
  input.for_each_edge_mut([&](const Edge& e, GraphEdge& label) {
    const GraphEdge* laid = layout_graph.edge_with_obj(names.edge(e, index++));
    if (!laid) return;
    label.points = laid->points;
    label.x = laid->x;
    label.y = laid->y;
  });
  input.graph().width = layout_graph.graph().width;
  input.graph().height = layout_graph.graph().height;
}

}  // namespace orvex::layout
