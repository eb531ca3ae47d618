// Mermaid source checks: the first significant line names the diagram kind.
#include "visuals/diagram_kind.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace orvex::visuals::mermaid {
namespace {

// Returns the kind's canonical name, which can differ from the keyword in the source: graph and
// flowchart both give flowchart.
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
  // Keywords match without regard to case, and trailing colons and semicolons are dropped, so
  // Pie;;: is pie and ::: leaves an empty prefix. The match is on the whole word: graphs is
  // refused, and xychart needs its -beta. The NUL case passes the length 12 explicitly, because a
  // plain literal would end at the NUL and hide it.
  const std::vector<Case> cases = {
      {"%% note\n\ngraph TD;\nA-->B", "flowchart"},
      {"  \r\n\tflowchart LR\r\n", "flowchart"},
      {"stateDiagram-v2\n[*] --> A", "state"},
      {"gitGraph:\ncommit", "git"},
      {"GANTT\n", "gantt"},
      {"C4Deployment", "c4"},
      {"xychart-beta\nline [1]", "xychart"},
      // The keyword is read where the renderer reads it: after a front matter block, past
      // comments and directives; a "---" line that opens no block is no such block.
      {"---\ntitle: How a visual gets drawn\n---\nflowchart BT\n  A --> B", "flowchart"},
      {"\n  ---  \r\nconfig:\n  theme: dark\n  flowchart:\n    padding: 8\n --- \r\n%%{init: {}}%%\n\npie\n", "pie"},
      {"---\n---\n%% c\nsequenceDiagram", "sequence"},
      {"---\nconfig: [unreadable\n---\ngantt", "gantt"},
      {"%% note\n---\ntitle: x\n---\ngraph TD", "unrecognized or unsupported Mermaid diagram prefix '---'"},
      {"---\ntitle: x\ngraph TD", "unrecognized or unsupported Mermaid diagram prefix '---'"},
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
  // Pads with spaces to exactly the limit. They come after the newline, so the keyword is
  // untouched and the first check shows that the limit itself is allowed; one more byte makes
  // 65537 and is refused.
  source.resize(kMaxSourceBytes, ' ');
  EXPECT_EQ(check(source), "flowchart");
  source.push_back(' ');
  EXPECT_EQ(check(source), "mermaid source exceeds 65536 bytes (got 65537)");
}

TEST(DiagramKind, FirstSignificantLine) {
  EXPECT_EQ(first_significant_line("\n  ---  \n  title: t  \n---\n%%{init: {}}%%\n  pie  \n"), "pie");
  // The directive comes first, so the dashes no longer open a front matter block and are returned
  // as the significant line.
  EXPECT_EQ(first_significant_line("\n%%{init: {}}%%\n  ---  \n  title: t  \n"), "---");
  // Having no significant line is an empty result here. It becomes an error in validate_source,
  // which reports the source as empty.
  EXPECT_FALSE(first_significant_line(""));
  EXPECT_FALSE(first_significant_line("\n\n"));
}

}  // namespace
}  // namespace orvex::visuals::mermaid
