// Every text of every kind of diagram stands out from the box it is drawn on, or from the
// background, by a contrast of at least 3:1, in every theme.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "diagram/render.h"
#include "diagram/theme.h"
#include "every_kind.h"
#include "svg_paint.h"

namespace orvex::diagram {
namespace {

// Texts on boxes the kinds' own examples leave out: subgraph titles and edge labels on frames,
// notes, fragments and activations, sections and task states, every colour of a palette.
const std::vector<std::string>& more_texts_on_boxes() {
  // Each entry is one whole diagram source. The compiler joins neighbouring string literals, so a
  // comma ends an entry and a dropped comma would run two diagrams together. The first line has to
  // name the kind: the failure messages quote that line, and the C4 test below picks its diagrams
  // by how it begins.
  static const std::vector<std::string> kDiagrams = {
      "graph TD\nsubgraph S [A titled group]\nA -->|inside| B\nend\nB -->|out| C\nS -->|from the frame| C\n"
      "A -->|to its own frame| S",
      "stateDiagram-v2\nstate split <<fork>>\nstate pick <<choice>>\n[*] --> split\nsplit --> Left : go left\n"
      "split --> Right : go right\nLeft --> pick\npick --> [*] : done\npick --> Left : again",
      "sequenceDiagram\nparticipant A\nparticipant B\nloop every minute\nA->>B: ping\nactivate B\nB-->>A: pong\n"
      "deactivate B\nend\nalt fine\nA->>B: ok\nelse broken\nA->>B: fail\nend\nnote over A,B: a note over both",
      "gantt\ntitle Work\ndateFormat YYYY-MM-DD\nsection Build\nFirst :t1, 2024-01-01, 3d\n"
      "Second :t2, after t1, 3d\nsection Ship\nA task whose long name runs past its bar :t3, after t2, 1d\n"
      "section Four\nx :t4, after t3, 2d\nsection Five\ny :t5, after t4, 2d",
      "pie title Many slices\n\"a\" : 10\n\"b\" : 9\n\"c\" : 8\n\"d\" : 7\n\"e\" : 6\n\"f\" : 5\n\"g\" : 4\n"
      "\"h\" : 3\n\"i\" : 2\n\"j\" : 1\n\"k\" : 1\n\"l\" : 1",
      "gitGraph\ncommit\nbranch a\ncommit\nbranch b\ncommit\nbranch c\ncommit\nbranch d\ncommit\nbranch e\ncommit\n"
      "branch f\ncommit\nbranch g\ncommit\ncheckout main\ncommit tag: \"v2\"\nmerge a",
      "journey\ntitle Days\nsection A\nOne: 1: Me\nsection B\nTwo: 2: Me\nsection C\nThree: 3: Me\nsection D\n"
      "Four: 4: Me\nsection E\nFive: 5: Me\nsection F\nSix: 1: Me\nsection G\nSeven: 2: Me\nsection H\nEight: 3: Me",
      "timeline\ntitle Sections\nsection One\n2001 : a\nsection Two\n2002 : b\nsection Three\n2003 : c\n"
      "section Four\n2004 : d\n2005 : e\n2006 : f\n2007 : g\n2008 : h\n2009 : i\n2010 : j\n2011 : k",
      "mindmap\n  Root\n    A\n      A1\n      A2\n    B\n      B1\n    C\n    D\n    E\n    F\n    G\n    H\n    I\n    J\n    K\n    L",
      "kanban\nc1[One]\n  a[Card a]@{ priority: 'Very High', assigned: 'me', ticket: T-1 }\nc2[Two]\n  b[Card b]\n"
      "c3[Three]\n  c[Card c]\nc4[Four]\n  d[Card d]\nc5[Five]\n  e[Card e]\nc6[Six]\n  f[Card f]\nc7[Seven]\n"
      "  g[Card g]\nc8[Eight]\n  h[Card h]\nc9[Nine]\n  i[Card i]\nc10[Ten]\n  j[Card j]\nc11[Eleven]\n  k[Card k]",
      "quadrantChart\nx-axis Low --> High\ny-axis Low --> High\nPoint A: [0.1, 0.9]\nPoint B: [0.9, 0.9]\n"
      "Point C: [0.1, 0.1]\nPoint D: [0.9, 0.1]",
      "C4Component\nComponent(c, \"Parser\", \"C++\", \"Reads the text\")\n"
      "Component_Ext(d, \"Outside\", \"HTTP\")\nRel(c, d, \"Calls\")",
      "C4Container\ntitle Containers\nPerson(u, \"User\")\nSystem_Boundary(b, \"The system\") {\n"
      "Container(web, \"Web\", \"TypeScript\", \"The page\")\nContainerDb(db, \"Store\", \"SQLite\", \"Rows\")\n"
      "Container_Ext(x, \"Outside\", \"HTTP\")\n}\nSystem_Ext(e, \"Mail\", \"Sends mail\")\nRel(u, web, \"Uses\")\n"
      "Rel(web, db, \"Reads\", \"SQL\")\nBiRel(web, e, \"Mails\")",
      "classDiagram\nclass Shape {\n  <<interface>>\n  +area() double\n}\nShape <|-- Square : is a",
      "erDiagram\nA ||--o{ B : \"has many\"\nB {\n  string name PK\n  int size FK \"a comment\"\n  date when\n}",
      "requirementDiagram\nfunctionalRequirement f {\nid: 2\ntext: works.\nrisk: low\nverifymethod: inspection\n}\n"
      "designConstraint d {\nid: 3\n}\nf - derives -> d",
      "block-beta\ncolumns 3\na[\"One\"] b((\"Two\")) c{{\"Three\"}}\nd[(\"Four\")] blockArrowId<[\"Arrow\"]>(right) e\n"
      "a --> b\nb -- \"a label\" --> c",
      "xychart-beta\ntitle \"Bars\"\nx-axis [a, b, c]\ny-axis \"Value\" 0 --> 10\nbar [3, 6, 9]",
      "packet-beta\ntitle A packet\n0-7: \"Kind\"\n8-15: \"Flags\"\n16-31: \"Length\"",
  };
  return kDiagrams;
}

// The preset themes and the two palettes the application draws with.
const std::vector<std::pair<std::string, MermaidTheme>>& themes() {
  // The first member of a pair serves the failure messages alone. The seven colours go in by
  // position, so reordering the fields of MermaidTheme would silently recolour the two application
  // themes. The list is static, so the `&theme` pointers handed to the renderer point at entries
  // that outlive the tests' loops.
  static const std::vector<std::pair<std::string, MermaidTheme>> kThemes = {
      {"light", MermaidTheme::light()},
      {"dark", MermaidTheme::dark()},
      {"forest", MermaidTheme::forest()},
      {"neutral", MermaidTheme::neutral()},
      {"application light",
       MermaidTheme{"#ffffff", "#f8f9fc", "#6172f3", "#182230", "#667085", "#f9fafb", "#d0d5dd"}},
      {"application dark",
       MermaidTheme{"#101828", "#1d2939", "#8098f9", "#f9fafb", "#98a2b3", "#1d2939", "#475467"}},
  };
  return kThemes;
}

// Gives one line for each fault, with a line feed in front of each, so no faults gives an empty
// string. Both callers that judge a drawing use that emptiness as the sign of a pass. Ratios
// appear with six decimals, as std::to_string writes them.
std::string described(const std::vector<test::PoorContrast>& poor) {
  std::string out;
  for (const test::PoorContrast& p : poor) {
    out += "\n  \"" + p.text + "\" in " + p.fill + " on " + p.ground + ": " + std::to_string(p.ratio);
  }
  return out;
}

// Faults from every pairing of theme, diagram and page are gathered in one string and compared
// once at the end, so a single run reports them all instead of stopping at the first poor drawing.
TEST(TextContrast, EveryTextOfEveryKindStandsOutInEveryTheme) {
  std::vector<std::string> diagrams = test::diagrams_of_every_kind();
  for (const std::string& text : more_texts_on_boxes()) diagrams.push_back(text);
  std::string failures;
  // A document shown on a white page or a black one: a text on a part it does not paint must read
  // on both.
  const std::pair<const char*, test::Rgba> pages[] = {{"white", {1, 1, 1, 1}}, {"black", {0, 0, 0, 1}}};
  for (const auto& [name, theme] : themes()) {
    for (const std::string& text : diagrams) {
      // One drawing serves both pages: the page colour enters only the check, as the ground behind
      // whatever the drawing leaves unpainted.
      const std::string svg = render_mermaid_to_svg(text, &theme);
      for (const auto& [page_name, page] : pages) {
        const std::string poor = described(test::poor_contrast(svg, page));
        if (poor.empty()) continue;
        // The first line of the source identifies the diagram. For a source without a line feed
        // find gives npos, and substr then returns the whole text.
        failures += "\n" + name + " theme, " + page_name + " page, " + text.substr(0, text.find('\n')) + ":" + poor;
      }
    }
  }
  EXPECT_EQ(failures, "");
}

TEST(TextContrast, C4LinesAndFramesStandOutInEveryTheme) {
  // Relation lines and boundary frames, which once kept one grey on every page (1.8:1 on a dark one).
  std::vector<std::string> diagrams;
  // rfind with position 0 can match only at the very start, so this is a prefix test:
  // "C4Container" passes, while a source that mentions C4 further down does not.
  for (const std::string& text : test::diagrams_of_every_kind()) {
    if (text.rfind("C4", 0) == 0) diagrams.push_back(text);
  }
  for (const std::string& text : more_texts_on_boxes()) {
    if (text.rfind("C4", 0) == 0) diagrams.push_back(text);
  }
  // Guards against a vacuous pass: were the prefix to stop matching, the loops below would run
  // over nothing and report no faults. The two C4 sources in more_texts_on_boxes are enough to
  // meet it.
  ASSERT_GE(diagrams.size(), 2u);
  std::string failures;
  std::size_t lines = 0;
  for (const auto& [name, theme] : themes()) {
    for (const std::string& text : diagrams) {
      const std::string svg = render_mermaid_to_svg(text, &theme);
      // A contrast ratio cannot exceed 21 (black on white), so with a limit of 22 each line the
      // check recognises counts as poor, and the size of the result is the number of lines seen.
      // The next call uses the default limit and yields the real faults.
      lines += test::poor_line_contrast(svg, test::Rgba{1, 1, 1, 1}, 22).size();  // every line
      for (const test::PoorLine& poor : test::poor_line_contrast(svg, test::Rgba{1, 1, 1, 1})) {
        failures += "\n" + name + " theme, " + text.substr(0, text.find('\n')) + ": " + poor.what + " in " +
                    poor.stroke + ": " + std::to_string(poor.ratio);
      }
    }
  }
  EXPECT_GT(lines, 0u);  // the check sees the lines at all
  EXPECT_EQ(failures, "");
}

// The fills are chosen to clash with the text colours of both light and dark themes. The light
// preset's #333333 text on the #333 fill would be 1:1, and the dark preset's white text would
// almost vanish on #fffbe6. The node without a style stays on the theme's own fill as a control.
TEST(TextContrast, ANodeOfItsOwnFillKeepsItsTextReadable) {
  // A style that names only a fill leaves the text colour to the drawing, which keeps it readable
  // on that fill; a text colour the style names is drawn as written.
  const std::string filled =
      "graph TD\nF[Pink fill] --> G[Dark fill]\nG --> H[Pale fill]\nH --> I[Plain]\n"
      "style F fill:#f9f\nstyle G fill:#333,stroke:#000\nstyle H fill:#fffbe6\n";
  const std::string named = "graph TD\nA[Named]\nstyle A fill:#f9f,color:#123456\n";
  const std::pair<const char*, test::Rgba> pages[] = {{"white", {1, 1, 1, 1}}, {"black", {0, 0, 0, 1}}};
  for (const auto& [name, theme] : themes()) {
    const std::string svg = render_mermaid_to_svg(filled, &theme);
    for (const auto& [page_name, page] : pages) {
      EXPECT_EQ(described(test::poor_contrast(svg, page)), "") << name << " theme, " << page_name << " page";
    }
    // Looks for the colour as the last attribute of its tag, closing bracket included, so adding
    // an attribute after fill in the renderer breaks this search even if the colour is right.
    // Contrast is not judged here, since a named colour is kept whatever its fill.
    EXPECT_NE(render_mermaid_to_svg(named, &theme).find("fill=\"#123456\">"), std::string::npos) << name;
  }
}

TEST(TextContrast, TheCheckResolvesWhatATextIsDrawnOn) {
  // Rules by class, id and descendant, !important over the style attribute, the page behind a
  // document without a background, opacity, a gradient's stops and a group's transform.
  const std::string svg =
      "<svg id=\"d\" viewBox=\"0 0 400 100\"><style>#d .box rect{fill:#ffffff;}#d .ink{fill:#eeeeee;}"
      ".strong text{fill:#000000 !important;}@keyframes k{from{opacity:0;}}</style>"
      "<defs><linearGradient id=\"g\"><stop stop-color=\"#000000\"/><stop stop-color=\"#ffffff\"/></linearGradient></defs>"
      "<g class=\"box\"><rect x=\"0\" y=\"0\" width=\"100\" height=\"50\" fill=\"#000000\"/>"
      "<text class=\"ink\" x=\"50\" y=\"25\" font-size=\"10\" text-anchor=\"middle\">pale on white</text></g>"
      "<g class=\"strong\"><text x=\"150\" y=\"25\" font-size=\"10\" style=\"fill:#ffffff\">black on the page</text></g>"
      "<rect x=\"200\" y=\"0\" width=\"100\" height=\"50\" fill=\"#ffffff\" opacity=\"0.9\"/>"
      "<text x=\"250\" y=\"25\" font-size=\"10\" text-anchor=\"middle\" fill=\"#ffffff\">white on a veil</text>"
      "<rect x=\"300\" y=\"0\" width=\"100\" height=\"50\" fill=\"url(#g)\"/>"
      "<text x=\"350\" y=\"25\" font-size=\"10\" text-anchor=\"middle\" fill=\"#000000\">black on a gradient</text>"
      "<g transform=\"translate(0, 50)\"><circle cx=\"50\" cy=\"25\" r=\"25\" fill=\"hsl(0, 0%, 90%)\"/></g>"
      "<text x=\"50\" y=\"75\" font-size=\"10\" text-anchor=\"middle\" fill=\"black\">black on a circle</text></svg>";
  // The page is black so that text falling through to it has a known ground: the black text in the
  // "strong" group gets 1:1 there, which shows that the !important rule beat the white of its
  // style attribute.
  const std::vector<test::PoorContrast> poor = test::poor_contrast(svg, test::Rgba{0, 0, 0, 1});
  std::vector<std::string> texts;
  for (const test::PoorContrast& p : poor) texts.push_back(p.text);
  // The rule for `.box rect` overrides the black fill attribute, so #eeeeee stands on white at
  // about 1.16:1. The veil, white at 0.9 over black, becomes a light grey on which white has about
  // 1.25:1. The gradient counts by its worst stop, black on black. The last text is absent from
  // the list because the translation moves the circle's centre to (50, 75), right under it;
  // without that shift the text would lie on the black page and be reported.
  EXPECT_EQ(texts, (std::vector<std::string>{"pale on white", "black on the page", "white on a veil",
                                             "black on a gradient"}))
      << described(poor);
}

}  // namespace
}  // namespace orvex::diagram
