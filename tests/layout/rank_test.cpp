/*
 * Checks how nodes of a directed graph get integer ranks that keep edges at least their minimum
 * length apart, from a longest-path start through a tight spanning tree to the network simplex.
 * Tests enter through rank::rank, which picks a method by the name in the graph's label, or call
 * one step directly. The step-by-step simplex tests need a fixed order: ranks, then a feasible
 * tree, then low/lim numbers, then cut values, because each step works on the graph or tree the
 * one before has left. The last tests compare the fast forms with that literal loop and with each
 * other on pseudo-random graphs from fixed seeds.
 */
#include "layout/rank.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "layout/network_simplex.h"
#include "layout/util.h"

namespace orvex::layout {
namespace {

using testing::edge_label;
using testing::ids;
using testing::rank_of;

Graph with_ranker(std::optional<std::string> ranker) {
  Graph g;
  g.graph().ranker = std::move(ranker);
  return g;
}

TEST(Rank, LongestPathPutsSinksOnZero) {
  Graph g = with_ranker("longest-path");
  g.set_edge("a", "b", edge_label(1, 1));
  g.set_edge("b", "c", edge_label(1, 1));
  rank::rank(g);
  // Ranks are counted back from the sink: c is 0, b is 0 − 1 and a is −1 − 1, so sources end up
  // negative.
  EXPECT_EQ(rank_of(g, "a"), -2);
  EXPECT_EQ(rank_of(g, "b"), -1);
  EXPECT_EQ(rank_of(g, "c"), 0);

  Graph two;
  two.set_edge("a", "b", edge_label(1, 1));
  two.set_edge("d", "b", edge_label(1, 1));
  // Called directly, so no ranker name is needed. Both sources are measured from the sink they
  // share and land on the same rank.
  rank::longest_path(two);
  EXPECT_EQ(rank_of(two, "a"), -1);
  EXPECT_EQ(rank_of(two, "d"), -1);
  EXPECT_EQ(rank_of(two, "b"), 0);

  Graph halves;  // minimum lengths are rounded, halves away from zero
  halves.set_edge("a", "b", edge_label(1, 1.5f));
  halves.set_edge("b", "c", edge_label(1, 2.4f));
  rank::longest_path(halves);
  // 2.4 rounds to 2, which puts b at 0 − 2; 1.5 rounds to 2 as well, which puts a at −2 − 2.
  // Unrounded lengths would have given −3.9 for a.
  EXPECT_EQ(rank_of(halves, "a"), -4);
  EXPECT_EQ(rank_of(halves, "b"), -2);
}

TEST(Rank, TightTreeShiftsTheTreeAlongTheSmallestSlack) {
  Graph g = with_ranker("tight-tree");
  g.set_edge("a", "b", edge_label(1, 1));
  g.set_edge("a", "c", edge_label(1, 2));
  // longest_path writes its ranks into the graph it is given, so it runs on a copy and g stays
  // unranked for the full run below.
  Graph probe = g;
  rank::longest_path(probe);
  // The longer requirement wins: b allows a rank of −1, but c needs 0 − 2. That leaves a→b
  // spanning 2 with a minimum of 1, a slack of 1.
  EXPECT_EQ(rank_of(probe, "a"), -2);
  EXPECT_EQ(rank_of(probe, "b"), 0);
  EXPECT_EQ(rank_of(probe, "c"), 0);
  EXPECT_EQ(rank::slack(probe, Edge{"a", "b", std::nullopt}), 1);

  rank::rank(g);
  // a→c is already tight, so a and c move together by the slack of a→b: a goes from −2 to −1 and c
  // from 0 to 1, while b stays. Ranks after this step may therefore lie above zero.
  EXPECT_EQ(rank_of(g, "a"), -1);
  EXPECT_EQ(rank_of(g, "b"), 0);
  EXPECT_EQ(rank_of(g, "c"), 1);
  EXPECT_EQ(rank::slack(g, Edge{"a", "b", std::nullopt}), 0);
}

TEST(Rank, FeasibleTreeTakesTheFirstOfEqualSlacks) {
  // b→c (tail in the tree) and d→b (head in the tree) both leave the tree {a, b} with slack 1.
  // b→c comes first and shifts the tree up by one; d→b, now of slack 2, then shifts it down by
  // two. Taking d→b first would have ended with a 1, b 2, c 3.
  Graph g;
  // feasible_tree starts from ranks already on the nodes and shifts them in g itself, so they must
  // be set beforehand and must satisfy the minimum lengths.
  g.set_node("a", testing::ranked(0));
  g.set_node("b", testing::ranked(1));
  g.set_node("c", testing::ranked(3));
  g.set_node("d", testing::ranked(0));
  g.set_edge("a", "b", edge_label(1, 1));
  g.set_edge("b", "c", edge_label(1, 1));
  // The minimum length of 0 makes the tie: d→b spans 1 − 0 = 1 and so has slack 1, the same as b→c
  // with 3 − 1 − 1.
  g.set_edge("d", "b", edge_label(1, 0));
  const Graph tree = rank::feasible_tree(g);
  EXPECT_EQ(tree.node_count(), 4u);
  // From a 0, b 1 the first shift gives a 1, b 2 and makes b→c tight with c at 3. The second moves
  // all three down by two, to −1, 0 and 1, where d→b spans its minimum of 0.
  EXPECT_EQ(rank_of(g, "a"), -1);
  EXPECT_EQ(rank_of(g, "b"), 0);
  EXPECT_EQ(rank_of(g, "c"), 1);
  EXPECT_EQ(rank_of(g, "d"), 0);
}

TEST(Rank, SmallAndEmptyGraphs) {
  Graph one;
  one.set_node("a");
  rank::longest_path(one);
  EXPECT_EQ(rank_of(one, "a"), 0);
  EXPECT_EQ(rank::feasible_tree(one).nodes(), ids({"a"}));
  rank::network_simplex(one);
  EXPECT_EQ(rank_of(one, "a"), 0);

  Graph empty;
  rank::longest_path(empty);
  // The tree of an empty graph is not empty: it holds one node with a default-constructed name.
  // The graph itself gains no node, as the count after the simplex run confirms.
  EXPECT_EQ(rank::feasible_tree(empty).nodes(), std::vector<std::string>{std::string()});
  rank::network_simplex(empty);
  EXPECT_EQ(empty.node_count(), 0u);
}

TEST(Rank, UnrecognisedRankerRanksNothing) {
  // Names are matched exactly: neither a difference in case nor a shortened name selects a method,
  // and no default steps in.
  for (const char* name : {"Longest-Path", "simplex"}) {
    Graph g = with_ranker(std::string(name));
    g.set_edge("a", "b", edge_label(1, 1));
    rank::rank(g);
    // The rank stays unset rather than becoming 0, so an unranked node can be told from one ranked
    // on zero.
    EXPECT_EQ(g.node("a")->rank, std::nullopt);
  }
}

TEST(Rank, CompoundGraphRanksItsLeavesAsItsFlatCopyWould) {
  for (const char* ranker : {"network-simplex", "longest-path", "tight-tree"}) {
    SCOPED_TRACE(ranker);
    Graph g(GraphOption{true, true, true});
    g.graph().ranker = ranker;
    GraphNode frame;
    frame.width = 77.0f;
    g.set_node("sg", frame);
    for (const char* v : {"a", "b", "c", "d"}) g.set_node(v);
    g.set_parent("b", "sg");
    g.set_parent("c", "sg");
    g.set_edge("a", "b", edge_label(1, 1));
    g.set_edge("b", "c", edge_label(2, 2));
    g.set_edge("a", "d", edge_label(1, 1));
    g.set_edge("d", "c", edge_label(1, 1));
    // The flat copy is taken while g is still unranked, so its ranks come from its own run and the
    // comparison below means something.
    Graph flat = util::as_non_compound_graph(g);
    rank::rank(flat);
    rank::rank(g);
    for (const char* v : {"a", "b", "c", "d"}) EXPECT_EQ(rank_of(g, v), rank_of(flat, v)) << v;
    // The subgraph node takes no part in the ranking: it gets no rank, and its width and its list
    // of children survive.
    EXPECT_FALSE(g.node("sg")->rank.has_value());
    EXPECT_EQ(g.node("sg")->width, 77.0f);
    EXPECT_EQ(g.children("sg"), (std::vector<std::string>{"b", "c"}));
  }
}

TEST(Rank, LongChainsDoNotExhaustTheStack) {
  Graph g;
  const int n = 100000;
  // Builds 99,999 edges in a single path. A traversal that recursed once per node would go 100,000
  // calls deep here.
  for (int i = 0; i + 1 < n; ++i) g.set_edge(testing::numbered("n", i), testing::numbered("n", i + 1), edge_label(1, 1));
  rank::network_simplex(g);
  EXPECT_EQ(rank_of(g, "n0"), -(n - 1));
  EXPECT_EQ(rank_of(g, testing::numbered("n", n - 1)), 0);
}

// Builds the working state of the network simplex for `g` the way network_simplex does.
struct Simplex {
  // A simplified copy, so the input keeps its edges and ranks. Anyone who wants the result must
  // read the ranks from here.
  Graph g;
  // Spanning tree over g's nodes. Its edges carry the cut values and its nodes the low, lim and
  // parent numbers.
  Graph tree;
  explicit Simplex(const Graph& input) : g(util::simplify(input)) {
    rank::longest_path(g);
    // The tree is grown from the ranks longest_path has just written, and growing it may shift
    // them, so both calls must work on the same g.
    tree = rank::feasible_tree(g);
    rank::init_low_lim_values(tree);
    rank::init_cut_values(tree, g);
  }
  // The pair must be a tree edge, because the lookup is dereferenced at once. An edge without a
  // cut value reads as −999, which no expectation here equals, so a skipped initialisation shows
  // up as a failure.
  float cut(const char* v, const char* w) const { return tree.edge(v, w)->cut_value.value_or(-999); }
};

TEST(NetworkSimplex, OptimalTreeNeedsNoExchange) {
  Graph g;
  g.set_edge("a", "b", edge_label(1, 1));
  g.set_edge("b", "c", edge_label(1, 1));
  g.set_edge("a", "c", edge_label(3, 1));
  Simplex s(g);
  EXPECT_EQ(testing::edge_names(s.tree.edges()), ids({"a>b", "b>c"}));
  // Cutting b–c separates c from a and b. Both b→c (1) and a→c (3) cross in the same direction, so
  // the cut value is 1 + 3 = 4. a→c is no tree edge because it spans 2 with a minimum of 1.
  EXPECT_EQ(s.cut("b", "c"), 4.0f);
  EXPECT_EQ(s.cut("a", "b"), 4.0f);
  EXPECT_EQ(rank::leave_edge(s.tree), std::nullopt);
  rank::network_simplex(g);
  EXPECT_EQ(rank_of(g, "a"), -2);
  EXPECT_EQ(rank_of(g, "b"), -1);
  EXPECT_EQ(rank_of(g, "c"), 0);
}

// The path through b needs 2 + 1 = 3 ranks and the one through c only 1 + 1 = 2, so c has one rank
// to spare. Longest path puts it beside d and stretches a→c of weight 2; stretching c→d of weight
// 1 is cheaper.
Graph one_exchange_fixture() {
  Graph g(GraphOption{true, true, false});
  for (const char* v : {"a", "b", "c", "d"}) g.set_node(v);
  g.set_edge("a", "b", edge_label(1, 2));
  g.set_edge("b", "d", edge_label(2, 1));
  g.set_edge("a", "c", edge_label(2, 1));
  g.set_edge("c", "d", edge_label(1, 1));
  return g;
}

TEST(NetworkSimplex, OneExchangeLowersTheWeightedLength) {
  Simplex s(one_exchange_fixture());
  EXPECT_EQ(rank_of(s.g, "a"), -3);
  EXPECT_EQ(rank_of(s.g, "c"), -1);
  EXPECT_EQ(testing::edge_names(s.tree.edges()), ids({"a>b", "b>d", "c>d"}));
  EXPECT_EQ(s.cut("a", "b"), 3.0f);
  EXPECT_EQ(s.cut("b", "d"), 4.0f);
  // Cutting c–d isolates c: the tree edge itself counts +1 and a→c, crossing the other way, counts
  // −2. The negative sum says that lengthening c→d would lower the weighted length.
  EXPECT_EQ(s.cut("c", "d"), -1.0f);

  const std::optional<Edge> leaving = rank::leave_edge(s.tree);
  ASSERT_TRUE(leaving);
  EXPECT_EQ(testing::edge_names({*leaving}), ids({"c>d"}));
  const std::optional<Edge> entering = rank::enter_edge(s.tree, s.g, *leaving);
  ASSERT_TRUE(entering);
  EXPECT_EQ(testing::edge_names({*entering}), ids({"a>c"}));
  rank::exchange_edges(s.tree, s.g, *leaving, *entering);
  EXPECT_EQ(testing::edge_names(s.tree.edges()), ids({"a>b", "b>d", "a>c"}));
  // After the exchange the cut splits {a, c} from {b, d}, crossed by a→b and c→d, so the value is
  // 1 + 1. With no negative value left, the tree is optimal.
  EXPECT_EQ(s.cut("a", "b"), 2.0f);
  EXPECT_EQ(s.cut("b", "d"), 3.0f);
  EXPECT_EQ(s.cut("a", "c"), 1.0f);
  EXPECT_EQ(rank::leave_edge(s.tree), std::nullopt);

  Graph g = one_exchange_fixture();
  rank::network_simplex(g);
  EXPECT_EQ(rank_of(g, "a"), -3);
  EXPECT_EQ(rank_of(g, "b"), -1);
  // c has moved up from −1 to −2. The weighted length falls from 2 + 2 + 4 + 1 = 9 to 2 + 2 + 2 +
  // 2 = 8, by the cut value of −1 times the slack of 1.
  EXPECT_EQ(rank_of(g, "c"), -2);
  EXPECT_EQ(rank_of(g, "d"), 0);
}

TEST(NetworkSimplex, CappedRunKeepsTheFeasibleRanksItReached) {
  Graph g = one_exchange_fixture();
  // A limit of 0 allows no exchange, so c stays on −1 where the starting tree had it. The ranks
  // are still written back and still keep the minimum lengths.
  rank::network_simplex(g, 0);
  EXPECT_EQ(rank_of(g, "a"), -3);
  EXPECT_EQ(rank_of(g, "b"), -1);
  EXPECT_EQ(rank_of(g, "c"), -1);
  EXPECT_EQ(rank_of(g, "d"), 0);
  for (const Edge& e : g.edges()) EXPECT_GE(rank::slack(g, e), 0);
  // The fixture has four nodes and four edges; its default limit must leave room for the one
  // exchange it needs.
  EXPECT_GT(rank::network_simplex_exchange_limit(4, 4), 1u);
}

TEST(NetworkSimplex, ParallelEdgesActAsOneAndOnlyRanksChange) {
  Graph g(GraphOption{true, true, false});
  GraphNode a;
  a.width = 33;
  g.set_node("a", a);
  g.set_edge("a", "b", edge_label(2, 1));
  g.set_edge("a", "b", edge_label(3, 1), "x");
  Simplex s(g);
  // The two edges are merged by adding their weights, 2 + 3, so the tree sees a single edge with
  // that cut value.
  EXPECT_EQ(s.cut("a", "b"), 5.0f);
  rank::network_simplex(g);
  EXPECT_EQ(g.node("a")->width, 33.0f);
  // The low and lim numbers belong to the internal working copy and must not leak into the
  // caller's nodes.
  EXPECT_EQ(g.node("a")->low, std::nullopt);
  EXPECT_EQ(rank_of(g, "a"), -1);
  EXPECT_EQ(rank_of(g, "b"), 0);
}

TEST(NetworkSimplex, MostNegativeTreeEdgeLeavesAndEarliestEqualSlackEnters) {
  Graph tree(GraphOption{false, false, false});
  tree.set_edge("a", "b");
  tree.set_edge("b", "c");
  tree.set_edge("c", "d");
  // Cut values are set by hand, since leave_edge looks only at the tree. The −1 comes first, so
  // taking the first negative edge instead of the lowest would fail.
  tree.edge_mut("a", "b")->cut_value = -1;
  tree.edge_mut("b", "c")->cut_value = -5;
  tree.edge_mut("c", "d")->cut_value = 2;
  EXPECT_EQ(testing::edge_names({*rank::leave_edge(tree)}), ids({"b>c"}));
  tree.edge_mut("a", "b")->cut_value = -5;  // a tie goes to the earlier edge
  EXPECT_EQ(testing::edge_names({*rank::leave_edge(tree)}), ids({"a>b"}));

  // Tree a–b, a–x, a–y rooted at a; cutting a–b leaves b's subtree {b} as the head side, so the
  // candidates run from b back to the tail side: b→y and b→x, both of slack 1.
  Graph g;
  g.set_node("a", testing::ranked(0));
  g.set_node("b", testing::ranked(1));
  g.set_node("x", testing::ranked(3));
  g.set_node("y", testing::ranked(3));
  g.set_edge("a", "b", edge_label(1, 1));
  // b→y goes in before b→x, while the tree below lists x before y. The expected b>y therefore
  // shows that the edge order of g settles the tie.
  g.set_edge("b", "y", edge_label(1, 1));
  g.set_edge("b", "x", edge_label(1, 1));
  Graph t(GraphOption{false, false, false});
  t.set_edge("a", "b");
  t.set_edge("a", "x");
  t.set_edge("a", "y");
  rank::init_low_lim_values(t);
  // lim is a postorder number: the root is numbered last of the four nodes, and its low is the
  // smallest number in its subtree, 1. These ranges tell which side of a cut a node lies on.
  EXPECT_EQ(t.node("a")->lim, 4u);
  EXPECT_EQ(t.node("a")->low, 1u);
  EXPECT_EQ(t.node("b")->parent, "a");
  const std::optional<Edge> entering = rank::enter_edge(t, g, Edge{"a", "b", std::nullopt});
  ASSERT_TRUE(entering);
  EXPECT_EQ(testing::edge_names({*entering}), ids({"b>y"}));
}

TEST(NetworkSimplex, ResultIsFeasibleAndOptimalOnAMixedGraph) {
  Graph g(GraphOption{true, true, false});
  // Longest path pulls b and a down towards x's sink z (total 7); the optimum keeps the chain
  // a→b→c tight and lifts x and z instead: a 0, b 1, c 2, x 2, z 3 relative, total 6.
  const char* edges[][2] = {{"a", "b"}, {"b", "c"}, {"a", "x"}, {"b", "x"}, {"x", "z"}};
  for (auto& e : edges) g.set_edge(e[0], e[1], edge_label(1, 1));
  Simplex s(g);
  const std::int32_t first = rank_of(s.g, "a");
  rank::network_simplex(g);
  // Minimum lengths fix only differences between ranks, so this pins the level as well: a must end
  // where the starting tree had it.
  EXPECT_EQ(rank_of(g, "a"), first);
  float total = 0;
  for (const Edge& e : g.edges()) {
    EXPECT_GE(rank::slack(g, e), 0);
    total += static_cast<float>(rank_of(g, e.w) - rank_of(g, e.v));
  }
  // The spans are 1 for a→b, b→c, b→x and x→z, and 2 for a→x, which cannot shrink because b lies
  // between. All weights are 1, so this is also the weighted length.
  EXPECT_EQ(total, 6.0f);
  EXPECT_EQ(rank_of(g, "b") - rank_of(g, "a"), 1);
  EXPECT_EQ(rank_of(g, "c") - rank_of(g, "b"), 1);
}

}  // namespace
}  // namespace orvex::layout

