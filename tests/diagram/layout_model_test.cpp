/*
 * Checks the model LayoutEngine builds from a parsed graph before anything is placed: node sizes,
 * labels, colours, order of appearance and subgraph membership. Most tests parse a short diagram
 * text, construct an engine from it and read the results back through its accessors, so the parser
 * is exercised along the way. The size tests call the measuring methods directly with a label and
 * a shape, which need not occur in the graph. The segment clipping test uses free functions and
 * needs no graph.
 */
#include "diagram/layout_model.h"

#include <cmath>
#include <limits>
#include <tuple>

#include <gtest/gtest.h>

#include "diagram/flowchart_parser.h"
#include "diagram/state_parser.h"

namespace orvex::diagram {
namespace {

using Size = std::pair<double, double>;

TEST(LayoutModel, FlowchartNodeSizes) {
  FlowchartGraph g = parse_mermaid("graph TD");
  LayoutEngine engine(g, LayoutOptions{});
  // At the default font "Hello" measures 40 by 20. A rectangle adds 60 and 30 to that, giving 100
  // by 50; a rhombus is a square whose side is text width plus text height plus 30, here 90.
  struct Case {
    NodeShape shape;
    double width, height;
  } cases[] = {
      {NodeShape::Rectangle, 100, 50},   {NodeShape::RoundedRect, 70, 50},
      {NodeShape::Stadium, 63.75, 35},   {NodeShape::Asymmetric, 63.75, 35},
      {NodeShape::Rhombus, 90, 90},      {NodeShape::Hexagon, 77.5 * 7 / 6, 35},
      {NodeShape::Subroutine, 71, 35},   {NodeShape::Cylinder, 55, 35 + 3 * (27.5 / 3.6)},
      {NodeShape::Circle, 55, 55},
  };
  for (const Case& c : cases) {
    auto [w, h] = engine.measure_node("Hello", c.shape);
    EXPECT_DOUBLE_EQ(w, c.width) << static_cast<int>(c.shape);
    EXPECT_DOUBLE_EQ(h, c.height) << static_cast<int>(c.shape);
  }
  EXPECT_NEAR(engine.measure_node("Hello", NodeShape::Hexagon).first, 90.4166, 1e-4);
  EXPECT_NEAR(engine.measure_node("Hello", NodeShape::Cylinder).second, 57.9166, 1e-4);
  EXPECT_EQ(engine.measure_node("", NodeShape::Rectangle), (Size{60, 30}));
  auto [w, h] = engine.measure_node("one\ntwo", NodeShape::Rectangle);
  EXPECT_DOUBLE_EQ(w, 24 + 60);
  // The second line adds 15.4 rather than another 20, so text height is not a plain multiple of
  // the line count.
  EXPECT_NEAR(h, 35.4 + 30, 1e-9);
  // A blank label yields no box at all, not one of zero size.
  EXPECT_EQ(engine.edge_label_dimensions(" "), std::nullopt);
  EXPECT_EQ(engine.edge_label_dimensions("yes"), (Size{28, 24}));
}

TEST(LayoutModel, StateModeSizes) {
  FlowchartGraph g = parse_state_diagram("stateDiagram\n[*] --> Hello");
  LayoutEngine engine(g, LayoutOptions{});
  ASSERT_TRUE(engine.is_state_diagram());
  auto [w, h] = engine.measure_node("Hello", NodeShape::RoundedRect);
  EXPECT_NEAR(w, 61.5, 1e-9);
  EXPECT_EQ(h, 42);
  EXPECT_NEAR(engine.measure_node("Hello", NodeShape::Rhombus).first, 51.5, 1e-9);
  EXPECT_EQ(engine.measure_node("", NodeShape::StateStart), (Size{14, 14}));
  EXPECT_EQ(engine.measure_node("", NodeShape::ForkJoin), (Size{70, 7}));
  // The size stored at construction must equal what measure_node returns for the same label and
  // shape.
  EXPECT_EQ(engine.nodes().at("Hello").width, w);

  // Without start, end, fork or join the same diagram is a flowchart.
  FlowchartGraph plain = parse_state_diagram("stateDiagram\nA --> B");
  EXPECT_FALSE(LayoutEngine(plain, LayoutOptions{}).is_state_diagram());
}

TEST(LayoutModel, FontSizeFallsBackTo14) {
  FlowchartGraph g = parse_mermaid("graph TD");
  for (double size : {0.0, -3.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    LayoutOptions options;
    options.font_size = size;
    EXPECT_EQ(LayoutEngine(g, options).measure_node("Hello", NodeShape::Rectangle), (Size{100, 50}));
  }
  LayoutOptions big;
  big.font_size = 28;
  // Only the text doubles, to 80 by 40; the padding of 60 and 30 stays fixed.
  EXPECT_EQ(LayoutEngine(g, big).measure_node("Hello", NodeShape::Rectangle), (Size{140, 70}));
}

TEST(LayoutModel, ClipsSegmentsToBoxes) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Through the box [10, 20] x [0, 10]: from a quarter of the way to three quarters.
  auto [t0, t1] = clip_segment({0, 5}, {40, 5}, 10, 0, 20, 10);
  // Results are fractions of the segment's length from its first point: x runs from 0 to 40, so
  // the sides at 10 and 20 give 0.25 and 0.5.
  EXPECT_DOUBLE_EQ(t0, 0.25);
  EXPECT_DOUBLE_EQ(t1, 0.5);
  EXPECT_TRUE(segment_enters_box({0, 5}, {40, 5}, 10, 0, 20, 10));
  // Backwards, and on a slant through a band unbounded along x.
  std::tie(t0, t1) = clip_segment({40, 5}, {0, 5}, 10, 0, 20, 10);
  EXPECT_DOUBLE_EQ(t0, 0.5);
  EXPECT_DOUBLE_EQ(t1, 0.75);
  std::tie(t0, t1) = clip_segment({0, 20}, {100, 0}, -kInf, 5, kInf, 10);
  // Only y limits this one: it falls from 20 to 0, passing 10 halfway and 5 at three quarters.
  EXPECT_DOUBLE_EQ(t0, 0.5);
  EXPECT_DOUBLE_EQ(t1, 0.75);
  // Along a side, past a corner, short of the box: nothing inside.
  EXPECT_FALSE(segment_enters_box({0, 10}, {40, 10}, 10, 0, 20, 10));
  // The diagonal meets the box only at its corner (10, 10), an overlap of no length.
  EXPECT_FALSE(segment_enters_box({0, 0}, {20, 20}, 10, 0, 20, 10));
  EXPECT_FALSE(segment_enters_box({0, 5}, {10, 5}, 10, 0, 20, 10));
  std::tie(t0, t1) = clip_segment({0, 5}, {5, 5}, 10, 0, 20, 10);
  // A miss is reported as t0 not below t1, so compare the two before using either as a position.
  EXPECT_GE(t0, t1);
}

TEST(LayoutModel, CollectsNodesInOrderOfFirstAppearance) {
  FlowchartGraph g = parse_mermaid("graph TD\nA --> B\nB{Decide}\nB\nC");
  LayoutEngine engine(g, LayoutOptions{});
  const NodeInfo& b = engine.nodes().at("B");
  // B takes its place from the edge, where it comes second. Its label and shape come from the
  // later definition, and the bare B after that does not reset them.
  EXPECT_EQ(b.order, 1u);
  EXPECT_EQ(b.label, "Decide");
  EXPECT_EQ(b.shape, NodeShape::Rhombus);
  EXPECT_EQ(b.width, 48 + 20 + 30);
  EXPECT_EQ(engine.nodes().at("C").order, 2u);
  EXPECT_EQ(engine.nodes().at("A").label, "A");
}

TEST(LayoutModel, StylesKeepTheLastStatement) {
  FlowchartGraph g = parse_mermaid("graph TD\nA\nstyle A fill:#f9f,stroke:#333,fill:#000");
  LayoutEngine first(g, LayoutOptions{});
  // Within one statement the first fill wins.
  EXPECT_EQ(first.get_node_colors("A"),
            (std::pair<std::optional<std::string>, std::optional<std::string>>{"#f9f", "#333"}));
  FlowchartGraph again = parse_mermaid("graph TD\nA\nstyle A fill:#f9f,stroke:#333\nstyle A stroke:#111");
  LayoutEngine second(again, LayoutOptions{});
  // A later statement replaces the earlier one whole, so the fill is lost along with the old
  // stroke.
  EXPECT_EQ(second.get_node_colors("A").first, std::nullopt);
  EXPECT_EQ(second.get_node_colors("A").second, "#111");
  EXPECT_EQ(second.get_node_colors("B").second, std::nullopt);
}

TEST(LayoutModel, SubgraphsClaimNodesOnce) {
  FlowchartGraph g = parse_mermaid(
      "graph TD\nA\nsubgraph T\n  X\nend\nsubgraph S\n  A\n  X --> Y\nend\nS\nQ --> S");
  LayoutEngine engine(g, LayoutOptions{});
  EXPECT_EQ(engine.node_parent().at("A"), "S");  // top level first, subgraph later
  // The first subgraph to mention a node keeps it, so the edge inside S does not move X out of T.
  EXPECT_EQ(engine.node_parent().at("X"), "T");
  EXPECT_EQ(engine.node_parent().at("Y"), "S");
  EXPECT_EQ(engine.nodes().count("S"), 0u);  // a node named like a subgraph is ignored
  EXPECT_EQ(engine.nodes().count("Q"), 1u);
  EXPECT_EQ(engine.node_parent().count("Q"), 0u);
  EXPECT_EQ(engine.nodes_in_subgraph_by_order("S"), (std::vector<std::string>{"A", "Y"}));
  ASSERT_EQ(engine.subgraphs().size(), 2u);
  EXPECT_EQ(engine.subgraphs()[1].label, "S");
  EXPECT_EQ(engine.edges().back().to, "S");
}

TEST(LayoutModel, DeepTreesAreWalkedWithoutRecursion) {
  // A tree built directly, not through the parser, nested far deeper than the parser allows.
  FlowchartGraph g;
  std::vector<Statement>* level = &g.statements;
  for (int i = 0; i < 5000; ++i) {
    level->push_back(Statement{Subgraph{"s" + std::to_string(i), std::nullopt, {}}});
    // Each vector gets a single push before the pointer moves inward; a second push could
    // reallocate and leave the pointer dangling.
    level = &std::get<Subgraph>(level->back().value).statements;
  }
  level->push_back(Statement{Node{"leaf", std::nullopt, NodeShape::StateEnd}});
  EXPECT_TRUE(graph_contains_state_shapes(g.statements));
  LayoutEngine engine(g, LayoutOptions{});
  EXPECT_EQ(engine.subgraphs().size(), 5000u);
  EXPECT_EQ(engine.node_parent().at("leaf"), "s4999");
  EXPECT_EQ(engine.subgraph_ids_in_mermaid_order().front(), "s0");
}

}  // namespace
}  // namespace orvex::diagram
