#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "diagram/charts/journey_diagram.h"
#include "diagram/render.h"
#include "drawing_check.h"
#include "svg_text_boxes.h"
#include "test_util.h"

namespace orvex::diagram::journey_diagram {
namespace {

using test::mermaid_error_of;

const std::string kFonts = "'trebuchet ms', verdana, arial, sans-serif";

const std::string kStyle =
    "<style>svg {font-family:" + kFonts + ";font-size:16px;fill:#333;}.mouth{stroke:#666;}"
    "line{stroke:#333;}.legend{fill:#333;font-family:" + kFonts + ";}.label text{fill:#333;}"
    ".face{fill:#FFF8DC;stroke:#999;}"
    ".task-type-0,.section-type-0{fill:#ECECFF;}"
    ".task-type-1,.section-type-1{fill:#ffffde;}"
    ".task-type-2,.section-type-2{fill:hsl(304, 100%, 96.2745098039%);}"
    ".task-type-3,.section-type-3{fill:hsl(124, 100%, 93.5294117647%);}"
    ".task-type-4,.section-type-4{fill:hsl(176, 100%, 96.2745098039%);}"
    ".task-type-5,.section-type-5{fill:hsl(-4, 100%, 93.5294117647%);}"
    ".task-type-6,.section-type-6{fill:hsl(8, 100%, 96.2745098039%);}"
    ".task-type-7,.section-type-7{fill:hsl(188, 100%, 93.5294117647%);}"
    ".actor-0{fill:#8FBC8F;}.actor-1{fill:#7CFC00;}.actor-2{fill:#00FFFF;}"
    ".actor-3{fill:#20B2AA;}.actor-4{fill:#B0E0E6;}.actor-5{fill:#FFFFE0;}</style>";

// A label: its text centred on the box, with no HTML branch beside it.
std::string label_switch(const std::string& text_class, const std::string& cx,
                         const std::string& cy, const std::string& text) {
  return "<switch><text x=\"" + cx + "\" y=\"" + cy +
         "\" dominant-baseline=\"central\" alignment-baseline=\"central\" class=\"" +
         text_class + "\" style=\"text-anchor: middle; font-size: 14px; "
         "font-family: 'Open Sans', sans-serif;\"><tspan x=\"" + cx + "\" dy=\"0\">" + text +
         "</tspan></text></switch>";
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) {
    ++count;
  }
  return count;
}

TEST(JourneyDiagram, OneTaskGolden) {
  const std::string expected =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
      "style=\"max-width: 500px; background-color: white;\" width=\"100%\" viewBox=\"0 -25 500 470\" "
      "preserveAspectRatio=\"xMinYMin meet\" height=\"495\" role=\"graphics-document document\" "
      "aria-roledescription=\"journey\">" +
      kStyle +
      "<defs><marker id=\"arrowhead\" refX=\"5\" refY=\"2\" markerWidth=\"6\" markerHeight=\"4\" "
      "orient=\"auto\"><path d=\"M 0,0 V 4 L6,2 Z\"/></marker></defs>"
      "<circle cx=\"20\" cy=\"60\" class=\"actor-0\" fill=\"#8FBC8F\" stroke=\"#000\" r=\"7\"/>"
      "<text x=\"40\" y=\"67\" class=\"legend\"><tspan x=\"50\">Me &amp; you</tspan></text>"
      "<g><rect x=\"150\" y=\"50\" fill=\"#191970\" stroke=\"#666\" width=\"150\" height=\"50\" "
      "rx=\"3\" ry=\"3\" class=\"journey-section section-type-0\"/>" +
      label_switch("journey-section", "225", "75", "S") +
      "</g><g><line id=\"task0\" x1=\"225\" y1=\"110\" x2=\"225\" y2=\"450\" class=\"task-line\" "
      "stroke-width=\"1px\" stroke-dasharray=\"4 2\" stroke=\"#666\"/>"
      "<circle cx=\"225\" cy=\"300\" class=\"face\" r=\"15\" stroke-width=\"2\" "
      "overflow=\"visible\"/><g>"
      "<circle cx=\"220\" cy=\"295\" r=\"1.5\" stroke-width=\"2\" fill=\"#666\" stroke=\"#666\"/>"
      "<circle cx=\"230\" cy=\"295\" r=\"1.5\" stroke-width=\"2\" fill=\"#666\" stroke=\"#666\"/>"
      "<path class=\"mouth\" d=\"M6.818,0A6.818,6.818,0,1,1,-6.818,0L-7.5,0A7.5,7.5,0,1,0,7.5,0Z\" "
      "transform=\"translate(225,302)\"/></g>"
      "<rect x=\"150\" y=\"110\" fill=\"#191970\" stroke=\"#666\" width=\"150\" height=\"50\" "
      "rx=\"3\" ry=\"3\" class=\"task task-type-0\"/>"
      "<circle cx=\"164\" cy=\"110\" class=\"actor-0\" fill=\"#8FBC8F\" stroke=\"#000\" "
      "r=\"7\"><title>Me &amp; you</title></circle>" +
      label_switch("task", "225", "135", "Tea &lt;hot&gt;") +
      "</g><line x1=\"150\" y1=\"200\" x2=\"346\" y2=\"200\" stroke-width=\"4\" stroke=\"black\" "
      "marker-end=\"url(#arrowhead)\"/></svg>";
  const std::string source = "journey\nsection S\n  Tea <hot>: 5: Me & you\n";
  EXPECT_EQ(journey_diagram::render_journey_diagram_to_svg(source), expected);
  // The task's line reaches 5 below the view the journey chooses: the renderer entry grows the
  // view (and the height with it) to hold it, and changes nothing else.
  std::string grown = expected;
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"viewBox=\"0 -25 500 470\"", "viewBox=\"0 -25 500 483\""},
                                 {"height=\"495\"", "height=\"508\""}}) {
    grown.replace(grown.find(from), from.size(), to);
  }
  EXPECT_EQ(render_mermaid_to_svg(source), grown);
}

