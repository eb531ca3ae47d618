#include "layout/sort_subgraph.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace orvex::layout {
namespace {

using order::ResolvedBaryEntry;
using testing::ids;

ResolvedBaryEntry entry(const char* v, std::optional<float> barycenter, std::size_t index, float weight = 1) {
  return ResolvedBaryEntry{{v}, barycenter, barycenter ? std::optional<float>(weight) : std::nullopt, index};
}

TEST(SortSubgraph, TiesFollowTheIndexOrItsReverseWhenBiased) {
  const std::vector<ResolvedBaryEntry> entries = {entry("a", 1, 0), entry("b", 1, 1), entry("c", 0, 2)};
  EXPECT_EQ(order::sort(entries, false).nodes, ids({"c", "a", "b"}));
  EXPECT_EQ(order::sort(entries, true).nodes, ids({"c", "b", "a"}));
}

TEST(SortSubgraph, EntriesWithoutBarycenterKeepTheirPlace) {
  const auto first = order::sort({entry("a", std::nullopt, 0), entry("b", 2, 1), entry("c", 1, 2)}, false);
  EXPECT_EQ(first.nodes, ids({"a", "c", "b"}));
  EXPECT_EQ(first.barycenter, 1.5f);
  EXPECT_EQ(first.weight, 2.0f);

  const auto middle = order::sort({entry("s0", 5, 0), entry("u", std::nullopt, 1), entry("s2", 1, 2)}, false);
  EXPECT_EQ(middle.nodes, ids({"s2", "u", "s0"}));

  const auto none = order::sort({entry("p", std::nullopt, 0), entry("q", std::nullopt, 1)}, false);
  EXPECT_EQ(none.nodes, ids({"p", "q"}));
  EXPECT_EQ(none.barycenter, std::nullopt);
}

TEST(SortSubgraph, NotANumberBarycenterIsSortedWithoutFailing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto sorted = order::sort({entry("x", nan, 0), entry("y", 1, 1), entry("z", 0, 2)}, false);
  EXPECT_EQ(sorted.nodes, ids({"x", "z", "y"}));

  // In-edges whose weights sum to 0 give 0/0.
  Graph lg(GraphOption{true, false, true});
  lg.set_edge("u", "v", testing::edge_label(0, 1));
  const auto centres = order::barycenter(lg, ids({"v", "u"}));
  EXPECT_TRUE(std::isnan(*centres[0].barycenter));
  EXPECT_EQ(centres[0].weight, 0.0f);
  EXPECT_EQ(centres[1].barycenter, std::nullopt);
}

TEST(SortSubgraph, BarycenterIsTheWeightedMeanOrder) {
  Graph lg(GraphOption{true, false, true});
  GraphNode n;
  n.order = 1;
  lg.set_node("p", n);
  n.order = 4;
  lg.set_node("q", n);
  lg.set_edge("p", "v", testing::edge_label(1, 1));
  lg.set_edge("q", "v", testing::edge_label(3, 1));
  const auto centres = order::barycenter(lg, ids({"v"}));
  EXPECT_EQ(centres[0].barycenter, 3.25f);
  EXPECT_EQ(centres[0].weight, 4.0f);
}

TEST(SortSubgraph, ConstraintsMergeEntriesOnlyWhenOutOfOrder) {
  Graph cg;
  cg.set_edge("A", "B");
  const auto merged =
      order::resolve_conflicts({{"A", 2.0f, 1.0f}, {"B", 1.0f, 3.0f}, {"C", std::nullopt, std::nullopt}}, cg);
  ASSERT_EQ(merged.size(), 2u);
  // C is processed first (taken from the end of the ready list), then A, then B absorbs A.
  EXPECT_EQ(merged[0].nodes, ids({"C"}));
  EXPECT_EQ(merged[1].nodes, ids({"A", "B"}));
  EXPECT_EQ(merged[1].barycenter, 1.25f);
  EXPECT_EQ(merged[1].weight, 4.0f);
  EXPECT_EQ(merged[1].index, 0u);

  const auto kept = order::resolve_conflicts({{"A", 1.0f, 1.0f}, {"B", 2.0f, 1.0f}}, cg);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(order::sort(kept, false).nodes, ids({"A", "B"}));
}

TEST(SortSubgraph, AMergeKeepsTheGroupRightOfEarlierConstraints) {
  // A before B before C. B stays apart from A (its barycenter is larger), then C takes B in, and
  // the group's barycenter drops below A's: A must join the group rather than fall behind it.
  Graph cg;
  cg.set_edge("A", "B");
  cg.set_edge("B", "C");
  const auto resolved =
      order::resolve_conflicts({{"A", 16.5f, 6.0f}, {"B", 17.25f, 4.0f}, {"C", 15.4f, 5.0f}}, cg);
  EXPECT_EQ(order::sort(resolved, false).nodes, ids({"A", "B", "C"}));

  // A constraint from an entry that was merged away holds through the entry that took it: D is
  // processed first and takes A in; B, which must follow A too, may not pass the pair.
  Graph merged_away;
  merged_away.set_edge("A", "B");
  merged_away.set_edge("A", "D");
  const auto kept = order::resolve_conflicts(
      {{"A", 5.0f, 1.0f}, {"B", 1.0f, 1.0f}, {"D", 2.0f, 1.0f}}, merged_away);
  EXPECT_EQ(order::sort(kept, false).nodes, ids({"A", "D", "B"}));
}

TEST(SortSubgraph, ConstraintCyclesLoseNoEntry) {
  // Constraints gathered on three ranks of one sweep: A before B, B before C, C before A. Each
  // entry still comes back once, and the sort places every node.
  Graph cg;
  cg.set_edge("A", "B");
  cg.set_edge("B", "C");
  cg.set_edge("C", "A");
  const auto resolved = order::resolve_conflicts(
      {{"A", 3.0f, 1.0f}, {"B", 1.0f, 1.0f}, {"C", 2.0f, 1.0f}, {"D", 0.0f, 1.0f}}, cg);
  std::vector<std::string> nodes = order::sort(resolved, false).nodes;
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(nodes, ids({"A", "B", "C", "D"}));
}

// A layer graph with one cluster C (borders l, r) holding m1 and m2, next to a plain node n.
Graph clustered_layer(bool border_predecessors) {
  Graph lg(GraphOption{true, false, true});
  auto placed = [&](const char* v, std::size_t order) {
    GraphNode node;
    node.order = order;
    lg.set_node(v, node);
  };
  placed("p0", 0);
  placed("p1", 1);
  placed("p2", 2);
  placed("p3", 3);
  GraphNode c;
  c.layer_border_left = "l";
  c.layer_border_right = "r";
  lg.set_node("C", c);
  lg.set_parent("C", std::string("root"));
  lg.set_parent("n", std::string("root"));
  for (const char* v : {"m1", "l", "m2", "r"}) lg.set_parent(v, std::string("C"));
  lg.set_edge("p3", "m1");
  lg.set_edge("p2", "m2");
  lg.set_edge("p0", "n");
  if (border_predecessors) {
    lg.set_edge("p1", "l");
    lg.set_edge("p3", "r");
  }
  return lg;
}

TEST(SortSubgraph, ClusterMembersStayBetweenTheirBorders) {
  Graph cg;
  const auto framed = order::sort_subgraph(clustered_layer(false), "root", cg, false);
  EXPECT_EQ(framed.nodes, ids({"n", "l", "m2", "m1", "r"}));

  // With border predecessors the cluster's barycenter also pulls towards them, each border
  // weighing as much as eight edges: (8 · order(r's) 3 + (8 · order(l's) 1 + 2.5 · 2)) / (2 + 16)
  // = 37 / 18, still right of n (0).
  const Graph lg = clustered_layer(true);
  const auto inner = order::sort_subgraph(lg, "C", cg, false);
  EXPECT_EQ(inner.nodes, ids({"l", "m2", "m1", "r"}));
  EXPECT_EQ(inner.barycenter, 37.0f / 18.0f);
  EXPECT_EQ(inner.weight, 18.0f);

  // A left border without a right one means no borders at all: l and r are sorted as members
  // without barycenter, placed near their first positions (1 and 3).
  Graph half = clustered_layer(false);
  half.node_mut("C")->layer_border_right.reset();
  const auto unframed = order::sort_subgraph(half, "C", cg, false);
  EXPECT_EQ(unframed.nodes, ids({"m2", "l", "m1", "r"}));
}

}  // namespace
}  // namespace orvex::layout
