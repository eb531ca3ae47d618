/*
 * Runs two passes over compound graphs: one gives each dummy node of a split edge the cluster it
 * lies in, the other lines a cluster with border nodes, rank by rank. The chain cases set ranks
 * and cluster spans by hand, let normalize::run split a→b, and then call parent_dummy_chains on
 * the dummies that leaves behind. The border case needs no edges beforehand, since
 * add_border_segments works from min_rank and max_rank alone.
 */
#include "layout/border_segments.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "fixtures.h"
#include "layout/normalize.h"

namespace orvex::layout {
namespace {

using testing::ids;
using testing::ranked;

GraphNode cluster(std::int32_t min_rank, std::int32_t max_rank) {
  GraphNode n;
  n.min_rank = min_rank;
  n.max_rank = max_rank;
  return n;
}

// Parent of each dummy of the chain of the edge a→b, by the dummy's rank.
std::map<std::int32_t, std::string> dummy_parents(const Graph& g) {
  // Keyed by rank, so one edge gives one entry per rank and the comparison does not depend on node
  // ids. Dummies of a second edge on the same rank would overwrite the first.
  std::map<std::int32_t, std::string> out;
  for (const std::string& v : g.nodes()) {
    const GraphNode& n = *g.node(v);
    // The word "top" stands for a dummy without a parent. The rank is read unchecked, so such a
    // dummy must have one.
    if (n.dummy == "edge") out[*n.rank] = g.parent(v).value_or("top");
  }
  return out;
}

TEST(ParentDummyChains, DummiesFollowTheClustersOfTheirRanks) {
  struct Case {
    const char* name;
    std::function<void(Graph&)> build;  // must add a and b and set their ranks
    std::map<std::int32_t, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"plain nodes at the top level",
       [](Graph& g) {
         g.set_node("a", ranked(0));
         g.set_node("b", ranked(3));
       },
       {{1, "top"}, {2, "top"}}},
      {"leaving a cluster",
       [](Graph& g) {
         // C covers ranks 2 to 4, so the dummies at 3 and 4 stay in it and those at 5 and 6, past
         // max_rank, have no parent.
         g.set_node("C", cluster(2, 4));
         g.set_node("a", ranked(2));
         g.set_parent("a", "C");
         g.set_node("b", ranked(7));
       },
       {{3, "C"}, {4, "C"}, {5, "top"}, {6, "top"}}},
      {"inside one cluster",
       [](Graph& g) {
         g.set_node("C", cluster(0, 4));
         g.set_node("a", ranked(1));
         g.set_node("b", ranked(4));
         g.set_parent("a", "C");
         g.set_parent("b", "C");
       },
       {{2, "C"}, {3, "C"}}},
      {"from a nested cluster into a sibling",
       [](Graph& g) {
         // The ranks between the siblings, 4 and 5, lie in neither A nor B and fall to O, which
         // encloses both.
         g.set_node("O", cluster(0, 10));
         g.set_node("A", cluster(0, 3));
         g.set_node("B", cluster(6, 9));
         g.set_parent("A", "O");
         g.set_parent("B", "O");
         g.set_node("a", ranked(1));
         g.set_parent("a", "A");
         g.set_node("b", ranked(8));
         g.set_parent("b", "B");
       },
       {{2, "A"}, {3, "A"}, {4, "O"}, {5, "O"}, {6, "B"}, {7, "B"}}},
  };
  for (const Case& c : cases) {
    Graph g = testing::compound_graph();
    c.build(g);
    g.set_edge("a", "b");
    // Must run before the pass under test: it makes the dummies, and it needs the ranks set by
    // build.
    normalize::run(g);
    parent_dummy_chains(g);
    EXPECT_EQ(dummy_parents(g), c.expected) << c.name;
  }
}

TEST(ParentDummyChains, NoChainsChangeNothing) {
  Graph g = testing::compound_graph();
  g.set_node("C", cluster(0, 2));
  g.set_parent("x", "C");
  // Called once with dummy_chains as the graph starts out and once with an empty list; both must
  // leave x in C.
  parent_dummy_chains(g);
  g.graph().dummy_chains = std::vector<std::string>{};
  parent_dummy_chains(g);
  EXPECT_EQ(g.parent("x"), "C");
}

TEST(BorderSegments, OneLeftAndRightNodePerRankChainedDownwards) {
  Graph g = testing::compound_graph();
  g.set_node("C", cluster(2, 5));
  g.set_node("S", cluster(3, 3));
  g.set_parent("x", "C");
  g.set_parent("y", "S");
  g.set_node("plain", ranked(1));
  add_border_segments(g);

  const GraphNode& c = *g.node("C");
  ASSERT_TRUE(c.border_left && c.border_right);
  EXPECT_EQ(c.border_left->keys(), (std::vector<std::int32_t>{2, 3, 4, 5}));
  for (std::int32_t r = 2; r <= 5; ++r) {
    for (const auto* side : {&*c.border_left, &*c.border_right}) {
      const std::string& v = *side->find(r);
      EXPECT_EQ(g.node(v)->rank, r);
      EXPECT_EQ(g.node(v)->dummy, "border");
      EXPECT_EQ(g.parent(v), "C");
      // The first rank has nothing above it to be linked from.
      if (r > 2) {
        EXPECT_TRUE(g.has_edge(*side->find(r - 1), v));
      }
    }
    EXPECT_EQ(c.border_left->find(r)->rfind("_bl", 0), 0u);
    EXPECT_EQ(c.border_right->find(r)->rfind("_br", 0), 0u);
    EXPECT_EQ(g.node(*c.border_left->find(r))->border_type, BorderSide::Left);
    EXPECT_EQ(g.node(*c.border_right->find(r))->border_type, BorderSide::Right);
  }
  const GraphNode& s = *g.node("S");
  EXPECT_EQ(s.border_left->size(), 1u);
  EXPECT_EQ(g.in_degree(*s.border_left->find(3)), 0u);
  // Five nodes were there before (C, S, x, y, plain); C adds two for each of its four ranks, S two
  // for its single rank.
  EXPECT_EQ(g.node_count(), 5u + 8u + 2u);
  // Three links down each side of C make six; S, one rank high, adds none.
  EXPECT_EQ(g.edge_count(), 6u);
  EXPECT_EQ(g.node("plain")->border_left, std::nullopt);
}

}  // namespace
}  // namespace orvex::layout