TEST(JourneyDiagram, FacesAndMouths) {
  struct Case {
    const char* score;
    const char* face;   // cy of the face
    const char* mouth;  // the mouth element
  } cases[] = {
      {"1", "420",
       "<path class=\"mouth\" d=\"M-6.818,0A6.818,6.818,0,1,1,6.818,0L7.5,0A7.5,7.5,0,1,0,-7.5,"
       "0Z\" transform=\"translate(225,427)\"/>"},
      {"3", "360",
       "<line class=\"mouth\" stroke=\"#666\" x1=\"220\" y1=\"367\" x2=\"230\" y2=\"367\" "
       "stroke-width=\"1px\"/>"},
      {"5", "300", "transform=\"translate(225,302)\"/>"},
      // A score beyond the scale stands at its end, the view no taller for it.
      {"0", "420", "transform=\"translate(225,427)\"/>"},
      {"+7", "300", "transform=\"translate(225,302)\"/>"},
      {"100", "300", "transform=\"translate(225,302)\"/>"},
      {"-2147483648", "420", "transform=\"translate(225,427)\"/>"},
      {"2147483647", "300", "transform=\"translate(225,302)\"/>"},
  };
  for (const Case& c : cases) {
    std::string svg = render_journey_diagram_to_svg(std::string("journey\nt: ") + c.score);
    EXPECT_NE(svg.find(std::string("<circle cx=\"225\" cy=\"") + c.face + "\" class=\"face\""),
              std::string::npos)
        << c.score;
    EXPECT_NE(svg.find(c.mouth), std::string::npos) << c.score;
    EXPECT_NE(svg.find("viewBox=\"0 -25 500 470\""), std::string::npos) << c.score;
  }
}

