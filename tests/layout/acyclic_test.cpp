/*
 * Checks the two steps that free a layout graph of cycles and later put it back: run turns round
 * the edges that close a cycle, and undo restores their direction and names. A turned edge gets a
 * fresh name from a shared counter and remembers its old one in forward_name. The tests read that
 * counter before run and expect the names that follow, so nothing else may draw from it in
 * between.
 */
#include "layout/acyclic.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "layout/util.h"

namespace orvex::layout {
namespace {

using testing::edge_names;
using testing::ids;

// Parallel edges are needed because a turned b>a lands beside an existing a>b and must not
// overwrite it.
Graph multigraph() { return Graph(GraphOption{true, true, true}); }

std::string rev(std::uint64_t n) { return testing::numbered("rev", n); }

TEST(Acyclic, GraphWithoutCyclesIsLeftAlone) {
  Graph g = multigraph();
  g.set_edge("a", "b");
  g.set_edge("a", "c");
  g.set_edge("c", "b");  // b is reached again on another branch: not a cycle
  const std::uint64_t at = util::unique_starter().load();
  acyclic::run(g);
  EXPECT_EQ(edge_names(g.edges()), ids({"a>b", "a>c", "c>b"}));
  // An unmoved counter shows that no edge was turned, not even for a moment.
  EXPECT_EQ(util::unique_starter().load(), at);
}

TEST(Acyclic, TwoCycleIsTurnedAndRestored) {
  Graph g = multigraph();
  g.set_node("a");
  g.set_node("b");
  g.set_edge("a", "b");
  GraphEdge label;
  label.width = 12;
  g.set_edge("b", "a", label);
  const std::uint64_t at = util::unique_starter().load();
  acyclic::run(g);
  // With the counter at 40, for example, the turned edge would be named by rev(41).
  EXPECT_EQ(edge_names(g.edges()), (std::vector<std::string>{"a>b", "a>b:" + rev(at + 1)}));
  const GraphEdge& turned = *g.edge("a", "b", rev(at + 1));
  EXPECT_EQ(turned.reversed, true);
  // The edge had no name before, so there is none to remember; reversed alone marks it for undo.
  EXPECT_EQ(turned.forward_name, std::nullopt);
  EXPECT_EQ(turned.width, 12.0f);

  g.edge_mut("a", "b", rev(at + 1))->x = 5;  // what the steps in between wrote survives
  acyclic::undo(g);
  EXPECT_EQ(edge_names(g.edges()), ids({"a>b", "b>a"}));
  // Looked up again, because undo replaces the turned edge with one in the other direction.
  const GraphEdge& back = *g.edge("b", "a");
  EXPECT_EQ(back.reversed, std::nullopt);
  EXPECT_EQ(back.x, 5.0f);
  EXPECT_EQ(back.width, 12.0f);
}

TEST(Acyclic, NodeOrderDecidesWhichEdgeOfACycleTurns) {
  struct Case {
    std::vector<std::string> node_order;
    std::string turned;  // the edge that is gone afterwards
  };
  // The walk starts at the first node added. From a it runs through b to c, so c>a closes the
  // cycle; from b it runs through c to a, and a>b does.
  for (const Case& c : {Case{ids({"a", "b", "c"}), "c>a"}, Case{ids({"b", "c", "a"}), "a>b"}}) {
    Graph g = multigraph();
    for (const std::string& v : c.node_order) g.set_node(v);
    g.set_edge("a", "b");
    g.set_edge("b", "c");
    g.set_edge("c", "a");
    acyclic::run(g);
    std::vector<std::string> kept;
    for (const Edge& e : g.edges()) {
      // The edges were added without names and turning gives one, so the unnamed edges are those
      // left alone.
      if (!e.name) kept.push_back(e.v + ">" + e.w);
    }
    EXPECT_EQ(std::count(kept.begin(), kept.end(), c.turned), 0) << c.turned;
    EXPECT_EQ(kept.size(), 2u);
  }
}

TEST(Acyclic, NamedParallelEdgesAreTurnedAndRestoredUnderTheirNames) {
  Graph g = multigraph();
  g.set_edge("a", "b");
  g.set_edge("b", "a", std::nullopt, "x");
  g.set_edge("b", "a", std::nullopt, "y");
  const std::uint64_t at = util::unique_starter().load();
  acyclic::run(g);
  EXPECT_EQ(g.edge("a", "b", rev(at + 1))->forward_name, "x");
  EXPECT_EQ(g.edge("a", "b", rev(at + 2))->forward_name, "y");
  acyclic::undo(g);
  EXPECT_EQ(edge_names(g.edges()), ids({"a>b", "b>a:x", "b>a:y"}));
}

TEST(Acyclic, SeparateCyclesDrawConsecutiveNumbers) {
  Graph g = multigraph();
  for (int i = 0; i < 3; ++i) {
    const std::string p = testing::numbered("p", i), q = testing::numbered("q", i);
    g.set_edge(p, q);
    g.set_edge(q, p);
  }
  // The cycles are handled in the order their nodes were added, so pair i gets the number at + 1 +
  // i.
  const std::uint64_t at = util::unique_starter().load();
  acyclic::run(g);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(g.has_edge(testing::numbered("p", i), testing::numbered("q", i), rev(at + 1 + i)));
  }
}

TEST(Acyclic, GreedyOptionPrintsNothingAndStillBreaksCycles) {
  Graph g = multigraph();
  g.graph().cycle_breaker = "greedy";
  g.set_edge("a", "b");
  g.set_edge("b", "a");
  ::testing::internal::CaptureStdout();
  acyclic::run(g);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(g.has_edge("b", "a"));
}

TEST(Acyclic, LongChainWithABackEdge) {
  Graph g = multigraph();
  // A walk that recursed once per node could exhaust the call stack at this length.
  const int n = 100000;
  for (int i = 0; i + 1 < n; ++i) g.set_edge(testing::numbered("n", i), testing::numbered("n", i + 1));
  g.set_edge(testing::numbered("n", n - 1), "n0");
  acyclic::run(g);
  EXPECT_FALSE(g.has_edge(testing::numbered("n", n - 1), "n0"));
  // There are n - 1 chain edges and one back edge; turning keeps the total at n.
  EXPECT_EQ(g.edge_count(), static_cast<std::size_t>(n));
}

TEST(Acyclic, TurnedNameAvoidsAnEdgeThatAlreadyHasIt) {
  Graph g = multigraph();
  // Read before the edges are added, since the caller's edge needs the name that run would draw
  // first. The turned edge must then skip to the next number.
  const std::uint64_t at = util::unique_starter().load();
  g.set_edge("a", "b");
  g.set_edge("b", "a");
  g.set_edge("a", "b", std::nullopt, rev(at + 1));  // the caller's own edge
  acyclic::run(g);
  EXPECT_EQ(g.edge("a", "b", rev(at + 1))->reversed, std::nullopt);
  EXPECT_EQ(g.edge("a", "b", rev(at + 2))->reversed, true);
}

}  // namespace
}  // namespace orvex::layout
