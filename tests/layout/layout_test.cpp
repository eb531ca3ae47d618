#include "layout/layout.h"

#include <cmath>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace orvex::layout {
namespace {

using testing::ids;
using testing::sized;

constexpr float kSlack = 0.01f;

struct Box {
  float left, top, right, bottom;
};

Box box_of(const GraphNode& n) {
  return {n.x - n.width / 2, n.y - n.height / 2, n.x + n.width / 2, n.y + n.height / 2};
}

bool inside(const Box& inner, const Box& outer) {
  return inner.left >= outer.left - kSlack && inner.right <= outer.right + kSlack && inner.top >= outer.top - kSlack &&
         inner.bottom <= outer.bottom + kSlack;
}

bool overlap(const Box& a, const Box& b) {
  return a.left < b.right - kSlack && b.left < a.right - kSlack && a.top < b.bottom - kSlack && b.top < a.bottom - kSlack;
}

GraphEdge labelled(float width, float height) {
  GraphEdge e;
  e.width = width;
  e.height = height;
  e.label_offset.reset();  // the layout's own 10
  return e;
}

// A diagram with nested clusters, edges into and out of them, a cycle, labels, two named
// parallel edges and self loops.
Graph sample(std::optional<std::string> direction) {
  Graph g(GraphOption{true, true, true});
  g.graph().rank_direction = std::move(direction);
  const std::vector<std::pair<const char*, std::pair<float, float>>> nodes = {
      {"start", {60, 30}}, {"a", {80, 40}}, {"b", {50, 30}}, {"c", {70, 30}},  {"d", {40, 40}},
      {"e", {90, 30}},     {"f", {30, 30}}, {"g", {60, 50}}, {"end", {50, 30}},
  };
  for (const auto& [v, size] : nodes) g.set_node(v, sized(size.first, size.second));
  g.set_parent("b", std::string("outer"));
  g.set_parent("inner", std::string("outer"));
  g.set_parent("c", std::string("inner"));
  g.set_parent("d", std::string("inner"));
  g.set_parent("f", std::string("side"));
  g.set_parent("g", std::string("side"));

  g.set_edge("start", "a", labelled(40, 14));
  g.set_edge("a", "b");
  g.set_edge("b", "c", labelled(30, 14));
  g.set_edge("c", "d");
  g.set_edge("d", "e");
  g.set_edge("e", "a", labelled(50, 14));  // closes a cycle
  g.set_edge("a", "f");
  g.set_edge("f", "g");
  g.set_edge("g", "end", std::nullopt, "yes");
  g.set_edge("g", "end", labelled(20, 14), "no");
  g.set_edge("start", "end");
  g.set_edge("d", "d", labelled(20, 14));
  g.set_edge("start", "start");
  return g;
}

void expect_sound_drawing(const Graph& g, const std::string& what) {
  const Box drawing{0, 0, g.graph().width, g.graph().height};
  std::vector<std::string> leaves;
  for (const std::string& v : g.nodes()) {
    const GraphNode& n = *g.node(v);
    EXPECT_TRUE(inside(box_of(n), drawing)) << what << ": " << v;
    if (g.has_children(v)) {
      for (const std::string& child : g.children(v)) {
        EXPECT_TRUE(inside(box_of(*g.node(child)), box_of(n))) << what << ": " << child << " in " << v;
      }
    } else {
      leaves.push_back(v);
    }
  }
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    for (std::size_t j = i + 1; j < leaves.size(); ++j) {
      EXPECT_FALSE(overlap(box_of(*g.node(leaves[i])), box_of(*g.node(leaves[j]))))
          << what << ": " << leaves[i] << " and " << leaves[j];
    }
  }
  for (const Edge& e : g.edges()) {
    const GraphEdge& label = *g.edge_with_obj(e);
    ASSERT_TRUE(label.points) << what;
    EXPECT_GE(label.points->size(), 2u) << what << ": " << e.v << ">" << e.w;
    // The drawing's size covers node and label boxes; a route may pass beside them. Its ends
    // lie on the boxes of its end nodes.
    for (const GraphEdgePoint& p : *label.points) EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y)) << what;
    const GraphEdgePoint first = label.points->front();
    const GraphEdgePoint last = label.points->back();
    EXPECT_TRUE(inside(Box{first.x, first.y, first.x, first.y}, box_of(*g.node(e.v)))) << what << ": " << e.v << ">" << e.w;
    EXPECT_TRUE(inside(Box{last.x, last.y, last.x, last.y}, box_of(*g.node(e.w)))) << what << ": " << e.v << ">" << e.w;
  }
}

