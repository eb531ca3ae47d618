/*
 * Pins down the graph container the layout works on, the insertion-ordered map and the depth-first
 * walk over it. Order matters throughout: nodes, edges, children and walks are compared as exact
 * lists, because they follow the order of insertion. Other cases check that refused calls leave
 * the graph as it was, that adjacency stays in step with edge removal, and that odd names cannot
 * be mistaken for the root or for another edge.
 */
#include "layout/graph.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "layout/dfs.h"
#include "layout/ordered_map.h"
#include "layout/records.h"

namespace orvex::layout {
namespace {

using testing::edge_names;
using testing::ids;

TEST(OrderedMap, KeepsFirstInsertionOrderThroughReplaceEraseAndReinsert) {
  OrderedMap<std::string, int> m;
  m.set("c", 1);
  m.set("a", 2);
  m.set("b", 3);
  m.set("c", 9);  // replacing keeps the place
  EXPECT_EQ(m.keys(), ids({"c", "a", "b"}));
  EXPECT_EQ(*m.find("c"), 9);
  EXPECT_TRUE(m.erase("a"));
  EXPECT_FALSE(m.erase("a"));
  EXPECT_EQ(m.keys(), ids({"c", "b"}));
  m.set("a", 4);  // removed and inserted again: last
  EXPECT_EQ(m.keys(), ids({"c", "b", "a"}));

  OrderedMap<std::string, int> copy = m;
  // Changes to the copy, a new key as well as a new value, must not reach the map it was made
  // from.
  copy.set("z", 0);
  *copy.find("c") = 100;
  EXPECT_EQ(*m.find("c"), 9);
  EXPECT_FALSE(m.contains("z"));
  EXPECT_EQ(copy.keys(), ids({"c", "b", "a", "z"}));
  EXPECT_FALSE(copy == m);
  // Once the extra key is gone and the old value is back, the two maps compare equal again.
  copy.erase("z");
  *copy.find("c") = 9;
  EXPECT_TRUE(copy == m);
}

TEST(Graph, EdgeOnEmptyGraphCreatesBothEndsWithDefaultLabels) {
  Graph g;
  g.set_edge("a", "b");
  EXPECT_EQ(g.nodes(), ids({"a", "b"}));
  EXPECT_EQ(*g.node("a"), GraphNode{});
  EXPECT_EQ(*g.edge("a", "b"), GraphEdge{});
  EXPECT_EQ(g.edge("a", "b")->label_offset, 0.0f);
  EXPECT_EQ(g.edge("a", "b")->label_position, "r");
  EXPECT_EQ(g.node_count(), 2u);
  EXPECT_EQ(g.edge_count(), 1u);
  EXPECT_EQ(g.sources(), ids({"a"}));
}

TEST(Graph, MultigraphKeepsNamedAndUnnamedEdgesApart) {
  Graph g(GraphOption{true, true, false});
  g.set_edge("a", "b");
  g.set_edge("a", "b", std::nullopt, "x");
  EXPECT_EQ(g.edge_count(), 2u);
  // Two parallel edges still make b one successor, while the edge listing shows both.
  EXPECT_EQ(*g.successors("a"), ids({"b"}));
  EXPECT_EQ(edge_names(*g.out_edges("a")), ids({"a>b", "a>b:x"}));
  g.remove_edge("a", "b");
  // The named edge still joins the two nodes, so the neighbours stay until it goes too.
  EXPECT_EQ(*g.successors("a"), ids({"b"}));
  EXPECT_EQ(*g.predecessors("b"), ids({"a"}));
  g.remove_edge("a", "b", "x");
  EXPECT_TRUE(g.successors("a")->empty());
  EXPECT_TRUE(g.predecessors("b")->empty());
  EXPECT_EQ(g.edge_count(), 0u);
}

TEST(Graph, NamedEdgeIsRefusedOutsideAMultigraph) {
  Graph g;
  g.set_edge("a", "b", testing::edge_label(1, 1));
  try {
    g.set_edge("a", "c", std::nullopt, "x");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Cannot set a named edge when isMultigraph = false");
  }
  // The call is refused before it creates an end node, so c must not exist.
  EXPECT_FALSE(g.has_node("c"));
  EXPECT_EQ(g.edge_count(), 1u);
  g.set_edge("a", "b", testing::edge_label(7, 1));  // existing: only the label changes
  EXPECT_EQ(g.edge("a", "b")->weight, 7.0f);
  g.set_edge("a", "b");  // no label: nothing changes
  EXPECT_EQ(g.edge("a", "b")->weight, 7.0f);
  EXPECT_EQ(g.edge_count(), 1u);
}

TEST(Graph, UndirectedEdgesAreStoredWithOrderedEnds) {
  Graph g(GraphOption{false, false, false});
  // In an undirected graph the smaller id comes first, so b–a is stored as a–b and found from
  // either side.
  g.set_edge("b", "a");
  EXPECT_EQ(edge_names(g.edges()), ids({"a>b"}));
  EXPECT_TRUE(g.has_edge("a", "b"));
  EXPECT_TRUE(g.has_edge("b", "a"));
  // The literal is split because \x01b would be read as one longer hex escape. The closing null
  // character, which marks an unnamed edge, is appended as a char since a conversion from a
  // literal stops at the first one.
  EXPECT_EQ(edge_args_to_id(false, "b", "a", std::nullopt), std::string("a\x01" "b\x01") + '\0');
  EXPECT_EQ(edge_args_to_id(true, "b", "a", "n"), "b\x01" "a\x01n");
  EXPECT_EQ(*g.neighbors("a"), ids({"b"}));
  // Removal has to work with the ends in either order and clear every listing on both nodes. Each
  // round uses a fresh copy, so the second does not start from an emptied graph.
  for (const auto& [v, w] : {std::pair{"a", "b"}, std::pair{"b", "a"}}) {
    Graph h = g;
    h.remove_edge(v, w);
    for (const char* n : {"a", "b"}) {
      EXPECT_TRUE(h.neighbors(n)->empty());
      EXPECT_TRUE(h.in_edges(n)->empty());
      EXPECT_TRUE(h.out_edges(n)->empty());
      EXPECT_TRUE(h.predecessors(n)->empty());
      EXPECT_TRUE(h.successors(n)->empty());
    }
    EXPECT_EQ(h.edge_count(), 0u);
  }
}

TEST(Graph, ParentsRefuseCyclesAndNonCompoundGraphs) {
  Graph flat;
  flat.set_node("a");
  try {
    flat.set_parent("a", "b");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Cannot set parent in a non-compound graph");
  }
  // The refusal comes before the parent is created.
  EXPECT_FALSE(flat.has_node("b"));

  Graph g = testing::compound_graph();
  g.set_parent("c", "a");
  // A node as its own parent and a node under its own child are both cycles; c is already a child
  // of a.
  for (const char* parent : {"a", "c"}) {
    try {
      g.set_parent("a", std::string(parent));
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Setting ") + parent + " as parent of a would create a cycle");
    }
  }
  // The failed calls left the hierarchy as it was.
  EXPECT_EQ(g.parent("a"), std::nullopt);
  EXPECT_EQ(g.parent("c"), "a");
  EXPECT_EQ(g.children(graph_root()), ids({"a"}));
}

TEST(Graph, SettingAMissingParentCreatesItFirst) {
  Graph g = testing::compound_graph();
  g.set_parent("b", "g");
  // The missing parent is created before the child, hence g ahead of b, and starts at the top
  // level.
  EXPECT_EQ(g.nodes(), ids({"g", "b"}));
  EXPECT_EQ(g.parent("g"), std::nullopt);
  EXPECT_EQ(g.children(graph_root()), ids({"g"}));
  EXPECT_EQ(g.children("g"), ids({"b"}));
  EXPECT_TRUE(g.children("missing").empty());
  // Given the parent it already has, a node moves to the end of that parent's children.
  g.set_parent("c", "g");
  g.set_parent("b", "g");
  EXPECT_EQ(g.children("g"), ids({"c", "b"}));
}

TEST(Graph, NoNameMeetsTheRootOrAnotherEdgesId) {
  // A node may be named like the root: it is an ordinary node with children of its own.
  Graph g = testing::compound_graph();
  // A string of one null character, not an empty one; the root is passed as graph_root() and is a
  // different key.
  const std::string nul(1, '\0');
  g.set_parent("x", nul);
  g.set_node("y");
  EXPECT_EQ(g.parent("x"), nul);
  EXPECT_EQ(g.children(nul), ids({"x"}));
  EXPECT_EQ(g.top_level(), (std::vector<std::string>{nul, "y"}));
  // Its child x moves up and joins the end of the top level, behind y.
  g.remove_node(nul);
  EXPECT_EQ(g.top_level(), ids({"y", "x"}));

  // Separator and marker bytes inside names never make two edges one.
  Graph m(GraphOption{true, true, false});
  // Joined with the separator alone, this pair and the next would both read a, b, c with a \x01
  // between them.
  m.set_edge("a\x01" "b", "c");
  m.set_edge("a", "b\x01" "c");
  // A name made of the null character must stay apart from having no name, although that character
  // marks unnamed edges in the id.
  m.set_edge("a", "b", std::nullopt, nul);
  m.set_edge("a", "b");
  EXPECT_EQ(m.edge_count(), 4u);
  EXPECT_NE(edge_args_to_id(true, "a", "b", nul), edge_args_to_id(true, "a", "b", std::nullopt));
}

TEST(Graph, RemovingACompoundNodeLiftsChildrenAndDropsItsEdges) {
  Graph g = testing::compound_graph();
  // Holds a place at the top level, so the lifted children can be seen to line up behind it in
  // their old order.
  g.set_node("x");
  g.set_parent("a", "c");
  g.set_parent("b", "c");
  g.set_edge("c", "a");
  g.set_edge("b", "c", std::nullopt, "n");
  g.set_edge("c", "c");
  g.set_edge("a", "b");
  g.remove_node("c");
  EXPECT_FALSE(g.has_node("c"));
  EXPECT_EQ(g.children(graph_root()), ids({"x", "a", "b"}));
  // The edge in, the edge out and the loop of c all go with it; a→b touches neither end of c and
  // stays.
  EXPECT_EQ(edge_names(g.edges()), ids({"a>b"}));
  EXPECT_EQ(*g.predecessors("a"), ids({}));
  EXPECT_EQ(*g.successors("b"), ids({}));
  g.remove_node("c");  // missing: nothing happens
  EXPECT_EQ(g.node_count(), 3u);
}

TEST(Graph, NodeOrderAndLookupsOfMissingNodes) {
  Graph g;
  g.set_node("a", testing::sized(1, 1));
  g.set_node("b");
  // A new label replaces the old one, but the node keeps its place in the order.
  g.set_node("a", testing::sized(5, 5));
  EXPECT_EQ(g.nodes(), ids({"a", "b"}));
  EXPECT_EQ(g.node("a")->width, 5.0f);
  g.set_node("a");  // without a label: unchanged
  EXPECT_EQ(g.node("a")->width, 5.0f);
  g.remove_node("a");
  // Added again after removal, the node comes last and starts with a default label, not its old
  // width of 5.
  g.set_node("a");
  EXPECT_EQ(g.nodes(), ids({"b", "a"}));
  EXPECT_EQ(g.node("a")->width, 0.0f);
  // A missing node gives an empty optional, which differs from the empty list of a node without
  // edges.
  EXPECT_EQ(g.in_edges("zz"), std::nullopt);
  EXPECT_EQ(g.successors("zz"), std::nullopt);
  EXPECT_EQ(g.node("zz"), nullptr);
  EXPECT_EQ(g.parent("a"), std::nullopt);
  EXPECT_EQ(g.children(graph_root()), ids({"b", "a"}));  // non-compound: every node
  EXPECT_TRUE(g.children("a").empty());
}

TEST(Graph, FilteredEdgeListingsKeepOrder) {
  Graph g(GraphOption{true, true, false});
  g.set_edge("a", "b", std::nullopt, "1");
  g.set_edge("c", "b");
  g.set_edge("a", "b", std::nullopt, "2");
  g.set_edge("b", "a");
  // The second argument names the node at the other end, so c→b drops out and the parallel edges
  // stay in order.
  EXPECT_EQ(edge_names(*g.in_edges("b", std::string("a"))), ids({"a>b:1", "a>b:2"}));
  EXPECT_EQ(edge_names(*g.out_edges("b", std::string("a"))), ids({"b>a"}));
  EXPECT_EQ(edge_names(*g.node_edges("b", std::string("a"))), ids({"a>b:1", "a>b:2", "b>a"}));
  EXPECT_EQ(edge_names(*g.node_edges("b")), ids({"a>b:1", "c>b", "a>b:2", "b>a"}));
  EXPECT_EQ(*g.predecessors("b"), ids({"a", "c"}));
  // The edge b→a gives a an incoming edge, which leaves c as the one source.
  EXPECT_EQ(g.sources(), ids({"c"}));
}

// Two paths from a meet in d, so a walk reaches d twice and must list it once.
Graph diamond() {
  Graph g;
  g.set_edge("a", "b");
  g.set_edge("a", "c");
  g.set_edge("b", "d");
  g.set_edge("c", "d");
  return g;
}

TEST(Dfs, PreAndPostOrderFollowSuccessorOrder) {
  const Graph g = diamond();
  // d is reached through b first, so c, the later successor, comes after it and has nothing left
  // to add.
  EXPECT_EQ(dfs(g, ids({"a"}), "pre"), ids({"a", "b", "d", "c"}));
  EXPECT_EQ(dfs(g, ids({"a"}), "post"), ids({"d", "b", "c", "a"}));
  // The roots share one set of visited nodes: the walk from a skips b and d and adds a and c.
  EXPECT_EQ(dfs(g, ids({"b", "a"}), "pre"), ids({"b", "d", "a", "c"}));
  EXPECT_EQ(dfs(g, ids({"b", "a"}), "post"), ids({"d", "b", "c", "a"}));
  // The order string is matched exactly, so "POST" and the empty string both walk in pre-order.
  for (const char* order : {"pre", "POST", ""}) EXPECT_EQ(dfs(g, ids({"a"}), order), ids({"a", "b", "d", "c"}));
  EXPECT_TRUE(dfs(g, {}, "post").empty());

  Graph cycle;
  cycle.set_edge("a", "b");
  cycle.set_edge("b", "a");
  // The walk ends because a visited node is not entered again.
  EXPECT_EQ(dfs(cycle, ids({"a"}), "pre"), ids({"a", "b"}));
  EXPECT_EQ(dfs(cycle, ids({"a"}), "post"), ids({"b", "a"}));
}

TEST(Dfs, MissingRootFailsEvenAfterEarlierRoots) {
  try {
    // a would walk without trouble, but the call throws and names q, the first missing root, not
    // r.
    dfs(diamond(), ids({"a", "q", "r"}), "pre");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Graph does not have node: q");
  }
}

TEST(Dfs, UndirectedTreeIsWalkedBothWaysAndDeepChainsDoNotRecurse) {
  Graph tree(GraphOption{false, false, false});
  // Both edges hang on m, and from z the walk must cross m–z against the order in which its ends
  // were given.
  tree.set_edge("m", "a");
  tree.set_edge("m", "z");
  std::vector<std::string> pre = dfs(tree, ids({"z"}), "pre");
  ASSERT_EQ(pre.size(), 3u);
  EXPECT_EQ(pre.front(), "z");
  EXPECT_EQ(pre[1], "m");
  EXPECT_EQ(dfs(tree, ids({"z"}), "post").back(), "z");

  Graph chain;
  // With one call frame per node, a recursive walk this deep could exhaust the stack.
  const int n = 100000;
  for (int i = 0; i + 1 < n; ++i) chain.set_edge(std::to_string(i), std::to_string(i + 1));
  std::vector<std::string> post = dfs(chain, ids({"0"}), "post");
  ASSERT_EQ(post.size(), static_cast<std::size_t>(n));
  // In post-order the far end of the chain finishes first and the root last.
  EXPECT_EQ(post.front(), std::to_string(n - 1));
  EXPECT_EQ(post.back(), "0");
}

}  // namespace
}  // namespace orvex::layout
