// The chart kinds are reached through the renderer entry, with the text after the front matter.
#include <gtest/gtest.h>

#include <cctype>

#include "diagram/charts/info_diagram.h"
#include "diagram/charts/sequence_diagram.h"
#include "diagram/diagram_routes.h"
#include "diagram/render.h"
#include "test_util.h"

namespace orvex::diagram {
namespace {

using test::mermaid_error_of;

// A lookup can fail in two ways: the keyword has no route at all, or it has a route whose renderer
// is null. The fatal check comes first because reading the renderer through an empty optional
// would be undefined behaviour.
TEST(ChartRoutes, EveryKindIsPlugged) {
  for (const char* keyword : {"sequenceDiagram", "C4Context", "C4Container", "C4Component",
                              "C4Dynamic", "C4Deployment", "gantt", "pie", "gitGraph", "info"}) {
    std::optional<DiagramRoute> route = find_diagram_route(keyword);
    ASSERT_TRUE(route) << keyword;
    EXPECT_NE(route->renderer, nullptr) << keyword;
  }
}

TEST(ChartRoutes, ErrorsCountLinesAfterTheFrontMatter) {
  struct Case {
    std::string source;
    MermaidError error;
  } cases[] = {
      {"---\ntitle: x\n---\npie\nDogs", MermaidError::parse(2, "Invalid pie slice: Dogs")},
      {"---\ntitle: x\n---\n%% c\ngantt\nx", MermaidError::parse(3, "Invalid gantt task line: x")},
      {"gitGraph\nfoo", MermaidError::parse(2, "Unrecognized gitGraph command: foo")},
      {"C4Dynamic\n", MermaidError{}},
      {"sequenceDiagram\nwhat", MermaidError::parse(2, "Unrecognized sequenceDiagram line: what")},
  };
  for (const Case& c : cases) {
    std::optional<MermaidError> error = mermaid_error_of([&] { render_mermaid_to_svg(c.source); });
    // An expected error with empty text marks a source that must render without any error, as the
    // bare C4Dynamic declaration does.
    if (c.error.text.empty()) {
      EXPECT_EQ(error, std::nullopt) << c.source;
    } else {
      // The optional is compared with a plain error, so a render that raises nothing fails here as
      // well as one with the wrong line or message.
      EXPECT_EQ(error, c.error) << c.source;
    }
  }
}

TEST(ChartRoutes, ThemesReachTheChartsThatUseThem) {
  MermaidTheme dark = MermaidTheme::dark();
  // Here the dark theme is picked by its name in the front matter; the next check passes it by
  // pointer. Both must equal the chart's own renderer called directly with that theme.
  EXPECT_EQ(render_mermaid_to_svg("---\nconfig:\n  theme: dark\n---\ninfo"),
            info_diagram::render_info_diagram_to_svg("info", dark));
  EXPECT_EQ(render_mermaid_to_svg("sequenceDiagram\nA->>B: x", &dark),
            sequence_diagram::render_sequence_diagram_to_svg("sequenceDiagram\nA->>B: x", dark));
}

TEST(ChartRoutes, EveryChartKeywordHasItsRenderer) {
  const char* samples[][2] = {
      {"timeline", "timeline\n2002"},
      {"journey", "journey\nsection s\nt: 1"},
      {"mindmap", "mindmap\nroot"},
      {"kanban", "kanban"},
      {"xychart-beta", "xychart-beta\nline [1]"},
      {"quadrantChart", "quadrantChart\np: [0, 0]"},
      {"sankey-beta", "sankey-beta\na,b,1"},
      {"radar-beta", "radar-beta\naxis a"},
      {"packet-beta", "packet-beta\n0: a"},
  };
  for (const auto& [keyword, text] : samples) {
    std::optional<DiagramRoute> route = find_diagram_route(keyword);
    ASSERT_TRUE(route) << keyword;
    ASSERT_NE(route->renderer, nullptr) << keyword;
    std::string svg = render_mermaid_to_svg(text);
    EXPECT_TRUE(svg.starts_with("<svg ")) << keyword;
    EXPECT_TRUE(svg.ends_with("</svg>")) << keyword;
    // Nothing that a page embedding the drawing would refuse: HTML islands, scripts, links out.
    std::string lower = svg;
    // The refused strings are written in lower case, so the drawing is lowered before the search;
    // a new entry with a capital would never match. The cast to unsigned char is needed because
    // std::tolower is undefined for negative char values other than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* refused : {"<script", "foreignobject", "xlink:href", "href=\"http", "url(http"}) {
      EXPECT_EQ(lower.find(refused), std::string::npos) << keyword << ": " << refused;
    }
  }
}

TEST(ChartRoutes, FrontMatterThemeAndLineNumbers) {
  // The front matter's theme reaches the chart; error lines count from after it.
  std::string svg = render_mermaid_to_svg(
      "---\nconfig:\n  theme: dark\n---\nxychart-beta\nline [1, 2]\n");
  const std::string background = MermaidTheme::dark().background;
  EXPECT_NE(svg.find("background-color: " + background + ";"), std::string::npos);
  EXPECT_EQ(mermaid_error_of([] {
              render_mermaid_to_svg("---\ntitle: t\n---\n%% c\njourney\nt: x\n");
            }),
            MermaidError::parse(3, "Invalid journey score: t: x"));
  // A caller's theme wins over the front matter's.
  MermaidTheme theme = MermaidTheme::light();
  theme.background = "#0a0a0a";
  svg = render_mermaid_to_svg("---\nconfig:\n  theme: forest\n---\nquadrantChart\np: [0, 0]\n",
                              &theme);
  // The match runs from the end of one rect into the next, so it pins the caller's background and
  // also the order, place and fill of the quadrant drawn straight after it.
  EXPECT_NE(svg.find("fill=\"#0a0a0a\"/><rect x=\"250.0\" y=\"5.0\" width=\"245.0\" "
                     "height=\"245.0\" fill=\"#1f2020\"/>"),
            std::string::npos);
}

}  // namespace
}  // namespace orvex::diagram
