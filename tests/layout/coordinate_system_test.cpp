/*
 * Checks the two steps around a layout that computes top to bottom: adjust turns box sizes
 * beforehand, undo turns sizes and positions back afterwards. One fixture graph with a node, a
 * labelled edge and an edge without points serves every direction. Some cases call undo alone to
 * see the mapping of positions, others call both to see that sizes survive the round trip.
 */
#include "layout/coordinate_system.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace orvex::layout {
namespace {

Graph one_node_one_edge(const std::string& direction) {
  Graph g;
  g.graph().rank_direction = direction;
  GraphNode n = testing::sized(80, 30);
  n.x = 10;
  n.y = 40;
  g.set_node("a", n);
  GraphEdge label;
  // With the width unset and the height set, a swap has to carry the missing value across as well.
  label.width.reset();
  label.height = 24;
  label.x = 3;
  label.y = 7;
  label.points = std::vector<GraphEdgePoint>{{1, 2}};
  g.set_edge("a", "b", label);
  g.set_edge("b", "a");  // no points
  return g;
}

TEST(CoordinateSystem, TopToBottomAndUnknownDirectionsChangeNothing) {
  for (const char* direction : {"tb", "TB", "td"}) {
    Graph g = one_node_one_edge(direction);
    const Graph before = g;
    coordinate_system::adjust(g);
    coordinate_system::undo(g);
    EXPECT_EQ(*g.node("a"), *before.node("a")) << direction;
    EXPECT_EQ(*g.edge("a", "b"), *before.edge("a", "b")) << direction;
    EXPECT_EQ(g.edge("b", "a")->points, std::nullopt) << direction;
  }
}

TEST(CoordinateSystem, OtherDirectionsMapPositionsBack) {
  struct Case {
    const char* direction;
    GraphEdgePoint node;
    GraphEdgePoint point;
    GraphEdgePoint label;
  };
  // From (10, 40), "bt" negates y and gives (10, -40), "lr" swaps the axes and gives (40, 10), and
  // "rl" does both, giving (-40, 10).
  for (const Case& c : {Case{"bt", {10, -40}, {1, -2}, {3, -7}}, Case{"lr", {40, 10}, {2, 1}, {7, 3}},
                        Case{"rl", {-40, 10}, {-2, 1}, {-7, 3}}}) {
    Graph g = one_node_one_edge(c.direction);
    coordinate_system::undo(g);
    const GraphNode& a = *g.node("a");
    EXPECT_EQ((GraphEdgePoint{a.x, a.y}), c.node) << c.direction;
    const GraphEdge& e = *g.edge("a", "b");
    EXPECT_EQ(e.points->front(), c.point) << c.direction;
    EXPECT_EQ((GraphEdgePoint{e.x, e.y}), c.label) << c.direction;
    EXPECT_EQ(g.edge("b", "a")->points, std::vector<GraphEdgePoint>{}) << c.direction;
    // Without adjust before it, undo swaps the 80 by 30 box once for "lr" and "rl", so the width
    // reads 30.
    EXPECT_EQ(a.width, std::string(c.direction) == "bt" ? 80.0f : 30.0f) << c.direction;
  }
}

TEST(CoordinateSystem, LeftRightTurnsBoxesForTheLayoutAndBack) {
  Graph g = one_node_one_edge("lr");
  coordinate_system::adjust(g);
  EXPECT_EQ(g.node("a")->width, 30.0f);
  EXPECT_EQ(g.node("a")->height, 80.0f);
  EXPECT_EQ(g.edge("a", "b")->width, 24.0f);
  EXPECT_EQ(g.edge("a", "b")->height, std::nullopt);
  coordinate_system::undo(g);
  EXPECT_EQ(g.node("a")->width, 80.0f);
  EXPECT_EQ(g.node("a")->height, 30.0f);
  EXPECT_EQ(g.edge("a", "b")->width, std::nullopt);
  EXPECT_EQ(g.edge("a", "b")->height, 24.0f);
}

}  // namespace
}  // namespace orvex::layout
