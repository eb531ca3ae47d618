/*
 * Checks timeline drawings in two ways: two goldens compare the whole SVG byte for byte, and the
 * other tests search the output for particular elements or measure its text boxes. The golden
 * strings are put together from the shared style and marker constants and the box and text
 * builders, in the order the renderer writes them. A deliberate change to the drawing therefore
 * has to be repeated in these pieces. The last test reads the SVG back as a list of tags and
 * matches each line of text to the node group that holds it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagram/charts/timeline_diagram.h"
#include "diagram/render.h"
#include "svg_text_boxes.h"
#include "test_util.h"

namespace orvex::diagram::timeline_diagram {
namespace {

using test::mermaid_error_of;

// There are twelve colour classes, numbered from -1 to 10, which is why the first has two hyphens.
// Both goldens embed this text unchanged, so even a space or a reordered rule matters.
const std::string kStyle =
    "<style>"
    "svg{font-family:\"trebuchet ms\", verdana, arial, sans-serif;font-size:16px;fill:#333;}"
    ".section--1 rect,.section--1 path,.section--1 circle{fill:#BABAFF;}.section--1 text{fill:#000000;}.section--1 line{stroke:#FFFFAC;stroke-width:3;}"
    ".section-0 rect,.section-0 path,.section-0 circle{fill:#FFFFAC;}.section-0 text{fill:#000000;}.section-0 line{stroke:#BABAFF;stroke-width:3;}"
    ".section-1 rect,.section-1 path,.section-1 circle{fill:#E8FFB9;}.section-1 text{fill:#000000;}.section-1 line{stroke:#FFB9E8;stroke-width:3;}"
    ".section-2 rect,.section-2 path,.section-2 circle{fill:#D4BAFF;}.section-2 text{fill:#000000;}.section-2 line{stroke:#BAFFD4;stroke-width:3;}"
    ".section-3 rect,.section-3 path,.section-3 circle{fill:#FFBAFF;}.section-3 text{fill:#000000;}.section-3 line{stroke:#BAFF9A;stroke-width:3;}"
    ".section-4 rect,.section-4 path,.section-4 circle{fill:#FFBADC;}.section-4 text{fill:#000000;}.section-4 line{stroke:#BAFFDC;stroke-width:3;}"
    ".section-5 rect,.section-5 path,.section-5 circle{fill:#BAFFBA;}.section-5 text{fill:#000000;}.section-5 line{stroke:#FFBA9A;stroke-width:3;}"
    ".section-6 rect,.section-6 path,.section-6 circle{fill:#BAFFDC;}.section-6 text{fill:#000000;}.section-6 line{stroke:#FFBADC;stroke-width:3;}"
    ".section-7 rect,.section-7 path,.section-7 circle{fill:#BAFFFF;}.section-7 text{fill:#000000;}.section-7 line{stroke:#FFBABA;stroke-width:3;}"
    ".section-8 rect,.section-8 path,.section-8 circle{fill:#BABAFF;}.section-8 text{fill:#000000;}.section-8 line{stroke:#FFFFBA;stroke-width:3;}"
    ".section-9 rect,.section-9 path,.section-9 circle{fill:#DCBAFF;}.section-9 text{fill:#000000;}.section-9 line{stroke:#BAFFBA;stroke-width:3;}"
    ".section-10 rect,.section-10 path,.section-10 circle{fill:#FFBAEF;}.section-10 text{fill:#000000;}.section-10 line{stroke:#BAFFE0;stroke-width:3;}"
    ".eventWrapper{filter:brightness(120%);}.lineWrapper line{stroke:black;}"
    "</style>";

// The id must stay the one that the lines' marker-end="url(#arrowhead)" refers to in the goldens.
const std::string kDefs =
    "<defs><marker id=\"arrowhead\" refX=\"5\" refY=\"2\" markerWidth=\"6\" markerHeight=\"4\" "
    "orient=\"auto\"><path d=\"M 0,0 V 4 L6,2 Z\"/></marker></defs>";

// Takes the derived lengths as strings, so the number format is compared too ("63.0", not "63").
// The caller has to keep them consistent. For h = 68 and w = 190 the path starts at (0, 63), rises
// 58 to y = 5, curves into the top edge, runs 180 across, curves again at x = 190 and drops 63 to
// y = 68. Only the top corners are rounded; the line then marks the bottom edge at y = h.
std::string box(const std::string& h_minus_5, const std::string& minus_h_plus_10,
                const std::string& w_minus_10, const std::string& h, const std::string& w) {
  return "<g><path class=\"node-bkg\" d=\"M0 " + h_minus_5 + " v" + minus_h_plus_10 +
         " q0,-5 5,-5 h" + w_minus_10 + " q5,0 5,5 v" + h_minus_5 + " H0 Z\"/><line x1=\"0\" y1=\"" +
         h + "\" x2=\"" + w + "\" y2=\"" + h + "\"/></g>";
}

// Covers a text of one line, centred by moving the group to half the box width. The content goes
// in as it is, so the caller passes it already escaped, as with &apos; in the first golden.
std::string text(const std::string& half_width, const std::string& content) {
  return "<g transform=\"translate(" + half_width +
         ",10.0)\"><text x=\"0\" y=\"0\" dy=\"1em\" alignment-baseline=\"middle\" "
         "dominant-baseline=\"middle\" text-anchor=\"middle\" style=\"font-size:14px;"
         "font-family:'Open Sans', sans-serif;\">" + content + "</text></g>";
}

// Steps on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) {
    ++count;
  }
  return count;
}

TEST(TimelineDiagram, OnePeriodGolden) {
  // T = 48 + 20, E = 50; the connector runs from 50 + 68 to 118 + 50 + 200; max y = 378;
  // the activity line at 68 + 100 ends at 290 + 150; W = 450 + 50.
  const std::string expected =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
      "style=\"max-width: 500px; background-color: white;\" width=\"100%\" viewBox=\"0 -25 500 453\" "
      "preserveAspectRatio=\"xMinYMin meet\" height=\"478\" role=\"graphics-document document\" "
      "aria-roledescription=\"timeline\">" +
      kStyle + kDefs +
      "<g class=\"taskWrapper\"><g class=\"timeline-node section--1\" "
      "transform=\"translate(100,50)\">" +
      box("63.0", "-58.0", "180.0", "68.0", "190.0") + text("95.0", "2002") +
      // The connector before the event: under its box and text.
      "</g></g><g class=\"lineWrapper\"><line x1=\"195.0\" y1=\"118.0\" x2=\"195.0\" "
      "y2=\"368.0\" stroke-width=\"2\" stroke=\"black\" marker-end=\"url(#arrowhead)\" "
      "stroke-dasharray=\"5,5\"/></g><g class=\"eventWrapper\"><g class=\"timeline-node section--1\" "
      "transform=\"translate(100,250)\">" +
      box("45.0", "-40.0", "180.0", "50.0", "190.0") + text("95.0", "Linked &apos;In&apos;") +
      "</g></g><g class=\"lineWrapper\"><line x1=\"50.0\" y1=\"168.0\" "
      "x2=\"440.0\" y2=\"168.0\" stroke-width=\"4\" stroke=\"black\" "
      "marker-end=\"url(#arrowhead)\"/></g></svg>";
  // Goes through the general entry point, so this also covers the choice of the timeline renderer
  // from the first line; most tests below call that renderer directly.
  EXPECT_EQ(render_mermaid_to_svg("timeline\n2002 : Linked 'In'\n"), expected);
}

TEST(TimelineDiagram, SectionsGolden) {
  // Section box height S = 48 + 20; periods drawn at S + 100; the empty section takes a
  // 150-wide box and 200 of x without raising the maximum x. A period written before the first
  // section counts for the heights (34 bytes: two lines, h = 67.2, T = 87.2) but is not drawn.
  // The title stands at 690 / 2 - 50; max y = L + 20 = 68 + 87.2 + 150 + 20.
  const std::string expected =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
      "style=\"max-width: 900px; background-color: white;\" width=\"100%\" viewBox=\"0 -25 900 400\" "
      "preserveAspectRatio=\"xMinYMin meet\" height=\"425\" role=\"graphics-document document\" "
      "aria-roledescription=\"timeline\">" +
      kStyle + kDefs +
      "<text x=\"295.0\" y=\"20\" font-size=\"4ex\" font-weight=\"bold\" fill=\"#333\">A &amp; "
      "B</text>"
      "<g class=\"timeline-node section--1\" transform=\"translate(100,50)\">" +
      box("63.0", "-58.0", "140.0", "68.0", "150.0") + text("75.0", "Empty") +
      "</g><g class=\"timeline-node section-0\" transform=\"translate(300,50)\">" +
      box("63.0", "-58.0", "340.0", "68.0", "350.0") + text("175.0", "Work") +
      "</g><g class=\"taskWrapper\"><g class=\"timeline-node section-0\" "
      "transform=\"translate(300,168)\">" +
      box("82.2", "-77.2", "180.0", "87.2", "190.0") + text("95.0", "p1") +
      "</g></g><g class=\"taskWrapper\"><g class=\"timeline-node section-0\" "
      "transform=\"translate(500,168)\">" +
      box("82.2", "-77.2", "180.0", "87.2", "190.0") + text("95.0", "p2") +
      "</g></g><g class=\"lineWrapper\"><line x1=\"50.0\" y1=\"305.2\" x2=\"840.0\" "
      "y2=\"305.2\" stroke-width=\"4\" stroke=\"black\" marker-end=\"url(#arrowhead)\"/></g>"
      "</svg>";
  // A %% line before the header and a # line between periods are both skipped. Each period moves x
  // on by 200, so "Work" with two periods gets a box of 2 * 200 - 50 = 350, with its periods at
  // 300 and 500. Neither has an event, hence no connector. The activity line lies at 68 + 87.2 +
  // 150 = 305.2.
  EXPECT_EQ(render_timeline_diagram_to_svg(
                "%% c\ntimeline LR\ntitle A & B\n0123456789012345678901234567890123\n"
                "section Empty\nsection Work\np1\n# comment\np2\n"),
            expected);
}

TEST(TimelineDiagram, LinesAndClasses) {
  // Thirteen periods: the classes run from section--1 to section-10 and start again.
  std::string text = "timeline\n";
  for (int i = 0; i < 13; ++i) text += "p" + std::to_string(i) + "\n";
  std::string svg = render_timeline_diagram_to_svg(text);
  // Without sections each period takes the next class. p0 gets -1, p11 gets 10 and p12 wraps round
  // to -1, hence two and one. The closing quote in the pattern keeps a longer class name from
  // matching.
  EXPECT_EQ(count_of(svg, "class=\"timeline-node section--1\""), 2u);
  EXPECT_EQ(count_of(svg, "class=\"timeline-node section-10\""), 1u);

  // Two colons: one event holding the second; a ": " line adds an event to the last period;
  // one before any period is ignored; ":x" is a period of its own.
  svg = render_timeline_diagram_to_svg("timeline\n: lost\n2004 : A : B\n: C\n:x\n");
  // The search includes class=" because the style sheet also contains the word eventWrapper. The
  // two events are "A : B" and "C".
  EXPECT_EQ(count_of(svg, "class=\"eventWrapper\""), 2u);
  EXPECT_NE(svg.find(">A : B</text>"), std::string::npos);
  EXPECT_NE(svg.find(">C</text>"), std::string::npos);
  EXPECT_NE(svg.find(">:x</text>"), std::string::npos);
  EXPECT_EQ(svg.find("lost"), std::string::npos);

  // A repeated section name draws its periods under the one box.
  svg = render_timeline_diagram_to_svg("timeline\nsection S\na\nsection T\nb\nsection S\nc\n");
  // The one match shows that the second "section S" opened no new box.
  EXPECT_EQ(count_of(svg, "<g class=\"timeline-node section--1\" transform=\"translate(100,50)\">"),
            1u);
  EXPECT_NE(svg.find("translate(300,168)\"><g><path class=\"node-bkg\" d=\"M0 63.0 v-58.0 q0,-5 "
                     "5,-5 h180.0"),
            std::string::npos);  // c beside a, in section S
  // Section T starts at 500 because S now holds two periods and takes 2 * 200 from x = 100,
  // although T was written before c.
  EXPECT_NE(svg.find("<g class=\"timeline-node section-0\" transform=\"translate(500,50)\">"),
            std::string::npos);

  // A section name of three lines: S = 3 * 16 * 1.2 + 8.8 + 20 + 20 in doubles, and the
  // periods stand at S + 100, written in full.
  svg = render_timeline_diagram_to_svg("timeline\nsection " + std::string(50, 'x') + "\np\n");
  // The height is 57.6 + 8.8 + 20 + 20 = 106.4, and 100 more gives 206.4 on paper. The long
  // decimal is what the doubles add up to, so merely regrouping the sum in the renderer can change
  // this text.
  EXPECT_NE(svg.find("transform=\"translate(100,206.39999999999998)\""), std::string::npos);
}

TEST(TimelineDiagram, ParseErrors) {
  struct Case {
    const char* text;
    std::size_t line;
    const char* message;
  } cases[] = {
      {"", 1, "Timeline requires at least one entry"},
      {"%% x\n", 1, "Timeline requires at least one entry"},
      {"timeline\ntitle T\nsection S\n: e\n", 1, "Timeline requires at least one entry"},
      {"\n\nTimeline\n2002", 3, "Expected 'timeline' declaration"},
      {"# note\ntimeline\n2002", 1, "Expected 'timeline' declaration"},
  };
  for (const Case& c : cases) {
    // A source that is accepted yields nullopt, which equals no MermaidError, so a missing
    // exception fails here as well.
    EXPECT_EQ(mermaid_error_of([&] { render_timeline_diagram_to_svg(c.text); }),
              MermaidError::parse(c.line, c.message))
        << c.text;
  }
}

// The lines of text of every box (section, period or event) that lie outside it, and those
// outside the view.
std::vector<std::string> texts_outside_their_boxes(const std::string& svg) {
  // Both lists come from the same SVG, and a text box's `tag` is compared below with positions in
  // this list, so they must not be taken from different strings.
  const auto tags = test::svg_text_detail::tags(svg);
  const std::vector<test::TextBox> lines = test::text_boxes(svg);
  std::vector<std::string> out = test::texts_outside_view(svg);
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const auto cls = tags[i].attributes.find("class");
    if (tags[i].name != "g" || cls == tags[i].attributes.end() || !cls->second.starts_with("timeline-node")) continue;
    const std::vector<double> at = test::svg_text_detail::numbers(tags[i].attributes.at("transform"));
    std::size_t end = i + 1;
    double w = 0, h = 0;
    // Walks to the matching </g>, starting at depth 1 for the node's own group; a self-closing g
    // has no end tag and must not deepen the count. As `end` advances once more after the closing
    // tag, it is an exclusive bound.
    for (int depth = 1; end < tags.size() && depth > 0; ++end) {
      // The first line element in the group is the bottom edge that box() describes, so its x2 is
      // the width and its y1 the height. The test on w keeps a later line from replacing them.
      if (tags[end].name == "line" && w == 0) {
        w = std::stod(tags[end].attributes.at("x2"));
        h = std::stod(tags[end].attributes.at("y1"));
      }
      if (tags[end].name == "/g") --depth;
      if (tags[end].name == "g" && !tags[end].self_closing) ++depth;
    }
    // The node's own translation is taken as its position on the page. That holds while the
    // wrapper groups around nodes carry no transform, as in the goldens; one added there would
    // have to be included here.
    const test::ShapeBox box{"box", at[0], at[1], at[0] + w, at[1] + h, i};
    for (const test::TextBox& line : lines) {
      // The range of tag positions ties a line to its own node, so a text that strays over a
      // neighbouring box is still measured against the box it belongs to.
      if (line.tag > i && line.tag < end && !test::box_inside(line, box)) out.push_back("\"" + line.text + "\" outside its box");
    }
  }
  return out;
}

// The long event appears in each source, next to a long period, as a section name, or beside a
// 60-letter word that has no space to wrap at.
TEST(TimelineDiagram, LongTextsWrapInsideTheirBoxes) {
  const std::string event =
      "Moved the whole build to a cache shared by every worktree, which halved the waits";  // 81
  const std::string period = "The second quarter of the year, after the big migration";
  for (const std::string& text : {
           "timeline\n2023 : " + event + "\n2024 : short\n",
           "timeline\ntitle History\n" + period + " : " + event + "\n: " + event + "\n",
           "timeline\nsection " + event + "\n2023 : one\nsection Two\n2024 : " + event + "\n2025 : x\n",
           "timeline\n" + std::string(60, 'x') + " : " + event + "\n",
       }) {
    const std::string svg = render_timeline_diagram_to_svg(text);
    EXPECT_EQ(texts_outside_their_boxes(svg), std::vector<std::string>{}) << text;
    // Nothing is lost: every word is drawn.
    std::string drawn;
    // Wrapped lines are joined with spaces, so a search finds a word only if it was kept whole on
    // one line. "Moved" and "waits" are the first and last words of the event, which would reveal
    // text dropped at either end.
    for (const test::TextBox& line : test::text_boxes(svg)) drawn += line.text + " ";
    for (const char* word : {"Moved", "worktree,", "halved", "waits"}) {
      EXPECT_NE(drawn.find(word), std::string::npos) << word;
    }
  }
}

}  // namespace
}  // namespace orvex::diagram::timeline_diagram
