/*
 * Splits edges that span several ranks into chains of dummy nodes and joins them again, checking
 * what each dummy carries and what the restored edge gets back. run replaces a long edge by a
 * chain and lists the chain's first dummy on the graph label; undo starts from that list, gathers
 * the dummies' coordinates as points and removes them. Ranks must therefore be set before run, and
 * coordinates between run and undo.
 */
#include "layout/normalize.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace orvex::layout {
namespace {

using testing::ids;
using testing::ranked;

// The tail is on rank 0, so an edge from a to b passes head_rank - 1 ranks in between and needs
// that many dummies.
Graph ranked_pair(std::int32_t head_rank) {
  Graph g = testing::compound_graph();
  g.set_node("a", ranked(0));
  g.set_node("b", ranked(head_rank));
  return g;
}

TEST(Normalize, ShortEdgeStaysWithEmptyPoints) {
  Graph g = ranked_pair(1);
  g.set_edge("a", "b");
  normalize::run(g);
  EXPECT_EQ(testing::edge_names(g.edges()), ids({"a>b"}));
  // The points are present but empty, which differs from an absent list.
  EXPECT_EQ(g.edge("a", "b")->points, std::vector<GraphEdgePoint>{});
  EXPECT_EQ(g.graph().dummy_chains, std::vector<std::string>{});
}

TEST(Normalize, LongEdgeBecomesAChainAndComesBackWithPoints) {
  Graph g = ranked_pair(3);
  GraphEdge label = testing::edge_label(2, 1);
  // Dummies fall on ranks 1 and 2. The second matches label_rank, so it alone takes the label's
  // size and position.
  label.label_rank = 2;
  label.width = 40;
  label.height = 20;
  label.label_position = "l";
  g.set_edge("a", "b", label);
  normalize::run(g);

  EXPECT_FALSE(g.has_edge("a", "b"));
  ASSERT_EQ(g.graph().dummy_chains->size(), 1u);
  const std::string first = g.graph().dummy_chains->front();
  const std::string second = g.successors(first)->front();
  EXPECT_EQ(first.rfind("_d", 0), 0u);
  const GraphNode& d1 = *g.node(first);
  const GraphNode& d2 = *g.node(second);
  EXPECT_EQ(d1.dummy, "edge");
  EXPECT_EQ(d1.rank, 1);
  EXPECT_EQ(d1.width, 0.0f);
  EXPECT_EQ(d1.label_position, std::nullopt);
  EXPECT_EQ(d2.dummy, "edge-label");
  EXPECT_EQ(d2.rank, 2);
  EXPECT_EQ(d2.width, 40.0f);
  EXPECT_EQ(d2.height, 20.0f);
  EXPECT_EQ(d2.label_position, "l");
  EXPECT_EQ(*d2.edge_obj, (Edge{"a", "b", std::nullopt}));
  EXPECT_EQ(d2.edge_label->width, 40.0f);
  for (const auto& [v, w] : {std::pair{std::string("a"), first}, {first, second}, {second, std::string("b")}}) {
    const GraphEdge* chain = g.edge(v, w);
    ASSERT_NE(chain, nullptr);
    // Chain edges take over only the weight. Any other field copied from the original, such as its
    // width, would break this comparison.
    GraphEdge expected;
    expected.weight = 2;
    EXPECT_EQ(*chain, expected);
  }

  g.node_mut(first)->x = 10;
  g.node_mut(first)->y = 50;
  g.node_mut(second)->x = 12;
  g.node_mut(second)->y = 100;
  normalize::undo(g);
  EXPECT_EQ(g.nodes(), ids({"a", "b"}));
  const GraphEdge& back = *g.edge("a", "b");
  // One point per dummy in chain order, tail to head. The label's x and y come from the label
  // dummy, the second one.
  EXPECT_EQ(back.points, (std::vector<GraphEdgePoint>{{10, 50}, {12, 100}}));
  EXPECT_EQ(back.x, 12.0f);
  EXPECT_EQ(back.y, 100.0f);
  EXPECT_EQ(back.width, 40.0f);
  EXPECT_EQ(back.height, 20.0f);
  EXPECT_EQ(back.weight, 2.0f);
}

TEST(Normalize, WithoutLabelRankEveryDummyIsPlainAndTheLabelStays) {
  Graph g = ranked_pair(3);
  GraphEdge label;
  label.x = 7;
  label.width = 30;
  g.set_edge("a", "b", label);
  normalize::run(g);
  for (const std::string& v : g.nodes()) {
    if (v != "a" && v != "b") {
      EXPECT_EQ(g.node(v)->dummy, "edge");
    }
  }
  normalize::undo(g);
  // With no label dummy to read from, undo leaves the label's own x untouched. The two points come
  // from the dummies on ranks 1 and 2.
  EXPECT_EQ(g.edge("a", "b")->x, 7.0f);
  EXPECT_EQ(g.edge("a", "b")->points->size(), 2u);
}

TEST(Normalize, TurnedAndPlainEdgesBetweenTheSameNodesKeepTheirIdentity) {
  Graph g = ranked_pair(2);
  g.set_edge("a", "b", testing::edge_label(1, 1), "rev5");
  g.set_edge("a", "b", testing::edge_label(3, 1));
  normalize::run(g);
  EXPECT_EQ(g.graph().dummy_chains->size(), 2u);
  // Both chains join the same nodes, so only the edge name kept in the dummy tells undo which edge
  // to restore. Chains are listed in the order the edges were added.
  EXPECT_EQ(g.node(g.graph().dummy_chains->at(0))->edge_obj->name, "rev5");
  EXPECT_EQ(g.node(g.graph().dummy_chains->at(1))->edge_obj->name, std::nullopt);
  normalize::undo(g);
  EXPECT_EQ(testing::edge_names(g.edges()), ids({"a>b:rev5", "a>b"}));
  EXPECT_EQ(g.edge("a", "b", "rev5")->weight, 1.0f);
  EXPECT_EQ(g.edge("a", "b")->weight, 3.0f);
}

TEST(Normalize, EdgeWithoutRankGapKeepsItsName) {
  // Both ends share rank 0, so there is no rank to fill; the edge must survive under its name and
  // not come back as an unnamed one.
  Graph g = ranked_pair(0);
  g.set_edge("a", "b", testing::edge_label(1, 0), "x");
  normalize::run(g);
  EXPECT_TRUE(g.has_edge("a", "b", "x"));
  EXPECT_EQ(g.edge_count(), 1u);
}

}  // namespace
}  // namespace orvex::layout
