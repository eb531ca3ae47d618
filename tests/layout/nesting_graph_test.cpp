/*
 * Checks how clusters are framed by a top and a bottom border node, how a new root ties the graph
 * together, and how edge lengths are stretched to leave ranks free for the borders. The expected
 * numbers follow from the tree height, the deepest node's depth less one: the stretch factor is
 * twice the height plus one. The root's generated name and the factor are read back from the graph
 * label after run, and cleanup is called only on a graph that run has prepared.
 */
#include "layout/nesting_graph.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "layout/util.h"

namespace orvex::layout {
namespace {

using testing::edge_label;
using testing::ids;

struct EdgeFacts {
  float weight;
  float min_length;
  bool nesting;
};

EdgeFacts facts(const Graph& g, const std::string& v, const std::string& w) {
  const GraphEdge* e = g.edge(v, w);
  EXPECT_NE(e, nullptr) << v << ">" << w;
  // The check above is not fatal, so a missing edge must return here before e is read. The -1
  // values match no expectation, so the caller's comparisons fail as well.
  if (!e) return {-1, -1, false};
  return {e->weight.value_or(-1), e->min_length.value_or(-1), e->nesting_edge.value_or(false)};
}

void expect_edge(const Graph& g, const std::string& v, const std::string& w, EdgeFacts expected) {
  const EdgeFacts got = facts(g, v, w);
  EXPECT_EQ(got.weight, expected.weight) << v << ">" << w;
  EXPECT_EQ(got.min_length, expected.min_length) << v << ">" << w;
  EXPECT_EQ(got.nesting, expected.nesting) << v << ">" << w;
}

TEST(NestingGraph, FlatGraphOnlyGetsRootEdges) {
  Graph g = testing::compound_graph();
  g.set_edge("a", "b", edge_label(1, 2));
  nesting_graph::run(g);
  const std::string root = *g.graph().nesting_root;
  EXPECT_EQ(g.node(root)->dummy, "root");
  EXPECT_EQ(g.edge("a", "b")->min_length, 2.0f);
  // Root edges weigh 0: they connect the graph without pulling nodes together. They carry no
  // nesting mark, as they disappear with the root node itself.
  expect_edge(g, root, "a", {0, 1, false});
  expect_edge(g, root, "b", {0, 1, false});
  EXPECT_EQ(g.node_count(), 3u);
  EXPECT_EQ(g.graph().node_rank_factor, 1.0f);
}

TEST(NestingGraph, ClusterIsHeldBetweenItsBorderNodes) {
  Graph g = testing::compound_graph();
  g.set_parent("a", "C");
  g.set_parent("b", "C");
  g.set_edge("a", "b", edge_label(1, 1));  // total weight 1 + 1 = 2
  nesting_graph::run(g);
  const std::string root = *g.graph().nesting_root;
  const GraphNode& c = *g.node("C");
  ASSERT_TRUE(c.border_top && c.border_bottom);
  const std::string top = *c.border_top, bottom = *c.border_bottom;
  EXPECT_EQ(g.node(top)->dummy, "border");
  EXPECT_EQ(g.node(top)->width, 0.0f);
  EXPECT_EQ(g.children("C"), ids({"a", "b", top.c_str(), bottom.c_str()}));
  // C has depth 1 and its children depth 2, so the height is 1, the factor 2 * 1 + 1 = 3, and the
  // length 1 becomes 3.
  EXPECT_EQ(g.edge("a", "b")->min_length, 3.0f);
  for (const char* child : {"a", "b"}) {
    // Edges between a border and a leaf weigh twice the total, 2 * 2 = 4, more than the caller's
    // edges together.
    expect_edge(g, top, child, {4, 1, true});
    expect_edge(g, child, bottom, {4, 1, true});
    expect_edge(g, root, child, {0, 3, false});
  }
  // The length is the height plus the cluster's depth: 1 + 1 = 2.
  expect_edge(g, root, top, {0, 2, true});
  EXPECT_EQ(g.graph().node_rank_factor, 3.0f);
  EXPECT_FALSE(g.has_edge(root, "C"));
}

TEST(NestingGraph, NestedClusterUsesInnerBordersWithSingleWeight) {
  Graph g = testing::compound_graph();
  g.set_parent("I", "O");
  g.set_parent("x", "I");
  nesting_graph::run(g);  // depths O 1, I 2, x 3: tree height 2, node separation 5
  const std::string root = *g.graph().nesting_root;
  const GraphNode& outer = *g.node("O");
  const GraphNode& inner = *g.node("I");
  // Between two borders the weight is the total taken once, here 0 + 1 since the caller has no
  // edges.
  expect_edge(g, *outer.border_top, *inner.border_top, {1, 1, true});
  expect_edge(g, *inner.border_bottom, *outer.border_bottom, {1, 1, true});
  expect_edge(g, *inner.border_top, "x", {2, 1, true});  // 2 − 2 + 1
  expect_edge(g, root, "x", {0, 5, false});
  expect_edge(g, root, *outer.border_top, {0, 3, true});  // 2 + 1
  // The inner cluster is not at the top level, so it hangs from the outer border instead of the
  // root.
  EXPECT_FALSE(g.has_edge(root, *inner.border_top));
}

TEST(NestingGraph, ChildlessNodeIsPlainAndEmptyGraphGetsOnlyTheRoot) {
  Graph g = testing::compound_graph();
  g.set_node("meant-as-cluster");
  nesting_graph::run(g);
  EXPECT_EQ(g.node("meant-as-cluster")->border_top, std::nullopt);
  EXPECT_EQ(g.node_count(), 2u);

  Graph empty = testing::compound_graph();
  nesting_graph::run(empty);
  EXPECT_EQ(empty.node_count(), 1u);
  EXPECT_EQ(empty.graph().node_rank_factor, 1.0f);
  nesting_graph::cleanup(empty);
  EXPECT_EQ(empty.node_count(), 0u);
  EXPECT_EQ(empty.graph().nesting_root, std::nullopt);
}

TEST(NestingGraph, CleanupLeavesCallerEdgesAndBorderNodes) {
  Graph g = testing::compound_graph();
  g.set_parent("a", "C");
  g.set_edge("a", "b", edge_label(1, 1));
  nesting_graph::run(g);
  const std::string root = *g.graph().nesting_root;
  nesting_graph::cleanup(g);
  EXPECT_FALSE(g.has_node(root));
  EXPECT_EQ(testing::edge_names(g.edges()), ids({"a>b"}));
  // Cleanup leaves the stretched length as it is, 1 * 3.
  EXPECT_EQ(g.edge("a", "b")->min_length, 3.0f);
  EXPECT_TRUE(g.has_node(*g.node("C")->border_top));
}

TEST(NestingGraph, DeepNestingDoesNotRecurse) {
  Graph g = testing::compound_graph();
  const int depth = 100000;
  // Links go from the innermost pair outwards, so the parent named in each call has no parent of
  // its own yet.
  for (int i = depth - 1; i > 0; --i) g.set_parent(testing::numbered("c", i), testing::numbered("c", i - 1));
  nesting_graph::run(g);
  // Depths run from 1 to 100000, so the height is depth - 1. The result, 199999, is exact in a
  // float.
  EXPECT_EQ(g.graph().node_rank_factor, static_cast<float>(2 * (depth - 1) + 1));
  EXPECT_TRUE(g.node("c0")->border_top.has_value());
  EXPECT_FALSE(g.node(testing::numbered("c", depth - 1))->border_top.has_value());
}

}  // namespace
}  // namespace orvex::layout
