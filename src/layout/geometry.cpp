/*
 * Turns ranks and positions into cluster boxes, a drawing size and edge ends. Border nodes first
 * give a cluster its rank range; once placed, their positions give its box and they are removed.
 * translate_graph() then shifts everything so that the box around nodes and sized labels starts at
 * the margins, and assign_node_intersects() ends routes on the outlines of their nodes. Boxes are
 * held as centre and size throughout.
 */
#include "layout/geometry.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace orvex::layout {
namespace {

// The entry of a per-rank border map under the greatest rank.
const std::string* last_rank_entry(const OrderedMap<std::int32_t, std::string>& borders) {
  const std::string* found = nullptr;
  // This start value is never compared, since the first entry is taken while found is null; a map
  // of negative ranks therefore works too, and an empty one gives null.
  std::int32_t best = 0;
  for (const auto& [rank, name] : borders) {
    if (!found || rank > best) {
      best = rank;
      found = &name;
    }
  }
  return found;
}

}  // namespace

void assign_rank_min_max(Graph& g) {
  auto rank_of = [&](const std::optional<std::string>& v) -> std::int32_t {
    const GraphNode* n = v ? g.node(*v) : nullptr;
    return n ? n->rank.value_or(0) : 0;
  };
  for (const std::string& v : g.nodes()) {
    GraphNode& node = *g.node_mut(v);
    if (!node.border_top) continue;
    node.min_rank = rank_of(node.border_top);
    node.max_rank = rank_of(node.border_bottom);
  }
}

void remove_border_nodes(Graph& g) {
  for (const std::string& v : g.nodes()) {
    if (!g.has_children(v)) continue;
    GraphNode& cluster = *g.node_mut(v);
    if (!cluster.border_top || !cluster.border_bottom || !cluster.border_left || !cluster.border_right) continue;
    const GraphNode* top = g.node(*cluster.border_top);
    const GraphNode* bottom = g.node(*cluster.border_bottom);
    if (!top || !bottom) continue;
    const std::string* left_name = last_rank_entry(*cluster.border_left);
    const std::string* right_name = last_rank_entry(*cluster.border_right);
    if (!left_name || !right_name) continue;
    const GraphNode* left = g.node(*left_name);
    const GraphNode* right = g.node(*right_name);
    if (!left || !right) continue;
    // The box runs between the border nodes' centres: left at x = 10, right at 110, top at y = 0
    // and bottom at 60 give a box of 100 by 60 around (60, 30).
    cluster.width = std::fabs(right->x - left->x);
    cluster.height = std::fabs(bottom->y - top->y);
    cluster.x = left->x + cluster.width * 0.5f;
    cluster.y = top->y + cluster.height * 0.5f;
  }
  // Removal waits for a pass of its own, as the first one still reads the border nodes' positions.
  for (const std::string& v : g.nodes()) {
    const GraphNode* n = g.node(v);
    if (n && n->dummy == "border") g.remove_node(v);
  }
}

void translate_graph(Graph& g) {
  const float margin_x = g.graph().margin_x.value_or(0.0f);
  const float margin_y = g.graph().margin_y.value_or(0.0f);
  const float inf = std::numeric_limits<float>::infinity();
  float min_x = inf;
  float min_y = inf;
  float max_x = 0.0f;
  float max_y = 0.0f;
  auto take_box = [&](float x, float y, float w, float h) {
    const float left = x - w * 0.5f;
    const float top = y - h * 0.5f;
    const float right = x + w * 0.5f;
    const float bottom = y + h * 0.5f;
    if (left < min_x) min_x = left;
    if (top < min_y) min_y = top;
    if (right > max_x) max_x = right;
    if (bottom > max_y) max_y = bottom;
  };
  auto label_has_box = [](const GraphEdge& e) {
    return e.width && *e.width > 0.0f && e.height && *e.height > 0.0f;
  };
  g.for_each_node([&](const std::string&, const GraphNode& n) { take_box(n.x, n.y, n.width, n.height); });
  g.for_each_edge([&](const Edge&, const GraphEdge& e) {
    if (label_has_box(e)) take_box(e.x, e.y, *e.width, *e.height);
  });

  // Nothing was drawn: a drawing of size 0, rather than one from +∞ to 0.
  if (min_x == inf || min_y == inf) {
    g.graph().width = 0.0f;
    g.graph().height = 0.0f;
    return;
  }

  // The margin is folded into the shift. With the left edge at -30, the right edge at 70 and a
  // margin of 10, min_x becomes -40, the left edge moves to 10 and the width is 70 + 40 + 10 =
  // 120.
  min_x -= margin_x;
  min_y -= margin_y;
  g.for_each_node_mut([&](const std::string&, GraphNode& n) {
    n.x -= min_x;
    n.y -= min_y;
  });
  g.for_each_edge_mut([&](const Edge&, GraphEdge& e) {
    if (e.points) {
      for (GraphEdgePoint& p : *e.points) {
        p.x -= min_x;
        p.y -= min_y;
      }
    }
    if (label_has_box(e)) {
      e.x -= min_x;
      e.y -= min_y;
    }
  });
  g.graph().width = max_x - min_x + margin_x;
  g.graph().height = max_y - min_y + margin_y;
}

// The side is chosen by comparing products, before anything is divided. For a box of 40 by 20 at
// the origin, the point (10, 30) gives the bottom side at about (3.33, 10), and (40, 10) gives the
// right side at (20, 5).
GraphEdgePoint intersect_rect(float x, float y, float width, float height, GraphEdgePoint point) {
  const float dx = point.x - x;
  const float dy = point.y - y;
  float hw = width * 0.5f;
  float hh = height * 0.5f;
  // A point on the centre has no direction, so the middle of the right side stands in.
  if (dx == 0.0f && dy == 0.0f) return {x + hw, y};
  // A box of no width meets a vertical line on its top or bottom, not through 0/0.
  if (std::fabs(dy) * hw > std::fabs(dx) * hh || dx == 0.0f) {
    if (dy < 0.0f) hh = -hh;
    return {x + (hh * dx) / dy, y + hh};
  }
  if (dx < 0.0f) hw = -hw;
  return {x + hw, y + (hw * dy) / dx};
}

void assign_node_intersects(Graph& g) {
  g.for_each_edge_mut([&](const Edge& e, GraphEdge& label) {
    const GraphNode* v = g.node(e.v);
    const GraphNode* w = g.node(e.w);
    if (!v || !w) return;
    GraphEdgePoint p1;
    GraphEdgePoint p2;
    if (label.points && !label.points->empty()) {
      // Both are read before the insertions below, so that the ends aim at the route's own first
      // and last points.
      p1 = label.points->front();
      p2 = label.points->back();
    } else {
      label.points = std::vector<GraphEdgePoint>{};
      // Without points, each end aims at the other node's centre, which gives a straight line of
      // two points.
      p1 = {w->x, w->y};
      p2 = {v->x, v->y};
    }
    label.points->insert(label.points->begin(), intersect_rect(v->x, v->y, v->width, v->height, p1));
    label.points->push_back(intersect_rect(w->x, w->y, w->width, w->height, p2));
  });
}

}  // namespace orvex::layout