TEST(JourneyDiagram, SectionsActorsAndTitle) {
  // A leading task without section: type 0, no section box. Then eight runs: the first type 0,
  // the eighth type 0 again; "A" twice in a row is one run.
  std::string text = "journey\ntitle  Day 'one' \nlead: 1\n";
  for (const char* s : {"A", "A", "B", "C", "D", "E", "F", "G", "H"}) {
    text += std::string("section ") + s + "\n" + s + ": 2\n";
  }
  std::string svg = render_journey_diagram_to_svg(text);
  EXPECT_EQ(count_of(svg, "rx=\"3\" ry=\"3\" class=\"journey-section section-type-"), 8u);
  // Run A: tasks 1 and 2, x = 350, width 150 * 2 + 50.
  EXPECT_NE(svg.find("<rect x=\"350\" y=\"50\" fill=\"#191970\" stroke=\"#666\" width=\"350\""),
            std::string::npos);
  // Run H (ordinal 7) at task 9: x = 1950, type 0.
  EXPECT_NE(svg.find("<rect x=\"1950\" y=\"50\" fill=\"#191970\""), std::string::npos);
  EXPECT_NE(svg.find("<rect x=\"1750\" y=\"50\" fill=\"#00008B\""), std::string::npos);
  EXPECT_NE(svg.find("<rect x=\"150\" y=\"110\" fill=\"#191970\" stroke=\"#666\" width=\"150\" "
                     "height=\"50\" rx=\"3\" ry=\"3\" class=\"task task-type-0\"/>"),
            std::string::npos);
  // Ten tasks: W = 150 + 1800 + 350; with a title H = 540.
  EXPECT_NE(svg.find("viewBox=\"0 -25 2300 540\" preserveAspectRatio=\"xMinYMin meet\" "
                     "height=\"565\""),
            std::string::npos);
  EXPECT_NE(svg.find("<text x=\"150\" font-size=\"4ex\" font-weight=\"bold\" y=\"25\" "
                     "fill=\"#333\" font-family=\"" + kFonts + "\">Day &apos;one&apos;</text>"),
            std::string::npos);

  // Seven actors: the seventh has class actor-6 and the first colour; a repeated actor draws
  // two dots.
  svg = render_journey_diagram_to_svg("journey\nt: 1: a, b, c, d, e, f, g, a\n");
  EXPECT_NE(svg.find("<circle cx=\"20\" cy=\"180\" class=\"actor-6\" fill=\"#8FBC8F\""),
            std::string::npos);
  EXPECT_EQ(count_of(svg, "<title>a</title>"), 2u);
  EXPECT_NE(svg.find("<circle cx=\"276\" cy=\"110\" class=\"actor-0\""), std::string::npos);

  // Actors after further colons are joined back.
  svg = render_journey_diagram_to_svg("journey\nt: 1: x: y, z\n");
  EXPECT_NE(svg.find("<title>x:y</title>"), std::string::npos);
  EXPECT_NE(svg.find("<title>z</title>"), std::string::npos);
}

TEST(JourneyDiagram, ActorDotsOfATaskStandApartOnItsBox) {
  // The dots (radius 7) of the second task, whose box runs from x 350 to 500.
  for (const char* actors : {"a, b", "a, b, c, d, e", "a, b, c, d, e, f, g, h, i"}) {
    const std::string svg =
        render_journey_diagram_to_svg(std::string("journey\nfirst: 3: z\nsecond: 5: ") + actors + "\n");
    std::vector<double> xs;
    const std::string dot = "\" cy=\"110\" class=\"actor-";
    for (std::size_t at = svg.find(dot, svg.find("<title>z</title>")); at != std::string::npos;
         at = svg.find(dot, at + 1)) {
      xs.push_back(std::stod(svg.substr(svg.rfind('"', at - 1) + 1)));
    }
    ASSERT_EQ(xs.size(), static_cast<std::size_t>(std::count(actors, actors + std::strlen(actors), ',') + 1))
        << actors;
    for (std::size_t k = 0; k < xs.size(); ++k) {
      EXPECT_GE(xs[k] - 7, 350) << actors;
      EXPECT_LE(xs[k] + 7, 500) << actors;
      if (k > 0) {
        EXPECT_GE(xs[k] - xs[k - 1], 14) << actors << ": dots " << k - 1 << " and " << k << " overlap";
      }
    }
  }
}

// What the check of long names finds in a drawing: lines of text on each other, a label's line
// outside the section or task box drawn last before it, and text outside the view. The
// renderer's measure: 0.6 of the font a column.
std::vector<std::string> label_faults(const std::string& svg) {
  constexpr double kMeasure = 0.6;
  const std::vector<test::TextBox> lines = test::text_boxes(svg, kMeasure);
  std::vector<std::string> faults = test::overlapping_texts(lines);
  for (const std::string& o : test::texts_outside_view(svg, 0.5, kMeasure)) faults.push_back(o);
  const std::vector<test::ShapeBox> shapes = test::shape_boxes(svg);
  for (const test::TextBox& line : lines) {
    const test::ShapeBox* box = nullptr;
    for (const test::ShapeBox& s : shapes) {
      if (s.name == "rect" && s.tag < line.tag) box = &s;
    }
    // The legend's names come before every box.
    if (box != nullptr && !test::box_inside(line, *box)) faults.push_back("\"" + line.text + "\" outside its box");
  }
  return faults;
}

