#include "layout/util.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace orvex::layout {
namespace {

using testing::edge_label;
using testing::ids;
using testing::rank_of;
using testing::ranked;

TEST(Util, DummyNamesSkipTakenNamesAndReplaceTheKind) {
  Graph g;
  const std::uint64_t at = util::unique_starter().load();
  g.set_node(testing::numbered("_d", at + 1));
  GraphNode label;
  label.dummy = "edge";
  label.width = 7;
  const std::string name = util::add_dummy_node(g, "border", label, "_d");
  EXPECT_EQ(name, testing::numbered("_d", at + 2));
  EXPECT_EQ(util::unique_starter().load(), at + 2);
  EXPECT_EQ(g.node(name)->dummy, "border");
  EXPECT_EQ(g.node(name)->width, 7.0f);

  const std::string border = util::add_border_node(g, "_bl", 3);
  EXPECT_EQ(border.rfind("_bl", 0), 0u);
  EXPECT_EQ(g.node(border)->rank, 3);
  EXPECT_EQ(g.node(border)->order, std::nullopt);
  EXPECT_EQ(g.node(border)->dummy, "border");
}

TEST(Util, NormalizeRanksCountsAbsentAsZero) {
  Graph g;
  g.set_node("a", ranked(3));
  g.set_node("b", ranked(5));
  g.set_node("c");
  util::normalize_ranks(g);
  EXPECT_EQ(rank_of(g, "a"), 3);
  EXPECT_EQ(rank_of(g, "b"), 5);
  EXPECT_EQ(g.node("c")->rank, std::nullopt);

  Graph h;
  h.set_node("a", ranked(-2));
  h.set_node("b", ranked(0));
  h.set_node("c", ranked(4));
  util::normalize_ranks(h);
  EXPECT_EQ(rank_of(h, "a"), 0);
  EXPECT_EQ(rank_of(h, "b"), 2);
  EXPECT_EQ(rank_of(h, "c"), 6);
}

TEST(Util, RemoveEmptyRanksKeepsMultiplesOfTheFactor) {
  struct Case {
    std::vector<std::int32_t> ranks;
    std::optional<float> factor;
    std::vector<std::int32_t> expected;
  };
  const std::vector<Case> cases = {
      {{0, 1, 3, 4}, 2.0f, {0, 1, 3, 4}},   // empty layer 2 is a multiple of 2
      {{0, 1, 3}, 3.0f, {0, 1, 2}},         // empty layer 2 is not a multiple of 3
      {{0, 1, 3}, std::nullopt, {0, 1, 3}},  // no factor: nothing changes
      {{0, 1, 3}, 0.5f, {0, 1, 3}},         // truncates to 0: nothing changes
      {{0, 5}, 2.9f, {0, 3}},               // F = 2: layers 1 and 3 close, 2 and 4 stay
      {{4, 6, 9}, 2.0f, {4, 5, 7}},         // layers counted from the smallest rank, 4
  };
  for (const Case& c : cases) {
    Graph g;
    for (std::size_t i = 0; i < c.ranks.size(); ++i) g.set_node(testing::numbered("n", i), ranked(c.ranks[i]));
    g.graph().node_rank_factor = c.factor;
    util::remove_empty_ranks(g);
    for (std::size_t i = 0; i < c.ranks.size(); ++i) EXPECT_EQ(rank_of(g, testing::numbered("n", i)), c.expected[i]);
  }
}

TEST(Util, ClosingEmptyRanksKeepsLabelRanksAndRecordsTheGaps) {
  Graph g(GraphOption{true, false, true});
  g.set_node("a", ranked(0));
  g.set_node("b", ranked(2));
  g.set_node("c", ranked(6));
  GraphNode cluster;
  cluster.min_rank = 2;
  cluster.max_rank = 6;
  g.set_node("sg", cluster);
  g.set_parent("c", "sg");
  GraphEdge labelled;
  labelled.label_rank = 1;  // holds rank 1 although no node stands there
  g.set_edge("a", "b", labelled);
  util::close_empty_ranks(g);
  EXPECT_EQ(rank_of(g, "a"), 0);
  EXPECT_EQ(rank_of(g, "b"), 2);
  EXPECT_EQ(rank_of(g, "c"), 3);
  EXPECT_EQ(g.edge("a", "b")->label_rank, 1);
  EXPECT_EQ(g.node("sg")->min_rank, 2);
  EXPECT_EQ(g.node("sg")->max_rank, 3);
  EXPECT_EQ(g.graph().rank_gaps, (std::vector<std::int32_t>{0, 0, 0, 3}));
}

TEST(Util, MergingRanksKeepsWhatMustStandApart) {
  // Ranks 0..8: a (0) → b (4) with its label on rank 2; a subgraph sg of b and its nested
  // subgraph in of c (5), with borders on ranks 1 (sg top), 3 (in top), 6 (in bottom) and 7
  // (sg bottom); x (3) beside them; c → d (8), out of both subgraphs. The edges into and out of
  // sg keep a above its frame and d below it.
  Graph g(GraphOption{true, false, true});
  for (const auto& [v, r] : std::vector<std::pair<std::string, std::int32_t>>{
           {"a", 0}, {"b", 4}, {"c", 5}, {"x", 3}, {"sg_top", 1}, {"in_top", 3}, {"in_bottom", 6}, {"sg_bottom", 7}, {"d", 8}}) {
    GraphNode n = ranked(r);
    if (v.find('_') != std::string::npos) n.dummy = "border";
    g.set_node(v, n);
  }
  GraphNode sg, in;
  sg.border_top = "sg_top";
  sg.border_bottom = "sg_bottom";
  in.border_top = "in_top";
  in.border_bottom = "in_bottom";
  g.set_node("sg", sg);
  g.set_node("in", in);
  for (const char* v : {"b", "in", "sg_top", "sg_bottom"}) g.set_parent(v, "sg");
  for (const char* v : {"c", "in_top", "in_bottom"}) g.set_parent(v, "in");
  GraphEdge labelled;
  labelled.label_rank = 2;
  g.set_edge("a", "b", labelled);
  g.set_edge("c", "d");
  util::merge_ranks(g);
  const std::int32_t a = rank_of(g, "a"), top = rank_of(g, "sg_top"), label = *g.edge("a", "b")->label_rank;
  const std::int32_t b = rank_of(g, "b"), in_top = rank_of(g, "in_top"), c = rank_of(g, "c");
  const std::int32_t in_bottom = rank_of(g, "in_bottom"), bottom = rank_of(g, "sg_bottom"), x = rank_of(g, "x");
  EXPECT_LT(a, label);
  EXPECT_LT(label, b);
  EXPECT_LT(top, b);
  EXPECT_LT(top, in_top);
  EXPECT_LT(in_top, c);
  EXPECT_LT(c, in_bottom);
  EXPECT_LT(in_bottom, bottom);
  EXPECT_LT(b, bottom);
  EXPECT_NE(b, x);  // two ranks of real nodes stay apart
  EXPECT_LT(a, top);
  EXPECT_LT(bottom, rank_of(g, "d"));
  // Fewer ranks than the nine, and the merged ones kept as closed ranks: 9 ranks in all.
  const std::vector<std::int32_t> gaps = *g.graph().rank_gaps;
  std::int32_t ranks = 0;
  for (std::int32_t gap : gaps) ranks += gap + 1;
  EXPECT_LT(gaps.size(), 9u);
  EXPECT_EQ(ranks, 9);
}

TEST(Util, ClosedRankPointsLieOnTheRoute) {
  Graph g;
  GraphNode a;
  a.x = 0;
  a.y = 0;
  GraphNode b;
  b.x = 40;
  b.y = 100;
  g.set_node("a", a);
  g.set_node("b", b);
  g.set_node("c", a);
  GraphEdge bent;
  bent.points = std::vector<GraphEdgePoint>{{0, 50}};
  g.set_edge("a", "b", bent);
  g.set_edge("c", "a");  // no height to cross: left alone
  g.graph().closed_rank_ys = std::vector<float>{25, 50, 75, 200};
  util::add_closed_rank_points(g);
  // 50 is a point already; 25 and 75 fall on the two legs of the route.
  EXPECT_EQ(*g.edge("a", "b")->points, (std::vector<GraphEdgePoint>{{0, 25}, {0, 50}, {20, 75}}));
  EXPECT_FALSE(g.edge("c", "a")->points.has_value());
}

TEST(Util, LayerMatrixSortsByOrderAndKeepsTheLaterOfEqualOrders) {
  Graph empty;
  empty.set_node("x");
  EXPECT_EQ(util::max_rank(empty), 0);
  EXPECT_EQ(util::build_layer_matrix(empty), std::vector<std::vector<std::string>>{{}});

  Graph g;
  auto place = [&](const char* v, std::int32_t rank, std::size_t order) {
    GraphNode n = ranked(rank);
    n.order = order;
    g.set_node(v, n);
  };
  place("a", 1, 5);
  place("b", 1, 2);
  place("c", 0, 0);
  place("d", 2, 1);
  place("e", 2, 1);
  g.set_node("free");
  const auto layers = util::build_layer_matrix(g);
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_EQ(layers[0], ids({"c"}));
  EXPECT_EQ(layers[1], ids({"b", "a"}));
  EXPECT_EQ(layers[2], ids({"e"}));
}

TEST(Util, SimplifyMergesParallelEdges) {
  Graph g(GraphOption{true, true, false});
  g.set_edge("a", "b", edge_label(2, 1));
  g.set_edge("a", "b", edge_label(3, 2), "x");
  g.set_edge("b", "c", edge_label(1, 0));
  GraphEdge labelled = edge_label(1, 1);
  labelled.width = 40;
  g.set_edge("c", "d", labelled);
  const Graph s = util::simplify(g);
  EXPECT_FALSE(s.is_multigraph());
  EXPECT_EQ(testing::edge_names(s.edges()), ids({"a>b", "b>c", "c>d"}));
  EXPECT_EQ(s.edge("a", "b")->weight, 5.0f);
  EXPECT_EQ(s.edge("a", "b")->min_length, 2.0f);
  EXPECT_EQ(s.edge("b", "c")->min_length, 1.0f);
  EXPECT_EQ(s.edge("c", "d")->width, 0.0f);  // merged labels carry only weight and length
}

TEST(Util, FlatCopyLeavesClustersOutAndTransferBringsEveryLabelBack) {
  Graph g = testing::compound_graph();
  g.set_parent("a", "c");
  g.set_parent("b", "c");
  g.set_edge("a", "b", edge_label(1, 1));
  g.set_edge("a", "b", edge_label(2, 1), "rev7");
  Graph flat = util::as_non_compound_graph(g);
  EXPECT_FALSE(flat.is_compound());
  EXPECT_TRUE(flat.is_multigraph());
  EXPECT_EQ(flat.nodes(), ids({"a", "b"}));
  EXPECT_EQ(flat.edge_count(), 2u);

  flat.node_mut("a")->rank = 4;
  flat.edge_mut("a", "b")->weight = 10;
  flat.edge_mut("a", "b", "rev7")->weight = 20;
  util::transfer_node_edge_labels(flat, g);
  EXPECT_EQ(g.node("a")->rank, 4);
  EXPECT_EQ(g.edge("a", "b")->weight, 10.0f);
  EXPECT_EQ(g.edge("a", "b", "rev7")->weight, 20.0f);
  EXPECT_EQ(g.parent("a"), "c");

  g.set_edge("c", "a");  // an edge at a cluster brings it into the copy
  EXPECT_EQ(util::as_non_compound_graph(g).nodes(), ids({"a", "b", "c"}));
}

TEST(Util, PartitionKeepsOrderOnBothSides) {
  const auto split = util::partition(std::vector<int>{1, 2, 3, 4, 5}, [](int x) { return x % 2 == 1; });
  EXPECT_EQ(split.lhs, (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(split.rhs, (std::vector<int>{2, 4}));
  const auto none = util::partition(std::vector<int>{}, [](int) { return true; });
  EXPECT_TRUE(none.lhs.empty());
  EXPECT_TRUE(none.rhs.empty());
}

}  // namespace
}  // namespace orvex::layout
