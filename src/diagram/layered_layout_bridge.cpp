// The bridge to the layered graph layout: one directed compound multigraph of the engine's
// subgraphs, nodes, frame ports and edges, laid out once; node centres, port places, edge routes
// and label centres are read back for the corrections and the routing that follow.
#include <algorithm>
#include <set>
#include <tuple>

#include "core/error.h"
#include "diagram/layout_model.h"
#include "diagram/unicode.h"
#include "layout/layout.h"
#include "layout/records.h"

namespace orvex::diagram {

LayeredPlacement LayoutEngine::run_layered_layout(const std::set<EdgePair>& back_edges) const {
  namespace ll = orvex::layout;
  double nodesep = options_.node_spacing;
  double ranksep = options_.rank_spacing;
  if (is_state_diagram_) {
    nodesep = std::max(nodesep, 72.0);
    ranksep = std::max(ranksep, 66.0);
  }

  ll::Graph graph(ll::GraphOption{true, true, true});
  ll::GraphConfig& config = graph.graph();
  config.rank_direction = rank_direction(graph_.direction);
  config.node_separation = static_cast<float>(nodesep);
  config.rank_separation = static_cast<float>(ranksep);
  config.edge_separation = 20.0f;
  config.margin_x = 8.0f;
  config.margin_y = 8.0f;

  for (const std::string& id : subgraph_ids_in_mermaid_order()) graph.set_node(id, ll::GraphNode{});
  std::vector<std::string> ordered = nodes_by_order();
  for (const std::string& id : ordered) {
    const NodeInfo& info = nodes_.at(id);
    ll::GraphNode node;
    node.width = static_cast<float>(info.width);
    node.height = static_cast<float>(info.height);
    graph.set_node(id, node);
  }
  // A parent that would close a cycle is refused by the graph; the node then stays where it is.
  auto set_parent = [&](const std::string& id, const std::string& parent) {
    try {
      graph.set_parent(id, parent);
    } catch (const Error&) {
    }
  };
  for (const std::string& id : ordered) {
    auto parent = node_parent_.find(id);
    if (parent != node_parent_.end()) set_parent(id, parent->second);
  }
  for (const SubgraphInfo& subgraph : subgraphs_) {
    if (subgraph.parent) set_parent(subgraph.id, *subgraph.parent);
  }
  for (std::size_t i = 0; i < edges_.size(); ++i) {
    auto port = ports_.find(i);
    if (port == ports_.end()) continue;
    // The port stands after the subgraph's other members (before them for an edge from the
    // frame), so that the edge leaves the frame from it by the nearest side, past no member.
    ll::GraphNode at_port;
    at_port.cluster_place = port->second.outward ? ll::ClusterPlace::First : ll::ClusterPlace::Last;
    graph.set_node(port->second.id, at_port);
    set_parent(port->second.id, port->second.subgraph);
  }

  // Back edges and self loops are laid out too, so that they get routes and label places that
  // keep clear of the nodes. A back edge goes in turned around, under a name of its own, so that
  // the layered layout breaks the cycles where the diagram found them; its route is turned back.
  // Edges between the same two boxes each get a layered edge of their own (the second and later
  // under a numbered name), so that each gets its own route and its label its own place.
  struct Layered {
    std::size_t index;
    std::string v, w;
    std::optional<std::string> name;
    bool back = false;
  };
  std::vector<Layered> layered;
  std::set<std::tuple<std::string, std::string, std::optional<std::string>>> taken;
  for (std::size_t i = 0; i < edges_.size(); ++i) {
    const EdgeInfo& edge = edges_[i];
    const bool labelled = edge.label && !trim(*edge.label).empty();
    std::string v = dagre_edge_endpoint(edge.from, true).value_or(edge.from);
    std::string w = dagre_edge_endpoint(edge.to, false).value_or(edge.to);
    // The subgraphs an edge drawn from or to a frame leaves and enters, which keep its label
    // outside them.
    ll::ClusterEnds clusters;
    bool back = false;
    if (nested_in(edge.from, edge.to) || nested_in(edge.to, edge.from)) {
      // An edge between a subgraph and what it holds is drawn through the subgraph's frame, not
      // between the members that would stand for its ends: it runs to a port inside the frame.
      auto port = ports_.find(i);
      if (port == ports_.end()) continue;
      if (port->second.outward) {
        v = port->second.id;
        clusters.head = outermost_left(edge.to, port->second.subgraph);
      } else {
        w = port->second.id;
        clusters.tail = outermost_left(edge.from, port->second.subgraph);
      }
    } else {
      if (v == w && edge.from != edge.to) continue;
      back = v != w && back_edges.count({edge.from, edge.to}) != 0;
      if (labelled && is_subgraph(edge.from) && v != edge.from) clusters.tail = edge.from;
      if (labelled && is_subgraph(edge.to) && w != edge.to) clusters.head = edge.to;
    }
    std::optional<std::string> name;
    if (back) {
      std::swap(v, w);
      std::swap(clusters.tail, clusters.head);
      name = "back";
    }
    if (!taken.emplace(v, w, name).second) name = name.value_or("") + " parallel " + std::to_string(i);
    ll::GraphEdge label;
    label.label_position = "c";
    if (clusters.tail || clusters.head) label.cluster_ends = std::move(clusters);
    // An arrow reaches its box on a straight run of the stub's length: the runs across in the gap
    // before it keep out of that run, each on its own track (a back edge is laid out turned).
    // (An edge to its own subgraph's frame ends at the port without a head: its arrow is drawn
    // at the frame.)
    const bool head_at_port = ports_.count(i) != 0 && !ports_.at(i).outward;
    if (has_arrowhead(edge.kind) && !head_at_port) {
      (back ? label.tail_run : label.head_run) = static_cast<std::uint16_t>(kArrowStub);
    }
    if (edge.label) {
      if (auto size = edge_label_box(*edge.label)) {
        label.width = static_cast<float>(size->first);
        label.height = static_cast<float>(size->second);
      }
    }
    try {
      graph.set_edge(v, w, label, name);
    } catch (const Error&) {
    }
    layered.push_back(Layered{i, std::move(v), std::move(w), std::move(name), back});
  }
  taken.clear();  // not needed while the layout runs, which is when memory peaks

  ll::layout(graph);

  LayeredPlacement placement;
  for (const std::string& id : graph.nodes()) {
    const ll::GraphNode* node = graph.node(id);
    if (auto port = port_edges_.find(id); port != port_edges_.end()) {
      placement.routes.ports[port->second] = Point{node->x, node->y};
      continue;
    }
    placement.positions[id] = Point{node->x, node->y};
  }
  for (const Layered& e : layered) {
    const ll::GraphEdge* edge = graph.edge(e.v, e.w, e.name);
    if (edge == nullptr) continue;
    if (edge->points) {
      std::vector<Point>& points = placement.routes.points[e.index];
      for (const ll::GraphEdgePoint& p : *edge->points) points.push_back(Point{p.x, p.y});
      if (e.back) std::reverse(points.begin(), points.end());
    }
    if (edge->width.value_or(0) > 0 || edge->height.value_or(0) > 0) {
      placement.routes.label_centres[e.index] = Point{edge->x, edge->y};
    }
  }
  return placement;
}

}  // namespace orvex::diagram
