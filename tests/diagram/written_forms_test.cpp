// Flowcharts and state diagrams as people write them, read back from the drawing: every label the
// user wrote is drawn where it belongs (or the line is refused, naming what was not understood),
// and no box lies on another.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/error.h"
#include "diagram/render.h"
#include "svg_edges.h"
#include "svg_text_boxes.h"
#include "test_util.h"

namespace orvex::diagram {
namespace {

constexpr double kFlowchartColumn = 8.0 / 14;
constexpr double kStateColumn = 6.7 / 14;

std::vector<std::string> drawn_texts(const std::string& svg, double column) {
  std::vector<std::string> texts;
  for (const test::TextBox& box : test::text_boxes(svg, column)) texts.push_back(box.text);
  std::sort(texts.begin(), texts.end());
  return texts;
}

using Texts = std::vector<std::string>;

TEST(WrittenForms, EveryLabelOfTheLineIsDrawn) {
  struct Case {
    std::string source;
    Texts texts;
  };
  const std::vector<Case> cases = {
      // A trailing comment is no part of the statement before it.
      {"graph LR\nD --> E[Node with label] %% note\n", {"D", "Node with label"}},
      {"graph TD\nsubgraph S [Group] %% the group\nA --> B %% the edge\nend %% closes it\n", {"A", "B", "Group"}},
      {"graph LR\nA[50%% off] -->|a %% b| B\n", {"50%% off", "B", "a %% b"}},
      // A markdown string over two lines keeps both lines.
      {"graph LR\nA[\"`Line one\n  line two`\"] --> B\n", {"B", "Line one", "line two"}},
      // A state's quoted name is what is drawn for it.
      {"stateDiagram-v2\nstate \"Waiting for payment\" as Wait\n[*] --> Wait\nWait --> Paid : pays\n",
       {"Paid", "Waiting for payment", "pays"}},
  };
  for (const Case& c : cases) {
    const std::string svg = render_mermaid_to_svg(c.source);
    const double column = c.source.starts_with("state") ? kStateColumn : kFlowchartColumn;
    EXPECT_EQ(drawn_texts(svg, column), c.texts) << c.source;
  }
}

// An operator the grammar has no form for is refused, naming it as written, rather than read as
// a shorter one that drops the label beside it.
TEST(WrittenForms, AnOperatorNotUnderstoodIsNamed) {
  struct Case {
    std::string line;
    std::string named;
  };
  const std::vector<Case> cases = {
      {"A[Client] <--> B", "<--> B"},        {"A[Client] <-- B", "<-- B"},
      {"A[Client] <==> B[Server]", "<==> B[Server]"}, {"A --> B[Server] <-.-> C", "<-.-> C"},
      {"A[Client] o--o B", "o--o B"},        {"A[Client] x--x B", "x--x B"},
  };
  for (const Case& c : cases) {
    const std::string source = "graph LR\n" + c.line + "\n";
    std::string svg;
    try {
      svg = render_mermaid_to_svg(source);
    } catch (const Error&) {
      const std::optional<MermaidError> error = test::mermaid_error_of([&] { render_mermaid_to_svg(source); });
      ASSERT_TRUE(error) << c.line;
      EXPECT_EQ(error->display(), "Parse error at line 2: Invalid edge syntax: " + c.named) << c.line;
      continue;
    }
    const Texts texts = drawn_texts(svg, kFlowchartColumn);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Client"), texts.end()) << c.line;
  }
  // An id that merely ends in such a letter is an id.
  EXPECT_EQ(drawn_texts(render_mermaid_to_svg("graph LR\nBox--> Go\n"), kFlowchartColumn), (Texts{"Box", "Go"}));
}

// An edge may name a subgraph before the subgraph's block: the name is the subgraph there too,
// so no plain box of that name is drawn, and no box lies on a member.
TEST(WrittenForms, ASubgraphNamedBeforeItsBlockHidesNoMember) {
  struct Case {
    std::string source;
    Texts texts;
  };
  const std::vector<Case> cases = {
      {"flowchart LR\n  A[Start] --> backend\n  backend --> Z[Done]\n  subgraph backend\n"
       "    P[Parse] --> S[Store]\n  end\n",
       {"Done", "Parse", "Start", "Store", "backend"}},
      {"flowchart TD\n  A[Start] --> api\n  subgraph app [Application]\n    subgraph api\n      R[Routes] --> H[Handlers]\n"
       "    end\n    H --> D[(Database)]\n  end\n",
       {"Application", "Database", "Handlers", "Routes", "Start", "api"}},
      {"flowchart LR\n  subgraph front\n    U[UI] --> back\n  end\n  subgraph back\n    Q[Queue] --> W[Worker]\n  end\n",
       {"Queue", "UI", "Worker", "back", "front"}},
  };
  for (const Case& c : cases) {
    const std::string svg = render_mermaid_to_svg(c.source);
    EXPECT_EQ(drawn_texts(svg, kFlowchartColumn), c.texts) << c.source;
    const std::vector<test::TextBox> texts = test::text_boxes(svg, kFlowchartColumn);
    EXPECT_EQ(test::joined(test::overlapping_texts(texts)), "") << c.source;
    // Each member's text lies in its own box and in the frames around it, in no other box.
    const test::DrawnDiagram drawing = test::read_drawing(svg);
    for (const test::TextBox& text : texts) {
      std::vector<const test::DrawnBox*> holding;
      for (const test::DrawnBox& box : drawing.boxes) {
        if (test::box_inside(text, box)) holding.push_back(&box);
      }
      // The boxes that hold a text nest: each lies within the next larger one.
      std::sort(holding.begin(), holding.end(), [](const test::DrawnBox* a, const test::DrawnBox* b) {
        return (a->right - a->left) * (a->bottom - a->top) < (b->right - b->left) * (b->bottom - b->top);
      });
      for (std::size_t i = 1; i < holding.size(); ++i) {
        EXPECT_TRUE(test::box_inside(*holding[i - 1], *holding[i]))
            << c.source << "\n\"" << text.text << "\" lies in " << holding[i - 1]->what << " and "
            << holding[i]->what;
      }
    }
  }
}

}  // namespace
}  // namespace orvex::diagram
