/*
 * Checks how nodes are ordered within ranks to reduce weighted edge crossings while clusters stay
 * together. The pieces are tested first: the depth-first starting order, the layer graph of one
 * rank, the crossing count and the constraints between sibling clusters. The full ordering is then
 * compared with a plain loop built from those same pieces, so a change to the sweep schedule or
 * the stopping rule has to be made in both places. Ranks must be set on the nodes beforehand;
 * results are read back from each node's order.
 */
#include "layout/order.h"

#include <gtest/gtest.h>

#include <limits>

#include "fixtures.h"
#include "layout/sort_subgraph.h"
#include "layout/util.h"

namespace orvex::layout {
namespace {

using testing::ids;
using testing::ranked;

// Nodes come sorted by their order field, so this is meaningful only once orders are assigned.
std::vector<std::string> by_order(const Graph& g, std::int32_t rank) {
  return util::build_layer_matrix(g)[static_cast<std::size_t>(rank)];
}

// Searches start from nodes by rank, then by insertion. Here a reaches b first and z then reaches
// c and d, although b was inserted before a and the edge from z before the one from a.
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

  // A graph without nodes still gives one layer, an empty one.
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
  // An edge without a weight adds nothing, so the three parallel edges sum to 2 + 3 + 0 = 5.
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

