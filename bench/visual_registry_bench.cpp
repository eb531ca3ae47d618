// Creating a Mermaid flowchart of 200 nodes (and of 10, for the fixed cost) through the visual registry, from the call to its
// "visual.rendered" event: template lookup, checks, the content store, the create transaction,
// the render child (this program, started again in its render mode) and the render commit.
// The program doubles as the render child, as orvex-desktop does.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/error.h"
#include "flowchart_source.h"
#include "storage/journal.h"
#include "storage/storage.h"
#include "visual_registry/visual_registry.h"
#include "visuals/render_child.h"

namespace {

namespace fs = std::filesystem;

// A data root and a template root of their own, removed afterwards.
struct Scratch {
  fs::path root = fs::temp_directory_path() / ("orvex-registry-bench-" + std::to_string(::getpid()));
  Scratch() {
    fs::remove_all(root);
    const fs::path folder = root / "templates" / "families" / "diagram.mermaid.v1";
    fs::create_directories(folder);
    std::ofstream(folder / "template.json")
        << R"({"schemaVersion":"orvex.visual-template.v1","id":"diagram.mermaid.v1","version":"1.0.0"})";
    ::setenv("ORVEX_VISUALS_ROOT", (root / "templates").c_str(), 1);
  }
  ~Scratch() { fs::remove_all(root); }
};

void BM_CreateAndRenderFlowchart(benchmark::State& state) {
  Scratch scratch;
  const orvex::storage::Storage storage = orvex::storage::Storage::open(scratch.root / "data");
  const orvex::visual_registry::VisualRegistry registry(storage.database, storage.content_store());
  const orvex::storage::EventJournal journal(storage.database);
  orvex::visuals::VisualCreateRequest request;
  request.template_id = "diagram.mermaid.v1";
  request.content = orvex::bench::flowchart_source(static_cast<int>(state.range(0)));

  for (auto _ : state) {
    const orvex::visual_registry::VisualChange made = registry.create(request);
    // By the time create returns, the render commit has journaled its event.
    if (made.visual.metadata.value("renderStatus", "") != "ready") {
      state.SkipWithError("the flowchart was not drawn");
      break;
    }
  }
  const std::vector<orvex::storage::AppEvent> events = journal.events_after(0, 1000000);
  const auto rendered = std::count_if(events.begin(), events.end(),
                                      [](const orvex::storage::AppEvent& e) { return e.kind == "visual.rendered"; });
  if (rendered != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("a render event is missing");
  state.SetLabel(std::to_string(state.range(0)) + " nodes");
}

BENCHMARK(BM_CreateAndRenderFlowchart)->Arg(10)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (orvex::visuals::mermaid::hidden_mode_requested(args)) return orvex::visuals::mermaid::run_hidden_mode(args);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
