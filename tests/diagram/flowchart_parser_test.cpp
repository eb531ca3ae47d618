/*
 * Turns small Mermaid flowchart sources into a FlowchartGraph and compares the statements, or the
 * error, that come out. Sources go through parse, and the results are read back by position with
 * node_at and edge_at, so the order of statements is part of what is checked: a line's nodes come
 * first, then its edges. Rejected sources go through mermaid_error_of and are compared with a
 * whole MermaidError, which pins the line number and the exact message. NormalizeLabel skips the
 * parser and calls the label clean-up directly.
 */
#include "diagram/flowchart_parser.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace orvex::diagram {
namespace {

using test::mermaid_error_of;

FlowchartGraph parse(const std::string& body) { return parse_mermaid(body); }

// A wrong index throws from at() and a wrong statement kind throws from std::get, so a mismatch
// fails the test instead of reading something else. The returned reference points into g, so the
// graph must be held in a variable that outlives it; a temporary from parse would leave it
// dangling.
const Node& node_at(const FlowchartGraph& g, std::size_t i) {
  return std::get<Node>(g.statements.at(i).value);
}
const Edge& edge_at(const FlowchartGraph& g, std::size_t i) {
  return std::get<Edge>(g.statements.at(i).value);
}

TEST(FlowchartParser, DeclarationErrors) {
  struct Case {
    std::string body;
    MermaidError error;
  } cases[] = {
      {"", MermaidError::parse(1, "Expected graph declaration")},
      {"\n%% only a comment\n", MermaidError::parse(3, "Expected graph declaration")},
      {"Graph TD", MermaidError::parse(1, "Expected 'graph' or 'flowchart' declaration")},
      {"graph\tTD", MermaidError::parse(1, "Expected 'graph' or 'flowchart' declaration")},
      {"\n%% c\ngraph;", MermaidError::parse(3, "Expected 'graph' or 'flowchart' declaration")},
      {"graph TR", MermaidError::invalid_direction("TR")},
      {"graph TD;", MermaidError::invalid_direction("TD;")},
      {"flowchart-elk TD", MermaidError::unsupported_diagram("flowchart-elk")},
      {"classDiagram-v2", MermaidError::unsupported_diagram("classDiagram-v2")},
      {"pie title x", MermaidError::unsupported_diagram("pie")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mermaid_error_of([&] { parse(c.body); }), c.error) << c.body;
  }
}

// Unlike the keyword, the direction is read in any case, TD and TB mean the same, and words after
// it are ignored.
TEST(FlowchartParser, Directions) {
  EXPECT_EQ(parse("graph TD").direction, Direction::TopToBottom);
  EXPECT_EQ(parse("graph tb").direction, Direction::TopToBottom);
  EXPECT_EQ(parse("flowchart BT").direction, Direction::BottomToTop);
  EXPECT_EQ(parse("graph lr extra words").direction, Direction::LeftToRight);
  EXPECT_EQ(parse("graph RL").direction, Direction::RightToLeft);
}

// A missing label and an empty one differ: "A" gives nullopt, "A(( ))" gives "" after trimming.
// With no id before the bracket, the id is made from the label without its spaces and punctuation,
// so "[Hello, world!]" becomes Helloworld, yet the ">Flag]" form keeps an empty id. Two-character
// openers have to win over their first character, or "A([Text])" would read as a rounded box
// labelled "[Text]".
TEST(FlowchartParser, NodeShapes) {
  struct Case {
    std::string line;
    std::string id;
    std::optional<std::string> label;
    NodeShape shape;
  } cases[] = {
      {"A", "A", std::nullopt, NodeShape::Rectangle},
      {"A_1", "A_1", std::nullopt, NodeShape::Rectangle},
      {"A[Text]", "A", "Text", NodeShape::Rectangle},
      {"A(Text)", "A", "Text", NodeShape::RoundedRect},
      {"A([Text])", "A", "Text", NodeShape::Stadium},
      {"A{Text}", "A", "Text", NodeShape::Rhombus},
      {"A{{Text}}", "A", "Text", NodeShape::Hexagon},
      {"A>Text]", "A", "Text", NodeShape::Asymmetric},
      {"A[[Text]]", "A", "Text", NodeShape::Subroutine},
      {"A[(Text)]", "A", "Text", NodeShape::Cylinder},
      {"A((Text))", "A", "Text", NodeShape::Circle},
      {"A(( ))", "A", "", NodeShape::Circle},
      {"(Start)", "Start", "Start", NodeShape::RoundedRect},
      {"[Hello, world!]", "Helloworld", "Hello, world!", NodeShape::Rectangle},
      {">Flag]", "", "Flag", NodeShape::Asymmetric},
      {"A[\"quoted [x]\"]", "A", "quoted [x]", NodeShape::Rectangle},
      {"A[a &lt;b&gt; c]", "A", "a <b> c", NodeShape::Rectangle},
  };
  for (const Case& c : cases) {
    FlowchartGraph g = parse("graph TD\n" + c.line);
    ASSERT_EQ(g.statements.size(), 1u) << c.line;
    const Node& n = node_at(g, 0);
    EXPECT_EQ(n.id, c.id) << c.line;
    EXPECT_EQ(n.label, c.label) << c.line;
    EXPECT_EQ(n.shape, c.shape) << c.line;
  }
  // Lines that are neither a node nor a known statement are dropped without an error, so these
  // bodies give an empty graph.
  EXPECT_TRUE(parse("graph TD\ntwo words").statements.empty());
  EXPECT_TRUE(parse("graph TD\nclassDef x fill:#f00").statements.empty());
}

// A label may sit in pipes after the operator or between its two halves. In the second form the
// closing half picks the kind: "-- text -->" is an Arrow, "-- text ---" is Open. A trailing
// semicolon is not stripped from the target, and "two words" is accepted as an endpoint although
// the same text alone on a line makes no node.
TEST(FlowchartParser, EdgeForms) {
  struct Case {
    std::string line;
    EdgeKind kind;
    std::optional<std::string> label;
    std::string to;
  } cases[] = {
      {"A --> B", EdgeKind::Arrow, std::nullopt, "B"},
      {"A --- B", EdgeKind::Open, std::nullopt, "B"},
      {"A -.-> B", EdgeKind::DottedArrow, std::nullopt, "B"},
      {"A -.- B", EdgeKind::Dotted, std::nullopt, "B"},
      {"A ==> B", EdgeKind::ThickArrow, std::nullopt, "B"},
      {"A === B", EdgeKind::Thick, std::nullopt, "B"},
      {"A -->|text| B", EdgeKind::Arrow, "text", "B"},
      {"A ---|text| B", EdgeKind::Open, "text", "B"},
      {"A -.->| a b |B", EdgeKind::DottedArrow, "a b", "B"},
      {"A ==>|x| B", EdgeKind::ThickArrow, "x", "B"},
      {"A -- text --> B", EdgeKind::Arrow, "text", "B"},
      {"A -- text --- B", EdgeKind::Open, "text", "B"},
      {"A -. text .-> B", EdgeKind::DottedArrow, "text", "B"},
      {"A -. text .- B", EdgeKind::Dotted, "text", "B"},
      {"A == text ==> B", EdgeKind::ThickArrow, "text", "B"},
      {"A == text === B", EdgeKind::Thick, "text", "B"},
      {"A --> B;", EdgeKind::Arrow, std::nullopt, "B;"},
      {"A-->B", EdgeKind::Arrow, std::nullopt, "B"},
      {"A --> two words", EdgeKind::Arrow, std::nullopt, "two words"},
  };
  for (const Case& c : cases) {
    FlowchartGraph g = parse("graph TD\n" + c.line);
    ASSERT_FALSE(g.statements.empty()) << c.line;
    // The edge is taken from the end because the number of nodes before it varies: an endpoint
    // that is not a valid node adds no statement of its own.
    const Edge& e = edge_at(g, g.statements.size() - 1);
    EXPECT_EQ(e.from, "A") << c.line;
    EXPECT_EQ(e.to, c.to) << c.line;
    EXPECT_EQ(e.kind, c.kind) << c.line;
    EXPECT_EQ(e.label, c.label) << c.line;
  }
}

TEST(FlowchartParser, EdgeChains) {
  FlowchartGraph g = parse("graph LR\nA[Start] -->|go| B --- C{Choice} ==> D");
  // Four nodes at 0 to 3, then three edges at 4 to 6. Each middle node is stated once, though it
  // ends one edge and starts the next.
  ASSERT_EQ(g.statements.size(), 7u);
  EXPECT_EQ(node_at(g, 0).id, "A");
  EXPECT_EQ(node_at(g, 1).id, "B");
  EXPECT_EQ(node_at(g, 2).shape, NodeShape::Rhombus);
  EXPECT_EQ(node_at(g, 3).id, "D");
  EXPECT_EQ(edge_at(g, 4).label, "go");
  EXPECT_EQ(edge_at(g, 5).from, "B");
  EXPECT_EQ(edge_at(g, 5).to, "C");

  // A trailing operator adds nothing; dashes inside brackets belong to the label.
  FlowchartGraph trailing = parse("graph TD\nA --> B -->");
  EXPECT_EQ(trailing.statements.size(), 3u);
  FlowchartGraph dashes = parse("graph TD\nA[Label with -- dashes] --> B");
  EXPECT_EQ(node_at(dashes, 0).label, "Label with -- dashes");
  EXPECT_EQ(edge_at(dashes, 2).to, "B");

  // A bare reference that is not a node gives an endpoint but no node statement.
  FlowchartGraph amp = parse("graph TD\nA & B --> C");
  ASSERT_EQ(amp.statements.size(), 2u);
  EXPECT_EQ(edge_at(amp, 1).from, "A & B");
}

// The message quotes the text from the bad operator onward, not the whole line, and a valid edge
// earlier on the line does not save it. "-- C" opens a label that no second half closes, unlike
// the bare trailing "-->" that EdgeChains accepts.
TEST(FlowchartParser, InvalidEdgeSyntaxNamesTheRest) {
  EXPECT_EQ(mermaid_error_of([] { parse("graph TD\n\nA --o B"); }),
            MermaidError::parse(3, "Invalid edge syntax: --o B"));
  EXPECT_EQ(mermaid_error_of([] { parse("graph TD\nA --> B -- C"); }),
            MermaidError::parse(2, "Invalid edge syntax: -- C"));
}

// A markdown string that runs over lines is one statement on its first line; every line still
// counts for the lines errors name, and a string never closed takes no later line.
TEST(FlowchartParser, AMarkdownStringOverLines) {
  // A, B, their edge and C make four statements. The quotes, backticks and the second line's
  // indent are removed from the label, but the ** marks stay.
  FlowchartGraph g = parse("graph TD\nA[\"`one\n   **two**`\"] --> B\nC");
  ASSERT_EQ(g.statements.size(), 4u);
  EXPECT_EQ(node_at(g, 0).label, "one\n**two**");
  EXPECT_EQ(node_at(g, 3).id, "C");
  EXPECT_EQ(mermaid_error_of([] { parse("graph TD\nA[\"`one\ntwo`\"]\nA --o B"); }),
            MermaidError::parse(4, "Invalid edge syntax: --o B"));
  // Had the open string swallowed the rest of the body, no edge to C would exist.
  FlowchartGraph open = parse("graph TD\nA[\"`never closed\nB --> C");
  EXPECT_EQ(edge_at(open, open.statements.size() - 1).to, "C");
}

TEST(FlowchartParser, Subgraphs) {
  FlowchartGraph g = parse(
      "graph TD\n"
      "subgraph S1[First one]\n"
      "  A --> B\n"
      "  subgraph inner\n"
      "    C\n"
      "  end\n"
      "end\n"
      "subgraph one two\n"
      "end\n"
      "subgraph three four\n"
      "end\n"
      "subgraph X[unclosed\n"
      "end\n"
      "D\n");
  // S1, the two generated ids, "X[unclosed" and D make five; inner is counted within S1, after A,
  // B and their edge.
  ASSERT_EQ(g.statements.size(), 5u);
  const auto& s1 = std::get<Subgraph>(g.statements[0].value);
  EXPECT_EQ(s1.id, "S1");
  EXPECT_EQ(s1.title, "First one");
  ASSERT_EQ(s1.statements.size(), 4u);
  const auto& inner = std::get<Subgraph>(s1.statements[3].value);
  EXPECT_EQ(inner.id, "inner");
  EXPECT_EQ(inner.title, std::nullopt);
  // A title of several words without brackets gets a generated id. The counter starts at 0 and
  // moves only for such titles: S1 and inner came earlier and used no number.
  EXPECT_EQ(std::get<Subgraph>(g.statements[1].value).id, "subGraph0");
  EXPECT_EQ(std::get<Subgraph>(g.statements[1].value).title, "one two");
  EXPECT_EQ(std::get<Subgraph>(g.statements[2].value).id, "subGraph1");
  EXPECT_EQ(std::get<Subgraph>(g.statements[3].value).id, "X[unclosed");
  EXPECT_EQ(node_at(g, 4).id, "D");

  // A stray "end" ends the diagram; an unclosed subgraph runs to the end of the body.
  EXPECT_EQ(parse("graph TD\nA\nend\nB").statements.size(), 1u);
  FlowchartGraph open = parse("graph TD\nsubgraph S\nA");
  EXPECT_EQ(std::get<Subgraph>(open.statements[0].value).statements.size(), 1u);
}

// Nesting of exactly kMaxSubgraphDepth is accepted, here with every subgraph left unclosed. The
// second body is deep enough that recursion without a limit could exhaust the stack, so the parser
// has to stop with an ordinary parse error.
TEST(FlowchartParser, NestingDepthIsBounded) {
  std::string ok = "graph TD\n";
  for (int i = 0; i < kMaxSubgraphDepth; ++i) ok += "subgraph s" + std::to_string(i) + "\n";
  EXPECT_NO_THROW(parse(ok + "A\n"));

  std::string deep = "graph TD\n";
  for (int i = 0; i < 100000; ++i) deep += "subgraph s\n";
  std::optional<MermaidError> error = mermaid_error_of([&] { parse(deep); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, MermaidError::Kind::Parse);
  EXPECT_EQ(error->line, static_cast<std::size_t>(kMaxSubgraphDepth) + 2);
}

// Commas separate the pairs and the first colon splits each one, so "color:red:x" keeps "red:x" as
// its value. An entry with no colon, such as "bogus", is skipped without losing its neighbours.
// "style" with nothing after it is no style statement but a node of that name.
TEST(FlowchartParser, StyleStatements) {
  FlowchartGraph g = parse("graph TD\nstyle A fill:#f9f, stroke : #333 ,bogus, color:red:x\nstyle B\nstyle");
  ASSERT_EQ(g.statements.size(), 3u);
  const auto& a = std::get<StyleStatement>(g.statements[0].value);
  EXPECT_EQ(a.node_id, "A");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(a.styles, (Pairs{{"fill", "#f9f"}, {"stroke", "#333"}, {"color", "red:x"}}));
  EXPECT_EQ(std::get<StyleStatement>(g.statements[1].value).node_id, "B");
  EXPECT_EQ(node_at(g, 2).id, "style");
}

// Quotes are removed only as a pair, so a lone one stays. Entities are decoded once: "&amp;lt;"
// must end as "&lt;", not as "<". Line breaks come from br tags in any case and also from a
// backslash followed by n.
TEST(FlowchartParser, NormalizeLabel) {
  EXPECT_EQ(normalize_label("  'quoted'  "), "quoted");
  EXPECT_EQ(normalize_label("\"x\""), "x");
  EXPECT_EQ(normalize_label("'"), "'");
  EXPECT_EQ(normalize_label("&amp;lt;"), "&lt;");
  EXPECT_EQ(normalize_label("&quot;a&#39;&apos;"), "\"a''");
  EXPECT_EQ(normalize_label("a<br>b<br/>c<BR />d\\ne"), "a\nb\nc\nd\ne");
}

}  // namespace
}  // namespace orvex::diagram