TEST(Layout, EveryDirectionGivesASoundDrawing) {
  for (const char* direction : {"tb", "bt", "lr", "rl"}) {
    Graph g = sample(std::string(direction));
    layout(g);
    EXPECT_GT(g.graph().width, 0.0f);
    EXPECT_GT(g.graph().height, 0.0f);
    expect_sound_drawing(g, direction);
    // Ranks run along the requested direction: start before end.
    const GraphNode& start = *g.node("start");
    const GraphNode& end = *g.node("end");
    const std::string d = direction;
    const float along = d == "tb" ? end.y - start.y : d == "bt" ? start.y - end.y : d == "lr" ? end.x - start.x : start.x - end.x;
    EXPECT_GT(along, 0.0f) << direction;
  }
}

TEST(Layout, ResultsComeBackOnlyAsPositionsSizesAndPoints) {
  Graph g = sample("tb");
  layout(g);
  EXPECT_EQ(g.node("a")->width, 80.0f);
  EXPECT_EQ(g.node("a")->rank, std::nullopt);
  EXPECT_EQ(g.node("a")->order, std::nullopt);
  EXPECT_GT(g.node("outer")->width, g.node("inner")->width);
  EXPECT_EQ(g.edge("e", "a")->reversed, std::nullopt);
  EXPECT_EQ(g.edge("start", "a")->width, 40.0f);  // the widened label size stays inside
  EXPECT_EQ(g.edge("start", "a")->label_offset, std::nullopt);
  // The turned edge e→a runs from e to a.
  const auto& back = *g.edge("e", "a")->points;
  EXPECT_LT(std::fabs(back.front().y - g.node("e")->y), std::fabs(back.front().y - g.node("a")->y));
  // Both named parallel edges have their own route.
  EXPECT_NE(*g.edge("g", "end", "yes")->points, *g.edge("g", "end", "no")->points);
  // A self loop leaves and re-enters its node.
  EXPECT_GE(g.edge("d", "d")->points->size(), 6u);
}

TEST(Layout, SameInputSameLayoutAndAbsentDirectionIsTopToBottom) {
  Graph first = sample(std::nullopt);
  Graph second = sample("tb");
  layout(first);
  layout(second);
  for (const std::string& v : first.nodes()) {
    EXPECT_EQ(first.node(v)->x, second.node(v)->x) << v;
    EXPECT_EQ(first.node(v)->y, second.node(v)->y) << v;
  }
  for (const Edge& e : first.edges()) {
    EXPECT_EQ(first.edge_with_obj(e)->points, second.edge_with_obj(e)->points) << e.v << ">" << e.w;
  }
  EXPECT_EQ(first.graph().width, second.graph().width);
}

TEST(Layout, MarginsFrameTheDrawing) {
  Graph g;
  g.graph().margin_x = 8;
  g.graph().margin_y = 8;
  g.set_node("a", sized(100, 50));
  g.set_node("b", sized(100, 50));
  g.set_edge("a", "b");
  layout(g);
  EXPECT_EQ(g.node("a")->x, 58.0f);
  EXPECT_EQ(g.node("a")->y, 33.0f);
  EXPECT_EQ(g.node("b")->y, 33.0f + 50 + 50);  // band 50, rank separation 50 halved, twice
  EXPECT_EQ(g.graph().width, 116.0f);
  EXPECT_EQ(g.graph().height, 166.0f);
  // The edge spans two ranks (minimum lengths are doubled for labels): one bend point between.
  EXPECT_EQ(g.edge("a", "b")->points, (std::vector<GraphEdgePoint>{{58, 58}, {58, 83}, {58, 108}}));
}

