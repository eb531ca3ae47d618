#include "layout/position.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "fixtures.h"

namespace orvex::layout {
namespace {

using testing::ids;

// A flat graph for positioning: nodes placed by (rank, order) with a width.
struct Flat {
  Graph g{GraphOption{true, true, false}};
  void place(const std::string& v, std::int32_t rank, std::size_t order, float width = 10, float height = 10,
             std::optional<std::string> dummy = std::nullopt) {
    GraphNode n;
    n.rank = rank;
    n.order = order;
    n.width = width;
    n.height = height;
    n.dummy = std::move(dummy);
    g.set_node(v, n);
  }
};

TEST(Position, RankBandsAreAsTallAsTheirTallestWholeHeight) {
  Flat f;
  f.place("a", 0, 0, 10, 40);
  f.place("b", 1, 0, 10, 60);
  f.place("c", 1, 1, 10, 20);
  f.place("d", 3, 0, 10, 36.9f);
  f.place("e", 3, 1, 10, 36.5f);
  f.g.graph().rank_separation = 50;
  position::position_y(f.g);
  EXPECT_EQ(f.g.node("a")->y, 20.0f);
  EXPECT_EQ(f.g.node("b")->y, 120.0f);  // 40 + 50 + 30
  EXPECT_EQ(f.g.node("c")->y, 120.0f);  // centred on the band, not top-aligned
  // Rank 2 is empty and adds only the separation: 40 + 50 + 60 + 50 + 0 + 50 = 250.
  EXPECT_EQ(f.g.node("d")->y, 268.0f);
  EXPECT_EQ(f.g.node("e")->y, 268.0f);
}

TEST(Position, SingleNodesAndChainsSitAtZero) {
  Flat one;
  one.place("a", 0, 0, 80);
  EXPECT_EQ(*position::position_x(one.g).find("a"), 0.0f);

  Flat chain;
  chain.place("a", 0, 0, 30);
  chain.place("b", 1, 0, 90);
  chain.place("c", 2, 0, 10);
  chain.g.set_edge("a", "b");
  chain.g.set_edge("b", "c");
  const auto xs = position::position_x(chain.g);
  for (const char* v : {"a", "b", "c"}) EXPECT_EQ(*xs.find(v), 0.0f);

  EXPECT_TRUE(position::position_x(Flat{}.g).empty());
}

TEST(Position, NeighboursAreSeparatedByHalfWidthsAndGaps) {
  Flat f;
  f.place("a", 0, 0, 40);
  f.place("b", 0, 1, 60);
  EXPECT_EQ(position::sep(f.g, 50, 20, false, "b", "a"), 100.0f);
  const auto xs = position::position_x(f.g);
  EXPECT_EQ(*xs.find("a"), 0.0f);
  EXPECT_EQ(*xs.find("b"), 100.0f);
}

TEST(Position, SideLabelsShiftTheSeparation) {
  Flat f;
  f.place("d", 0, 0, 30, 10, "edge-label");
  f.g.node_mut("d")->label_position = "r";
  f.place("n", 0, 1, 40);
  struct Case {
    bool reverse;
    const char* v;
    const char* w;
    float expected;
  };
  // n right of d needs 85 in both directions; n left of d needs 55.
  for (const Case& c : {Case{false, "n", "d", 85}, Case{true, "d", "n", 85}, Case{false, "d", "n", 55},
                        Case{true, "n", "d", 55}}) {
    EXPECT_EQ(position::sep(f.g, 50, 20, c.reverse, c.v, c.w), c.expected) << c.v << " after " << c.w;
  }
}

TEST(Position, FixedAlignmentIsTakenExactly) {
  // Four predecessors: the lower median (p1) is tried first going left, p2 going right.
  Flat f;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string p = testing::numbered("p", i);
    f.place(p, 0, i);
    f.g.set_edge(p, "v");
  }
  f.place("v", 1, 0);
  f.g.graph().alignment = "ul";
  auto xs = position::position_x(f.g);
  EXPECT_EQ(*xs.find("p1"), 60.0f);
  EXPECT_EQ(*xs.find("v"), 60.0f);
  f.g.graph().alignment = "ur";
  xs = position::position_x(f.g);
  EXPECT_EQ(*xs.find("v"), *xs.find("p2"));
  f.g.graph().alignment = "UL";
  xs = position::position_x(f.g);
  for (const auto& [v, x] : xs) EXPECT_EQ(x, 0.0f) << v;
}

TEST(Position, ShortEdgeCrossingALongEdgeIsAConflict) {
  // d1→d2 is an inner segment; a→b crosses it.
  Flat f;
  f.place("a", 0, 0);
  f.place("d1", 0, 1, 0, 0, "edge");
  f.place("d2", 1, 0, 0, 0, "edge");
  f.place("b", 1, 1);
  f.g.set_edge("d1", "d2");
  f.g.set_edge("a", "b");
  const std::vector<std::vector<std::string>> layering = {ids({"a", "d1"}), ids({"d2", "b"})};
  const auto conflicts = position::find_type_1_conflicts(f.g, layering);
  EXPECT_TRUE(position::has_conflict(conflicts, "b", "a"));
  EXPECT_FALSE(position::has_conflict(conflicts, "d1", "d2"));
}

TEST(Position, InnerSegmentsCrossingABorderAreConflictsAndBoundsAreSigned) {
  Flat f;
  f.place("bl0", 0, 0, 0, 0, "border");
  f.place("d1", 0, 1, 0, 0, "edge");
  f.place("d2", 1, 0, 0, 0, "edge");
  f.place("bl1", 1, 1, 0, 0, "border");
  f.g.set_edge("bl0", "bl1");
  f.g.set_edge("d1", "d2");
  auto conflicts = position::find_type_2_conflicts(f.g, {ids({"bl0", "d1"}), ids({"d2", "bl1"})});
  EXPECT_TRUE(position::has_conflict(conflicts, "d1", "d2"));

  // Without borders the bounds stay at −1 and the north layer's length: nothing crosses.
  Flat plain;
  plain.place("d1", 0, 0, 0, 0, "edge");
  plain.place("d2", 1, 0, 0, 0, "edge");
  plain.g.set_edge("d1", "d2");
  EXPECT_TRUE(position::find_type_2_conflicts(plain.g, {ids({"d1"}), ids({"d2"})}).empty());
}

TEST(Position, BordersStayStraightWhereLongEdgesCrossTheSubgraph) {
  // A subgraph between bl and br on two ranks. The long edge x→y crosses all of it, which makes
  // the type-1 scan lose its bounds, and the edge m→z leaves it across the right border. Unless
  // m→z is a conflict, one alignment joins m to z before the right border and splits the border
  // there, and the averaged border bends between the ranks.
  Flat f;
  const std::vector<std::vector<std::string>> ranks = {ids({"x", "bl0", "m", "br0"}),
                                                       ids({"bl1", "br1", "y", "z"})};
  for (std::size_t r = 0; r < ranks.size(); ++r) {
    for (std::size_t k = 0; k < ranks[r].size(); ++k) {
      const std::string& v = ranks[r][k];
      const bool border = v[0] == 'b';
      f.place(v, static_cast<std::int32_t>(r), k, v == "z" ? 80 : 0, 0,
              v == "z" ? std::nullopt : std::optional<std::string>(border ? "border" : "edge"));
    }
  }
  for (const char* v : {"bl0", "bl1"}) f.g.node_mut(v)->border_type = BorderSide::Left;
  for (const char* v : {"br0", "br1"}) f.g.node_mut(v)->border_type = BorderSide::Right;
  f.g.set_edge("bl0", "bl1");
  f.g.set_edge("br0", "br1");
  f.g.set_edge("x", "y");
  f.g.set_edge("m", "z");
  const auto xs = position::position_x(f.g);
  EXPECT_EQ(*xs.find("bl0"), *xs.find("bl1"));
  EXPECT_EQ(*xs.find("br0"), *xs.find("br1"));
}

TEST(Position, PositionWritesCentresOfLeafNodesOnly) {
  Graph g = testing::compound_graph();
  GraphNode n = testing::sized(40, 20);
  n.rank = 0;
  n.order = 0;
  g.set_node("a", n);
  n.order = 1;
  g.set_node("b", n);
  g.set_parent("a", std::string("C"));
  g.node_mut("C")->x = -1;
  position::position(g);
  EXPECT_EQ(g.node("a")->x, 0.0f);
  EXPECT_EQ(g.node("b")->x, 90.0f);
  EXPECT_EQ(g.node("a")->y, 10.0f);
  EXPECT_EQ(g.node("C")->x, -1.0f);
}

// Random layered graphs with long edges (dummy chains) and one subgraph frame (a left and a
// right border chain around a few members): compaction keeps every layer's order and
// separations and both borders straight; over all rounds it shortens the edges. (On small
// graphs the drawing may get wider: lower parts shift under their edges.)
TEST(Position, CompactionAndSimplexKeepSeparationsAndFramesAndShortenEdges) {
  std::uint32_t state = 2024;
  auto next = [&](std::uint32_t n) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % n;
  };
  double saved = 0.0;
  double simplex_saved = 0.0;
  for (int round = 0; round < 25; ++round) {
    Flat f;
    f.g.graph().node_separation = 50;
    f.g.graph().edge_separation = 20;
    const int ranks = 4 + static_cast<int>(next(6));
    std::vector<std::vector<std::string>> layers(static_cast<std::size_t>(ranks));
    auto add = [&](int rank, float width, std::optional<std::string> dummy = std::nullopt) {
      auto& layer = layers[static_cast<std::size_t>(rank)];
      const std::string v = testing::numbered("v", static_cast<int>(f.g.node_count()));
      f.place(v, rank, layer.size(), width, 10, std::move(dummy));
      layer.push_back(v);
      return v;
    };
    // The frame runs through ranks 1 and 2, first in each layer.
    std::string left_above;
    std::string right_above;
    for (int rank = 1; rank <= 2; ++rank) {
      const std::string l = add(rank, 0, "border");
      f.g.node_mut(l)->border_type = BorderSide::Left;
      add(rank, 30);
      const std::string r = add(rank, 0, "border");
      f.g.node_mut(r)->border_type = BorderSide::Right;
      if (rank == 2) {
        f.g.set_edge(left_above, l);
        f.g.set_edge(right_above, r);
      }
      left_above = l;
      right_above = r;
    }
    for (int rank = 0; rank < ranks; ++rank) {
      const int count = 2 + static_cast<int>(next(5));
      for (int i = 0; i < count; ++i) add(rank, 20 + static_cast<float>(next(40)));
    }
    std::vector<std::pair<std::string, std::string>> edges;
    for (int rank = 0; rank + 1 < ranks; ++rank) {
      const auto& here = layers[static_cast<std::size_t>(rank)];
      for (int k = 0; k < 4; ++k) {
        const std::string from = here[next(static_cast<std::uint32_t>(here.size()))];
        if (f.g.node(from)->dummy == "border") continue;
        // A long edge: a chain of dummies at the end of each layer it crosses.
        const int span = 1 + static_cast<int>(next(3));
        std::string at = from;
        for (int step = 1; step <= span && rank + step < ranks; ++step) {
          const auto& below = layers[static_cast<std::size_t>(rank + step)];
          std::string to = step == span || rank + step + 1 == ranks
                               ? below[next(static_cast<std::uint32_t>(below.size()))]
                               : add(rank + step, 0, "edge");
          if (f.g.node(to)->dummy == "border") to = below.back();
          f.g.set_edge(at, to);
          at = to;
          if (f.g.node(to)->dummy != "edge") break;
        }
      }
    }
    const position::Coords before = position::position_x(f.g);
    const position::Coords compacted = position::compact_x(f.g, before);
    const position::Coords optimal = position::simplex_x(f.g, compacted);
    // What the simplex lowers: the sideways length of the edges, segments of long edges weighing
    // more, plus the drawing's width weighed once per layer.
    auto weighted = [&](const position::Coords& xs) {
      double total = 0.0;
      for (const Edge& e : f.g.edges()) {
        const int dummies = (f.g.node(e.v)->dummy == "edge") + (f.g.node(e.w)->dummy == "edge");
        total += (dummies == 2 ? 8.0 : dummies == 1 ? 2.0 : 1.0) * std::fabs(*xs.find(e.v) - *xs.find(e.w));
      }
      double lo = 1e30;
      double hi = -1e30;
      for (const auto& layer : layers) {
        for (const std::string& v : layer) {
          lo = std::min(lo, static_cast<double>(*xs.find(v) - f.g.node(v)->width / 2));
          hi = std::max(hi, static_cast<double>(*xs.find(v) + f.g.node(v)->width / 2));
        }
      }
      return total + static_cast<double>(layers.size()) * (hi - lo);
    };
    EXPECT_LE(weighted(optimal), weighted(compacted) + 1e-3) << "round " << round;
    simplex_saved += weighted(compacted) - weighted(optimal);
    for (const position::Coords* step : {&compacted, &optimal}) {
    const position::Coords& after = *step;
    auto measure = [&](const position::Coords& xs, double& length, double& width) {
      length = 0.0;
      for (const Edge& e : f.g.edges()) length += std::fabs(*xs.find(e.v) - *xs.find(e.w));
      double lo = 1e30;
      double hi = -1e30;
      for (const auto& layer : layers) {
        for (const std::string& v : layer) {
          lo = std::min(lo, static_cast<double>(*xs.find(v) - f.g.node(v)->width / 2));
          hi = std::max(hi, static_cast<double>(*xs.find(v) + f.g.node(v)->width / 2));
        }
      }
      width = hi - lo;
    };
    double length_before = 0;
    double width_before = 0;
    double length_after = 0;
    double width_after = 0;
    measure(before, length_before, width_before);
    measure(after, length_after, width_after);
    EXPECT_GT(width_after, 0.0);
    saved += length_before - length_after;
    for (const auto& layer : layers) {
      for (std::size_t i = 1; i < layer.size(); ++i) {
        const float needed = position::sep(f.g, 50, 20, false, layer[i], layer[i - 1]);
        EXPECT_GE(*after.find(layer[i]) - *after.find(layer[i - 1]), needed - 1e-3f)
            << "round " << round << " " << layer[i - 1] << " " << layer[i];
      }
    }
    EXPECT_EQ(*after.find(layers[1].front()), *after.find(layers[2].front())) << "round " << round;
    EXPECT_EQ(*after.find(layers[1][2]), *after.find(layers[2][2])) << "round " << round;
    }
  }
  EXPECT_GT(saved, 0.0);
  EXPECT_GT(simplex_saved, 0.0);
}

}  // namespace
}  // namespace orvex::layout
