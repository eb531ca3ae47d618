#include "layout/lanes.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "layout/layout.h"

namespace orvex::layout {
namespace {

using testing::sized;

// The uniform cubic B-spline through `points` with both ends taken three times (the curve the
// diagram writer draws), sampled finely.
std::vector<GraphEdgePoint> basis_curve(const std::vector<GraphEdgePoint>& points) {
  std::vector<GraphEdgePoint> p;
  p.push_back(points.front());
  p.push_back(points.front());
  p.insert(p.end(), points.begin(), points.end());
  p.push_back(points.back());
  p.push_back(points.back());
  std::vector<GraphEdgePoint> out;
  for (std::size_t i = 0; i + 3 < p.size(); ++i) {
    for (int k = 0; k <= 16; ++k) {
      const float t = static_cast<float>(k) / 16.0f, u = 1 - t;
      const float b0 = u * u * u / 6, b1 = (3 * t * t * t - 6 * t * t + 4) / 6;
      const float b2 = (-3 * t * t * t + 3 * t * t + 3 * t + 1) / 6, b3 = t * t * t / 6;
      out.push_back({b0 * p[i].x + b1 * p[i + 1].x + b2 * p[i + 2].x + b3 * p[i + 3].x,
                     b0 * p[i].y + b1 * p[i + 1].y + b2 * p[i + 2].y + b3 * p[i + 3].y});
    }
  }
  return out;
}

bool enters(const GraphNode& n, const std::vector<GraphEdgePoint>& curve) {
  for (const GraphEdgePoint& q : curve) {
    if (std::abs(q.x - n.x) < n.width / 2 - 1 && std::abs(q.y - n.y) < n.height / 2 - 1) return true;
  }
  return false;
}

GraphNode placed(std::int32_t rank, float x, float y, float width, float height) {
  GraphNode n = sized(width, height);
  n.rank = rank;
  n.x = x;
  n.y = y;
  return n;
}

// Where positioning leaves a long edge a→b whose lane passes beside the tall box c: a and b above
// and below c, the edge's points one per rank crossed (ranks 1 and 3 are label rows), the one on
// c's rank beside c. A curve through those points cuts c's corners on the way in and out.
Graph long_edge_beside_a_tall_box() {
  Graph g(GraphOption{true, true, false});
  g.set_node("a", placed(0, 100, 20, 50, 40));
  g.set_node("c", placed(2, 100, 190, 200, 200));
  g.set_node("b", placed(4, 100, 360, 50, 40));
  GraphEdge e;
  e.points = std::vector<GraphEdgePoint>{{100, 65}, {235, 190}, {100, 315}};
  g.set_edge("a", "b", e);
  return g;
}

// The points with the ends on the boxes, as the final geometry adds them.
std::vector<GraphEdgePoint> with_ends(const Graph& g, std::vector<GraphEdgePoint> points) {
  points.insert(points.begin(), GraphEdgePoint{g.node("a")->x, g.node("a")->y + 20});
  points.push_back(GraphEdgePoint{g.node("b")->x, g.node("b")->y - 20});
  return points;
}

TEST(Lanes, ALongEdgeRunsDownItsLaneAndMissesTheBoxBesideIt) {
  Graph g = long_edge_beside_a_tall_box();
  ASSERT_TRUE(enters(*g.node("c"), basis_curve(with_ends(g, *g.edge("a", "b")->points))));
  keep_lanes(g);
  const std::vector<GraphEdgePoint>& route = *g.edge("a", "b")->points;
  EXPECT_FALSE(enters(*g.node("c"), basis_curve(with_ends(g, route))));
  // Through the whole height of c's rank the route keeps to its lane, and it leaves a and
  // reaches b straight down from and to the middle of their boxes.
  for (const GraphEdgePoint& p : route) {
    if (p.y >= 90 && p.y <= 290) {
      EXPECT_EQ(p.x, 235) << p.y;
    }
  }
  EXPECT_EQ(route.front().x, 100);
  EXPECT_EQ(route.front().y, 40);
  EXPECT_EQ(route.back().x, 100);
  EXPECT_EQ(route.back().y, 340);
}

// The depth of each run across of a route, top to bottom.
std::vector<float> runs_across(const std::vector<GraphEdgePoint>& route) {
  std::vector<float> out;
  for (std::size_t i = 0; i + 1 < route.size(); ++i) {
    if (route[i].y == route[i + 1].y && route[i].x != route[i + 1].x) out.push_back(route[i].y);
  }
  return out;
}

TEST(Lanes, RunsAcrossKeepClearOfTheStraightRunsTheEndsAskFor) {
  // a (rank 0) and b (rank 2, 135 to the right) with a label row between them, 25 below a and 25
  // above b. The edge a→b turns across the gap below a when its point on the label row lies in
  // b's lane, across the gap above b when it lies in a's. Left alone, the run across lies in the
  // gap's upper part; asked for a straight run out of the tail's rank (or into the head's) longer
  // than that, it lies that far from the tail (or the head), the gap growing and the ranks below
  // moving down. On an edge turned around by cycle breaking the caller's tail is the working head.
  struct Case {
    float lane;      // x of the point on the label row
    bool turned;
    std::uint16_t tail_run, head_run;  // as the caller gives them
    float from_a, from_b;      // the least distance of the run across from a's bottom, b's top
  };
  const Case cases[] = {
      {235, false, 0, 0, 4, 0},   {235, false, 31, 0, 31, 0}, {235, true, 0, 31, 31, 0},
      {100, false, 0, 0, 0, 13},  {100, false, 0, 30, 0, 30}, {100, true, 30, 0, 0, 30},
  };
  for (const Case& c : cases) {
    Graph g(GraphOption{true, true, false});
    g.set_node("a", placed(0, 100, 20, 50, 40));
    g.set_node("b", placed(2, 235, 110, 50, 40));
    GraphEdge e;
    e.points = std::vector<GraphEdgePoint>{{c.lane, 65}};
    e.tail_run = c.tail_run;
    e.head_run = c.head_run;
    if (c.turned) e.reversed = true;
    g.set_edge("a", "b", e);
    keep_lanes(g);
    const std::vector<float> across = runs_across(*g.edge("a", "b")->points);
    ASSERT_EQ(across.size(), 1u) << c.lane << " " << c.tail_run << " " << c.head_run;
    const float a_bottom = g.node("a")->y + 20, b_top = g.node("b")->y - 20;
    EXPECT_GE(across.front() - a_bottom, c.from_a - 0.01) << c.lane << " " << c.tail_run << " " << c.head_run;
    EXPECT_GE(b_top - across.front(), c.from_b - 0.01) << c.lane << " " << c.tail_run << " " << c.head_run;
    // Only a gap that cannot hold the run asked grows.
    const bool asked = c.tail_run > 0 || c.head_run > 0;
    EXPECT_EQ(b_top > 90, asked) << c.lane << " " << c.tail_run << " " << c.head_run;
  }
}

TEST(Lanes, ARouteStraightDownKeepsItsPoints) {
  // Every edge crosses the label row between two ranks; one that runs straight down keeps its
  // one point per row crossed, with the end points on the boxes.
  Graph g(GraphOption{true, true, false});
  g.set_node("a", sized(50, 40));
  g.set_node("b", sized(50, 40));
  g.set_node("c", sized(50, 40));
  GraphEdge two_ranks;
  two_ranks.min_length = 2;
  g.set_edge("a", "b", two_ranks);
  g.set_edge("b", "c");
  layout(g);
  EXPECT_EQ(g.edge("a", "b")->points->size(), 5u);
  EXPECT_EQ(g.edge("b", "c")->points->size(), 3u);
  for (const char* e : {"ab", "bc"}) {
    for (const GraphEdgePoint& p : *g.edge(std::string(1, e[0]), std::string(1, e[1]))->points) {
      EXPECT_EQ(p.x, g.node("a")->x) << e;
    }
  }
}

}  // namespace
}  // namespace orvex::layout