  // With false the layer graph takes edges coming in from the rank above; the upward sweep below
  // passes true.
  const Graph lg = order::build_layer_graph(g, 1, false);
  const std::string root = *lg.graph().layer_root;
  EXPECT_EQ(root.rfind("_root", 0), 0u);
  EXPECT_EQ(lg.edge_count(), 1u);
  EXPECT_EQ(lg.edge("u", "v")->weight, 5.0f);
  EXPECT_EQ(lg.parent("v"), root);
  // u belongs to the neighbouring rank and serves only as a fixed reference, so it stays outside
  // the root.
  EXPECT_EQ(lg.parent("u"), std::nullopt);
  EXPECT_EQ(lg.children(root), ids({"v", "C"}));
  EXPECT_EQ(lg.children("C"), ids({"w", "bl"}));
  // The per-rank border maps shrink to the single names for rank 1, and the rank range is dropped.
  EXPECT_EQ(lg.node("C")->layer_border_left, "bl");
  EXPECT_EQ(lg.node("C")->layer_border_right, "br");
  EXPECT_EQ(lg.node("C")->min_rank, std::nullopt);
  EXPECT_EQ(lg.node("w")->rank, 1);
}

TEST(Order, RootNameSkipsTakenNames) {
  Graph g;
  // The counter is read instead of assumed, because names generated earlier in the same process
  // may have advanced it.
  const std::uint64_t at = util::unique_starter().load();
  g.set_node(testing::numbered("_root", at + 1));
  EXPECT_EQ(order::create_root_node(g), testing::numbered("_root", at + 2));
}

TEST(Order, CrossingsAreWeighted) {
  Graph g;
  g.set_edge("a", "y", testing::edge_label(2, 1));
  g.set_edge("b", "x", testing::edge_label(3, 1));
  g.set_edge("a", "x", testing::edge_label(1, 1));
  // With x before y, the edge a to y crosses b to x and costs the product of their weights, 2 * 3
  // = 6. Edges that share an end do not cross.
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
  // a1 and a2 share a cluster, so no edge leads from A to itself, and free lies directly under the
  // root and adds none. Only neighbouring clusters are linked, hence no A>C.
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

// The sweeps as the text-keyed pieces spell them: each rank's layer graph built anew, sorted,
// the orders written back, the best layering by weighted crossings kept.
std::vector<std::vector<std::string>> sweep_with_layer_graphs(Graph g) {
  // g is a copy, so the orders written below do not reach the caller's graph, which order::order
  // can then process from the same start.
  const std::int32_t max = util::max_rank(g);
  std::vector<std::vector<std::string>> layering = order::init_order(g);
  for (const auto& layer : layering) {
    for (std::size_t k = 0; k < layer.size(); ++k) g.node_mut(layer[k])->order = k;
  }
  std::vector<std::vector<std::string>> best = layering;
  float best_count = std::numeric_limits<float>::infinity();  // the graph has clusters
  std::size_t stall = 0;
  // Even sweeps go up and odd ones down. With max 2, an upward sweep sorts ranks 1 and 0, a
  // downward one ranks 1 and 2.
  for (std::size_t i = 0;; ++i) {
    // Constraints gather over the ranks of one sweep, so clusters keep the same left-to-right
    // order on each rank sorted later. A fresh graph per sweep lets the next one choose another
    // order.
    Graph cg;
    const bool downward = i % 2 == 1;
    for (std::int32_t k = 0; k < max; ++k) {
      const std::int32_t r = downward ? k + 1 : max - 1 - k;
      const Graph lg = order::build_layer_graph(g, r, !downward);
      // The last argument alternates in pairs: false for sweeps 0 and 1, true for 2 and 3, then
      // again.
      const order::SubgraphResult result = order::sort_subgraph(lg, *lg.graph().layer_root, cg, i % 4 >= 2);
      // Orders must be written before the next rank's layer graph is built, since that rank is
      // sorted by its neighbours' positions here.
      for (std::size_t n = 0; n < result.nodes.size(); ++n) g.node_mut(result.nodes[n])->order = n;
      order::add_subgraph_constraints(lg, cg, result.nodes);
    }
    layering = util::build_layer_matrix(g);
    const float count = order::cross_count(g, layering);
    // Sweep 0 is never kept. Sweep 1 always beats the infinite start value, so the depth-first
    // order is replaced even if it has fewer crossings. Equal counts keep the earlier layering.
    if (i >= 1 && count < best_count) {
      best = layering;
      best_count = count;
      stall = 0;
    }
    // Ends after three sweeps in a row without improvement: if sweep 1 is the last best, stall is
    // 1, 2 and 3 at sweeps 2, 3 and 4, and sweep 4 breaks.
    if (stall >= 3) break;
    stall += 1;
  }
  return best;
}

TEST(Order, SweepsAgreeWithTheLayerGraphsOfClusteredGraphs) {
  // Two sibling clusters over ranks 0..2, each framed by border nodes on every rank, and free
  // nodes whose edges pull the clusters' members across each other.
  Graph g = testing::compound_graph();
  for (const char* cluster : {"C", "D"}) {
    GraphNode label;
    label.min_rank = 0;
    label.max_rank = 2;
    OrderedMap<std::int32_t, std::string> left;
    OrderedMap<std::int32_t, std::string> right;
    for (std::int32_t r = 0; r <= 2; ++r) {
      const std::string suffix = std::string(cluster) + std::to_string(r);
      left.set(r, "l" + suffix);
      right.set(r, "r" + suffix);
      for (const std::string& border : {"l" + suffix, "r" + suffix}) {
        g.set_node(border, ranked(r));
        g.set_parent(border, std::string(cluster));
      }
      if (r > 0) {
        const std::string above = std::string(cluster) + std::to_string(r - 1);
        // Border nodes are chained from rank to rank, for example lC0 to lC1, so each side of a
        // cluster tends to line up.
        g.set_edge("l" + above, "l" + suffix, testing::edge_label(1, 1));
        g.set_edge("r" + above, "r" + suffix, testing::edge_label(1, 1));
      }
    }
    label.border_left = std::move(left);
    label.border_right = std::move(right);
    // The label is set last, once both border maps are filled; the set_parent calls above already
    // name the cluster.
    g.set_node(cluster, std::move(label));
  }
  const std::pair<const char*, std::int32_t> members[] = {{"c0", 0}, {"c1", 1}, {"c2", 2}, {"c3", 2},
                                                          {"d0", 0}, {"d1", 1}, {"d2", 2}};
  for (const auto& [v, r] : members) {
    g.set_node(v, ranked(r));
    g.set_parent(v, std::string(v[0] == 'c' ? "C" : "D"));
  }
  for (const auto& [v, r] : std::initializer_list<std::pair<const char*, std::int32_t>>{
           {"a", 0}, {"b", 0}, {"x", 1}, {"y", 1}, {"p", 2}, {"q", 2}}) {
    g.set_node(v, ranked(r));
  }
  const std::pair<const char*, const char*> edges[] = {
      {"a", "d1"}, {"b", "c1"}, {"c0", "y"}, {"d0", "x"}, {"a", "x"}, {"b", "y"}, {"c1", "c2"},
      {"c1", "q"}, {"d1", "d2"}, {"d1", "c3"}, {"x", "p"},  {"y", "c2"}, {"x", "d2"}, {"b", "x"}};
  for (const auto& [v, w] : edges) g.set_edge(v, w, testing::edge_label(1, 1));
  g.set_edge("c0", "c1", testing::edge_label(3, 1));

  // This must run before order::order, which writes its orders into g.
  const std::vector<std::vector<std::string>> expected = sweep_with_layer_graphs(g);
  order::order(g);
  EXPECT_EQ(util::build_layer_matrix(g), expected);
  // The clusters stay whole between their borders on every rank.
  for (const auto& layer : expected) {
    // Collects one letter per clustered node from left to right; free nodes have no parent and add
    // nothing. CCCDDD passes, since the first D comes after the last C, while CCDCDD fails both
    // comparisons.
    std::string clusters;
    for (const std::string& v : layer) {
      if (const auto parent = g.parent(v)) clusters += *parent;
    }
    EXPECT_TRUE(clusters.find_first_of('C') > clusters.find_last_of('D') ||
                clusters.find_first_of('D') > clusters.find_last_of('C'))
        << clusters;
  }
}

TEST(Order, CrossingFreeFirstOrderStays) {
  Graph g = testing::compound_graph();
  g.set_node("r", ranked(0));
  for (const char* v : {"q", "p"}) g.set_node(v, ranked(1));
  g.set_edge("r", "q");
  g.set_edge("r", "p");
  order::order(g);
  // q and p hang from the same node and tie, so they keep the order in which the edges reached
  // them, not an alphabetical one.
  EXPECT_EQ(by_order(g, 1), ids({"q", "p"}));

  Graph flat;
  flat.set_node("m", ranked(0));
  flat.set_node("n", ranked(0));
  order::order(flat);
  EXPECT_EQ(by_order(flat, 0), ids({"m", "n"}));

  Graph empty = testing::compound_graph();
  order::order(empty);
  // Ordering an empty graph must leave no helper node, such as a layer root, behind in it.
  EXPECT_EQ(empty.node_count(), 0u);
}

}  // namespace
}  // namespace orvex::layout
