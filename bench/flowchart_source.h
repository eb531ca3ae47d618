// The flowchart the benchmarks draw: Mermaid text of a given number of nodes, the same for the
// renderer's own benchmark and the registry's, so that their figures compare.
#pragma once

#include <string>

namespace orvex::bench {

// A flowchart of `nodes` nodes in chains of ten, with cross links between chains, a few labelled
// edges and one subgraph per hundred nodes.
inline std::string flowchart_source(int nodes) {
  std::string text = "graph TD\n";
  for (int i = 0; i < nodes; ++i) {
    if (i % 100 == 0) text += "subgraph group" + std::to_string(i / 100) + "\n";
    std::string id = "n" + std::to_string(i);
    text += id + "[Step " + std::to_string(i) + "]\n";
    if (i % 10 != 0) {
      std::string prev = "n" + std::to_string(i - 1);
      text += prev + (i % 7 == 0 ? " -->|next| " : " --> ") + id + "\n";
    }
    if (i % 100 == 99 || i == nodes - 1) text += "end\n";
  }
  for (int i = 10; i < nodes; i += 10) {
    text += "n" + std::to_string(i - 5) + " -.-> n" + std::to_string(i) + "\n";
  }
  return text;
}

}  // namespace orvex::bench
