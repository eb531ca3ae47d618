/*
 * Feeds short state diagram sources to parse_state_diagram and compares the resulting graph, or
 * the error, with written-out expectations. Statements are read by position: nodes come first in
 * order of first mention, then edges in source order, so another ordering breaks the indexes used
 * here.
 */
#include "diagram/state_parser.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace orvex::diagram {
namespace {

using test::mermaid_error_of;

TEST(StateParser, StartEndAndTransitions) {
  FlowchartGraph g = parse_state_diagram(
      "%% leading comment\n\nstateDiagram-v2\n  [*] --> A\n  A --> B : next step\n"
      "  B --> [*]\n  B --> A :\n");
  EXPECT_EQ(g.direction, Direction::TopToBottom);
  // Four nodes and four edges. ASSERT rather than EXPECT, since the fixed indexes below would read
  // past the end of a shorter list.
  ASSERT_EQ(g.statements.size(), 8u);
  struct Expected {
    const char* id;
    NodeShape shape;
    bool labelled;
  } nodes[] = {{"__start", NodeShape::StateStart, false},
               {"A", NodeShape::RoundedRect, true},
               {"B", NodeShape::RoundedRect, true},
               {"__end", NodeShape::StateEnd, false}};
  for (std::size_t i = 0; i < 4; ++i) {
    const Node& n = std::get<Node>(g.statements[i].value);
    EXPECT_EQ(n.id, nodes[i].id);
    EXPECT_EQ(n.shape, nodes[i].shape);
    EXPECT_EQ(n.label.has_value(), nodes[i].labelled);
    if (n.label) {
      EXPECT_EQ(*n.label, n.id);
    }
  }
  const Edge& labelled = std::get<Edge>(g.statements[5].value);
  EXPECT_EQ(labelled.label, "next step");
  EXPECT_EQ(labelled.kind, EdgeKind::Arrow);
  EXPECT_EQ(std::get<Edge>(g.statements[6].value).to, "__end");
  // A colon with nothing after it leaves the edge without a label, not with an empty one.
  EXPECT_EQ(std::get<Edge>(g.statements[7].value).label, std::nullopt);
}

TEST(StateParser, DeclarationsSetShapes) {
  FlowchartGraph g = parse_state_diagram(
      "stateDiagram\nA --> C\nstate C <<choice>>\nC --> D\nstate F <<fork>>\nstate J <<join>>\n"
      "state P \"description\" as x {\n");
  ASSERT_EQ(g.statements.size(), 8u);
  // C is first mentioned by the transition, so it keeps place 1 after A; the later declaration
  // changes its shape and leaves its label.
  const Node& c = std::get<Node>(g.statements[1].value);
  EXPECT_EQ(c.shape, NodeShape::Rhombus);
  EXPECT_EQ(c.label, "C");
  const Node& f = std::get<Node>(g.statements[3].value);
  EXPECT_EQ(f.shape, NodeShape::ForkJoin);
  EXPECT_EQ(f.label, std::nullopt);
  EXPECT_EQ(std::get<Node>(g.statements[4].value).shape, NodeShape::ForkJoin);
  EXPECT_EQ(std::get<Node>(g.statements[5].value).id, "P");
}

TEST(StateParser, Errors) {
  struct Case {
    std::string body;
    MermaidError error;
  } cases[] = {
      {"", MermaidError::parse(1, "Expected 'stateDiagram' or 'stateDiagram-v2' declaration")},
      {"\n\ngraph TD", MermaidError::parse(3, "Expected 'stateDiagram' or 'stateDiagram-v2' declaration")},
      {"stateDiagram\nstate A {\n  B --> C\n}",
       MermaidError::parse(4, "Unrecognized stateDiagram line: }")},
      {"stateDiagram\n\nx", MermaidError::parse(3, "Unrecognized stateDiagram line: x")},
      {"stateDiagram\nnote right of A", MermaidError::parse(2, "Unrecognized stateDiagram line: note right of A")},
      {"stateDiagram\n%", MermaidError::parse(2, "Unrecognized stateDiagram line: %")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mermaid_error_of([&] { parse_state_diagram(c.body); }), c.error) << c.body;
  }
}

TEST(StateParser, EmptySourceMakesAStateWithEmptyId) {
  FlowchartGraph g = parse_state_diagram("stateDiagram\n --> A");
  EXPECT_EQ(std::get<Node>(g.statements[0].value).id, "");
}

}  // namespace
}  // namespace orvex::diagram
