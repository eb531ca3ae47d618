/*
 * Checks the kanban chart from source text to SVG: exact documents for a small board and an empty
 * one, then single properties of larger boards. The exact tests put their expected text together
 * from the stylesheet and label helpers below. The layout tests instead read text lines and
 * rectangles back out of the SVG and ask whether each line lies inside its box, whether lines or
 * cards overlap and whether the words are drawn. Error tests compare the line number and the
 * message, or the message's fixed prefix where the YAML reader supplies the rest.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagram/charts/kanban_diagram.h"
#include "diagram/render.h"
#include "diagram/number_format.h"
#include "drawing_check.h"
#include "svg_text_boxes.h"
#include "test_util.h"

namespace orvex::diagram::kanban_diagram {
namespace {

using test::mermaid_error_of;

// The section rules, the same for every theme.
const std::string kSectionRules =
    "#my-svg .section-0 rect,#my-svg .section-0 path,#my-svg .section-0 circle,#my-svg .section-0 polygon,#my-svg .section-0 path{fill:hsl(60, 100%, 83.5294117647%);stroke:hsl(60, 100%, 83.5294117647%);}#my-svg .section-0 text{fill:black;}"
    "#my-svg .section-1 rect,#my-svg .section-1 path,#my-svg .section-1 circle,#my-svg .section-1 polygon,#my-svg .section-1 path{fill:hsl(80, 100%, 86.2745098039%);stroke:hsl(80, 100%, 86.2745098039%);}#my-svg .section-1 text{fill:black;}"
    "#my-svg .section-2 rect,#my-svg .section-2 path,#my-svg .section-2 circle,#my-svg .section-2 polygon,#my-svg .section-2 path{fill:hsl(270, 100%, 86.2745098039%);stroke:hsl(270, 100%, 86.2745098039%);}#my-svg .section-2 text{fill:black;}"
    "#my-svg .section-3 rect,#my-svg .section-3 path,#my-svg .section-3 circle,#my-svg .section-3 polygon,#my-svg .section-3 path{fill:hsl(300, 100%, 86.2745098039%);stroke:hsl(300, 100%, 86.2745098039%);}#my-svg .section-3 text{fill:black;}"
    "#my-svg .section-4 rect,#my-svg .section-4 path,#my-svg .section-4 circle,#my-svg .section-4 polygon,#my-svg .section-4 path{fill:hsl(330, 100%, 86.2745098039%);stroke:hsl(330, 100%, 86.2745098039%);}#my-svg .section-4 text{fill:black;}"
    "#my-svg .section-5 rect,#my-svg .section-5 path,#my-svg .section-5 circle,#my-svg .section-5 polygon,#my-svg .section-5 path{fill:hsl(0, 100%, 86.2745098039%);stroke:hsl(0, 100%, 86.2745098039%);}#my-svg .section-5 text{fill:black;}"
    "#my-svg .section-6 rect,#my-svg .section-6 path,#my-svg .section-6 circle,#my-svg .section-6 polygon,#my-svg .section-6 path{fill:hsl(30, 100%, 86.2745098039%);stroke:hsl(30, 100%, 86.2745098039%);}#my-svg .section-6 text{fill:black;}"
    "#my-svg .section-7 rect,#my-svg .section-7 path,#my-svg .section-7 circle,#my-svg .section-7 polygon,#my-svg .section-7 path{fill:hsl(90, 100%, 86.2745098039%);stroke:hsl(90, 100%, 86.2745098039%);}#my-svg .section-7 text{fill:black;}"
    "#my-svg .section-8 rect,#my-svg .section-8 path,#my-svg .section-8 circle,#my-svg .section-8 polygon,#my-svg .section-8 path{fill:hsl(150, 100%, 86.2745098039%);stroke:hsl(150, 100%, 86.2745098039%);}#my-svg .section-8 text{fill:black;}"
    "#my-svg .section-9 rect,#my-svg .section-9 path,#my-svg .section-9 circle,#my-svg .section-9 polygon,#my-svg .section-9 path{fill:hsl(180, 100%, 86.2745098039%);stroke:hsl(180, 100%, 86.2745098039%);}#my-svg .section-9 text{fill:black;}"
    "#my-svg .section-10 rect,#my-svg .section-10 path,#my-svg .section-10 circle,#my-svg .section-10 polygon,#my-svg .section-10 path{fill:hsl(210, 100%, 86.2745098039%);stroke:hsl(210, 100%, 86.2745098039%);}#my-svg .section-10 text{fill:black;}";

// Builds the expected style element. The text colour fills the root and the label rules, the
// border colour strokes the nodes and the ticket link, and the white node fill and the section
// rules do not depend on either argument.
std::string stylesheet(const std::string& text, const std::string& border) {
  return "<style>#my-svg{font-family:\"trebuchet ms\",verdana,arial,sans-serif;font-size:16px;"
         "fill:" + text + ";}#my-svg p{margin:0;}" + kSectionRules +
         "#my-svg .node rect,#my-svg .node circle,#my-svg .node ellipse,#my-svg .node polygon,"
         "#my-svg .node path{fill:white;stroke:" + border + ";stroke-width:1px;}"
         "#my-svg .kanban-ticket-link{fill:white;stroke:" + border +
         ";text-decoration:underline;}#my-svg .cluster-label,#my-svg .label{color:" + text +
         ";fill:" + text + ";}#my-svg .cluster-label text{fill:" + text +
         ";font-size:16px;}#my-svg .label text{fill:" + text +
         ";font-size:16px;}#my-svg .kanban-label{dy:1em;alignment-baseline:middle;"
         "text-anchor:middle;dominant-baseline:middle;text-align:center;}</style>";
}

// A whole attribute, not just a font list: the family name is in single quotes because the value
// itself stands in double quotes.
const std::string kFont = "font-family=\"'trebuchet ms', verdana, arial, sans-serif\"";

// The expected group for one line of card text. Coordinates are strings so that they appear
// exactly as given, and text must already be XML-escaped by the caller, as in b &amp;
// &apos;c&apos;.
std::string label(const std::string& x, const std::string& y, const std::string& text) {
  return "<g class=\"label\" transform=\"translate(" + x + ", " + y +
         ")\"><text x=\"0\" y=\"12\" text-anchor=\"start\" dominant-baseline=\"central\" " + kFont +
         ">" + text + "</text></g>";
}

// Pins the layout numbers. Two columns of 200 with a gap of 5 and margins of 10 give the width
// 425. In the first column the title band takes 25, the two cards 44 each with 5 between them, and
// 10 is left below: 25 + 44 + 5 + 44 + 10 = 128, and the margins make the view 148 high.
TEST(KanbanDiagram, TwoColumnsGolden) {
  // Card rectangles are drawn around their own centre, so the first card at y 57 with half height
  // 22 runs from 35 to 79, and the next starts at 84. The card with a ticket is 56 high, which
  // gives its column 25 + 56 + 10 = 91. The assigned name starts at 82.5 - 3 * 9.5 = 54.
  const std::string expected =
      "<svg id=\"my-svg\" width=\"100%\" xmlns=\"http://www.w3.org/2000/svg\" "
      "xmlns:xlink=\"http://www.w3.org/1999/xlink\" style=\"max-width: 425px; background-color: "
      "white;\" viewBox=\"0 0 425 148\" role=\"graphics-document document\" "
      "aria-roledescription=\"kanban\">" +
      stylesheet("#333333", "#9370DB") +
      "<rect x=\"0\" y=\"0\" width=\"425\" height=\"148\" fill=\"white\"/><g/>"
      "<g class=\"sections\">"
      "<g class=\"cluster undefined section-1\" id=\"Todo\" data-look=\"classic\"><rect "
      "style=\"\" rx=\"5\" ry=\"5\" x=\"10\" y=\"10\" width=\"200\" height=\"128\"/><g "
      "class=\"cluster-label\" transform=\"translate(10, 10)\"><text x=\"100\" y=\"12.5\" "
      "text-anchor=\"middle\" dominant-baseline=\"central\" " + kFont + ">Todo</text></g></g>"
      "<g class=\"cluster undefined section-2\" id=\"Done [x]\" data-look=\"classic\"><rect "
      "style=\"\" rx=\"5\" ry=\"5\" x=\"215\" y=\"10\" width=\"200\" height=\"91\"/><g "
      "class=\"cluster-label\" transform=\"translate(215, 10)\"><text x=\"100\" y=\"12.5\" "
      "text-anchor=\"middle\" dominant-baseline=\"central\" " + kFont + ">Done [x]</text></g></g>"
      "</g><g class=\"items\">"
      "<g class=\"node undefined\" id=\"a\" transform=\"translate(110, 57)\"><rect class=\"basic "
      "label-container\" style=\"\" rx=\"5\" ry=\"5\" x=\"-92.5\" y=\"-22\" width=\"185\" "
      "height=\"44\"/>" + label("-82.5", "-12", "a") +
      "<g class=\"label\" transform=\"translate(-82.5, 12)\"/><g class=\"label\" "
      "transform=\"translate(82.5, 12)\"/></g>"
      "<g class=\"node undefined\" id=\"b &amp; &apos;c&apos;\" transform=\"translate(110, "
      "106)\"><rect class=\"basic label-container\" style=\"\" rx=\"5\" ry=\"5\" x=\"-92.5\" "
      "y=\"-22\" width=\"185\" height=\"44\"/>" + label("-82.5", "-12", "b &amp; &apos;c&apos;") +
      "<g class=\"label\" transform=\"translate(-82.5, 12)\"/><g class=\"label\" "
      "transform=\"translate(82.5, 12)\"/></g>"
      "<g class=\"node undefined\" id=\"Ship\" transform=\"translate(315, 63)\"><rect "
      "class=\"basic label-container\" style=\"\" rx=\"5\" ry=\"5\" x=\"-92.5\" y=\"-28\" "
      "width=\"185\" height=\"56\"/>" + label("-82.5", "-24", "Ship") + label("-82.5", "0", "T-1") +
      label("54", "0", "bob") +
      "<line x1=\"-90.5\" y1=\"-26\" x2=\"-90.5\" y2=\"26\" stroke-width=\"4\" "
      "stroke=\"orange\"/></g></g></svg>";
  // Goes through the general entry with no theme argument, so finding the chart by its keyword is
  // covered too. The label in the metadata replaces t1[Old] both as the drawn text and as the id,
  // while the column title Done [x] keeps its brackets.
  EXPECT_EQ(render_mermaid_to_svg("kanban\nTodo\n  a\n  b & 'c'\n\nDone [x]\n"
                                  "  t1[Old]@{ label: Ship, assigned: bob, priority: High, "
                                  "ticket: T-1 }\n"),
            expected);
}

// A board without columns still gets the width of one, 200 + 20, and a height of just the two
// margins. Words after the keyword are ignored.
TEST(KanbanDiagram, EmptyBoardAndTheme) {
  MermaidTheme theme = MermaidTheme::light();
  theme.text_color = "#101010";
  theme.primary_border_color = "#202020";
  // Black here must not show up in the output: the expected document keeps white both in the style
  // and in the background rectangle.
  theme.background = "#000000";
  EXPECT_EQ(render_kanban_diagram_to_svg("%% c\nkanban extra words\n", theme),
            "<svg id=\"my-svg\" width=\"100%\" xmlns=\"http://www.w3.org/2000/svg\" "
            "xmlns:xlink=\"http://www.w3.org/1999/xlink\" style=\"max-width: 220px; "
            "background-color: white;\" viewBox=\"0 0 220 20\" role=\"graphics-document "
            "document\" aria-roledescription=\"kanban\">" +
                stylesheet("#101010", "#202020") +
                "<rect x=\"0\" y=\"0\" width=\"220\" height=\"20\" fill=\"white\"/><g/><g "
                "class=\"sections\"></g><g class=\"items\"></g></svg>");
  // The board stays white: a theme's text colour that does not read on white (a dark theme's)
  // gives way to dark grey.
  EXPECT_NE(render_kanban_diagram_to_svg("kanban\nC\n  x", MermaidTheme::dark()).find(stylesheet("#333333", "#888888")),
            std::string::npos);
}

// Each card is rendered alone in a column and just one telling fragment is looked for, so these
// cases do not depend on the rest of the document. The id serves as the probe for the label
// because it carries the label's final text.
TEST(KanbanDiagram, Metadata) {
  const MermaidTheme theme = MermaidTheme::light();
  struct Case {
    const char* card;
    const char* expected;  // a part of the output
  } cases[] = {
      // A number label becomes its decimal text; a list is ignored.
      {"x@{ label: 42 }", "id=\"42\""},
      {"x@{ label: 2.50 }", "id=\"2.5\""},
      {"x@{ label: true }", "id=\"true\""},
      {"x@{ label: [a, b] }", "id=\"x\""},
      {"x@{ label: ~ }", "id=\"x\""},
      {"x @{ }", "id=\"x\""},
      // Without a closing brace at the end the whole line is the label.
      {"x@{ label: y } z", "id=\"x@{ label: y } z\""},
      {"x@{ label: \"a, b\" }", "id=\"a, b\""},
      // Priorities are matched exactly.
      {"x@{ priority: 'Very High' }", "stroke=\"red\""},
      {"x@{ priority: Low }", "stroke=\"blue\""},
      {"x@{ priority: Very Low }", "stroke=\"lightblue\""},
      // A long assigned name moves its label left by 9.5 per byte.
      {"x@{ assigned: 'Zoë' }", "translate(44.5, 0)\"><text x=\"0\" y=\"12\""},
  };
  // In the last case the name is three letters but four bytes in UTF-8, so its label starts at
  // 82.5 - 4 * 9.5 = 44.5 rather than at 54.
  for (const Case& c : cases) {
    std::string svg = render_kanban_diagram_to_svg(std::string("kanban\nC\n  ") + c.card, theme);
    EXPECT_NE(svg.find(c.expected), std::string::npos) << c.card;
  }
  // Lower-case high is not one of the exact priority names, so the card has no bar. The bar is the
  // one line element a card draws, which is why searching for the tag is enough.
  std::string svg = render_kanban_diagram_to_svg("kanban\nC\n  x@{ priority: high }", theme);
  EXPECT_EQ(svg.find("<line"), std::string::npos);

  // The columns take the section colours in turn: the eleventh takes the first column's again
  // (with no colour rule of its own it was filled with the text colour).
  std::string text = "kanban\n";
  // Unindented lines are columns, so this makes eleven empty ones.
  for (int i = 0; i < 11; ++i) text += "c" + std::to_string(i) + "\n";
  svg = render_kanban_diagram_to_svg(text, theme);
  // Column classes start at section-1, not section-0: the column at index i gets i % 10 + 1, so
  // index 9 has section-10 and index 10 is back at section-1.
  EXPECT_NE(svg.find("class=\"cluster undefined section-10\" id=\"c9\""), std::string::npos);
  EXPECT_NE(svg.find("class=\"cluster undefined section-1\" id=\"c10\""), std::string::npos);
  EXPECT_EQ(svg.find("section-11"), std::string::npos);
  // The 50 is ten gaps of 5 between eleven columns. The height 55 is an empty column of 35 plus
  // the two margins of 10.
  EXPECT_NE(svg.find("viewBox=\"0 0 2270 55\""), std::string::npos);  // 11 * 200 + 20 + 50
}

TEST(KanbanDiagram, ParseErrors) {
  const MermaidTheme theme = MermaidTheme::light();
  // Gives the error as an optional, so a source that renders without one compares unequal to an
  // expected error instead of ending the test.
  auto error_of = [&](const std::string& text) {
    return mermaid_error_of([&] { render_kanban_diagram_to_svg(text, theme); });
  };
  EXPECT_EQ(error_of(""), MermaidError::parse(1, "Expected 'kanban' declaration"));
  EXPECT_EQ(error_of("%%\n\n"), MermaidError::parse(1, "Expected 'kanban' declaration"));
  EXPECT_EQ(error_of("\nKanban\nA"), MermaidError::parse(2, "Expected 'kanban' declaration"));
  // Indentation makes a line a card. A card before the first column is an error at its own line,
  // even though a column follows.
  EXPECT_EQ(error_of("kanban\n  card\nCol"),
            MermaidError::parse(2, "Task found before any kanban column"));

  // Anchors and aliases are refused: metadata is plain data.
  for (const char* card : {"x@{ a: &v 1, b: *v }", "x@{ label: &v y }", "x@{ a: 1, b: *v }"}) {
    std::optional<MermaidError> error = error_of(std::string("kanban\nC\n\n  ") + card);
    // Stops the test here when there is no error, because the next lines dereference the optional.
    ASSERT_TRUE(error) << card;
    EXPECT_EQ(error->line, 4u) << card;
    EXPECT_TRUE(error->text.starts_with("Invalid kanban metadata: ")) << error->text;
  }
  // For anchors and aliases the full message is fixed, so it is compared whole.
  std::optional<MermaidError> error = error_of("kanban\nC\n  x@{ a: &v 1, b: *v }");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "Invalid kanban metadata: anchors and aliases are not allowed");
  // A syntax error carries the YAML reader's message after the fixed prefix.
  for (const char* card : {"x@{ a: [1, }", "x@{ label }", "x@{ a: 1 }, { b: 2 }"}) {
    // The cases are an unclosed list, a key without a value, and a second map after the first. The
    // last one still ends in a brace, so the line is read as metadata rather than as a plain
    // label.
    error = error_of(std::string("kanban\nC\n  ") + card);
    ASSERT_TRUE(error) << card;
    EXPECT_EQ(error->line, 3u);
    // The message must be longer than the bare prefix, which shows that a reason follows without
    // tying the test to the YAML reader's wording.
    EXPECT_GT(error->text.size(), std::string("Invalid kanban metadata: ").size());
    EXPECT_TRUE(error->text.starts_with("Invalid kanban metadata: ")) << error->text;
  }
  // A repeated key is refused rather than letting one of the two values win.
  error = error_of("kanban\nC\n  x@{ a: 1, a: 2 }");
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->text.starts_with("Invalid kanban metadata: ")) << error->text;
}

// Every line of text that lies outside the card or column it belongs to (the rectangle drawn
// last before it), or outside the view. The renderer's measure: 0.55 of the 16 px font a column.
std::vector<std::string> texts_outside_their_boxes(const std::string& svg) {
  // An empty result means that no fault was found. Pairing text with the rectangle before it
  // relies on the drawing order: each column or card writes its rectangle first and its labels
  // after it.
  std::vector<std::string> out = test::texts_outside_view(svg);
  const std::vector<test::ShapeBox> boxes = test::shape_boxes(svg);
  for (const test::TextBox& line : test::text_boxes(svg)) {
    const test::ShapeBox* box = test::shape_before(boxes, line);
    // A line with no rectangle before it is reported as well, so the null pointer is never passed
    // on to box_inside.
    if (box == nullptr || !test::box_inside(line, *box)) out.push_back("\"" + line.text + "\" outside its box");
  }
  return out;
}

TEST(KanbanDiagram, LongTextsWrapInsideTheirCardsAndColumns) {
  const std::string svg = render_kanban_diagram_to_svg(
      "kanban\nTodo\n  a[Write the report on the migration of every worktree to the shared cache]\n"
      "  b[Review]@{ assigned: alice, priority: High }\n"
      "  c[A card with a long label and someone assigned to it]@{ assigned: bob }\n"
      "In progress with a title too long for one line of its column\n  d[Ship it]\n"
      "  e[Averyveryverylongwordwithoutanyspacesatalltobreakanywhere]\n",
      MermaidTheme::light());
  // Comparing with an empty list rather than testing for emptiness makes a failure print the lines
  // that stick out.
  EXPECT_EQ(texts_outside_their_boxes(svg), std::vector<std::string>{});
  // Cards stack without overlapping, below the title band, inside their column.
  std::vector<test::ShapeBox> cards;
  for (const test::ShapeBox& b : test::shape_boxes(svg)) {
    // A card is 185 wide and a column 200, so the width alone picks out the cards. The exact
    // comparison holds because the edges lie on halves, such as 110 - 92.5 and 110 + 92.5, which a
    // double stores exactly.
    if (b.right - b.left == 185) cards.push_back(b);
  }
  // The source has five cards. Without this count, a changed card width would leave the list empty
  // and the overlap loop would pass with nothing to compare.
  ASSERT_EQ(cards.size(), 5u);
  for (std::size_t i = 0; i < cards.size(); ++i) {
    for (std::size_t j = i + 1; j < cards.size(); ++j) EXPECT_FALSE(test::boxes_overlap(cards[i], cards[j])) << i << j;
  }
  // Nothing is lost: every word is drawn.
  std::string drawn;
  // The space after each line keeps the last word of one line from running into the first word of
  // the next.
  for (const test::TextBox& line : test::text_boxes(svg)) drawn += line.text + " ";
  // Single words are searched because wrapping may split a phrase. The first one, a[Write, also
  // shows that a card's bracket form is drawn as written and not reduced to the text in brackets.
  for (const char* word : {"a[Write", "cache]", "alice", "bob", "column", "it]"}) {
    EXPECT_NE(drawn.find(word), std::string::npos) << word;
  }
}

// Set on one line at 9.5 a letter, the first name's 23 characters would start at 82.5 - 218.5 =
// -136 from the card's centre. That is past the card's edge at -92.5 and, with the centre at 110,
// outside the drawing at -26.
TEST(KanbanDiagram, AnAssignedPersonStaysInsideTheCard) {
  // In the first column, where a name that runs left leaves the drawing.
  for (const char* assigned : {"Alexandra Konstantinova", "alexandra.konstantinova@example.org",
                               "Alexandra Konstantinova of the platform team in the Berlin office",
                               "\u738b\u5c0f\u660e\u738b\u5c0f\u660e\u738b\u5c0f\u660e"}) {
    const std::string svg = render_kanban_diagram_to_svg(
        std::string("kanban\nTodo\n  a[Write the report]@{ assigned: '") + assigned + "' }\n  b[Review]\n",
        MermaidTheme::light());
    EXPECT_EQ(test::joined(texts_outside_their_boxes(svg)), "") << assigned;
    std::string drawn;
    // Lines are joined without a separator, and spaces are then removed from both sides, because a
    // name may be broken at a space or, as in the address and the name without spaces, in the
    // middle of a word. The search also requires the pieces to be drawn in order with no other
    // text between them.
    for (const test::TextBox& line : test::text_boxes(svg)) drawn += line.text;
    std::string letters(assigned);
    std::erase(letters, ' ');
    std::erase(drawn, ' ');
    EXPECT_NE(drawn.find(letters), std::string::npos) << assigned;
  }
}

// Metadata the card has no place of its own for (another key, a priority in another letter case
// or of another name) is shown under the label as written, inside the card, and no bar is drawn
// for such a priority.
TEST(KanbanDiagram, OtherMetadataIsShownUnderTheLabel) {
  struct Case {
    std::string metadata;
    std::vector<std::string> shown;
  };
  // Expected texts carry no quotes, a list is joined with commas, and a nested map reads as key
  // after key, as in owner: team: ops. Ticket and assigned have places of their own and so appear
  // without their key.
  const std::vector<Case> cases = {
      {"priority: \"high\"", {"priority: high"}},
      {"priority: \"Medium\"", {"priority: Medium"}},
      {"icon: \"bug\"", {"icon: bug"}},
      {"due: \"2024-05-01\", assigned: 'Ann'", {"due: 2024-05-01", "Ann"}},
      {"ticket: T-1, icon: bug, tags: [ui, print queue], owner: { team: ops }",
       {"T-1", "icon: bug", "tags: ui, print queue", "owner: team: ops"}},
      {"estimate: 3, blocked: true, note: 'waits for the supplier to send the replacement drums'",
       {"estimate: 3", "blocked: true", "note: waits for the supplier to send the replacement drums"}},
  };
  for (const Case& c : cases) {
    const std::string svg =
        render_kanban_diagram_to_svg("kanban\nSupport\n  Printer jams@{ " + c.metadata + " }\n  Next card\n", MermaidTheme::light());
    // The label and the following card are looked for too. A card that grows with its extra lines
    // must move the next one down, or the overlap check below reports their texts.
    std::vector<std::string> wanted = c.shown;
    wanted.push_back("Printer jams");
    wanted.push_back("Next card");
    std::vector<std::string> missing;
    for (const test::DrawingFault& f : test::missing_texts(svg, wanted)) missing.push_back(f.what);
    EXPECT_EQ(test::joined(missing), "") << c.metadata;
    EXPECT_EQ(test::joined(texts_outside_their_boxes(svg)), "") << c.metadata;
    EXPECT_EQ(test::joined(test::overlapping_texts(test::text_boxes(svg))), "") << c.metadata;
    // None of the cases has a priority in its exact spelling, so no bar may appear for them.
    EXPECT_EQ(svg.find("<line"), std::string::npos) << c.metadata;
  }
}

// A card's ticket is drawn at its foot, beside the assigned person where both fit on one line and
// above them where not, every letter inside the card.
TEST(KanbanDiagram, TheTicketStandsAtTheCardsFoot) {
  // The height is that of the whole card and shows how many lines its foot takes: 56 with one
  // line, and 1.2 * 16 = 19.2 more for each further one.
  struct Case {
    std::string metadata;
    std::string ticket;
    double height;
  };
  // A card has 165 for text. At 0.55 * 16 = 8.8 a letter, the 8 letters of the ticket and 3 of the
  // short name need 96.8 and share a line, but with 13 letters they need 184.8, so the name gets
  // its own line and the card is 75.2 high. The long ticket wraps into three lines with the name
  // below them, four in all, hence the 3 extra.
  const std::vector<Case> cases = {
      {"ticket: 'SUP-2211'", "SUP-2211", 56},
      {"ticket: 'SUP-2211', assigned: 'Ann'", "SUP-2211", 56},
      {"ticket: 'SUP-2211', assigned: 'Konstantinova'", "SUP-2211", 56 + 1.2 * 16},
      {"ticket: 'SUP-2211 opened by the customer success team', assigned: 'Ann'",
       "SUP-2211 opened by the customer success team", 56 + 3 * 1.2 * 16},
  };
  for (const Case& c : cases) {
    const std::string svg =
        render_kanban_diagram_to_svg("kanban\nSupport\n  Printer jams@{ " + c.metadata + " }\n", MermaidTheme::light());
    EXPECT_EQ(test::joined(texts_outside_their_boxes(svg)), "") << c.metadata;
    EXPECT_EQ(test::joined(test::overlapping_texts(test::text_boxes(svg))), "") << c.metadata;
    EXPECT_TRUE(test::missing_texts(svg, {"Printer jams", c.ticket}).empty()) << c.metadata;
    // The number goes through format_shortest because the SVG writes heights without trailing
    // zeros, as in 56. The one column around the card is higher by its title band and bottom
    // space, so it cannot match in the card's place.
    EXPECT_NE(svg.find("height=\"" + format_shortest(c.height) + "\""), std::string::npos) << c.metadata;
  }
}

}  // namespace
}  // namespace orvex::diagram::kanban_diagram
