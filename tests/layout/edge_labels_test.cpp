/*
 * Follows edge labels and self-loops through the steps around ranking and positioning. Room is
 * first reserved on the edge record, proxies then record the rank where a label belongs, and later
 * steps shift labels to their side and reverse the points of turned edges. Self-loops take their
 * own path: they are parked on their node, stand in the layer as dummies, and come back as routed
 * edges. Each step reads what an earlier one left on the graph, so the cases either set those
 * fields by hand or call the steps in that order.
 */
#include "layout/edge_labels.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "layout/util.h"

namespace orvex::layout {
namespace {

using testing::ids;
using testing::ranked;

GraphEdge side_label(std::optional<std::string> side, float width, std::optional<float> offset) {
  GraphEdge label;
  label.label_position = std::move(side);
  label.width = width;
  label.height = 20;
  label.label_offset = offset;
  return label;
}

TEST(EdgeLabels, SpaceForLabelsDependsOnSideAndDirection) {
  struct Case {
    std::optional<std::string> direction;
    std::optional<std::string> side;
    float width;
    float height;
  };
  // With "tb" and "bt" the offset goes into the width (40 + 10 = 50), with "lr" into the height
  // (20 + 10 = 30). Matching is exact: "TB" and a missing direction grow the height, and "C",
  // "left" or no side count as beside the edge, while "c" adds nothing.
  const std::vector<Case> cases = {
      {"tb", "l", 50, 20}, {"bt", "r", 50, 20}, {"tb", "c", 40, 20},   {"lr", "l", 40, 30},
      {"TB", "l", 40, 30}, {std::nullopt, "l", 40, 30}, {"tb", "C", 50, 20}, {"tb", "left", 50, 20},
      {"tb", std::nullopt, 50, 20},
  };
  for (const Case& c : cases) {
    Graph g;
    g.graph().rank_direction = c.direction;
    g.set_edge("a", "b", side_label(c.side, 40, 10));
    make_space_for_edge_labels(g);
    EXPECT_EQ(g.edge("a", "b")->width, c.width) << c.direction.value_or("-") << " " << c.side.value_or("-");
    EXPECT_EQ(g.edge("a", "b")->height, c.height) << c.direction.value_or("-") << " " << c.side.value_or("-");
    EXPECT_EQ(g.edge("a", "b")->min_length, 2.0f);
  }
  Graph g;
  g.graph().rank_separation.reset();
  // With width, offset and min_length all absent, the width comes out as 0 + 10, and min_length as
  // 2 just as it does for the edges above.
  GraphEdge bare = side_label("r", 0, std::nullopt);
  bare.min_length.reset();
  bare.width.reset();
  g.set_edge("a", "b", bare);
  make_space_for_edge_labels(g);
  EXPECT_EQ(g.graph().rank_separation, 25.0f);
  EXPECT_EQ(g.edge("a", "b")->min_length, 2.0f);
  EXPECT_EQ(g.edge("a", "b")->width, 10.0f);  // an absent offset counts as 10

  Graph halved;
  make_space_for_edge_labels(halved);
  EXPECT_EQ(halved.graph().rank_separation, 25.0f);
}

TEST(EdgeLabels, SideLabelsMoveOffTheirEdge) {
  struct Case {
    std::optional<std::string> side;
    float x;
    float width;
  };
  // The width of 50 still includes the offset of 10, so the text is 40 wide. On the left the
  // centre moves to 100 - 20 - 10 = 70, on the right to 100 + 20 + 10 = 130.
  for (const Case& c : {Case{"l", 70, 40}, Case{"r", 130, 40}, Case{"c", 100, 50}, Case{"C", 100, 50},
                        Case{std::nullopt, 100, 50}}) {
    Graph g;
    GraphEdge label = side_label(c.side, 50, 10);
    label.x = 100;
    g.set_edge("a", "b", label);
    fixup_edge_label_coords(g);
    EXPECT_EQ(g.edge("a", "b")->x, c.x) << c.side.value_or("-");
    EXPECT_EQ(g.edge("a", "b")->width, c.width) << c.side.value_or("-");
  }
}

TEST(EdgeLabels, LabelPlacedAtZeroStillMovesAndAnUnplacedOneDoesNot) {
  Graph g(GraphOption{true, true, false});
  GraphEdge placed = side_label("r", 30, 0);
  // An x of 0 does not tell whether the label was placed; the label rank does. This one moves by
  // half its width, 0 + 30 / 2 = 15.
  placed.label_rank = 1;
  g.set_edge("a", "b", placed);
  g.set_edge("a", "b", side_label("r", 30, 0), "unplaced");
  fixup_edge_label_coords(g);
  EXPECT_EQ(g.edge("a", "b")->x, 15.0f);
  EXPECT_EQ(g.edge("a", "b", "unplaced")->x, 0.0f);
}

TEST(EdgeLabels, ProxiesMarkTheLabelRank) {
  Graph g(GraphOption{true, true, true});
  g.set_node("a", ranked(0));
  g.set_node("b", ranked(5));
  g.set_node("c", ranked(4));
  g.set_node("d", ranked(6));
  g.set_edge("a", "b", side_label("l", 40, 10));
  g.set_edge("c", "d", side_label("r", 40, 10));
  // A label of width 0, like the one without a height below, gets no proxy, so four nodes become
  // six.
  g.set_edge("a", "d", side_label("r", 0, 10));
  GraphEdge no_height = side_label("r", 40, 10);
  no_height.height.reset();
  g.set_edge("b", "d", no_height);
  inject_edge_label_proxies(g);
  EXPECT_EQ(g.node_count(), 6u);
  for (const std::string& v : g.nodes()) {
    const GraphNode& n = *g.node(v);
    if (n.dummy != "edge-proxy") continue;
    EXPECT_EQ(v.rfind("_ep", 0), 0u);
    EXPECT_EQ(n.width, 40.0f);
    // The proxy sits midway between the ends, rounded down: ranks 0 and 5 give 2, ranks 4 and 6
    // give 5.
    EXPECT_EQ(n.rank, n.proxied_edge->v == "a" ? 2 : 5);
    EXPECT_EQ(n.label_position, n.proxied_edge->v == "a" ? "l" : "r");
  }
  // Removing a proxy writes its rank to the edge it stands for, so the edges that had none keep an
  // empty label_rank.
  remove_edge_label_proxies(g);
  EXPECT_EQ(g.node_count(), 4u);
  EXPECT_EQ(g.edge("a", "b")->label_rank, 2);
  EXPECT_EQ(g.edge("c", "d")->label_rank, 5);
  EXPECT_EQ(g.edge("a", "d")->label_rank, std::nullopt);
  EXPECT_EQ(g.edge("b", "d")->label_rank, std::nullopt);
}

TEST(EdgeLabels, SelfLoopsAreParkedThenPlacedBesideTheirNode) {
  Graph g(GraphOption{true, true, true});
  GraphNode a = testing::sized(40, 20);
  a.rank = 0;
  a.order = 0;
  g.set_node("a", a);
  GraphNode next = ranked(0);
  next.order = 1;
  g.set_node("next", next);
  GraphEdge loop = side_label("r", 30, 0);
  loop.height = 20;
  g.set_edge("a", "a", loop);
  g.set_edge("a", "a", std::nullopt, "second");
  g.set_edge("a", "next");
  // Both loops leave the edge set and wait in self_edges in the order they were added, names
  // included; a→next is what remains.
  remove_self_edges(g);
  EXPECT_EQ(g.edge_count(), 1u);
  ASSERT_EQ(g.node("a")->self_edges.size(), 2u);
  EXPECT_EQ(g.node("a")->self_edges[1].first.name, "second");

  // Each parked loop becomes a dummy directly after its node, which pushes "next" from order 1 to
  // order 3.
  insert_self_edges(g);
  const auto layer = util::build_layer_matrix(g)[0];
  ASSERT_EQ(layer.size(), 4u);
  EXPECT_EQ(layer[0], "a");
  EXPECT_EQ(layer[3], "next");
  const GraphNode& dummy = *g.node(layer[1]);
  EXPECT_EQ(dummy.dummy, "selfedge");
  EXPECT_EQ(dummy.order, 1u);
  EXPECT_EQ(dummy.width, 30.0f);
  EXPECT_EQ(dummy.height, 20.0f);
  EXPECT_EQ(g.node(layer[2])->order, 2u);
  EXPECT_EQ(g.node("next")->order, 3u);

  // a at (100, 50), 40 × 20; the first loop's dummy at x 150: X 120, DX 30, DY 10.
  g.node_mut("a")->x = 100;
  g.node_mut("a")->y = 50;
  g.node_mut(layer[1])->x = 150;
  g.node_mut(layer[1])->y = 50;
  g.node_mut(layer[2])->x = 180;
  g.node_mut(layer[2])->y = 50;
  position_self_edges(g);
  // The dummies are gone again and the loops are back as edges.
  EXPECT_EQ(g.node_count(), 2u);
  const GraphEdge& placed = *g.edge("a", "a");
  // X is the right side of a, 100 + 20. The points lie at two thirds, five sixths and the whole of
  // DX beyond it: 140, 145 and 150, the last at the height of a's centre. The first point is
  // listed twice.
  EXPECT_EQ(placed.points, (std::vector<GraphEdgePoint>{{140, 40}, {140, 40}, {145, 40}, {150, 50}, {145, 60}, {140, 60}}));
  EXPECT_EQ(placed.x, 150.0f);
  EXPECT_EQ(placed.y, 50.0f);
  EXPECT_EQ(placed.width, 30.0f);
  EXPECT_EQ(g.edge("a", "a", "second")->points->size(), 6u);
}

TEST(EdgeLabels, TurnedEdgesGetTheirPointsReversed) {
  Graph g(GraphOption{true, true, false});
  GraphEdge turned;
  turned.reversed = true;
  turned.points = std::vector<GraphEdgePoint>{{1, 1}, {2, 2}, {3, 3}};
  g.set_edge("a", "b", turned);
  // The same turned edge without points must stay without them, not gain an empty list.
  turned.points.reset();
  g.set_edge("a", "b", turned, "none");
  GraphEdge plain;
  plain.points = std::vector<GraphEdgePoint>{{1, 1}, {2, 2}};
  g.set_edge("b", "c", plain);
  reverse_points_for_reversed_edges(g);
  EXPECT_EQ(g.edge("a", "b")->points, (std::vector<GraphEdgePoint>{{3, 3}, {2, 2}, {1, 1}}));
  EXPECT_EQ(g.edge("a", "b", "none")->points, std::nullopt);
  EXPECT_EQ(g.edge("b", "c")->points->front(), (GraphEdgePoint{1, 1}));
}

}  // namespace
}  // namespace orvex::layout
