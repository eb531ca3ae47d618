// Time to render flowcharts of 50, 200 and 1,000 nodes through the renderer entry, front matter
// to SVG text. Target: 200 nodes well under 100 ms.
#include <string>

#include <benchmark/benchmark.h>

#include "diagram/render.h"

namespace {

// A flowchart of `nodes` nodes in chains of ten, with cross links between chains, a few labelled
// edges and one subgraph per hundred nodes.
std::string flowchart_source(int nodes) {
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

void BM_RenderFlowchart(benchmark::State& state) {
  std::string source = flowchart_source(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string svg = orvex::diagram::render_mermaid_to_svg(source);
    benchmark::DoNotOptimize(svg);
  }
  state.SetLabel(std::to_string(state.range(0)) + " nodes");
}

BENCHMARK(BM_RenderFlowchart)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