namespace orvex::layout {
namespace {

// The network simplex step by step on graph records: the literal form of the method, against
// which the indexed form that network_simplex() runs is checked.
void reference_network_simplex(Graph& input) {
  Simplex s(input);
  // No cap on exchanges: the loop ends when no tree edge has a negative cut value or when no edge
  // can replace the leaving one.
  while (true) {
    const std::optional<Edge> leaving = rank::leave_edge(s.tree);
    if (!leaving) break;
    const std::optional<Edge> entering = rank::enter_edge(s.tree, s.g, *leaving);
    if (!entering) break;
    rank::exchange_edges(s.tree, s.g, *leaving, *entering);
  }
  // The exchanges moved ranks only in the simplified copy, so they are carried back by node name;
  // nothing else on the input nodes changes.
  input.for_each_node_mut([&](const std::string& v, GraphNode& n) { n.rank = s.g.node(v)->rank; });
}

TEST(NetworkSimplex, IndexedFormMatchesTheStepByStepMethod) {
  std::uint32_t state = 12345;
  auto next = [&](std::uint32_t n) {
    // Unsigned arithmetic wraps by definition, which the generator relies on. The low eight bits
    // are dropped because they repeat with short periods. The argument must be at least 1, as it
    // is a divisor.
    state = state * 1103515245u + 12345u;
    return (state >> 8) % n;
  };
  for (int round = 0; round < 30; ++round) {
    Graph g(GraphOption{true, true, false});
    const int n = 4 + static_cast<int>(next(30));
    // The index after the underscore keeps names unique even when the random part repeats. The
    // random part makes the order of names differ from the order of insertion.
    for (int i = 0; i < n; ++i) g.set_node(testing::numbered("v", next(1000)) + testing::numbered("_", i));
    const std::vector<std::string> nodes = g.nodes();
    // Edges only from an earlier node to a later one: acyclic. A chain keeps it connected.
    for (int i = 1; i < n; ++i) {
      g.set_edge(nodes[next(static_cast<std::uint32_t>(i))], nodes[static_cast<std::size_t>(i)],
                 edge_label(static_cast<float>(next(4)), static_cast<float>(1 + next(3))));
    }
    const int extra = static_cast<int>(next(static_cast<std::uint32_t>(2 * n)));
    for (int k = 0; k < extra; ++k) {
      const std::uint32_t a = next(static_cast<std::uint32_t>(n - 1));
      // a is at most n − 2, so the range left for b is never empty: with n = 4 and a = 2, b is 3 +
      // next(1) = 3.
      const std::uint32_t b = a + 1 + next(static_cast<std::uint32_t>(n - 1 - a));
      // The edge name lets an extra edge stand beside a chain edge between the same nodes instead
      // of replacing it. Minimum length 0 and weight 0 are both possible here.
      g.set_edge(nodes[a], nodes[b], edge_label(0.5f * static_cast<float>(next(6)), static_cast<float>(next(3))),
                 testing::numbered("x", k));
    }
    Graph fast = g;
    Graph reference = g;
    rank::network_simplex(fast);
    reference_network_simplex(reference);
    // Compares single ranks, not just the total, so both forms must also settle ties alike.
    for (const std::string& v : nodes) EXPECT_EQ(rank_of(fast, v), rank_of(reference, v)) << "round " << round << " " << v;
  }
}

// The numbered form, from any feasible start, reaches the same optimal weighted length as the
// ranking form from its own start, keeps every arc's minimum length, and refuses a network in
// pieces without touching the values.
TEST(NetworkSimplex, NumberedFormReachesTheOptimumFromAnyFeasibleStart) {
  std::uint32_t state = 777;
  auto next = [&](std::uint32_t n) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % n;
  };
  for (int round = 0; round < 30; ++round) {
    const int n = 3 + static_cast<int>(next(25));
    Graph g(GraphOption{true, true, false});
    for (int i = 0; i < n; ++i) g.set_node(testing::numbered("v", i));
    std::vector<rank::SimplexArc> arcs;
    // Enters each arc twice, by index for the numbered form and by name in g for the ranking form,
    // so both solve the same problem. The running count in the edge name keeps parallel arcs
    // apart.
    auto add = [&](int a, int b, float weight, std::int32_t min_length) {
      arcs.push_back(rank::SimplexArc{a, b, weight, min_length});
      g.set_edge(testing::numbered("v", a), testing::numbered("v", b), edge_label(weight, static_cast<float>(min_length)),
                 testing::numbered("e", static_cast<long long>(arcs.size())));
    };
    // Joins each node to an earlier one, which keeps the network in one piece; the numbered form
    // would otherwise refuse it.
    for (int i = 1; i < n; ++i) add(static_cast<int>(next(static_cast<std::uint32_t>(i))), i, static_cast<float>(next(4)), 1 + static_cast<std::int32_t>(next(3)));
    for (int k = static_cast<int>(next(static_cast<std::uint32_t>(2 * n))); k > 0; --k) {
      const int a = static_cast<int>(next(static_cast<std::uint32_t>(n - 1)));
      const int b = a + 1 + static_cast<int>(next(static_cast<std::uint32_t>(n - 1 - a)));
      add(a, b, 0.5f * static_cast<float>(next(6)), 1 + static_cast<std::int32_t>(next(3)));
    }
    // A feasible but loose start: every node far right of the one before.
    std::vector<std::int32_t> values(static_cast<std::size_t>(n));
    // Neighbours differ by at least 7 − 4 = 3, the largest minimum length drawn above, and arcs
    // run from lower to higher index, so the start is feasible.
    for (int i = 0; i < n; ++i) values[static_cast<std::size_t>(i)] = 7 * i + static_cast<std::int32_t>(next(5));
    std::vector<std::int32_t> stopped = values;
    ASSERT_TRUE(rank::network_simplex(arcs, values, 100000));
    // Stopped after the first exchange by the visit bound: still feasible, never better.
    ASSERT_TRUE(rank::network_simplex(arcs, stopped, 100000, 1));
    float stopped_total = 0;
    for (const rank::SimplexArc& a : arcs) {
      const std::int32_t length = stopped[static_cast<std::size_t>(a.w)] - stopped[static_cast<std::size_t>(a.v)];
      EXPECT_GE(length, a.min_length) << "round " << round;
      stopped_total += a.weight * static_cast<float>(length);
    }
    rank::network_simplex(g);
    float numbered_total = 0;
    for (const rank::SimplexArc& a : arcs) {
      const std::int32_t length = values[static_cast<std::size_t>(a.w)] - values[static_cast<std::size_t>(a.v)];
      EXPECT_GE(length, a.min_length) << "round " << round;
      numbered_total += a.weight * static_cast<float>(length);
    }
    float graph_total = 0;
    for (const Edge& e : g.edges()) {
      graph_total += g.edge_with_obj(e)->weight.value_or(0) * static_cast<float>(rank_of(g, e.w) - rank_of(g, e.v));
    }
    // Only totals are compared, since the two starts may lead to different optimal placements.
    // Weights are multiples of 0.5 and lengths are whole, so these small sums are exact in float
    // and strict equality holds.
    EXPECT_EQ(numbered_total, graph_total) << "round " << round;
    EXPECT_GE(stopped_total, numbered_total) << "round " << round;
  }

  std::vector<std::int32_t> apart{0, 5, 0, 9};
  // Both arcs are satisfied at the start (5 ≥ 1 and 9 ≥ −4), so the refusal comes only from the
  // missing link between {0, 1} and {2, 3}.
  EXPECT_FALSE(rank::network_simplex({{0, 1, 1.0f, 1}, {2, 3, 1.0f, -4}}, apart, 100));
  EXPECT_EQ(apart, (std::vector<std::int32_t>{0, 5, 0, 9}));
  // Negative minimum lengths: w may stand left of v. Both pull together as far as allowed.
  std::vector<std::int32_t> loose{0, 50, 20};
  ASSERT_TRUE(rank::network_simplex({{0, 1, 1.0f, -3}, {2, 1, 2.0f, 4}}, loose, 100));
  // Two arcs over three values form a tree, so both can reach their minimum at once: with the
  // first value at 0 the others would be −3 and −7. Only differences are checked, as the common
  // offset is free.
  EXPECT_EQ(loose[1] - loose[0], -3);
  EXPECT_EQ(loose[1] - loose[2], 4);
}

}  // namespace
}  // namespace orvex::layout
