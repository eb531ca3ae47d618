// The drawing time of every kind on the sources of the drawing sweep (tests/diagram/sweep): each
// kind's sources, a few to fifty and more elements with short and long texts, drawn in the light
// theme through the renderer entry. Each kind reports its time per drawing and its slowest
// drawing, and says whether the slowest stays within its budget: a tenth of the render child's
// 3 s (a drawing the user waits for), but for C4, whose router takes seconds over its largest
// sources (fifty to seventy elements and as many relations) and is held to two thirds of it.
//   build/bench/orvex_diagram_sweep_bench --benchmark_filter=c4
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "diagram/render.h"
#include "diagram/theme.h"
#include "sweep/user_sources.h"

namespace {

using orvex::diagram::test::sweep::KindSweep;

constexpr double kSlowestDrawingBudget = 0.3;  // seconds
constexpr double kSlowestC4Budget = 2.0;

double budget_of(const KindSweep& kind) { return kind.kind == "c4" ? kSlowestC4Budget : kSlowestDrawingBudget; }

void draw_kind(benchmark::State& state, const KindSweep& kind) {
  const std::vector<std::string> sources = orvex::diagram::test::sweep::sweep_sources(kind);
  const orvex::diagram::MermaidTheme theme = orvex::diagram::MermaidTheme::light();
  double slowest = 0;
  for (auto _ : state) {
    for (const std::string& source : sources) {
      const auto started = std::chrono::steady_clock::now();
      std::string svg = orvex::diagram::render_mermaid_to_svg(source, &theme);
      benchmark::DoNotOptimize(svg);
      slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
  }
  const double drawings = static_cast<double>(sources.size());
  state.counters["drawings"] = drawings;
  state.counters["per_drawing"] = benchmark::Counter(drawings, benchmark::Counter::kIsIterationInvariantRate |
                                                                   benchmark::Counter::kInvert);
  state.counters["slowest_ms"] = slowest * 1e3;
  state.counters["budget_ms"] = budget_of(kind) * 1e3;
  state.SetLabel(slowest <= budget_of(kind) ? "within budget" : "OVER BUDGET");
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<KindSweep> kinds = orvex::diagram::test::sweep::every_kind_swept();
  for (const KindSweep& kind : kinds) {
    benchmark::RegisterBenchmark(("BM_SweepDrawing/" + kind.kind).c_str(),
                                 [&kind](benchmark::State& state) { draw_kind(state, kind); })
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
