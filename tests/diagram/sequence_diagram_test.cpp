/*
 * Checks how sequence diagram text turns into participants, events and boxes, and how those turn
 * into an SVG. Parser tests call parse_sequence_diagram and compare the struct it returns. Layout
 * tests draw through the renderer, mostly by way of render, and either compare pieces of the SVG
 * with coordinates worked out by hand or measure the drawn shapes with the test helpers. The
 * expected numbers share one set of sizes: without a title the rows start at y 76, a message row
 * is 37 high and its line lies 18.5 down, so changing one size in the renderer moves numbers in
 * many tests here.
 */
#include "diagram/charts/sequence_diagram.h"

#include <gtest/gtest.h>

#include "drawing_check.h"
#include "svg_text_boxes.h"
#include "sweep/user_sources.h"
#include "test_util.h"

namespace orvex::diagram::sequence_diagram {
namespace {

using namespace sequence_event;
using test::mermaid_error_of;

// Spliced into the expected SVG strings, so it has to match the renderer's attribute byte for
// byte, spaces and quotes included.
const std::string kFont = "font-family=\"Trebuchet MS,Verdana,Arial,sans-serif\"";

std::string render(const std::string& body) {
  return render_sequence_diagram_to_svg("sequenceDiagram\n" + body, MermaidTheme::light());
}

// A plain substring search: attribute order, spacing and the three decimals of a coordinate all
// have to match. When a check fails after a change in the renderer, look at the formatting as well
// as at the geometry.
bool contains(const std::string& svg, const std::string& part) {
  return svg.find(part) != std::string::npos;
}

// ---- parsing ----

TEST(SequenceParser, ErrorTable) {
  struct Case {
    std::string text;
    MermaidError error;
  } cases[] = {
      {"graph TD", MermaidError::parse(1, "Expected 'sequenceDiagram' declaration")},
      {"%% c\n\nSequenceDiagram", MermaidError::parse(3, "Expected 'sequenceDiagram' declaration")},
      {"sequenceDiagram\nparticipant", MermaidError::parse(2, "Expected participant name")},
      {"sequenceDiagram\nactor \"''\"", MermaidError::parse(2, "Expected participant name")},
      {"sequenceDiagram\n\nparticipant \"\" as B",
       MermaidError::parse(3, "Expected participant name")},
      {"sequenceDiagram\ncreate participant", MermaidError::parse(2, "Expected participant name")},
      {"sequenceDiagram\nnote A: x", MermaidError::parse(2, "Invalid Note syntax: note A: x")},
      {"sequenceDiagram\nNote right A: x",
       MermaidError::parse(2, "Invalid Note syntax: Note right A: x")},
      {"sequenceDiagram\nnote over A x",
       MermaidError::parse(2, "Invalid Note syntax: note over A x")},
      {"sequenceDiagram\n %  ", MermaidError::parse(2, "Unrecognized sequenceDiagram line: %")},
      {"sequenceDiagram\ntitle:Release",
       MermaidError::parse(2, "Unrecognized sequenceDiagram line: title:Release")},
      {"sequenceDiagram\nactivate",
       MermaidError::parse(2, "Unrecognized sequenceDiagram line: activate")},
      {"sequenceDiagram\ndestroy",
       MermaidError::parse(2, "Unrecognized sequenceDiagram line: destroy")},
      {"sequenceDiagram\nparticipants A",
       MermaidError::parse(2, "Unrecognized sequenceDiagram line: participants A")},
  };
  for (const Case& c : cases) {
    // A source that parses without an error yields no error to compare, which differs from the
    // expected one, so wrongly accepted input fails here too.
    EXPECT_EQ(mermaid_error_of([&] { parse_sequence_diagram(c.text); }), c.error) << c.text;
  }
}

TEST(SequenceParser, ArrowTokensInTableOrder) {
  // The order of the arrow tokens matters because short ones occur inside long ones. If "->>" were
  // tried before "-->>", "A-->>B" would come from a participant "A-". The last case shows that the
  // table decides and not the place in the line: "-x" stands earlier in "Alice-xenia->>Bob", but
  // "->>" is tried first, so the sender keeps its whole name.
  struct Case {
    const char* line;
    const char* from;
    bool dashed;
    SequenceArrowHead head;
    bool bidirectional;
  } cases[] = {
      {"A<<-->>B", "A", true, SequenceArrowHead::Filled, true},
      {"A<<->>B", "A", false, SequenceArrowHead::Filled, true},
      {"A-->>B", "A", true, SequenceArrowHead::Filled, false},
      {"A->>B", "A", false, SequenceArrowHead::Filled, false},
      {"A--xB", "A", true, SequenceArrowHead::Cross, false},
      {"A-xB", "A", false, SequenceArrowHead::Cross, false},
      {"A--)B", "A", true, SequenceArrowHead::Open, false},
      {"A-)B", "A", false, SequenceArrowHead::Open, false},
      {"A-->B", "A", true, SequenceArrowHead::NoHead, false},
      {"A->B", "A", false, SequenceArrowHead::NoHead, false},
      {"Alice-xenia->>Bob: hi", "Alice-xenia", false, SequenceArrowHead::Filled, false},
  };
  for (const Case& c : cases) {
    SequenceDiagram d = parse_sequence_diagram(std::string("sequenceDiagram\n") + c.line);
    // Has to stop the test on a wrong count: the next lines index events[0] and take it as a
    // Message, and std::get throws on another kind.
    ASSERT_EQ(d.events.size(), 1u) << c.line;
    const Message& m = std::get<Message>(d.events[0]);
    EXPECT_EQ(m.from, c.from) << c.line;
    // B is met after A in each line, so the target is the last participant added. That saves a
    // column for it in the table.
    EXPECT_EQ(m.to, d.participants.back().id) << c.line;
    EXPECT_EQ(m.dashed, c.dashed) << c.line;
    EXPECT_EQ(m.head, c.head) << c.line;
    EXPECT_EQ(m.bidirectional, c.bidirectional) << c.line;
  }
}

// A "+" activates the message's target and a "-" deactivates its sender, each as an event of its
// own after the message: "B-->>-A" closes B, not A. An arrow is looked for before a fragment
// keyword, so "loop A->B" is a message from "loop A" and opens no loop. "else", "and" and "option"
// each start a section whatever the kind of fragment, here an alt, and "END" closes it in capitals
// as well.
TEST(SequenceParser, ActivationMarksAndFragments) {
  SequenceDiagram d = parse_sequence_diagram(
      "sequenceDiagram\nA->>+B: x\nB-->>-A: y\nloop A->B\nalt ok\nelse\nand more\noption\nEND\n"
      "end");
  std::vector<SequenceEvent> expected = {
      Message{"A", "B", "x", false, false, SequenceArrowHead::Filled},
      Activate{"B"},
      Message{"B", "A", "y", true, false, SequenceArrowHead::Filled},
      Deactivate{"B"},
      Message{"loop A", "B", "", false, false, SequenceArrowHead::NoHead},
      FragmentStart{"ok", FragmentKind::Alt},
      FragmentSection{""},
      FragmentSection{"more"},
      FragmentSection{""},
      FragmentEnd{},
  };
  // Guards the loop below against reading past the end when the parser returns too few events. The
  // exact count is checked after the loop, so a wrong event is reported first.
  ASSERT_GE(d.events.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(d.events[i], expected[i]) << i;
  ASSERT_EQ(d.events.size(), expected.size() + 1);
  // The second "end" has nothing open: still an event, and no error.
  EXPECT_EQ(d.events.back(), SequenceEvent(FragmentEnd{}));
}

// "end" closes a fragment when it stands alone on its line. With more words after it the line
// matches no statement and is refused, even though an alt is open.
TEST(SequenceParser, EndWithMoreWordsIsNoEndLine) {
  EXPECT_EQ(mermaid_error_of([&] { parse_sequence_diagram("sequenceDiagram\nalt\nend x"); }),
            MermaidError::parse(3, "Unrecognized sequenceDiagram line: end x"));
}

TEST(SequenceParser, DeclarationsAndMerging) {
  // The message comes first on purpose: A and B already exist when they are declared, and the
  // declarations must fill in the label and the names they answer to without adding a second entry
  // or changing the order. "destroy E" names someone unknown and still adds a participant.
  SequenceDiagram d = parse_sequence_diagram(
      "sequenceDiagram\nA->>B\nparticipant B as Bob\nparticipant A as A\n"
      "participant \"Big Boss\"\nparticipant The Boss as C\nactor Alice as Al\n"
      "create participant 'D'\ndestroy E");
  // In these cases the shorter side of "as" becomes the id, on whichever side it stands: "B as
  // Bob" gives id B, while "The Boss as C" gives id C and "Alice as Al" gives id Al. Both
  // spellings are kept as names that later lines may use. A name declared without "as" keeps an
  // empty list.
  std::vector<SequenceParticipant> expected = {
      {"A", "A", {"A"}},
      {"B", "Bob", {"B", "Bob"}},
      {"Big Boss", "Big Boss", {}},
      {"C", "The Boss", {"The Boss", "C"}},
      {"Al", "Alice", {"Alice", "Al"}},
      {"D", "D", {}},
      {"E", "E", {}},
  };
  EXPECT_EQ(d.participants, expected);
  // References resolve through labels and aliases.
  SequenceDiagram r = parse_sequence_diagram(
      "sequenceDiagram\nparticipant A as Alice\nAlice->>A: x\nnote over A,B,C: n\nnote left of "
      "\"Alice\": m");
  ASSERT_EQ(r.participants.size(), 2u);
  // A note spans at most two names, split at the first comma: "A,B,C" gives A and a new
  // participant called "B,C".
  EXPECT_EQ(r.participants[1].id, "B,C");
  // The message wrote Alice, but events hold ids, so both ends read A. Code that follows the
  // events can look participants up by id alone.
  EXPECT_EQ(r.events[0],
            SequenceEvent(Message{"A", "A", "x", false, false, SequenceArrowHead::Filled}));
  EXPECT_EQ(r.events[1], SequenceEvent(Note{"n", NotePlacement::Over, "A", "B,C"}));
  EXPECT_EQ(r.events[2], SequenceEvent(Note{"m", NotePlacement::LeftOf, "A", "A"}));
}

TEST(SequenceParser, BoxesCloseOnlyWithNoFragmentOpen) {
  // The "end" that closes the box leaves no event. Three ends therefore give two FragmentEnd
  // events, and the four events are the opt's start, the message and those two.
  SequenceDiagram d =
      parse_sequence_diagram("sequenceDiagram\nbox Aqua Group\nopt x\nA->>B\nend\nend\nend");
  // opt's "end" is a fragment end, the next closes the box, the last is a stray fragment end.
  ASSERT_EQ(d.events.size(), 4u);
  EXPECT_EQ(d.events[2], SequenceEvent(FragmentEnd{}));
  EXPECT_EQ(d.events[3], SequenceEvent(FragmentEnd{}));
  // A and B, met first inside the box, are in it.
  ASSERT_EQ(d.boxes.size(), 1u);
  EXPECT_EQ(d.boxes[0].participants, (std::vector<std::string>{"A", "B"}));
}

// A box's first word is its colour when it names one; participants declared inside join it and
// stand together where the first of them stands.
TEST(SequenceParser, BoxesHoldTheParticipantsDeclaredInThem) {
  struct Case {
    std::string line;
    std::optional<std::string> colour;
    std::string title;
  };
  // "Customer" is no colour, so the whole rest of the line is the title. An rgb() colour has
  // spaces inside its parentheses, so it has to be read up to the closing one and not up to the
  // first space. A colour on its own leaves the title empty.
  const std::vector<Case> cases = {
      {"box Aqua Customer side", "Aqua", "Customer side"},
      {"box Customer side", std::nullopt, "Customer side"},
      {"box #ff0 Warm", "#ff0", "Warm"},
      {"box rgb(33, 66, 99) Cool ones", "rgb(33, 66, 99)", "Cool ones"},
      {"box transparent", "transparent", ""},
      {"box", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const SequenceDiagram d = parse_sequence_diagram("sequenceDiagram\n" + c.line + "\nparticipant A\nend\n");
    ASSERT_EQ(d.boxes.size(), 1u) << c.line;
    EXPECT_EQ(d.boxes[0], (SequenceBox{c.title, c.colour, {"A"}})) << c.line;
  }
  // C, met in a message first, moves to stand with B, the box's first member; D stays where it is.
  const SequenceDiagram d = parse_sequence_diagram(
      "sequenceDiagram\nA->>C: hi\nparticipant D\nbox Back\nparticipant B\nparticipant C as Cache\nend\n");
  std::vector<std::string> order;
  for (const SequenceParticipant& p : d.participants) order.push_back(p.id);
  // Before the box is applied the order met is A, C, D, B. The box holds B and C, and the earlier
  // place of the two is C's, the second. Both go there in the box's own order, which gives A, B,
  // C, D.
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(d.boxes[0].participants, (std::vector<std::string>{"B", "C"}));
  // Participants met first inside a box join it; a box in a box holds its members, and so does
  // the box round it; a participant declared again in a later box stays in its first; a box that
  // holds no one is kept.
  struct Boxed {
    std::string text;
    std::vector<SequenceBox> boxes;
  };
  // The second case differs from the one with C above: a message inside a box adds participants
  // met there for the first time, but does not pull in those met before, whereas a declaration
  // does. The third case has no "end", and its box is kept all the same. The last field, given
  // just for Two in the nested case, is the index of One in the list.
  const std::vector<Boxed> boxed = {
      {"box Team\nA->>B: x\nend", {{"Team", {}, {"A", "B"}}}},
      {"A->>B: x\nbox Team\nA->>B: y\nend", {{"Team", {}, {}}}},
      {"box Left\n", {{"Left", {}, {}}}},
      {"box One\nbox Two\nparticipant A\nend\nparticipant B\nend",
       {{"One", {}, {"A", "B"}}, {"Two", {}, {"A"}, 0}}},
      {"box One\nparticipant A\nend\nbox Two\nparticipant A\nparticipant B\nend",
       {{"One", {}, {"A"}}, {"Two", {}, {"B"}}}},
  };
  for (const Boxed& c : boxed) EXPECT_EQ(parse_sequence_diagram("sequenceDiagram\n" + c.text).boxes, c.boxes) << c.text;
}

TEST(SequenceParser, TitleAutonumberAndIgnoredLines) {
  // The counter lives on through "autonumber off": d takes no number, and the next plain
  // "autonumber" goes on with 25 for e. "autonumber + 3" has no number to start from, so f gets 30
  // and just the step changes, giving g 33. The "x" is no number either, and h follows with 36.
  // The message inside the accDescr braces must not appear or count, and a bare "title" leaves the
  // earlier title alone.
  SequenceDiagram d = parse_sequence_diagram(
      "sequenceDiagram\ntitle: Release #59; 2\nautonumber 10 5\nA->>B: a #59;\nA->>B\nA->>B: c\n"
      "autonumber off\nA->>B: d\nautonumber\nA->>B: e\nTitle ::: Last\ntitle\n"
      "accDescr {\nanything\nA->>B: hidden\n}\naccTitle { x }\nlinks A: {}\nproperties B: {}\n"
      "autonumber + 3\nA->>B: f\nA->>B: g\nautonumber x 0\nA->>B: h\nnote over A: n #59;");
  EXPECT_EQ(d.title, "Last");
  std::vector<std::string> texts;
  for (const SequenceEvent& e : d.events) {
    if (const auto* m = std::get_if<Message>(&e)) texts.push_back(m->text);
  }
  // A message with no text shows its number alone, "15.". Message texts keep "#59;" as written at
  // this stage, while the note and the title below already have it turned into ";".
  EXPECT_EQ(texts, (std::vector<std::string>{"10. a #59;", "15.", "20. c", "d", "25. e", "30. f",
                                             "33. g", "36. h"}));
  EXPECT_EQ(std::get<Note>(d.events.back()).text, "n ;");
  EXPECT_EQ(parse_sequence_diagram("sequenceDiagram\ntitle: Release #59; 2").title, "Release ; 2");
}

TEST(SequenceParser, AutonumberSaturates) {
  // The start is one below the largest 64-bit unsigned number. Adding the step of 5 would wrap
  // round to 3; the counter must stop at the largest number and stay there for later messages.
  SequenceDiagram d = parse_sequence_diagram(
      "sequenceDiagram\nautonumber 18446744073709551614 5\nA->>B\nA->>B\nA->>B");
  EXPECT_EQ(std::get<Message>(d.events[0]).text, "18446744073709551614.");
  EXPECT_EQ(std::get<Message>(d.events[1]).text, "18446744073709551615.");
  EXPECT_EQ(std::get<Message>(d.events[2]).text, "18446744073709551615.");
}

TEST(SequenceParser, EmptyDiagramsGetOneParticipant) {
  for (const char* text : {"sequenceDiagram", "", "%% only\n\n"}) {
    SequenceDiagram d = parse_sequence_diagram(text);
    EXPECT_EQ(d.participants,
              (std::vector<SequenceParticipant>{{"Participant", "Participant", {}}}));
    EXPECT_TRUE(d.events.empty());
  }
}

// ---- layout and drawing ----

TEST(SequenceLayout, SingleMessageDocument) {
  const std::string box_attrs =
      "rx=\"3\" ry=\"3\" fill=\"#ECECFF\" stroke=\"#9370DB\" stroke-width=\"1\"/>";
  // Coordinates are passed as text, so the three decimals the renderer writes are part of what is
  // compared.
  auto label = [&](const char* x, const char* y, const char* text) {
    return std::string("<text x=\"") + x + "\" y=\"" + y +
           "\" text-anchor=\"middle\" dominant-baseline=\"middle\" " + kFont +
           " font-size=\"12\" fill=\"#333333\">" + text + "</text>";
  };
  // Each participant is drawn as its top box, its lifeline and its bottom box, in that order. The
  // lifeline runs from the foot of the top box, 16 + 32 = 48, to the top of the bottom one at 123:
  // the rows start at 76, one row takes 37 and 10 are left below it.
  auto participant = [&](const char* x, const char* c, const char* name) {
    return std::string("<rect x=\"") + x + "\" y=\"16.000\" width=\"100.000\" height=\"32.000\" " +
           box_attrs + label(c, "32.000", name) + "<line x1=\"" + c + "\" y1=\"48.000\" x2=\"" + c +
           "\" y2=\"123.000\" stroke=\"#333333\" stroke-width=\"0.5\"/>" + "<rect x=\"" + x +
           "\" y=\"123.000\" width=\"100.000\" height=\"32.000\" " + box_attrs +
           label(c, "139.000", name);
  };
  // The content needs less than the view it gets. Its width is 190 + 60 = 250 and its height 123 +
  // 32 + 16 = 171, and both are raised to the minimum of 360 by 220. The lifelines come before the
  // message, so the message's line is painted over them.
  std::string expected =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 360 220\">"
      "<rect x=\"0\" y=\"0\" width=\"360\" height=\"220\" fill=\"#ffffff\"/>"
      "<defs>"
      "<marker id=\"seq_arrow\" markerWidth=\"8\" markerHeight=\"8\" refX=\"7\" refY=\"4\" "
      "orient=\"auto\"><path d=\"M0,0 L8,4 L0,8 Z\" fill=\"#333333\"/></marker>"
      "<marker id=\"seq_arrow_rev\" markerWidth=\"8\" markerHeight=\"8\" refX=\"1\" refY=\"4\" "
      "orient=\"auto\"><path d=\"M8,0 L0,4 L8,8 Z\" fill=\"#333333\"/></marker>"
      "<marker id=\"seq_cross\" markerWidth=\"11\" markerHeight=\"11\" refX=\"5\" refY=\"5\" "
      "orient=\"auto\"><path d=\"M1,1 L9,9 M9,1 L1,9\" stroke=\"#333333\" stroke-width=\"1.5\" "
      "fill=\"none\"/></marker>"
      "<marker id=\"seq_open\" markerWidth=\"10\" markerHeight=\"10\" refX=\"7\" refY=\"4\" "
      "orient=\"auto\"><path d=\"M0,0 L8,4 L0,8\" stroke=\"#333333\" stroke-width=\"1.2\" "
      "fill=\"none\"/></marker>"
      "</defs>" +
      participant("10.000", "60.000", "A") + participant("140.000", "190.000", "B") +
      "<line x1=\"60.000\" y1=\"94.500\" x2=\"190.000\" y2=\"94.500\" stroke=\"#333333\" "
      "stroke-width=\"1.5\" marker-end=\"url(#seq_arrow)\"/>"
      // The text on a box of the background: 2 columns of 6.5 and 2 on each side, from 12 above
      // its baseline to 3 below it, clear of the line.
      "<rect x=\"116.500\" y=\"76.500\" width=\"17.000\" height=\"15.000\" fill=\"#ffffff\" "
      "stroke=\"none\" class=\"labelBkg\"/>"
      "<text x=\"125.000\" y=\"88.500\" text-anchor=\"middle\" " +
      kFont + " font-size=\"11\" fill=\"#333333\">hi</text></svg>";
  EXPECT_EQ(render("A->>B: hi"), expected);
}

TEST(SequenceLayout, MinimumSizeAndTitle) {
  std::string lone = render("participant A");
  EXPECT_TRUE(contains(lone, "viewBox=\"0 0 360 220\""));
  // With no rows the bottom boxes follow right after the gap of 10: 76 + 10 = 86.
  EXPECT_TRUE(contains(lone, "<line x1=\"60.000\" y1=\"48.000\" x2=\"60.000\" y2=\"86.000\""));
  EXPECT_TRUE(contains(lone, "<rect x=\"10.000\" y=\"86.000\" width=\"100.000\""));

  std::string titled = render("title Hello & <you>\nA->>B: hi");
  // T = 42: the rows start at 102, the bottom boxes stand at 149 and H = 42 + 32 + 149.
  EXPECT_TRUE(contains(titled, "viewBox=\"0 0 360 223\""));
  // The title is centred on the view, 360 / 2 = 180, and not on the participants, whose middle is
  // 125. Its text is escaped like any other.
  EXPECT_TRUE(contains(titled, "<text x=\"180.000\" y=\"20\" text-anchor=\"middle\" " + kFont +
                                   " font-size=\"13\" font-weight=\"bold\" fill=\"#333333\">"
                                   "Hello &amp; &lt;you&gt;</text>"));
  // The title moves everything down by 26, from 16 to 42, so the first message lies at 94.5 + 26 =
  // 120.5.
  EXPECT_TRUE(contains(titled, "y1=\"120.500\" x2=\"190.000\""));
  EXPECT_TRUE(contains(titled, "<rect x=\"10.000\" y=\"42.000\""));
}

TEST(SequenceLayout, LongMessagesWidenTheirGaps) {
  std::string x40(40, 'x');
  std::string svg = render("participant A\nparticipant B\nparticipant C\nA->>B: " + x40);
  // need = 0.95 * 40 * 6.5 = 247 for the first gap only; W = 437 + 60.
  EXPECT_TRUE(contains(svg, "viewBox=\"0 0 497 220\""));
  // B moves from 190 to 60 + 247 = 307. The gap from B to C keeps its usual 130, so C stands at
  // 437.
  EXPECT_TRUE(contains(svg, "<line x1=\"60.000\" y1=\"94.500\" x2=\"307.000\""));
  EXPECT_TRUE(contains(svg, "<line x1=\"437.000\" y1=\"48.000\""));

  std::string x100(100, 'x');
  svg = render("participant A\nparticipant B\nparticipant C\nparticipant D\nA->>D: " + x100);
  // need = 0.95 * 100 * 6.5 / 3 = 205.833... for each of the three gaps.
  EXPECT_TRUE(contains(svg, "<line x1=\"265.833\" y1=\"48.000\""));
  EXPECT_TRUE(contains(svg, "<line x1=\"471.667\" y1=\"48.000\""));
  // A message over several gaps shares its need evenly among them: 60 + 3 * 205.833 puts D at
  // 677.5. The sum is taken before rounding, so adding up rounded gaps would drift from the
  // expected decimals.
  EXPECT_TRUE(contains(svg, "<line x1=\"60.000\" y1=\"94.500\" x2=\"677.500\""));
}

TEST(SequenceLayout, MessageShapes) {
  // A message to oneself is a curve that leaves the lifeline at 60 and returns to it 15.54 lower,
  // still inside its own row. Its text starts 4 right of the lifeline instead of being centred,
  // and the box behind it begins 2 before the text.
  std::string self = render("A-->>A: me");
  EXPECT_TRUE(contains(self,
                       "<path d=\"M 60.000,94.500 C 86.000,94.500 86.000,110.040 "
                       "60.000,110.040\" stroke=\"#333333\" stroke-width=\"1.5\" "
                       "fill=\"none\" stroke-dasharray=\"5,4\" marker-end=\"url(#seq_arrow)\"/>"
                       "<rect x=\"62.000\" y=\"76.500\" width=\"17.000\" height=\"15.000\" "
                       "fill=\"#ffffff\" stroke=\"none\" class=\"labelBkg\"/>"
                       "<text x=\"64.000\" y=\"88.500\" text-anchor=\"start\" " +
                           kFont + " font-size=\"11\" fill=\"#333333\">me</text>"));
  // Rows follow at steps of 37, so the three lines lie at 94.5, 131.5 and 168.5. The third text
  // has its baseline 6 above its line, at 162.5, and its box starts 12 above that, at 150.5.
  // "it's" is 4 columns: 4 * 6.5 + 4 = 30 wide.
  std::string both = render("A<<-->>B: x\nA--)B\nA-xB: it's");
  EXPECT_TRUE(contains(both,
                       "stroke-width=\"1.5\" marker-end=\"url(#seq_arrow)\" "
                       "marker-start=\"url(#seq_arrow_rev)\" stroke-dasharray=\"5,4\"/>"));
  EXPECT_TRUE(contains(both,
                       "y2=\"131.500\" stroke=\"#333333\" stroke-width=\"1.5\" "
                       "marker-end=\"url(#seq_open)\" stroke-dasharray=\"5,4\"/>"));
  EXPECT_TRUE(contains(both,
                       "<rect x=\"110.000\" y=\"150.500\" width=\"30.000\" height=\"15.000\" "
                       "fill=\"#ffffff\" stroke=\"none\" class=\"labelBkg\"/><text x=\"125.000\" y=\"162.500\""));
  EXPECT_TRUE(contains(both, ">it&apos;s</text>"));
  // Two lines of text both stand above the line, the last one on the baseline 6 above it.
  std::string lines = render("A->B: one<br/>two");
  EXPECT_TRUE(contains(lines, "y2=\"94.500\" stroke=\"#333333\" stroke-width=\"1.5\"/>"));
  EXPECT_TRUE(
      contains(lines,
               "<rect x=\"113.250\" y=\"62.500\" width=\"23.500\" height=\"29.000\" fill=\"#ffffff\" "
               "stroke=\"none\" class=\"labelBkg\"/><text x=\"125.000\" y=\"74.500\" text-anchor=\"middle\" " +
                   kFont +
                   " font-size=\"11\" fill=\"#333333\"><tspan x=\"125.000\" dy=\"0.000\" text-anchor=\"middle\">one"
               "</tspan><tspan x=\"125.000\" dy=\"14.000\" text-anchor=\"middle\">two"
               "</tspan></text>"));
}

TEST(SequenceLayout, ActivationBars) {
  // Two activations of B are open at once, both begun after the first message, so both bars start
  // on its line at 94.5. The "-" closes the inner one and "deactivate" the outer one, both after
  // the second message at 131.5.
  std::string svg = render("A->>+B: x\nactivate B\nB-->>-A: y\ndeactivate B");
  // Depth 0 and depth 1 bars both run from the first row to the second, the deeper one 4 to the
  // right and drawn after it although it closed first.
  std::string bar0 =
      "<rect x=\"186.000\" y=\"94.500\" width=\"8.000\" height=\"37.000\" "
      "fill=\"#ECECFF\" stroke=\"#9370DB\" stroke-width=\"0.8\"/>";
  // Depth shows as the shift to the right: 186 + 4 = 190. If the bars were drawn in the order they
  // close, the wider view of the outer bar would hide the left half of this one.
  std::string bar1 = "<rect x=\"190.000\" y=\"94.500\" width=\"8.000\" height=\"37.000\"";
  ASSERT_TRUE(contains(svg, bar0));
  ASSERT_TRUE(contains(svg, bar1));
  EXPECT_LT(svg.find(bar0), svg.find(bar1));
  // An activation left open runs to the end of the rows.
  EXPECT_TRUE(contains(render("activate A\nA->>B: x"),
                       "<rect x=\"56.000\" y=\"76.000\" width=\"8.000\" height=\"37.000\""));
}

TEST(SequenceLayout, NestedFragments) {
  // Heights down the page: a fragment's head or a section takes 28, a message 37 and an end 12.
  // The "else" line lies at 76 + 28 + 37 = 141, the loop starts at 141 + 28 = 169 and ends at 246,
  // and the alt ends at 258. With 10 of gap, the bottom boxes of 32 and a margin of 16, the view
  // is 316 high.
  std::string svg = render("alt ok\nA->>B: x\nelse no\nloop again\nA->>B: y\nend\nend");
  EXPECT_TRUE(contains(svg, "viewBox=\"0 0 360 316\""));
  // The frame reaches 20 past the outer lifelines, from 40 to 210. The tab's width follows its
  // word: 3 * 6.5 + 20 = 39.5 for "alt". The first condition starts 8 after the tab's slanted end,
  // at 48 + 39.5 + 10 + 8 = 105.5; a later section has no tab, so its condition is centred in the
  // frame, at 125.
  std::string alt =
      "<rect x=\"40.000\" y=\"76.000\" width=\"170.000\" height=\"182.000\" fill=\"none\" "
      "stroke=\"#d7c8f8\" stroke-width=\"1\" stroke-dasharray=\"3,3\"/>"
      "<path d=\"M 48.000,80.000 h 39.500 l 10,0 l 0,10 l -10,8 h -39.500 z\" fill=\"#ECECFF\" "
      "stroke=\"#d7c8f8\" stroke-width=\"1\"/>"
      "<text x=\"67.750\" y=\"89.000\" text-anchor=\"middle\" dominant-baseline=\"central\" " +
      kFont +
      " font-size=\"11\" fill=\"#4c3f6f\">alt</text>"
      // Each condition on a box of the background: 4 columns of 6.5 and 2 on each side, 16 high.
      "<rect x=\"103.500\" y=\"82.000\" width=\"30.000\" height=\"16.000\" fill=\"#ffffff\" "
      "stroke=\"none\" class=\"labelBkg\"/>"
      "<text x=\"105.500\" y=\"90.000\" text-anchor=\"start\" dominant-baseline=\"central\" " +
      kFont +
      " font-size=\"11\" fill=\"#333333\">[ok]</text>"
      "<line x1=\"40.000\" y1=\"141.000\" x2=\"210.000\" y2=\"141.000\" stroke=\"#d7c8f8\" "
      "stroke-width=\"1\" stroke-dasharray=\"3,3\"/>"
      "<rect x=\"110.000\" y=\"147.000\" width=\"30.000\" height=\"16.000\" fill=\"#ffffff\" "
      "stroke=\"none\" class=\"labelBkg\"/>"
      "<text x=\"125.000\" y=\"155.000\" text-anchor=\"middle\" dominant-baseline=\"central\" " +
      kFont + " font-size=\"11\" fill=\"#333333\">[no]</text>";
  // A nested frame is drawn in by 18 on each side, 58 to 192, so the two borders do not fall on
  // each other. "loop" has 4 columns, which makes its tab 46 wide.
  std::string loop =
      "<rect x=\"58.000\" y=\"169.000\" width=\"134.000\" height=\"77.000\" fill=\"none\" "
      "stroke=\"#d7c8f8\" stroke-width=\"1\" stroke-dasharray=\"3,3\"/>"
      "<path d=\"M 66.000,173.000 h 46.000 l 10,0 l 0,10 l -10,8 h -46.000 z\"";
  ASSERT_TRUE(contains(svg, alt));
  ASSERT_TRUE(contains(svg, loop));
  // The outer frame comes first in the SVG although its "end" is read last, so the frames cannot
  // be written out in the order they close.
  EXPECT_LT(svg.find(alt), svg.find(loop));
  EXPECT_TRUE(contains(svg, "<text x=\"89.000\" y=\"182.000\""));
  EXPECT_TRUE(contains(svg, "<text x=\"130.000\" y=\"183.000\""));
  EXPECT_TRUE(contains(svg, "y1=\"215.500\""));

  // A rect fragment shows its frame only; an unclosed one closes at the end.
  std::string rect = render("rect rgb(1,2,3)\nA->>B: x");
  // An unclosed fragment still gets the room of an "end": 28 + 37 + 12 = 77. Its colour is read as
  // its condition, and for a rect neither that nor a tab is drawn.
  EXPECT_TRUE(
      contains(rect, "<rect x=\"40.000\" y=\"76.000\" width=\"170.000\" height=\"77.000\""));
  EXPECT_FALSE(contains(rect, "rgb(1,2,3)"));
  EXPECT_FALSE(contains(rect, "<path d=\"M 48.000"));
}

TEST(SequenceLayout, Notes) {
  // A single word without a space cannot be wrapped, so the box has to widen: 60 * 6.5 + 2 * 9 =
  // 408. It starts 12 right of B's lifeline at 190, ends at 610, and the view adds 10.
  std::string wide(60, 'w');
  std::string svg = render("participant A\nparticipant B\nnote right of B: " + wide +
                           "\nnote left of A: hi\nnote over B,A: a<br/>b");
  // The right note at x 202 would be 380 wide, but its one word takes 390 and 9 either side:
  // it is 408 wide and ends 10 before the right edge.
  EXPECT_TRUE(contains(svg, "viewBox=\"0 0 620 245\""));
  EXPECT_TRUE(contains(svg,
                       "<rect x=\"202.000\" y=\"81.500\" width=\"408.000\" height=\"26.000\" "
                       "rx=\"4\" ry=\"4\" fill=\"#fff2b0\" stroke=\"#333333\" stroke-width=\"1\"/>"
                       "<text x=\"406.000\" y=\"94.500\" text-anchor=\"middle\" "
                       "dominant-baseline=\"middle\" " +
                           kFont + " font-size=\"11\" fill=\"#333333\">" + wide + "</text>"));
  // Wholly left of A's lifeline at 60, a note 120 wide would begin below zero. It is held at x 8
  // instead and so reaches across the lifeline.
  EXPECT_TRUE(contains(svg, "<rect x=\"8.000\" y=\"118.500\" width=\"120.000\""));
  // The names are given right to left, yet the box still runs from the left edge of A's box, 10,
  // to the right edge of B's, 240.
  EXPECT_TRUE(contains(svg, "<rect x=\"10.000\" y=\"155.500\" width=\"230.000\""));
  // A note does not take "<br/>" as a line break as a message does: the tag is escaped and shows
  // as text.
  EXPECT_TRUE(contains(svg, ">a&lt;br/&gt;b</text>"));
}

// The box of each note and the boxes of its lines of text.
struct DrawnNote {
  test::ShapeBox box;
  std::vector<test::TextBox> lines;
};

// Finds notes by their fill colour, since nothing else in the tag tells them from other boxes, and
// then gathers the text that belongs to each. If the renderer changes that colour, the list comes
// back empty and the caller's count check fails.
std::vector<DrawnNote> drawn_notes(const std::string& svg) {
  const auto tags = test::svg_text_detail::tags(svg);
  std::vector<DrawnNote> notes;
  for (const test::ShapeBox& box : test::shape_boxes(svg)) {
    if (tags[box.tag].attributes.count("fill") && tags[box.tag].attributes.at("fill") == "#fff2b0") {
      notes.push_back({box, {}});
    }
  }
  // A note's text follows its box, its lines the text itself or its tspans. The renderer's
  // measure: 6.5 a column at 11 px.
  const std::vector<test::TextBox> lines = test::text_boxes(svg, 6.5 / 11);
  for (DrawnNote& note : notes) {
    // Relies on the note's text element coming straight after its rect. Anything written between
    // the two would be searched for the lines instead.
    const std::size_t text = note.box.tag + 1;
    std::size_t end = text;
    while (end < tags.size() && tags[end].name != "/text") ++end;
    for (const test::TextBox& line : lines) {
      // A wrapped note's lines are tspans, whose tags lie between the text's opening and closing
      // tags. Going by tag position keeps texts of messages and other notes out.
      if (line.tag >= text && line.tag < end) note.lines.push_back(line);
    }
  }
  return notes;
}

TEST(SequenceLayout, NotesWrapInsideTheirBoxesAndTheDrawingHoldsThem) {
  const std::string words =
      "the agent reads the whole file before it writes a single line of the plan, then checks it "
      "again and again";
  // The text is 105 characters long, so at 120 substr stops at its end. The shorter cuts fall
  // inside words as well as between them.
  for (std::size_t length = 30; length <= 120; length += 15) {
    std::string text = words.substr(0, length);
    // A cut may end on a space, as at 75, just after "plan,". The space has to go, because the
    // lines are joined again below and compared with this text.
    text.erase(text.find_last_not_of(' ') + 1);
    // Covers both ways a note can run out of room: beside the outer participants it may pass the
    // edge of the view, and over a single one it has little width to wrap in.
    for (const std::string placement : {"over A,B", "over A", "over B", "over A,C", "right of C", "left of A",
                                        "right of A", "left of C"}) {
      const std::string svg = render("participant A\nparticipant B\nparticipant C\nA->>B: hello\nNote " +
                                     placement + ": " + text + "\nB->>C: and on");
      const std::vector<DrawnNote> notes = drawn_notes(svg);
      ASSERT_EQ(notes.size(), 1u) << placement;
      const DrawnNote& note = notes.front();
      std::string all;
      for (const test::TextBox& line : note.lines) {
        // Joining the lines with one space must give the text back, which shows that wrapping
        // neither drops, repeats nor splits a word.
        all += (all.empty() ? "" : " ") + line.text;
        EXPECT_TRUE(test::box_inside(line, note.box)) << placement << ": \"" << line.text << "\"";
      }
      EXPECT_EQ(all, text) << placement;
      const test::ViewBox view = test::view_box_of(svg);
      EXPECT_GE(note.box.left, view.x) << placement;
      EXPECT_LE(note.box.right, view.x + view.width) << placement;
      EXPECT_EQ(test::texts_outside_view(svg, 0.5, 6.5 / 11), std::vector<std::string>{}) << placement;
      // The rows below keep clear of a taller note.
      const std::size_t after = svg.find(">and on</text>");
      ASSERT_NE(after, std::string::npos);
      // Goes back to the nearest y before the text, its own baseline. The leading space in the
      // pattern keeps "dy" and "ry" from matching, and its 4 characters are skipped before the
      // number is read.
      const std::size_t y_at = svg.rfind(" y=\"", after);
      EXPECT_GT(std::stod(svg.substr(y_at + 4)), note.box.bottom) << placement;
    }
  }
}

TEST(SequenceLayout, TwoLineLabelsRaiseEveryBox) {
  std::string svg = render("participant A<br/>B\nparticipant C");
  EXPECT_TRUE(
      contains(svg, "<rect x=\"140.000\" y=\"16.000\" width=\"100.000\" height=\"44.000\""));
  EXPECT_TRUE(contains(svg, "<text x=\"60.000\" text-anchor=\"middle\" " + kFont +
                                " font-size=\"12\" fill=\"#333333\"><tspan x=\"60.000\" "
                                "y=\"30.500\">A</tspan><tspan x=\"60.000\" dy=\"15.000\">B"
                                "</tspan></text>"));
}

TEST(SequenceLayout, MessageTextsAndConditionsKeepOffActivationBars) {
  // B is active while A sends C a long message over B's lifeline, and while A answers B; the
  // fragments' tab and conditions stand where A's bar runs, and reach past a narrow frame.
  const std::vector<std::string> bodies = {
      "participant A\nparticipant B\nparticipant C\nA->>+B: start\nA->>C: a long message that passes over the bar of B\n"
      "B-->>-A: done",
      "participant A\nparticipant B\nA->>+B: start the long running job now\nB->>B: work\n"
      "A->>B: ask whether the job has finished yet\nB-->>-A: finished with every step of it",
      "participant A\nparticipant B\nA->>+A: begin\nloop every few seconds from now on\nA->>B: poll the state of the job\n"
      "else when the job has failed\nA->>B: report\nend\nA-->>-A: stop",
      // One participant: the frame widens to hold its tab and condition.
      "participant A\nloop until the queue is empty\nA->>A: take\nend",
  };
  // The reading tells the checker which shapes may touch in this kind of drawing. It is borrowed
  // from the sweep so that both judge by the same rules; were the kind's name to change there, the
  // default reading would be used here.
  test::DrawingReading reading;
  for (const test::sweep::KindSweep& kind : test::sweep::chart_sweeps()) {
    if (kind.kind == "sequence") reading = kind.reading;
  }
  for (const std::string& body : bodies) {
    std::vector<std::string> faults;
    for (const test::DrawingFault& f : test::drawing_faults(render(body), reading)) faults.push_back(f.what);
    EXPECT_EQ(test::joined(faults), "") << body;
  }
}

TEST(SequenceLayout, AFragmentHoldsTheNotesAndTextsOfItsRows) {
  // A note right of the last participant, and a message of the last participant to itself,
  // reach past the fragment's plain right side, the second in a fragment nested in another; with
  // no fragment, the view still holds the text.
  for (const std::string body : {"participant A\nparticipant B\nloop each day\nA->>B: sync\n"
                                 "Note right of B: a note beside the last participant\nend",
                                 "participant A\nparticipant B\nalt on a workday\nopt when asked\n"
                                 "B->>B: check every queue for messages left over\nend\nend",
                                 "participant A\nparticipant B\nB->>B: check every queue for messages left over"}) {
    // Checked without the sequence reading, by the checker's default rules.
    std::vector<std::string> faults;
    for (const test::DrawingFault& f : test::drawing_faults(render(body))) faults.push_back(f.what);
    EXPECT_EQ(test::joined(faults), "") << body;
  }
}

// A box stands round its participants' boxes, top and bottom, with its title on top, and holds
// no one else; the participants move down to make room for the title.
TEST(SequenceLayout, ABoxStandsRoundItsParticipantsWithItsTitle) {
  const std::string svg = render(
      "box Aqua Customer side\nparticipant U as User\nparticipant A as App\nend\nparticipant S as Server\n"
      "U->>A: open\nA->>S: request\n");
  EXPECT_TRUE(contains(svg, "fill=\"Aqua\" fill-opacity=\"0.25\""));
  EXPECT_TRUE(test::missing_texts(svg, {"Customer side", "User", "App", "Server"}).empty());
  // Kept in a variable of its own because box points into it and is used until the end of the
  // test.
  const std::vector<test::ShapeBox> shapes = test::shape_boxes(svg);
  const std::vector<test::svg_text_detail::Tag> tags = test::svg_text_detail::tags(svg);
  const test::ShapeBox* box = nullptr;
  for (const test::ShapeBox& shape : shapes) {
    if (test::svg_text_detail::class_names(tags[shape.tag].attributes) == std::vector<std::string>{"sequence-box"}) {
      box = &shape;
    }
  }
  ASSERT_NE(box, nullptr);
  for (const test::TextBox& line : test::text_boxes(svg)) {
    // The comparison runs both ways: a member's label must lie inside the box and Server's must
    // not. Names appear above and below the lifelines, so both places are checked. The message
    // texts are passed over, as "request" leads out of the box.
    const bool member = line.text == "User" || line.text == "App" || line.text == "Customer side";
    if (member || line.text == "Server") {
      EXPECT_EQ(test::box_inside(line, *box), member) << line.text;
    }
  }
  for (const test::sweep::KindSweep& kind : test::sweep::chart_sweeps()) {
    if (kind.kind != "sequence") continue;
    for (const test::DrawingFault& f : test::drawing_faults(svg, kind.reading)) ADD_FAILURE() << f.what;
  }
}

// Boxes as users write them: one holding participants met first in its messages, one that holds
// no one (drawn after the participants with its title), a box in a box, and a participant
// declared in two boxes (it stands in its first). Each box holds its title and its members'
// labels and nothing else; boxes not inside one another do not meet.
TEST(SequenceLayout, EveryBoxIsDrawnWithItsTitle) {
  struct Case {
    std::string text;
    std::vector<std::vector<std::string>> holds;  ///< per box: its title, then what else it holds
  };
  const std::vector<std::string> everyone = {"Alice", "Bob", "Carol", "Dave"};
  // In the second case Alice and Bob are met before either box opens, so both boxes hold nothing
  // but their titles. In the last, Alice stays with One although Two declares her again.
  const std::vector<Case> cases = {
      {"box Team\nAlice->>Bob: hello\nend\nCarol->>Alice: hi", {{"Team", "Alice", "Bob"}}},
      {"Alice->>Bob: hello\nbox Empty team\nend\nbox Later\nAlice->>Bob: again\nend",
       {{"Empty team"}, {"Later"}}},
      {"box Outer\nparticipant Alice\nbox Inner\nparticipant Bob\nend\nparticipant Carol\nend\nparticipant Dave",
       {{"Outer", "Inner", "Alice", "Bob", "Carol"}, {"Inner", "Bob"}}},
      {"box Aqua One\nparticipant Alice\nend\nbox Two\nparticipant Alice\nparticipant Bob\nend\nBob->>Alice: x",
       {{"One", "Alice"}, {"Two", "Bob"}}},
  };
  const std::vector<test::sweep::KindSweep> sweeps = test::sweep::chart_sweeps();
  // Points into sweeps, which therefore has to outlive it. The check that follows stops the test
  // before a missing kind could be dereferenced.
  const auto kind = std::find_if(sweeps.begin(), sweeps.end(), [](const auto& k) { return k.kind == "sequence"; });
  ASSERT_NE(kind, sweeps.end());
  for (const Case& c : cases) {
    const std::string svg = render(c.text);
    const std::vector<test::svg_text_detail::Tag> tags = test::svg_text_detail::tags(svg);
    std::vector<test::ShapeBox> frames;
    for (const test::ShapeBox& shape : test::shape_boxes(svg)) {
      if (test::svg_text_detail::class_names(tags[shape.tag].attributes) == std::vector<std::string>{"sequence-box"}) {
        frames.push_back(shape);
      }
    }
    ASSERT_EQ(frames.size(), c.holds.size()) << c.text;
    std::vector<std::string> titles, faults;
    for (const std::vector<std::string>& h : c.holds) titles.push_back(h.front());
    // Frames and expectations are paired by position, so holds has to list the boxes in the order
    // they are drawn, an outer box before the one inside it.
    for (std::size_t b = 0; b < frames.size(); ++b) {
      for (const test::TextBox& line : test::text_boxes(svg)) {
        // Message texts such as "hello" are in neither list and are skipped; where they lie is no
        // concern of the box.
        const bool known = std::find(everyone.begin(), everyone.end(), line.text) != everyone.end() ||
                           std::find(titles.begin(), titles.end(), line.text) != titles.end();
        const bool held = std::find(c.holds[b].begin(), c.holds[b].end(), line.text) != c.holds[b].end();
        if (known && test::box_inside(line, frames[b]) != held) {
          faults.push_back("box " + titles[b] + (held ? " leaves out " : " holds ") + line.text);
        }
      }
      for (std::size_t o = b + 1; o < frames.size(); ++o) {
        // Nesting is read from the expectations: box o is inside box b when b's list names o's
        // title. Looking at later boxes alone is enough, since an outer box comes first.
        const bool nested = std::find(c.holds[b].begin(), c.holds[b].end(), titles[o]) != c.holds[b].end();
        // The comparisons are strict, so frames that share just an edge do not count as meeting.
        const bool meet = frames[b].left < frames[o].right && frames[o].left < frames[b].right &&
                          frames[b].top < frames[o].bottom && frames[o].top < frames[b].bottom;
        if (meet && !nested) faults.push_back("box " + titles[b] + " meets box " + titles[o]);
        // Strict again, the other way: an inner frame that touches the outer one's border on one
        // side is reported.
        if (nested && !(frames[o].left > frames[b].left && frames[o].right < frames[b].right &&
                        frames[o].top > frames[b].top && frames[o].bottom < frames[b].bottom)) {
          faults.push_back("box " + titles[o] + " is not inside box " + titles[b]);
        }
      }
    }
    for (const test::DrawingFault& f : test::missing_texts(svg, titles)) faults.push_back(f.what);
    for (const test::DrawingFault& f : test::drawing_faults(svg, kind->reading)) faults.push_back(f.what);
    EXPECT_EQ(test::joined(faults), "") << c.text;
  }
}

TEST(SequenceLayout, ThemeColoursAreUsed) {
  // Seven different colours, so each one found in the SVG can be traced to its field. The
  // activation is left open on purpose: it brings in the bar, whose stroke width of 0.8 tells it
  // from a participant's box with the same two colours.
  MermaidTheme theme{"#000001", "#000002", "#000003", "#000004", "#000005", "#000006", "#000007"};
  std::string svg = render_sequence_diagram_to_svg("sequenceDiagram\nA->>+B: x", theme);
  for (const char* part :
       {"fill=\"#000001\"/>", "fill=\"#000002\" stroke=\"#000003\" stroke-width=\"1\"/>",
        "fill=\"#000004\">A</text>", "fill=\"#000005\"/></marker>",
        "fill=\"#000002\" stroke=\"#000003\" stroke-width=\"0.8\"/>"}) {
    EXPECT_TRUE(contains(svg, part)) << part;
  }
  // The last two colours have no part in a sequence diagram with these elements; finding one would
  // mean a field had been mixed up.
  EXPECT_FALSE(contains(svg, "#000006"));
  EXPECT_FALSE(contains(svg, "#000007"));
}

}  // namespace
}  // namespace orvex::diagram::sequence_diagram
