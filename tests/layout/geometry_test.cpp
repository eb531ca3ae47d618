/*
 * Covers the closing geometry: clusters get their ranks and box from border nodes, the drawing is
 * shifted to start at its margins, and edges get end points on the outlines of their nodes.
 * Coordinates are box centres throughout, so expected values come from adding or taking half a
 * width or height. The cluster case runs assign_rank_min_max before remove_border_nodes, because
 * the first reads border nodes that the second deletes.
 */
#include "layout/geometry.h"

#include <cmath>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace orvex::layout {
namespace {

using testing::ranked;

GraphNode at(float x, float y, float width = 0, float height = 0) {
  GraphNode n = testing::sized(width, height);
  n.x = x;
  n.y = y;
  return n;
}

TEST(Geometry, ClusterTakesRanksAndBoxFromItsBorders) {
  Graph g = testing::compound_graph();
  GraphNode c;
  // The cluster refers to its border nodes by id, and its rank span is read from them: 1 from "t",
  // 4 from "b".
  c.border_top = "t";
  c.border_bottom = "b";
  g.set_node("C", c);
  GraphNode top = at(120, 10);
  top.rank = 1;
  top.dummy = "border";
  GraphNode bottom = at(120, 190);
  bottom.rank = 4;
  bottom.dummy = "border";
  g.set_node("t", top);
  g.set_node("b", bottom);
  g.set_node("plain", ranked(2));
  assign_rank_min_max(g);
  EXPECT_EQ(g.node("C")->min_rank, 1);
  EXPECT_EQ(g.node("C")->max_rank, 4);
  EXPECT_EQ(g.node("plain")->min_rank, std::nullopt);

  GraphNode& cluster = *g.node_mut("C");
  cluster.border_left.emplace();
  cluster.border_right.emplace();
  for (std::int32_t r = 1; r <= 4; ++r) {
    const std::string l = testing::numbered("l", r), rr = testing::numbered("r", r);
    // The borders of rank 4 stand at 20 and 220, those of the other ranks at 0 and 500, so the
    // result shows which pair sets the box.
    GraphNode left = at(r == 4 ? 20.0f : 0.0f, 0);
    left.dummy = "border";
    GraphNode right = at(r == 4 ? 220.0f : 500.0f, 0);
    right.dummy = "border";
    g.set_node(l, left);
    g.set_node(rr, right);
    g.node_mut("C")->border_left->set(r, l);
    g.node_mut("C")->border_right->set(r, rr);
  }
  // The parent call also creates x, which is no border node and must outlive the removal.
  for (const char* v : {"t", "b", "l1", "r1", "x"}) g.set_parent(v, std::string("C"));
  remove_border_nodes(g);
  const GraphNode& boxed = *g.node("C");
  // The width is 220 - 20 and the height 190 - 10; the centre is halfway, at 20 + 100 and 10 + 90.
  EXPECT_EQ(boxed.width, 200.0f);
  EXPECT_EQ(boxed.height, 180.0f);
  EXPECT_EQ(boxed.x, 120.0f);
  EXPECT_EQ(boxed.y, 100.0f);
  EXPECT_EQ(g.node_count(), 3u);  // C, plain, x
}

TEST(Geometry, TranslationAddsTheMargins) {
  Graph g;
  g.graph().margin_x = 20;
  g.graph().margin_y = 10;
  g.set_node("a", at(50, 25, 100, 50));
  g.set_node("b", at(50, 125, 100, 50));
  GraphEdge label;
  label.points = std::vector<GraphEdgePoint>{{50, 50}, {50, 100}};
  label.x = 5;
  label.y = 6;  // width 0: not part of the drawing, not moved
  g.set_edge("a", "b", label);
  translate_graph(g);
  // The boxes already start at (0, 0), so the shift equals the margins. The size is 100 by 150
  // plus a margin on both sides: 100 + 40 and 150 + 20.
  EXPECT_EQ(g.node("a")->x, 70.0f);
  EXPECT_EQ(g.node("a")->y, 35.0f);
  EXPECT_EQ(g.node("b")->x, 70.0f);
  EXPECT_EQ(g.node("b")->y, 135.0f);
  EXPECT_EQ(g.graph().width, 140.0f);
  EXPECT_EQ(g.graph().height, 170.0f);
  EXPECT_EQ(g.edge("a", "b")->points->front(), (GraphEdgePoint{70, 60}));
  EXPECT_EQ(g.edge("a", "b")->x, 5.0f);
  EXPECT_EQ(g.edge("a", "b")->y, 6.0f);
}

TEST(Geometry, DrawingAboveZeroRunsUpToZeroAndAnEmptyOneIsEmpty) {
  Graph up;
  // The box reaches from -50 to -30, yet the extent still includes 0, and the shift by 50 puts the
  // centre at 10.
  up.set_node("a", at(0, -40, 20, 20));
  translate_graph(up);
  EXPECT_EQ(up.graph().height, 50.0f);  // from −50 up to 0
  EXPECT_EQ(up.node("a")->y, 10.0f);

  Graph empty;
  // Without nodes the margin does not count either, so the size stays 0.
  empty.graph().margin_x = 8;
  translate_graph(empty);
  EXPECT_EQ(empty.graph().width, 0.0f);
  EXPECT_EQ(empty.graph().height, 0.0f);
}

TEST(Geometry, IntersectionsWithBoxes) {
  struct Case {
    const char* what;
    GraphEdgePoint towards;
    GraphEdgePoint expected;
  };
  // A 40 × 20 box centred at (100, 100).
  const std::vector<Case> cases = {
      {"below", {100, 200}, {100, 110}},
      {"above", {100, 0}, {100, 90}},
      {"right", {300, 100}, {120, 100}},
      {"left, sloping", {0, 90}, {80, 98}},
      {"centre", {100, 100}, {120, 100}},
      {"inside", {101, 109}, {100 + 10.0f / 9.0f, 110}},
  };
  // The sloping case goes 100 left and 10 up, so at the side, 20 left, it has risen 2: (80, 98). A
  // point inside is carried outwards: 1 right and 9 down reaches the bottom 10 down, at 10/9
  // right. The centre has no direction and gives the middle of the right side.
  for (const Case& c : cases) {
    EXPECT_EQ(intersect_rect(100, 100, 40, 20, c.towards), c.expected) << c.what;
  }
  // 45° through a square leaves through the side.
  EXPECT_EQ(intersect_rect(0, 0, 20, 20, {10, 10}), (GraphEdgePoint{10, 10}));
  // The point (-5, 5) is carried out along the diagonal to the corner, each sign kept.
  EXPECT_EQ(intersect_rect(0, 0, 20, 20, {-5, 5}), (GraphEdgePoint{-10, 10}));
  // A box without width meets a vertical line at its bottom, not at 0/0.
  const GraphEdgePoint thin = intersect_rect(0, 0, 0, 10, {0, 50});
  EXPECT_FALSE(std::isnan(thin.y));
  EXPECT_EQ(thin, (GraphEdgePoint{0, 5}));
}

TEST(Geometry, EveryEdgeGetsEndPointsOnItsNodes) {
  Graph g;
  g.set_node("a", at(50, 25, 100, 50));
  g.set_node("b", at(50, 125, 100, 50));
  // Without inner points each end aims at the other node's centre, so the edge leaves at a's
  // bottom and arrives at b's top.
  g.set_edge("a", "b");
  GraphEdge routed;
  routed.points = std::vector<GraphEdgePoint>{{50, 25}};  // the inner point is a's centre
  g.set_edge("b", "a", routed);
  assign_node_intersects(g);
  EXPECT_EQ(g.edge("a", "b")->points, (std::vector<GraphEdgePoint>{{50, 50}, {50, 100}}));
  const auto& back = *g.edge("b", "a")->points;
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back.front(), (GraphEdgePoint{50, 100}));
  EXPECT_EQ(back.back(), (GraphEdgePoint{100, 25}));  // middle of a's right side
}

}  // namespace
}  // namespace orvex::layout
