// Time to render flowcharts of 50, 200 and 1,000 nodes through the renderer entry, front matter
// to SVG text. Target: 200 nodes well under 100 ms.
#include <string>

#include <benchmark/benchmark.h>

#include "diagram/render.h"
#include "flowchart_source.h"

namespace {

void BM_RenderFlowchart(benchmark::State& state) {
  std::string source = orvex::bench::flowchart_source(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string svg = orvex::diagram::render_mermaid_to_svg(source);
    benchmark::DoNotOptimize(svg);
  }
  state.SetLabel(std::to_string(state.range(0)) + " nodes");
}

BENCHMARK(BM_RenderFlowchart)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
