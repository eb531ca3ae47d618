/*
 * Checks requirement diagrams from parsing to the finished SVG. The parser tests compare errors,
 * nodes and relations as values. The small drawings are compared byte for byte with markup put
 * together from head() and the body, so a change in layout, colour or attribute order shows up
 * there. The larger ones are read back through the shared drawing helpers and judged by rules
 * instead: text inside its box, boxes no wider than allowed, labels and lines clear of one
 * another.
 */
#include "diagram/structural/requirement_diagram.h"

#include <gtest/gtest.h>

#include <set>

#include "diagram/render.h"
#include "drawing_check.h"
#include "relation_lines.h"
#include "svg_text_boxes.h"
#include "test_util.h"

namespace orvex::diagram::requirement_diagram {
namespace {

using test::mermaid_error_of;

// Calls the renderer directly, past the choice of diagram kind; tests that also go through
// render_mermaid_to_svg check that both ways give the same text. The light theme is the default,
// and the colours written out in head() are the ones it gives.
std::string render(const std::string& text, const MermaidTheme& theme = MermaidTheme::light()) {
  return render_requirement_diagram_to_svg(text, theme);
}

// The start of every expected drawing, up to and including the opening tag of the edge path group.
// Three groups are left open, the outer one, the root and the edge paths, so the caller must close
// them around its labels and nodes. Sizes are passed as strings so that their formatting is
// compared too, and the width appears twice, in the view box and in max-width. Both markers are
// written even when no relation uses them.
std::string head(const std::string& width, const std::string& height) {
  return "<svg aria-roledescription=\"requirement\" role=\"graphics-document document\" viewBox=\"0 0 " + width +
         " " + height + "\" style=\"max-width: " + width +
         "px; background-color: #ffffff;\" class=\"requirementDiagram\" "
         "xmlns:xlink=\"http://www.w3.org/1999/xlink\" xmlns=\"http://www.w3.org/2000/svg\" width=\"100%\" "
         "id=\"my-svg\">"
         "<style>#my-svg{font-family:\"trebuchet ms\",verdana,arial,sans-serif;font-size:16px;fill:#333333;}"
         "#my-svg .relationshipLine{stroke:#333333;stroke-width:1;}#my-svg .node rect{fill:#ECECFF;"
         "stroke:#9370DB;stroke-width:1.3;}#my-svg .label{font-family:\"trebuchet ms\",verdana,arial,"
         "sans-serif;color:#333333;}#my-svg .label text,#my-svg span{fill:#333333;color:#333333;}"
         "#my-svg .labelBkg{background-color:rgba(232,232,232, 0.8);}</style>"
         "<g>"
         "<defs><marker orient=\"auto\" markerHeight=\"20\" markerWidth=\"20\" refY=\"10\" refX=\"0\" "
         "id=\"my-svg_requirement-requirement_containsStart\"><g fill=\"none\" stroke=\"#333333\" "
         "stroke-width=\"1\"><circle r=\"9\" cy=\"10\" cx=\"10\"/><line y2=\"10\" y1=\"10\" x2=\"19\" "
         "x1=\"1\"/><line x2=\"10\" x1=\"10\" y2=\"19\" y1=\"1\"/></g></marker></defs>"
         "<defs><marker orient=\"auto\" markerHeight=\"20\" markerWidth=\"20\" refY=\"10\" refX=\"20\" "
         "id=\"my-svg_requirement-requirement_arrowEnd\"><path d=\"M0,0 L20,10 M20,10 L0,20\" "
         "fill=\"none\" stroke=\"#333333\" stroke-width=\"1\"/></marker></defs>"
         "<g class=\"root\"><g class=\"clusters\"/><g class=\"edgePaths\">";
}

TEST(RequirementDiagram, ParseErrors) {
  struct Case {
    std::string text;
    MermaidError error;
  } cases[] = {
      {"", MermaidError::parse(1, "Expected 'requirementDiagram' declaration")},
      {"\n%% only\n", MermaidError::parse(1, "Expected 'requirementDiagram' declaration")},
      {"%% a\n%% b\ngraph TD", MermaidError::parse(3, "Expected 'requirementDiagram' declaration")},
      {"requirementDiagram\n\nrequirementDiagram",
       MermaidError::parse(3, "Unrecognized requirementDiagram line: requirementDiagram")},
      {"requirementDiagram\n}", MermaidError::parse(2, "Unrecognized requirementDiagram line: }")},
      {"requirementDiagram\ndirection XY", MermaidError::parse(2, "Invalid direction: XY")},
      {"requirementDiagram\nrequirement {", MermaidError::parse(2, "Expected name after 'requirement'")},
      {"requirementDiagram\nDesignConstraint {{", MermaidError::parse(2, "Expected name after 'DesignConstraint'")},
      {"requirementDiagram\nrequirement r1\n\nid: 1",
       MermaidError::parse(2, "Unrecognized requirementDiagram line: requirement r1")},
      {"requirementDiagram\nelement e1 {\n  type: x\n  docref\n}",
       MermaidError::parse(4, "Invalid property line: docref")},
      {"requirementDiagram\na -> b", MermaidError::parse(2, "Invalid relationship: a -> b")},
      {"requirementDiagram\na - uses ->  ", MermaidError::parse(2, "Invalid relationship: a - uses ->")},
      {"requirementDiagram\nb <- - a", MermaidError::parse(2, "Invalid relationship: b <- - a")},
      {"requirementDiagram\na - uses - > b",
       MermaidError::parse(2, "Unrecognized requirementDiagram line: a - uses - > b")},
  };
  for (const Case& c : cases) {
    // The parser is called without the renderer, so no layout or drawing code can be the source of
    // the error.
    EXPECT_EQ(mermaid_error_of([&] { parse_requirement_diagram(c.text); }), c.error) << c.text;
  }
}

// The rules packed into this source: block keywords, directions and the known risk and method
// values match in any case and come out in one spelling, while an unknown risk is kept as written.
// Trailing commas and one outer pair of quotes go, inner quotes stay. The first value of a
// property wins within a block. Text after an opening or closing brace on its line is ignored, and
// the brace may follow comments and blank lines.
TEST(RequirementDiagram, BlocksAndProperties) {
  RequirementDiagram d = parse_requirement_diagram(
      "requirementDiagram\n"
      "direction lr\n"
      "REQUIREMENT r1 {\n"
      "  id: 1,,\n"
      "  text: \"the \"main\" one\"\n"
      "  risk: MEDIUM\n"
      "  verifymethod: test\n"
      "  ID: ignored\n"
      "  %% comment\n"
      "}\n"
      "functionalRequirement r2{ id: inline }\n"
      "  id: 'two'\n"
      "  risk:  unusual  \n"
      "  verifyMethod: Analysis\n"
      "  verifymethod: test\n"
      "} trailing\n"
      "performanceRequirement r3\n"
      "%% between\n"
      "\n"
      "{ ignored\n"
      "  risk: low\n"
      "}\n"
      "element e1 {\n"
      "  type: \"simulation\"\n"
      "  docRef: ref.md\n"
      "}\n"
      "element e2 {\n"
      "  docref: a\n"
      "  docRef: b\n"
      "}\n"
      "element e1 {\n"
      "  type: replaced\n"
      "}\n"
      "designConstraint last");
  EXPECT_EQ(d.direction, Direction::LeftToRight);
  EXPECT_EQ(d.nodes.at("r1"), ReqNode(RequirementNode{"r1", "Requirement", "1", "the \"main\" one", "Medium", "Test"}));
  EXPECT_EQ(d.nodes.at("r2"),
            ReqNode(RequirementNode{"r2", "Functional Requirement", "two", "", "unusual", "Analysis"}));
  EXPECT_EQ(d.nodes.at("r3"), ReqNode(RequirementNode{"r3", "Performance Requirement", "", "", "Low", ""}));
  // A second block of the same name replaces the first one whole: the docRef given earlier is
  // gone, not merged in.
  EXPECT_EQ(d.nodes.at("e1"), ReqNode(ElementNode{"e1", "replaced", ""}));
  EXPECT_EQ(d.nodes.at("e2"), ReqNode(ElementNode{"e2", "", "a"}));
  // A header that ends the source without a brace is accepted as an empty block; the same header
  // followed by some other line is an error, as ParseErrors shows.
  EXPECT_EQ(d.nodes.at("last"), ReqNode(RequirementNode{"last", "Design Constraint", "", "", "", ""}));
  // Six and not seven, because the two e1 blocks share one entry.
  EXPECT_EQ(d.nodes.size(), 6u);
  EXPECT_TRUE(d.relations.empty());
}

// The fields of a relation are source, target and type. A backward arrow swaps the ends, so "b <-
// uses - a" equals "a - uses -> b". Left of a forward arrow the first word is the source and the
// next the type; dashes between them are optional and further words are dropped, as the x of "a
// traces x" is. The target may hold spaces.
TEST(RequirementDiagram, Relations) {
  struct Case {
    std::string line;
    Relation relation;
  } cases[] = {
      {"a - uses -> b", {"a", "b", "uses"}},
      {"b <- uses - a", {"a", "b", "uses"}},
      {"a - contains -> b c", {"a", "b c", "contains"}},
      {"a traces x -> b", {"a", "b", "traces"}},
      {"requirement r1 -> b", {"requirement", "b", "r1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(try_parse_relation(c.line, 1), c.relation) << c.line;
  }
  // No arrow gives an empty result and not an error, which leaves the line open to being read as
  // something else.
  EXPECT_EQ(try_parse_relation("no arrow here", 1), std::nullopt);
  // A block line whose next line does not open the block is read as a relation.
  RequirementDiagram d = parse_requirement_diagram("requirementDiagram\nrequirement r1 -> b\nx - y -> z");
  // The ends of a relation do not become nodes by being named; only blocks declare nodes.
  EXPECT_TRUE(d.nodes.empty());
  EXPECT_EQ(d.relations, (std::vector<Relation>{{"requirement", "b", "r1"}, {"x", "z", "y"}}));
}

// With nothing to draw, only the margin of 8 on each side is left, hence 16 by 16. The groups for
// labels and nodes are still written, empty. The second check shows that comments around the
// declaration change nothing in the output.
TEST(RequirementDiagram, DeclarationAloneIsAnEmptyCanvas) {
  const std::string expected =
      head("16", "16") + "</g><g class=\"edgeLabels\"></g><g class=\"nodes\"></g></g></g></svg>";
  EXPECT_EQ(render("requirementDiagram"), expected);
  EXPECT_EQ(render_mermaid_to_svg("%% x\nrequirementDiagram\n%% y\n"), expected);
}

// e1 (108 by 112, one detail line) over r1 (140 by 136, two detail lines), the label rank
// (24 high) between them with the rank separation halved to 25: e1 at y 8 + 56 = 64, the label at
// 8 + 112 + 25 + 12 = 157, r1 at 8 + 112 + 25 + 24 + 25 + 68 = 262; all at x = 8 + 70 = 78.
TEST(RequirementDiagram, ElementSatisfiesRequirement) {
  // The wider box sets the drawing's width: 152 + 2 * 8 = 168, with the centre line at 8 + 76 =
  // 84. The height is 8 + 112 + 25 + 24 + 25 + 136 + 8 = 338. Each detail line adds 24 to a box,
  // and the divider lies 68 below its top: at -56 + 68 = 12 in e1 and at -68 + 68 = 0 in r1. The
  // first detail stands 20 below the divider. The label box is 13 columns at 9.6, rounded up to
  // 125, and 8 to spare: 133.
  const std::string text =
      "requirementDiagram\n"
      "requirement r1 {\n"
      "  id: 1\n"
      "  risk: MEDIUM\n"
      "}\n"
      "element e1 {\n"
      "  type: sim\n"
      "}\n"
      "e1 - satisfies -> r1\n";
  // Box widths: the widest line (16 px, 0.55 of it a column and 0.6 for the bold name, in whole
  // units) and 10 either side: <<Element>> 97 + 20, <<Requirement>> 132 + 20.
  const std::string expected =
      head("168", "338") +
      "<path marker-end=\"url(#my-svg_requirement-requirement_arrowEnd)\" style=\"fill:none;stroke-dasharray: 10,7;\" "
      "class=\"edge-thickness-normal edge-pattern-dashed relationshipLine\" id=\"e1-r1-0\" d=\"M84,120L84,157L84,194\"/>"
      "</g><g class=\"edgeLabels\">"
      "<g transform=\"translate(84, 157)\" class=\"edgeLabel\"><rect x=\"-66.5\" y=\"-12\" width=\"133\" height=\"24\" "
      "fill=\"#E8E8E8\" stroke=\"none\" class=\"labelBkg\"/><text x=\"0\" y=\"0\" text-anchor=\"middle\" "
      "dominant-baseline=\"middle\" fill=\"#333333\">&lt;&lt;satisfies&gt;&gt;</text></g>"
      "</g><g class=\"nodes\">"
      "<g transform=\"translate(84,64)\" id=\"e1\" class=\"node default\"><rect x=\"-58.5\" y=\"-56\" width=\"117\" height=\"112\"/>"
      "<line x1=\"-58.5\" y1=\"12\" x2=\"58.5\" y2=\"12\" stroke=\"#9370DB\" stroke-width=\"1.3\"/>"
      "<text x=\"0\" y=\"-36\" text-anchor=\"middle\" dominant-baseline=\"middle\" fill=\"#333333\">&lt;&lt;Element&gt;&gt;</text>"
      "<text x=\"0\" y=\"-12\" text-anchor=\"middle\" dominant-baseline=\"middle\" fill=\"#333333\" font-weight=\"bold\">e1</text>"
      "<text x=\"-48.5\" y=\"32\" text-anchor=\"start\" dominant-baseline=\"middle\" fill=\"#333333\">Type: sim</text></g>"
      "<g transform=\"translate(84,262)\" id=\"r1\" class=\"node default\"><rect x=\"-76\" y=\"-68\" width=\"152\" height=\"136\"/>"
      "<line x1=\"-76\" y1=\"0\" x2=\"76\" y2=\"0\" stroke=\"#9370DB\" stroke-width=\"1.3\"/>"
      "<text x=\"0\" y=\"-48\" text-anchor=\"middle\" dominant-baseline=\"middle\" fill=\"#333333\">&lt;&lt;Requirement&gt;&gt;</text>"
      "<text x=\"0\" y=\"-24\" text-anchor=\"middle\" dominant-baseline=\"middle\" fill=\"#333333\" font-weight=\"bold\">r1</text>"
      "<text x=\"-66\" y=\"20\" text-anchor=\"start\" dominant-baseline=\"middle\" fill=\"#333333\">ID: 1</text>"
      "<text x=\"-66\" y=\"44\" text-anchor=\"start\" dominant-baseline=\"middle\" fill=\"#333333\">Risk: Medium</text></g>"
      "</g></g></g></svg>";
  EXPECT_EQ(render(text), expected);
  EXPECT_EQ(render_mermaid_to_svg(text), expected);
  // The label's box is opaque: the dashed line under it does not show through its letters.
  EXPECT_EQ(expected.find("opacity"), std::string::npos);
}

// Undeclared ends are layout nodes without size: the line and its label are drawn, no boxes.
// The label (12 columns, 96 wide) is the widest thing, so x = 8 + 48 = 56.
TEST(RequirementDiagram, ContainsToUndeclaredNodes) {
  // The label's box, 12 columns at 9.6 (115.2, to 116) and 8 to spare, is the widest thing.
  EXPECT_EQ(render("requirementDiagram\na - contains -> b"),
            head("140", "90") +
                "<path style=\"fill:none;\" class=\"edge-thickness-normal edge-pattern-dashed relationshipLine\" "
                "id=\"a-b-0\" d=\"M70,8L70,45L70,82\"/></g><g class=\"edgeLabels\"><g transform=\"translate(70, 45)\" "
                "class=\"edgeLabel\"><rect x=\"-62\" y=\"-12\" width=\"124\" height=\"24\" fill=\"#E8E8E8\" "
                "stroke=\"none\" class=\"labelBkg\"/><text x=\"0\" y=\"0\" text-anchor=\"middle\" "
                "dominant-baseline=\"middle\" fill=\"#333333\">&lt;&lt;contains&gt;&gt;</text></g></g>"
                "<g class=\"nodes\"></g></g></g></svg>");
}

// Relations between the same two nodes are neither merged nor drawn over each other, even when
// their types are equal too. The last number of a path's id is what tells them apart.
TEST(RequirementDiagram, RepeatedRelationsAndEscaping) {
  const std::string svg = render(
      "requirementDiagram\n"
      "requirement a {\n"
      "  text: x < y & 'z'\n"
      "}\n"
      "element b {\n}\n"
      "a - uses -> b\n"
      "a - uses -> b\n"
      "a - <&> -> b\n");
  // Each relation has a route of its own: three paths that leave a and reach b apart.
  std::set<std::string> routes;
  for (const char* id : {"a-b-0", "a-b-1", "a-b-2"}) {
    // The searched text is 14 characters long, which is the offset used below to reach the path
    // data. That holds only while the ids have five characters, as "a-b-0" does.
    const std::size_t at = svg.find(std::string("id=\"") + id + "\" d=\"");
    ASSERT_NE(at, std::string::npos) << id;
    routes.insert(svg.substr(at + 14, svg.find('"', at + 14) - at - 14));
  }
  // A set keeps one copy of equal strings, so three entries mean that no two paths have the same
  // data.
  EXPECT_EQ(routes.size(), 3u);
  // The quotes around z do not enclose the whole value, so they are kept and then escaped.
  EXPECT_NE(svg.find(">Text: x &lt; y &amp; &apos;z&apos;</text>"), std::string::npos);
  EXPECT_NE(svg.find(">&lt;&lt;&lt;&amp;&gt;&gt;&gt;</text>"), std::string::npos);
  // Each label box is as wide as its own text: "<<uses>>" (8 columns) 85 twice, "<<<&>>>" 76.
  EXPECT_NE(svg.find("width=\"85\" height=\"24\" fill=\"#E8E8E8\""), std::string::npos);
  // The width comes from the text as it is read, not from its escaped form: "<<<&>>>" is 7
  // columns, 7 * 9.6 = 67.2, rounded up to 68, and 8 to spare.
  EXPECT_NE(svg.find("width=\"76\" height=\"24\" fill=\"#E8E8E8\""), std::string::npos);
}

// The requirement's text line is 72 columns with its "Text: " prefix, under the 80 at which a text
// wraps, so each detail takes a single line and the count of eleven below holds. A longer text
// here would change that count.
TEST(RequirementDiagram, EveryTextLiesInsideItsBoxAndTheDrawing) {
  const std::string svg = render(
      "requirementDiagram\nrequirement renders_offline {\nid: REQ-0042\n"
      "text: Every diagram renders without a network connection, in both themes\nrisk: high\n"
      "verifymethod: test\n}\nelement render_child_process_with_a_long_name {\ntype: executable\n"
      "docref: docs/ARCHITECTURE.md#the-render-child-and-its-refusals\n}\n"
      "render_child_process_with_a_long_name - satisfies -> renders_offline");
  // The renderer's measure: 0.55 of the 16 px font a column, 0.6 for the bold names.
  const auto tags = test::svg_text_detail::tags(svg);
  const std::vector<test::ShapeBox> rects = test::shape_boxes(svg);
  std::vector<test::TextBox> lines;
  // text_boxes takes one column width for the whole drawing, so the texts are measured twice and
  // each pass keeps those its width fits: plain ones here, the bold names in the next. A text's
  // tag is an index into the tag list, so both must be read from the same SVG.
  for (const test::TextBox& b : test::text_boxes(svg, 0.55)) {
    if (!tags[b.tag].attributes.count("font-weight")) lines.push_back(b);
  }
  for (const test::TextBox& b : test::text_boxes(svg, 0.6)) {
    if (tags[b.tag].attributes.count("font-weight")) lines.push_back(b);
  }
  // Stops the test if texts are lost; otherwise the loop below could pass with little or nothing
  // to check.
  ASSERT_EQ(lines.size(), 11u);  // two stereotypes, two names, six details, the relation
  const test::ViewBox view = test::view_box_of(svg);
  // The view box is given as a corner and a size, and is turned into edges here so that it can be
  // compared like any other box.
  const test::ShapeBox drawing{"view", view.x, view.y, view.x + view.width, view.y + view.height, 0};
  for (const test::TextBox& line : lines) {
    const test::ShapeBox* box = test::shape_before(rects, line);
    ASSERT_NE(box, nullptr) << line.text;
    EXPECT_TRUE(test::box_inside(line, *box, 0)) << line.text;
    // Lying inside its own box is not enough, as that box could itself reach past the edge of the
    // drawing.
    EXPECT_TRUE(test::box_inside(line, drawing, 0)) << line.text;
  }
}

// A long text wraps within a box no wider than 80 columns of its lines (or its name), each line
// inside the box and none on another; short details and names keep their one line.
TEST(RequirementDiagram, LongTextsWrapWithinTheirBox) {
  const std::string text =
      "The upload resumes where it stopped when the network connection drops during the transfer of "
      "a large file, with at most five retries, and the user is told of each retry and of the outcome.";
  struct Case {
    std::string source;
    // Columns times their width, plus 10 of padding either side and one unit for rounding: 80 *
    // 8.8 + 21 = 725 for plain text, 90 * 9.6 + 21 = 885 where the bold name is wider. The limit
    // holds for every rectangle of the drawing, so in the second case the element with the long
    // type is held to 885 as well.
    double most_width;  // of the widest box
  } cases[] = {
      {"requirementDiagram\nrequirement resumable_uploads {\nid: REQ-9\ntext: " + text + "\nrisk: high\n}\n", 80 * 8.8 + 21},
      // A name wider than 80 columns sets the width the text wraps to.
      {"requirementDiagram\nfunctionalRequirement " + std::string(90, 'n') + " {\ntext: " + text + " " + text +
           "\n}\nelement uploader {\ntype: " + text + "\n}\nuploader - satisfies -> " + std::string(90, 'n') + "\n",
       90 * 9.6 + 21},
  };
  for (const Case& c : cases) {
    const std::string svg = render(c.source);
    const auto tags = test::svg_text_detail::tags(svg);
    std::vector<test::TextBox> lines;
    for (const test::TextBox& b : test::text_boxes(svg, 0.55)) {
      if (!tags[b.tag].attributes.count("font-weight")) lines.push_back(b);
    }
    // Bold names again need their own pass with the wider column, or they would be measured too
    // narrow and seem to fit.
    for (const test::TextBox& b : test::text_boxes(svg, 0.6)) {
      if (tags[b.tag].attributes.count("font-weight")) lines.push_back(b);
    }
    // Faults of all kinds go into one list, so a failing case shows everything wrong with its
    // drawing at once.
    std::vector<std::string> faults = test::text_faults(svg, lines);
    const std::vector<test::ShapeBox> rects = test::shape_boxes(svg);
    for (const test::TextBox& line : lines) {
      const test::ShapeBox* box = test::shape_before(rects, line);
      // A text without a box counts as a fault. The null check must come first, since the box is
      // dereferenced right after it.
      if (box == nullptr || !test::box_inside(line, *box, 0)) faults.push_back("\"" + line.text + "\" outside its box");
    }
    for (const test::ShapeBox& r : rects) {
      if (r.right - r.left > c.most_width) faults.push_back("a box " + std::to_string(r.right - r.left) + " wide");
    }
    EXPECT_EQ(test::joined(faults), "") << c.source;
    // Guards against a drawing that passes because the long text is missing: its first words must
    // follow the prefix on the same line.
    EXPECT_NE(svg.find(">Text: The upload resumes"), std::string::npos) << c.source;
  }
}

// Lines that turn in one gap between ranks: once the gap held no place for "<<verifies>>" on its
// line that the line to e5 did not cross. Each label stands clear of the other lines and boxes,
// and no line runs along another or turns on it.
TEST(RequirementDiagram, LabelsAndLinesInACrowdedGapStandApart) {
  std::string crowded = "requirementDiagram\n";
  // Each entry packs a two-character name and, after a space, the requirement's text: "r1 With"
  // gives the name r1, the id 1 and the text With. The fixed offsets 2 and 3 below rely on names
  // of just that length.
  for (const char* r : {"r1 With", "r3 Of request cache", "r6 Invoice ledger export", "r7 Reply search catalog"}) {
    const std::string_view name(r, 2);
    crowded += "requirement " + std::string(name) + " {\nid: " + std::string(name.substr(1)) + "\ntext: " + (r + 3) +
               "\nrisk: high\nverifymethod: demonstration\n}\n";
  }
  // All four relations leave r1, and two of them carry the same label, so their lines and labels
  // compete for the same space.
  crowded += "element e5 {\ntype: retry\n}\nr1 - verifies -> r3\nr1 - derives -> e5\nr1 - verifies -> r6\n"
             "r1 - traces -> r7\n";
  for (const std::string& text : {crowded}) {
    const std::string svg = render(text);
    std::vector<std::string> faults;
    // Each fault is put into words with the name of its sort, so that the failure message tells
    // what went wrong and where.
    for (const test::DrawingFault& f : test::drawing_faults(svg)) {
      faults.push_back(std::string(test::fault_sort_name(f.sort)) + ": " + f.what);
    }
    EXPECT_EQ(test::joined(faults), "") << text;
    // The default limits apply: a turn less than 2 units from another line is a fault, and so are
    // two lines that stay that close for more than 6 units. A crossing at a right angle is shorter
    // than that and passes, and points on a box's border are left out.
    EXPECT_EQ(test::joined(test::merged_lines(test::read_relations(svg))), "") << text;
  }
}

}  // namespace
}  // namespace orvex::diagram::requirement_diagram
