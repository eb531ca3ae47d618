#include "layout/lanes.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

namespace orvex::layout {
namespace {

// The height a rank's boxes take: from the highest top to the lowest bottom.
struct Band {
  float top = std::numeric_limits<float>::infinity();
  float bottom = -std::numeric_limits<float>::infinity();
  bool empty() const { return top > bottom; }
  void widen(float lo, float hi) {
    top = std::min(top, lo);
    bottom = std::max(bottom, hi);
  }
};

// Heights in the gap below a band at which a route leaves its lane (the first two) and in the
// gap above the next band at which it reaches its next lane (the last two), as parts of the gap.
constexpr float kLeave1 = 0.1f;
constexpr float kLeave2 = 0.25f;
constexpr float kReach1 = 0.75f;
constexpr float kReach2 = 0.9f;

}  // namespace

void keep_lanes(Graph& g) {
  std::unordered_map<std::int32_t, Band> bands;
  g.for_each_node([&](const std::string& v, const GraphNode& n) {
    if (!n.rank || g.has_children(v)) return;
    bands[*n.rank].widen(n.y - n.height / 2.0f, n.y + n.height / 2.0f);
  });
  // A rank that only long edges cross has no boxes: its band is the line of their points.
  g.for_each_edge([&](const Edge& e, const GraphEdge& label) {
    const GraphNode* v = g.node(e.v);
    if (e.v == e.w || !v || !v->rank || !label.points) return;
    std::int32_t r = *v->rank;
    for (const GraphEdgePoint& p : *label.points) {
      Band& band = bands[++r];
      if (band.empty()) band.widen(p.y, p.y);
    }
  });
  auto band_of = [&](std::int32_t r) -> const Band* {
    auto it = bands.find(r);
    return it == bands.end() || it->second.empty() ? nullptr : &it->second;
  };

  g.for_each_edge_mut([&](const Edge& e, GraphEdge& label) {
    if (e.v == e.w || !label.points) return;
    const GraphNode* tail = g.node(e.v);
    const GraphNode* head = g.node(e.w);
    if (!tail || !head || !tail->rank || !head->rank) return;
    const std::int32_t r0 = *tail->rank;
    const std::int32_t r1 = *head->rank;
    const std::vector<GraphEdgePoint>& inner = *label.points;
    if (r1 - r0 - 1 != static_cast<std::int32_t>(inner.size()) || r1 <= r0) return;
    for (std::int32_t r = r0; r <= r1; ++r) {
      if (!band_of(r)) return;
    }
    // A route straight down needs nothing more.
    if (std::all_of(inner.begin(), inner.end(), [&](const GraphEdgePoint& p) { return p.x == tail->x; }) &&
        head->x == tail->x) {
      return;
    }
    if (r1 > r0 + 1) {
      // A band's boxes may sit lower than the gap above it ends, never higher.
      for (std::int32_t r = r0; r < r1; ++r) {
        if (band_of(r)->bottom > band_of(r + 1)->top) return;
      }
    }
    if (inner.empty()) {
      // The straight line between the centres stays in the tail's column down to the bottom of
      // its band, and in the head's column from the top of the head's band: then it meets only
      // the gap between.
      const float dy = head->y - tail->y;
      if (!(dy > 0.0f)) return;
      const float dx = head->x - tail->x;
      const float at_bottom = tail->x + dx * (band_of(r0)->bottom - tail->y) / dy;
      const float at_top = tail->x + dx * (band_of(r1)->top - tail->y) / dy;
      const bool clear = std::abs(at_bottom - tail->x) <= tail->width / 2.0f &&
                         std::abs(at_top - head->x) <= head->width / 2.0f &&
                         band_of(r0)->bottom <= band_of(r1)->top;
      if (clear) return;
    }
    std::vector<GraphEdgePoint> route;
    route.reserve(inner.size() * 6 + 6);
    // Leaves the lane at x below band r and reaches the lane at next_x above band r + 1.
    auto cross_gap = [&](std::int32_t r, float x, float next_x) {
      const float top = band_of(r)->bottom;
      const float gap = band_of(r + 1)->top - top;
      route.push_back({x, top + gap * kLeave1});
      route.push_back({x, top + gap * kLeave2});
      route.push_back({next_x, top + gap * kReach1});
      route.push_back({next_x, top + gap * kReach2});
    };
    route.push_back({tail->x, band_of(r0)->bottom});
    float x = tail->x;
    std::int32_t r = r0;
    for (const GraphEdgePoint& p : inner) {
      cross_gap(r++, x, p.x);
      // Straight down the lane through the whole band: a window of four points that holds
      // points on both sides of the band then holds nothing but the lane.
      route.push_back({p.x, band_of(r)->top});
      route.push_back({p.x, band_of(r)->bottom});
      x = p.x;
    }
    cross_gap(r, x, head->x);
    route.push_back({head->x, band_of(r1)->top});
    label.points = std::move(route);
  });
}

}  // namespace orvex::layout
