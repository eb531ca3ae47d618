#include "layout/lanes.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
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

// Where in the gap between two bands a route that moves sideways makes its run across: on a track
// of its own between these parts of the gap, so that it leaves the band above and reaches the band
// below straight for a good part of the gap (an arrowhead or marker at either end then lies along
// its line), and below and above the straight runs that the edges turning across the gap ask for
// at their ends (`tail_run`, `head_run`). Runs across that overlap keep kTrackSpacing apart: where
// that zone is too low for them, the tracks take the gap but for kRunOut (or the run asked) below
// the band above and kRunIn (or the run asked) above the band below, and a gap too low even so is
// made taller, everything below it moving down, to no more than kMostGrowth times its height (the
// drawing stays compact; beyond that its tracks lie closer).
constexpr float kZoneLow = 0.2f;
constexpr float kZoneHigh = 0.45f;
constexpr float kTrackSpacing = 3.0f;
constexpr float kRunOut = 8.0f;
constexpr float kRunIn = 22.0f;
constexpr float kMostGrowth = 3.0f;
// Runs across closer than this at their ends count as overlapping.
constexpr float kOverlapPad = 2.0f;

// One route's run across one gap, from lane x `from` to lane x `to`.
struct Jog {
  std::size_t route;
  std::size_t step;  // the gap's place along the route
  float from, to;
};

// Orders the runs across one gap from the top track down, so that two runs across in the same
// direction cross only where their lanes make them: going right, the one that starts further right
// (or, from the same lane, ends further right) runs higher; going left, mirrored.
bool shallower(const Jog& a, const Jog& b) {
  auto key = [](const Jog& j) {
    return j.to > j.from ? std::pair<float, float>{-j.from, -j.to} : std::pair<float, float>{j.from, j.to};
  };
  return key(a) < key(b);
}

// The track of each run across one gap, sorted from the top track down, so that runs which
// overlap never share one; and the number of tracks.
std::pair<std::vector<int>, int> assign_tracks(std::vector<Jog>& jogs) {
  std::stable_sort(jogs.begin(), jogs.end(), shallower);
  std::vector<int> track(jogs.size(), 0);
  int tracks = 1;
  for (std::size_t i = 0; i < jogs.size(); ++i) {
    const float lo = std::min(jogs[i].from, jogs[i].to) - kOverlapPad;
    const float hi = std::max(jogs[i].from, jogs[i].to) + kOverlapPad;
    for (std::size_t j = 0; j < i; ++j) {
      if (std::min(jogs[j].from, jogs[j].to) <= hi && std::max(jogs[j].from, jogs[j].to) >= lo) {
        track[i] = std::max(track[i], track[j] + 1);
      }
    }
    tracks = std::max(tracks, track[i] + 1);
  }
  return {std::move(track), tracks};
}

// The straight runs the routes that turn across one gap ask for at their ends: out of the band
// above (their tails), into the band below (their heads); 0 where none asks.
struct Runs {
  float out = 0.0f;
  float in = 0.0f;
};

// The room the tracks need: kTrackSpacing between neighbours.
float tracks_height(int tracks) { return kTrackSpacing * static_cast<float>(tracks - 1); }

// The usual zone of a gap, below the runs out and above the runs in that are asked for, when it
// holds the tracks.
std::optional<std::pair<float, float>> usual_zone(int tracks, float gap, Runs runs) {
  const float low = std::max(kZoneLow * gap, runs.out);
  const float high = std::min(kZoneHigh * gap, gap - runs.in);
  if (high - low < tracks_height(tracks)) return std::nullopt;
  return std::pair{low, high};
}

// The tracks' room in a gap: the usual zone or, where that is too low for them, the gap but for
// the straight runs out and in.
std::pair<float, float> track_zone(int tracks, float gap, Runs runs) {
  if (const auto zone = usual_zone(tracks, gap, runs)) return *zone;
  const float out = std::max(std::min(kRunOut, gap * kZoneLow), runs.out);
  const float in = std::min(std::max(gap - kRunIn, gap * kZoneHigh), gap - runs.in);
  // A gap that could not grow enough for the runs asked: its tracks meet halfway.
  if (out > in) return {(out + in) / 2.0f, (out + in) / 2.0f};
  return {out, in};
}