TEST(Layout, LabelOffsetDefaultsToTenOnlyWhenAbsent) {
  for (const bool absent : {false, true}) {
    Graph g;
    GraphEdge label;  // the default label: offset 0, right of the edge
    label.width = 30;
    label.height = 10;
    if (absent) label.label_offset.reset();
    g.set_edge("a", "b", label);
    layout(g);
    const GraphEdge& laid = *g.edge("a", "b");
    ASSERT_EQ(laid.points->size(), 3u);
    EXPECT_EQ(laid.x - (*laid.points)[1].x, absent ? 25.0f : 15.0f);
    EXPECT_EQ(laid.y, (*laid.points)[1].y);
  }
}

TEST(Layout, CallerNamesNeverMeetTheLayoutsOwn) {
  // Names like the root's, the dummy nodes' prefixes and the turned edges' names.
  const std::string nul(1, '\0');
  Graph g = testing::compound_graph();
  for (const std::string& v : {nul, std::string("_d1"), std::string("_root2"), std::string("_bt3")}) {
    g.set_node(v, sized(40, 20));
  }
  g.set_parent("_d1", nul);
  g.set_parent("_root2", nul);
  g.set_edge("_d1", "_root2", std::nullopt, "rev1");
  g.set_edge("_root2", "_d1", std::nullopt, "rev2");  // a cycle: one of the two is turned
  g.set_edge("_bt3", "_d1", std::nullopt, nul);
  g.set_edge("_bt3", "_d1");
  layout(g);
  expect_sound_drawing(g, "names");
  EXPECT_GT(g.node(nul)->width, 40.0f);  // a cluster box around its two members
  // The edge named like the root is an edge of its own beside the unnamed one, both routed.
  EXPECT_EQ(g.edge_count(), 4u);
  EXPECT_TRUE(g.edge("_bt3", "_d1", nul)->points);
  EXPECT_TRUE(g.edge("_bt3", "_d1")->points);
}

TEST(Layout, FlatCallerGraphAndEmptyGraph) {
  Graph flat;
  flat.set_edge("x", "y");
  flat.set_edge("y", "x");
  layout(flat);
  expect_sound_drawing(flat, "flat");

  Graph empty;
  layout(empty);
  EXPECT_EQ(empty.graph().width, 0.0f);
  EXPECT_EQ(empty.graph().height, 0.0f);
}

