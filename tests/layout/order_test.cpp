#include "layout/order.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "layout/util.h"

namespace orvex::layout {
namespace {

using testing::ids;
using testing::ranked;

std::vector<std::string> by_order(const Graph& g, std::int32_t rank) {
  return util::build_layer_matrix(g)[static_cast<std::size_t>(rank)];
}

TEST(Order, InitialOrderIsDepthFirstFromEachRank) {
  Graph g = testing::compound_graph();
  g.set_node("b", ranked(1));
  g.set_node("a", ranked(0));
  g.set_node("z", ranked(0));
  g.set_node("c", ranked(1));
  g.set_node("d", ranked(2));
  g.set_edge("z", "c");
  g.set_edge("a", "b");
  g.set_edge("c", "d");
  g.set_node("C");  // a cluster is not placed
  g.set_parent("d", "C");
  const auto layers = order::init_order(g);
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_EQ(layers[0], ids({"a", "z"}));
  EXPECT_EQ(layers[1], ids({"b", "c"}));
  EXPECT_EQ(layers[2], ids({"d"}));

  EXPECT_EQ(order::init_order(testing::compound_graph()), std::vector<std::vector<std::string>>{{}});
}

TEST(Order, LayerGraphSumsParallelEdgesAndFramesClusters) {
  Graph g = testing::compound_graph();
  g.set_node("u", ranked(0));
  g.set_node("v", ranked(1));
  g.set_node("w", ranked(1));
  g.set_edge("u", "v", testing::edge_label(2, 1));
  g.set_edge("u", "v", testing::edge_label(3, 1), "x");
  GraphEdge unweighted;
  unweighted.weight.reset();
  g.set_edge("u", "v", unweighted, "y");
  GraphNode c;
  c.min_rank = 1;
  c.max_rank = 1;
  c.border_left.emplace();
  c.border_left->set(1, "bl");
  c.border_right.emplace();
  c.border_right->set(1, "br");
  g.set_node("C", c);
  g.set_parent("w", "C");
  g.set_node("bl", ranked(1));
  g.set_parent("bl", "C");

  const Graph lg = order::build_layer_graph(g, 1, false);
  const std::string root = *lg.graph().layer_root;
  EXPECT_EQ(root.rfind("_root", 0), 0u);
  EXPECT_EQ(lg.edge_count(), 1u);
  EXPECT_EQ(lg.edge("u", "v")->weight, 5.0f);
  EXPECT_EQ(lg.parent("v"), root);
  EXPECT_EQ(lg.parent("u"), std::nullopt);
  EXPECT_EQ(lg.children(root), ids({"v", "C"}));
  EXPECT_EQ(lg.children("C"), ids({"w", "bl"}));
  EXPECT_EQ(lg.node("C")->layer_border_left, "bl");
  EXPECT_EQ(lg.node("C")->layer_border_right, "br");
  EXPECT_EQ(lg.node("C")->min_rank, std::nullopt);
  EXPECT_EQ(lg.node("w")->rank, 1);
}

TEST(Order, RootNameSkipsTakenNames) {
  Graph g;
  const std::uint64_t at = util::unique_starter().load();
  g.set_node(testing::numbered("_root", at + 1));
  EXPECT_EQ(order::create_root_node(g), testing::numbered("_root", at + 2));
}

TEST(Order, CrossingsAreWeighted) {
  Graph g;
  g.set_edge("a", "y", testing::edge_label(2, 1));
  g.set_edge("b", "x", testing::edge_label(3, 1));
  g.set_edge("a", "x", testing::edge_label(1, 1));
  EXPECT_EQ(order::two_layer_cross_count(g, ids({"a", "b"}), ids({"x", "y"})), 6.0f);
  EXPECT_EQ(order::two_layer_cross_count(g, ids({"a", "b"}), ids({"y", "x"})), 0.0f);
  EXPECT_EQ(order::cross_count(g, {ids({"a", "b"})}), 0.0f);
}

TEST(Order, SiblingClustersAreConstrainedInTheOrderMet) {
  Graph lg(GraphOption{true, false, true});
  for (const char* cluster : {"A", "B", "C"}) lg.set_parent(cluster, std::string("root"));
  lg.set_parent("a1", std::string("A"));
  lg.set_parent("a2", std::string("A"));
  lg.set_parent("b1", std::string("B"));
  lg.set_parent("c1", std::string("C"));
  lg.set_parent("free", std::string("root"));
  Graph cg;
  order::add_subgraph_constraints(lg, cg, ids({"a1", "a2", "free", "b1", "c1"}));
  EXPECT_EQ(testing::edge_names(cg.edges()), ids({"A>B", "B>C"}));
}

TEST(Order, SweepsRemoveACrossingTheFirstOrderHad) {
  // Depth first gives x, z, y below a, b: a→z crosses b→x. The downward sweep sorts the lower
  // rank by barycenter: z 0, x 0.5, y 1.
  Graph g = testing::compound_graph();
  for (const char* v : {"a", "b"}) g.set_node(v, ranked(0));
  for (const char* v : {"x", "y", "z"}) g.set_node(v, ranked(1));
  g.set_edge("a", "x");
  g.set_edge("a", "z");
  g.set_edge("b", "x");
  g.set_edge("b", "y");
  EXPECT_EQ(order::init_order(g)[1], ids({"x", "z", "y"}));
  EXPECT_EQ(order::cross_count(g, order::init_order(g)), 1.0f);
  order::order(g);
  EXPECT_EQ(by_order(g, 0), ids({"a", "b"}));
  EXPECT_EQ(by_order(g, 1), ids({"z", "x", "y"}));
}

TEST(Order, CrossingFreeFirstOrderStays) {
  Graph g = testing::compound_graph();
  g.set_node("r", ranked(0));
  for (const char* v : {"q", "p"}) g.set_node(v, ranked(1));
  g.set_edge("r", "q");
  g.set_edge("r", "p");
  order::order(g);
  EXPECT_EQ(by_order(g, 1), ids({"q", "p"}));

  Graph flat;
  flat.set_node("m", ranked(0));
  flat.set_node("n", ranked(0));
  order::order(flat);
  EXPECT_EQ(by_order(flat, 0), ids({"m", "n"}));

  Graph empty = testing::compound_graph();
  order::order(empty);
  EXPECT_EQ(empty.node_count(), 0u);
}

}  // namespace
}  // namespace orvex::layout
