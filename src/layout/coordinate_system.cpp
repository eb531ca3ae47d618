/*
 * Turns the layout's frame in place by exchanging axes and flipping signs. adjust() touches sizes
 * only, undo() both sizes and positions. They work as a pair: rank_direction has to stay the same
 * between them, or the sizes may end up exchanged.
 */
#include "layout/coordinate_system.h"

#include <utility>

namespace orvex::layout::coordinate_system {
namespace {

bool direction_is(const Graph& g, const char* a, const char* b) {
  const std::optional<std::string>& d = g.graph().rank_direction;
  return d && (*d == a || *d == b);
}

template <class F>
void map_points(GraphEdge& label, F f) {
  // Absent points are stored back as an empty list.
  std::vector<GraphEdgePoint> points = label.points.value_or(std::vector<GraphEdgePoint>{});
  for (GraphEdgePoint& p : points) f(p);
  label.points = std::move(points);
}

}  // namespace

void swap_width_height(Graph& g) {
  g.for_each_node_mut([](const std::string&, GraphNode& n) { std::swap(n.width, n.height); });
  g.for_each_edge_mut([](const Edge&, GraphEdge& e) { std::swap(e.width, e.height); });
}

void adjust(Graph& g) {
  if (direction_is(g, "lr", "rl")) swap_width_height(g);
}

void undo(Graph& g) {
  // The mirror has to come before the exchange, while y is still the rank axis: for "rl" the point
  // (10, 40) becomes (10, -40) and then (-40, 10).
  if (direction_is(g, "bt", "rl")) {
    g.for_each_node_mut([](const std::string&, GraphNode& n) { n.y = -n.y; });
    g.for_each_edge_mut([](const Edge&, GraphEdge& e) {
      map_points(e, [](GraphEdgePoint& p) { p.y = -p.y; });
      e.y = -e.y;
    });
  }
  if (direction_is(g, "lr", "rl")) {
    g.for_each_node_mut([](const std::string&, GraphNode& n) { std::swap(n.x, n.y); });
    g.for_each_edge_mut([](const Edge&, GraphEdge& e) {
      map_points(e, [](GraphEdgePoint& p) { std::swap(p.x, p.y); });
      std::swap(e.x, e.y);
    });
    swap_width_height(g);
  }
}

}  // namespace orvex::layout::coordinate_system