// The height a gap needs for its tracks: its own when the usual zone holds them.
float gap_for(int tracks, float gap, Runs runs) {
  if (usual_zone(tracks, gap, runs)) return gap;
  return std::max(gap, std::max(kRunOut, runs.out) + tracks_height(tracks) + std::max(kRunIn, runs.in));
}

// The depth below a gap's top of a track.
float track_depth(int track, int tracks, float gap, Runs runs) {
  const auto [low, high] = track_zone(tracks, gap, runs);
  return tracks == 1 ? (low + high) / 2.0f
                     : low + (high - low) * static_cast<float>(track) / static_cast<float>(tracks - 1);
}

// How far a height moves down when the gaps (top of the gap, extra height) grow: by the extra
// height of every gap whose top lies above it.
float shift_below(const std::vector<std::pair<float, float>>& extra, float y) {
  float total = 0.0f;
  for (const auto& [top, add] : extra) {
    if (y > top) total += add;
  }
  return total;
}

// Moves everything below the given gaps down by each gap's extra height: nodes (a subgraph's box
// grows by what it spans), edge points, label centres and the closed ranks' heights.
void widen_gaps(Graph& g, const std::vector<std::pair<float, float>>& extra) {
  auto shift = [&](float y) { return shift_below(extra, y); };
  g.for_each_node_mut([&](const std::string& v, GraphNode& n) {
    if (g.has_children(v)) {
      const float top = n.y - n.height / 2.0f + shift(n.y - n.height / 2.0f);
      const float bottom = n.y + n.height / 2.0f + shift(n.y + n.height / 2.0f);
      n.y = (top + bottom) / 2.0f;
      n.height = bottom - top;
    } else {
      n.y += shift(n.y);
    }
  });
  g.for_each_edge_mut([&](const Edge&, GraphEdge& e) {
    if (e.points) {
      for (GraphEdgePoint& p : *e.points) p.y += shift(p.y);
    }
    e.y += shift(e.y);
  });
  if (g.graph().closed_rank_ys) {
    for (float& y : *g.graph().closed_rank_ys) y += shift(y);
  }
}

}  // namespace

