// Mermaid source checks: the first significant line names the diagram kind.
#include "visuals/diagram_kind.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace orvex::visuals::mermaid {
namespace {

std::string check(const std::string& source) {
  try {
    return std::string(diagram_kind_text(validate_source(source)));
  } catch (const Error& e) {
    return e.what();
  }
}

TEST(DiagramKind, TheFirstSignificantWordNamesTheKind) {
  struct Case {
    std::string source;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"%% note\n\n---\ngraph TD;\nA-->B", "flowchart"},
      {"  \r\n\tflowchart LR\r\n", "flowchart"},
      {"stateDiagram-v2\n[*] --> A", "state"},
      {"gitGraph:\ncommit", "git"},
      {"GANTT\n", "gantt"},
      {"C4Deployment", "c4"},
      {"xychart-beta\nline [1]", "xychart"},
      {"---\ntitle: x\n---\npie", "unrecognized or unsupported Mermaid diagram prefix 'title'"},
      {"sankey\nA,B,1", "unrecognized or unsupported Mermaid diagram prefix 'sankey'"},
      {"xychart", "unrecognized or unsupported Mermaid diagram prefix 'xychart'"},
      {"graphs TD", "unrecognized or unsupported Mermaid diagram prefix 'graphs'"},
      {":::", "unrecognized or unsupported Mermaid diagram prefix ''"},
      {"Pie;;:", "pie"},
      {"%% only\n%% comments\n", "mermaid source is empty"},
      {"---\n---\n", "mermaid source is empty"},
      {" \n\t\n", "mermaid source is empty"},
      {std::string("graph TD\nA\0B", 12), "mermaid source must be UTF-8 without NUL"},
      {"graph TD\nA[\xff]", "mermaid source must be UTF-8 without NUL"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.source), c.result) << c.source;
}

TEST(DiagramKind, SourceSizeLimit) {
  std::string source = "graph TD\n";
  source.resize(kMaxSourceBytes, ' ');
  EXPECT_EQ(check(source), "flowchart");
  source.push_back(' ');
  EXPECT_EQ(check(source), "mermaid source exceeds 65536 bytes (got 65537)");
}

TEST(DiagramKind, FirstSignificantLine) {
  EXPECT_EQ(first_significant_line("\n%%{init: {}}%%\n  ---  \n  title: t  \n"), "title: t");
  EXPECT_FALSE(first_significant_line(""));
  EXPECT_FALSE(first_significant_line("\n\n"));
}

}  // namespace
}  // namespace orvex::visuals::mermaid
