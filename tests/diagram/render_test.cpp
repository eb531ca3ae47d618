/*
 * Feeds whole sources to the entry point that picks a diagram kind by its first keyword, and
 * compares the one error each bad source gives, down to its line number and message. The route
 * table and the keyword scanner are also checked on their own, since both decide which error a
 * source ends in.
 */
#include "diagram/render.h"

#include <gtest/gtest.h>

#include "diagram/diagram_routes.h"
#include "test_util.h"

namespace orvex::diagram {
namespace {

using test::mermaid_error_of;

// The SVG is dropped, as only the error counts here. An empty optional equals no error, so a
// source that renders after all fails its case.
std::optional<MermaidError> error_of(const std::string& source) {
  return mermaid_error_of([&] { render_mermaid_to_svg(source); });
}

TEST(Render, ErrorsOfTheFlowchartRoutes) {
  struct Case {
    std::string source;
    MermaidError error;
  } cases[] = {
      {"", MermaidError::parse(1, "Expected graph declaration")},
      {"Graph TD\nA", MermaidError::parse(1, "Expected 'graph' or 'flowchart' declaration")},
      {"Flowchart LR", MermaidError::parse(1, "Expected 'graph' or 'flowchart' declaration")},
      {"graph;\nA", MermaidError::parse(1, "Expected 'graph' or 'flowchart' declaration")},
      {"flowchart-elk TD\nA", MermaidError::unsupported_diagram("flowchart-elk")},
      {"classDiagram-v2", MermaidError::unsupported_diagram("classDiagram-v2")},
      {"\n%% comment\n%%{init: {}}%%\ngraph TD\nA --o B",
       MermaidError::parse(5, "Invalid edge syntax: --o B")},
      {"---\ntitle: x\n---\ngraph TD\nA --o B", MermaidError::parse(2, "Invalid edge syntax: --o B")},
      {"graph TR", MermaidError::invalid_direction("TR")},
      {"graph TD\nA --o \xff" "B", MermaidError::parse(2, "Invalid edge syntax: --o \xef\xbf\xbd" "B")},
      {"stateDiagram-v2\nstate A {\n}", MermaidError::parse(3, "Unrecognized stateDiagram line: }")},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.source), c.error) << c.source;
}

TEST(Render, KindsWithoutARendererAreUnsupported) {
  for (const char* keyword :
       {"classDiagram", "block-beta", "requirementDiagram", "erDiagram", "sequenceDiagram",
        "C4Context", "C4Container", "C4Component", "C4Dynamic", "C4Deployment", "gantt",
        "gitGraph", "journey", "kanban", "mindmap", "pie", "timeline", "quadrantChart",
        "radar-beta", "sankey-beta", "xychart-beta", "packet-beta", "info"}) {
    std::optional<DiagramRoute> route = find_diagram_route(keyword);
    ASSERT_TRUE(route) << keyword;
    // A kind that has gained a renderer is passed over, so the list can stay whole as renderers
    // are added.
    if (route->renderer != nullptr) continue;
    EXPECT_EQ(error_of(std::string("%% c\n") + keyword + " x\n"),
              MermaidError::unsupported_diagram(keyword));
  }
  // Flowchart keywords are not in this table, and the lookup minds case.
  EXPECT_FALSE(find_diagram_route("graph"));
  EXPECT_FALSE(find_diagram_route("Pie"));
}

// The scan skips blank lines, a lone carriage return and comment lines, and ends the word at a tab
// as well as at a space. With nothing but comments it gives an empty string.
TEST(Render, DiagramKeyword) {
  EXPECT_EQ(first_diagram_type_token("\n  %% x\n\r\n  graph TD\n"), "graph");
  EXPECT_EQ(first_diagram_type_token("pie\ttitle"), "pie");
  EXPECT_EQ(first_diagram_type_token("%%\n%% only"), "");
  EXPECT_EQ(first_diagram_type_token(""), "");
}

}  // namespace
}  // namespace orvex::diagram
