// Awkward but valid input renders without failing.
#include <gtest/gtest.h>

#include "core/error.h"
#include "diagram/render.h"
#include "test_util.h"

namespace orvex::diagram {
namespace {

TEST(Robustness, AwkwardFlowchartsRender) {
  const char* sources[] = {
      "graph TD\nsubgraph O\nsubgraph I\nA\nend\nend\nX --> O\nO --> Y",
      "graph TD\nsubgraph S\nA --> B\nend\nS --> S\nA --> S\nS --> A",
      "graph TD\nsubgraph S\nend\nS --> A\nA --> S",
      "graph LR\nA --> B\nsubgraph A\nC\nend\nB --> A",
      "graph TD\nsubgraph S\nsubgraph S\nA\nend\nend\nA --> S",
      "graph TD\nsubgraph S1\nA\nend\nsubgraph S2\nB\nend\nS1 --> S2\nS2 --> S1\nA --> B\nB --> A",
      "graph BT\nA --> A\nA --> A\nA -->|x| A",
      "graph RL\nA -->|l1| B\nB -->|l2| A\nA -->|l3| B",
      "graph TD\nsubgraph a\nsubgraph b\nsubgraph c\nx --> y\nend\nend\nend\nc --> b\nb --> a\na --> x",
      "graph TD\n[] --> ()\n{} --> (())",
  };
  for (const char* source : sources) {
    std::string svg;
    EXPECT_NO_THROW(svg = render_mermaid_to_svg(source)) << source;
    EXPECT_NE(svg.find("</svg>"), std::string::npos) << source;
  }
}

TEST(Robustness, NothingToDrawIsRefused) {
  // Lines the parsers read over leave nothing: refused, not drawn as an empty picture.
  // So do two subgraphs that each list only the other: both names are subgraphs, so neither holds
  // a node.
  for (const char* source : {"graph TD", "graph TD\n -->  ", "flowchart LR\nthis is not a statement!",
                             "graph TD\nclassDef x fill:#f00", "stateDiagram-v2\n",
                             "graph LR\nsubgraph A\nB\nend\nsubgraph B\nA\nend\nA --> B"}) {
    const std::optional<MermaidError> error = test::mermaid_error_of([&] { render_mermaid_to_svg(source); });
    ASSERT_TRUE(error) << source;
    EXPECT_EQ(error->display(), "Parse error at line 1: no nodes to draw") << source;
  }
}

TEST(Robustness, NamesOfTheLayoutsOwnAreOrdinaryNames) {
  // A NUL byte is the layout graph's name for its root; every kind on the layered layout once
  // hung on a node, state, class, entity or subgraph named so. Drawn, the name must not put the
  // byte into the SVG either, which no XML reader would then accept.
  const std::string nul(1, '\0');
  const std::string sources[] = {
      "graph LR\n" + nul + "[]",
      "graph TD\nsubgraph " + nul + "\nA --> B\nend\nC --> A",
      "stateDiagram-v2\n[*] --> " + nul + "\n" + nul + " --> B",
      "classDiagram\n" + nul + " <|-- B",
      "erDiagram\n" + nul + " ||--o{ B : has",
      "graph TD\n_d1 --> _root2\n_root2 --> _d1",
  };
  for (const std::string& source : sources) {
    try {
      const std::string svg = render_mermaid_to_svg(source);
      EXPECT_NE(svg.find("</svg>"), std::string::npos);
      EXPECT_EQ(svg.find('\0'), std::string::npos) << source.substr(0, 12);
    } catch (const Error&) {
      // A parser may refuse the byte; what matters is that it answers.
    }
  }
}

}  // namespace
}  // namespace orvex::diagram