TEST(JourneyDiagram, LongNamesWrapInsideTheirBoxes) {
  const char* diagrams[] = {
      // Neighbouring names of 25 to 40 characters, as a sign-up reads.
      "journey\nsection Sign up\nReceive the invitation email: 4: Customer\n"
      "Create a password that meets the rules: 2: Customer\nConfirm the address by the link: 3: Customer\n"
      "section Use the product every day for a week\nInvite two colleagues from the team: 5: Customer, Admin\n"
      "Set up the first project with a template: 4: Admin",
      // A section of one task with a long title, and a name that is one long word.
      "journey\nsection Onboarding of new customers in the region\nStart: 5: Me\n"
      "section B\nSupercalifragilisticexpialidociousness: 3: Me",
      // A long actor name in the legend beside the first box.
      "journey\nsection Review\nRead the pull request: 3: Reviewer from another team\nApprove: 5: Author",
  };
  for (const char* text : diagrams) {
    const std::string svg = render_journey_diagram_to_svg(text);
    EXPECT_EQ(test::joined(label_faults(svg)), "") << text;
    // Every word is drawn.
    std::string drawn;
    for (const test::TextBox& line : test::text_boxes(svg)) drawn += line.text + " ";
    for (const char* word : {"invitation", "password", "colleagues", "template", "region", "Reviewer"}) {
      if (std::strstr(text, word)) {
        EXPECT_NE(drawn.find(word), std::string::npos) << word;
      }
    }
  }
}

TEST(JourneyDiagram, TheViewHoldsATitleWiderThanTheTasks) {
  const std::string svg =
      render_journey_diagram_to_svg("journey\ntitle Report timer backup sensor and sensor timer\nsection S\nGo: 3: Me");
  EXPECT_EQ(test::joined(test::texts_outside_view(svg, 0.5, 0.6)), "");
}

// A title wider than the tasks wraps within the drawing's width rather than widening it: two
// tasks under a title of 22 words keep the width of two tasks, and every word of it is drawn.
TEST(JourneyDiagram, ALongTitleWrapsAtTheDrawingsWidth) {
  const std::string title =
      "How a new customer of the cooperative bank opens an account, orders a card and makes the very first "
      "payment on their phone today";
  const std::string svg = render_journey_diagram_to_svg("journey\ntitle " + title + "\nsection Open\nSign up: 4: Ann\n"
                                                        "Order a card: 3: Ann, Bob\n");
  EXPECT_NE(svg.find("style=\"max-width: 700px;"), std::string::npos);
  EXPECT_TRUE(test::missing_texts(svg, {title, "Sign up", "Order a card", "Open"}).empty());
  test::DrawingReading reading;
  reading.role = [](const test::DrawnShape& s) -> std::optional<test::Role> {
    if (s.has_class("actor-")) return test::Role::Ground;
    return std::nullopt;
  };
  std::vector<std::string> faults;
  for (const test::DrawingFault& f : test::drawing_faults(svg, reading)) faults.push_back(f.what);
  EXPECT_EQ(test::joined(faults), "");
}

TEST(JourneyDiagram, ParseErrors) {
  struct Case {
    const char* text;
    std::size_t line;
    const char* message;
  } cases[] = {
      {"", 1, "Journey requires at least one section/task"},
      {"%% c\n\n", 1, "Journey requires at least one section/task"},
      {"journey\ntitle T\n", 1, "Journey requires at least one section/task"},
      {"journey\nsection A\nsection B\n", 1, "Journey requires at least one task"},
      {"\nJourney\nt: 1", 2, "Expected 'journey' declaration"},
      {"journey\n\n  title", 3, "Invalid journey task line: title"},
      {"journey\nsection", 2, "Invalid journey task line: section"},
      {"journey\nonly a name :", 2, "Invalid journey task line: only a name :"},
      {"journey\n t : five : Me ", 2, "Invalid journey score: t : five : Me"},
      {"journey\nt: 2147483648", 2, "Invalid journey score: t: 2147483648"},
      {"journey\nt: 1.5", 2, "Invalid journey score: t: 1.5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mermaid_error_of([&] { render_journey_diagram_to_svg(c.text); }),
              MermaidError::parse(c.line, c.message))
        << c.text;
  }
}

}  // namespace
}  // namespace orvex::diagram::journey_diagram
