// Time to render diagrams through the renderer entry, front matter to SVG text: flowcharts of 50,
// 200 and 1,000 nodes (target: 200 nodes well under 100 ms), and crowded requirement, class and
// entity-relationship diagrams (bench/structural_source.h) at the sizes a user's large model
// reaches: 120 and 150 requirements with twice as many relations, 200 classes with 400 relations,
// 150 entities with 400 relationships. The render child draws one diagram within 3 s of processor
// time; these must stay well inside it.
//
//   orvex_diagram_bench [--benchmark_filter=...]   the timings
//   orvex_diagram_bench --write DIR                writes requirement-120.mmd, requirement-150.mmd,
//                                                  class-200.mmd and er-150.mmd, for timing the
//                                                  render child itself (orvex_run_measured)
#include <cstring>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "diagram/render.h"
#include "flowchart_source.h"
#include "structural_source.h"

namespace {

void time_drawing(benchmark::State& state, const std::string& source) {
  for (auto _ : state) {
    std::string svg = orvex::diagram::render_mermaid_to_svg(source);
    benchmark::DoNotOptimize(svg);
  }
}

void BM_RenderFlowchart(benchmark::State& state) {
  time_drawing(state, orvex::bench::flowchart_source(static_cast<int>(state.range(0))));
  state.SetLabel(std::to_string(state.range(0)) + " nodes");
}

BENCHMARK(BM_RenderFlowchart)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_RenderRequirement(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  time_drawing(state, orvex::bench::requirement_source(n, 2 * n));
  state.SetLabel(std::to_string(n) + " requirements, " + std::to_string(2 * n) + " relations");
}

BENCHMARK(BM_RenderRequirement)->Arg(120)->Arg(150)->Unit(benchmark::kMillisecond);

void BM_RenderClass(benchmark::State& state) {
  time_drawing(state, orvex::bench::class_source(200, 400));
  state.SetLabel("200 classes, 400 relations");
}

BENCHMARK(BM_RenderClass)->Unit(benchmark::kMillisecond);

void BM_RenderEr(benchmark::State& state) {
  time_drawing(state, orvex::bench::er_source(150, 400));
  state.SetLabel("150 entities, 400 relationships");
}

BENCHMARK(BM_RenderEr)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
    const std::string dir = argv[2];
    std::ofstream(dir + "/requirement-120.mmd") << orvex::bench::requirement_source(120, 240);
    std::ofstream(dir + "/requirement-150.mmd") << orvex::bench::requirement_source(150, 300);
    std::ofstream(dir + "/class-200.mmd") << orvex::bench::class_source(200, 400);
    std::ofstream(dir + "/er-150.mmd") << orvex::bench::er_source(150, 400);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