void keep_lanes(Graph& g) {
  std::unordered_map<std::int32_t, Band> bands;
  g.for_each_node([&](const std::string& v, const GraphNode& n) {
    if (!n.rank || g.has_children(v)) return;
    bands[*n.rank].widen(n.y - n.height / 2.0f, n.y + n.height / 2.0f);
  });
  // An edge label takes the height of its box on its rank, as a node does: routes turn only
  // outside it.
  g.for_each_edge([&](const Edge& e, const GraphEdge& label) {
    const GraphNode* v = g.node(e.v);
    const GraphNode* w = g.node(e.w);
    if (!label.label_rank || !v || !w || !v->rank || !w->rank) return;
    const std::int32_t r = *label.label_rank;
    if (!(std::min(*v->rank, *w->rank) < r && r < std::max(*v->rank, *w->rank))) return;
    const float height = label.height.value_or(0.0f);
    if (label.width.value_or(0.0f) > 0.0f && height > 0.0f) bands[r].widen(label.y - height / 2.0f, label.y + height / 2.0f);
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

  // The routes to rewrite, with their lane on each rank from the tail's to the head's.
  struct Planned {
    GraphEdge* label;
    std::int32_t r0;
    std::vector<float> lanes;
    Runs runs;  // asked for at the tail (out of the first gap's top) and the head
  };
  std::vector<Planned> planned;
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
    // A turned edge runs from the caller's head to its tail.
    const bool turned = label.reversed == true;
    const float out = static_cast<float>(turned ? label.head_run : label.tail_run);
    const float in = static_cast<float>(turned ? label.tail_run : label.head_run);
    Planned plan{&label, r0, {tail->x}, {out, in}};
    for (const GraphEdgePoint& p : inner) plan.lanes.push_back(p.x);
    plan.lanes.push_back(head->x);
    planned.push_back(std::move(plan));
  });

  // The runs across each gap, the straight runs their ends ask for there, and the depth of each
  // on its track.
  std::unordered_map<std::int32_t, std::vector<Jog>> jogs;
  std::unordered_map<std::int32_t, Runs> runs;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    const Planned& plan = planned[i];
    for (std::size_t k = 0; k + 1 < plan.lanes.size(); ++k) {
      if (std::abs(plan.lanes[k + 1] - plan.lanes[k]) > 0.5f) {
        const std::int32_t r = plan.r0 + static_cast<std::int32_t>(k);
        jogs[r].push_back(Jog{i, k, plan.lanes[k], plan.lanes[k + 1]});
        Runs& asked = runs[r];
        if (k == 0) asked.out = std::max(asked.out, plan.runs.out);
        if (k + 2 == plan.lanes.size()) asked.in = std::max(asked.in, plan.runs.in);
      }
    }
  }
  std::unordered_map<std::int32_t, std::pair<std::vector<int>, int>> tracks;
  std::vector<std::pair<float, float>> extra;
  for (auto& [r, list] : jogs) {
    tracks[r] = assign_tracks(list);
    const float gap = band_of(r + 1)->top - band_of(r)->bottom;
    const float needed = std::min(gap_for(tracks[r].second, gap, runs[r]), gap * kMostGrowth);
    if (gap > 0.0f && needed > gap) extra.emplace_back(band_of(r)->bottom, needed - gap);
  }
  if (!extra.empty()) {
    widen_gaps(g, extra);
    for (auto& [r, band] : bands) {
      band.top += shift_below(extra, band.top);
      band.bottom += shift_below(extra, band.bottom);
    }
  }
  std::vector<std::vector<float>> depth(planned.size());
  for (std::size_t i = 0; i < planned.size(); ++i) depth[i].assign(planned[i].lanes.size(), 0.0f);
  for (auto& [r, list] : jogs) {
    const float gap = band_of(r + 1)->top - band_of(r)->bottom;
    const auto& [track, count] = tracks[r];
    for (std::size_t j = 0; j < list.size(); ++j) {
      depth[list[j].route][list[j].step] = track_depth(track[j], count, gap, runs[r]);
    }
  }

  for (std::size_t i = 0; i < planned.size(); ++i) {
    const Planned& plan = planned[i];
    std::vector<GraphEdgePoint> route;
    route.reserve(plan.lanes.size() * 8);
    // Leaves the lane at x below band r and reaches the lane at next_x above band r + 1: straight
    // down to its track, across, straight down again; each straight run three points long, so
    // that the curve drawn through them keeps straight along most of it.
    auto cross_gap = [&](std::int32_t r, std::size_t step, float x, float next_x) {
      if (std::abs(next_x - x) <= 0.5f) return;
      const float top = band_of(r)->bottom;
      const float gap = band_of(r + 1)->top - top;
      const float t = depth[i][step];
      route.push_back({x, top + t / 3.0f});
      route.push_back({x, top + t * 2.0f / 3.0f});
      route.push_back({x, top + t});
      route.push_back({next_x, top + t});
      route.push_back({next_x, top + t + (gap - t) / 3.0f});
      route.push_back({next_x, top + t + (gap - t) * 2.0f / 3.0f});
    };
    std::int32_t r = plan.r0;
    route.push_back({plan.lanes.front(), band_of(r)->bottom});
    for (std::size_t k = 1; k + 1 < plan.lanes.size(); ++k) {
      cross_gap(r++, k - 1, plan.lanes[k - 1], plan.lanes[k]);
      // Straight down the lane through the whole band: a window of four points that holds
      // points on both sides of the band then holds nothing but the lane.
      route.push_back({plan.lanes[k], band_of(r)->top});
      route.push_back({plan.lanes[k], band_of(r)->bottom});
    }
    cross_gap(r, plan.lanes.size() - 2, plan.lanes[plan.lanes.size() - 2], plan.lanes.back());
    route.push_back({plan.lanes.back(), band_of(r + 1)->top});
    plan.label->points = std::move(route);
  }
}

}  // namespace orvex::layout
