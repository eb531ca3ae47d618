// The chart kinds are reached through the renderer entry, with the text after the front matter.
#include <gtest/gtest.h>

#include "diagram/charts/info_diagram.h"
#include "diagram/charts/sequence_diagram.h"
#include "diagram/diagram_routes.h"
#include "diagram/render.h"
#include "test_util.h"

namespace orvex::diagram {
namespace {

using test::mermaid_error_of;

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
    if (c.error.text.empty()) {
      EXPECT_EQ(error, std::nullopt) << c.source;
    } else {
      EXPECT_EQ(error, c.error) << c.source;
    }
  }
}

TEST(ChartRoutes, ThemesReachTheChartsThatUseThem) {
  MermaidTheme dark = MermaidTheme::dark();
  EXPECT_EQ(render_mermaid_to_svg("---\nconfig:\n  theme: dark\n---\ninfo"),
            render_info_diagram_to_svg("info", dark));
  EXPECT_EQ(render_mermaid_to_svg("sequenceDiagram\nA->>B: x", &dark),
            render_sequence_diagram_to_svg("sequenceDiagram\nA->>B: x", dark));
}

}  // namespace
}  // namespace orvex::diagram