// A column of three nodes in subgraph S and the node z outside it, joined by a labelled edge that
// is drawn from or to S's frame: z lies beyond S along the ranks, not beside it, and the label
// between the two.
TEST(Layout, EdgesDrawnFromASubgraphsFrameReachBeyondIt) {
  struct Case {
    const char* what;
    const char* from;
    const char* to;
    bool tail;              // S is left at the tail (else entered at the head)
    const char* also;       // a further edge to z or from it ("" for none)
    int side;               // z after S along the ranks (1), before it (-1), either (0)
  } cases[] = {
      {"leaves S from its top node", "a", "z", true, "", 1},
      {"enters S at its bottom node", "z", "c", false, "", -1},
      {"closes a cycle, so one edge is turned", "z", "a", false, "cz", 0},
      {"bound impossible", "a", "z", true, "zb", 0},
  };
  for (const Case& c : cases) {
    for (const char* direction : {"tb", "lr"}) {
      Graph g = testing::compound_graph();
      g.graph().rank_direction = direction;
      for (const char* v : {"a", "b", "c", "z"}) g.set_node(v, sized(60, 30));
      for (const char* v : {"a", "b", "c"}) g.set_parent(v, std::string("S"));
      g.set_edge("a", "b");
      g.set_edge("b", "c");
      const std::string also = c.also;
      if (!also.empty()) g.set_edge(also.substr(0, 1), also.substr(1));
      GraphEdge label = labelled(40, 20);
      label.label_position = "c";
      label.cluster_ends = ClusterEnds{c.tail ? std::optional<std::string>("S") : std::nullopt,
                                       c.tail ? std::nullopt : std::optional<std::string>("S")};
      g.set_edge(c.from, c.to, label, "framed");
      layout(g);
      const std::string what = std::string(c.what) + ", " + direction;
      expect_sound_drawing(g, what);
      if (also == "zb") continue;  // z must lie beside S: only a sound drawing is promised
      // Extents along the ranks.
      const bool tb = std::string(direction) == "tb";
      auto low = [&](const GraphNode& n) { return (tb ? n.y - n.height / 2 : n.x - n.width / 2); };
      auto high = [&](const GraphNode& n) { return (tb ? n.y + n.height / 2 : n.x + n.width / 2); };
      const GraphNode& s = *g.node("S");
      const GraphNode& z = *g.node("z");
      const GraphEdge& e = *g.edge(c.from, c.to, "framed");
      const float label_low = (tb ? e.y - 10 : e.x - 20), label_high = (tb ? e.y + 10 : e.x + 20);
      const bool after = low(z) >= high(s);
      EXPECT_TRUE(after || high(z) <= low(s)) << what;
      if (c.side != 0) {
        EXPECT_EQ(after, c.side > 0) << what;
      }
      if (after) {
        EXPECT_TRUE(label_low >= high(s) - kSlack && label_high <= low(z) + kSlack) << what;
      } else {
        EXPECT_TRUE(label_high <= low(s) + kSlack && label_low >= high(z) - kSlack) << what;
      }
    }
  }
}

TEST(Layout, ANodeCanStandBeforeOrAfterTheRestOfItsCluster) {
  // p hangs off a, the top of a column a → b → c in S, beside which d stands alone: asked to, it
  // stands on a rank before (after) every other member, nested cluster T included.
  for (const ClusterPlace place : {ClusterPlace::First, ClusterPlace::Last}) {
    Graph g = testing::compound_graph();
    for (const char* v : {"a", "b", "c", "d", "t"}) g.set_node(v, sized(40, 20));
    GraphNode port;
    port.cluster_place = place;
    g.set_node("p", port);
    for (const char* v : {"a", "b", "c", "d", "p"}) g.set_parent(v, std::string("S"));
    g.set_parent("T", std::string("S"));
    g.set_parent("t", std::string("T"));
    g.set_edge("a", "b");
    g.set_edge("b", "c");
    g.set_edge("d", "t");
    if (place == ClusterPlace::First) {
      g.set_edge("p", "c");
    } else {
      g.set_edge("a", "p");
    }
    layout(g);
    expect_sound_drawing(g, place == ClusterPlace::First ? "first" : "last");
    for (const char* v : {"a", "b", "c", "d", "t"}) {
      const GraphNode& n = *g.node(v);
      const float p = g.node("p")->y;
      if (place == ClusterPlace::First) {
        EXPECT_LT(p, n.y - n.height / 2) << v;
      } else {
        EXPECT_GT(p, n.y + n.height / 2) << v;
      }
    }
  }
}

TEST(Layout, LongChainIsLaidOutWithoutRecursion) {
  Graph g;
  const int n = 10000;
  for (int i = 0; i + 1 < n; ++i) g.set_edge(testing::numbered("n", i), testing::numbered("n", i + 1));
  layout(g);
  EXPECT_EQ(g.node("n0")->x, g.node(testing::numbered("n", n - 1))->x);
  EXPECT_LT(g.node("n0")->y, g.node(testing::numbered("n", n - 1))->y);
}

}  // namespace
}  // namespace orvex::layout
