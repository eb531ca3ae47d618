// Creating a Mermaid flowchart of 200 nodes (and of 10, for the fixed cost) through the visual registry, from the call to its
// "visual.rendered" event: template lookup, checks, the content store, the create transaction,
// the render child (this program, started again in its render mode) and the render commit; and
// twelve creates of a 2,000-node flowchart at once, with the render children and their memory.
// The program doubles as the render child, as orvex-desktop does.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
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

// The render children of this process (their work folders are named after it) and the memory
// they hold: their count and their summed resident set, in MiB.
std::pair<int, double> render_children_now() {
  const std::string folder = "orvex-mermaid-" + std::to_string(::getpid()) + "-";
  int count = 0;
  double kib = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    try {
      std::ifstream cmdline(entry.path() / "cmdline");
      const std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      if (command.find("__render-mermaid") == std::string::npos || command.find(folder) == std::string::npos) continue;
      ++count;
      std::ifstream status(entry.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) kib += std::atof(line.c_str() + 6);
      }
    } catch (const std::exception&) {
      // the process ended while it was read
    }
  }
  return {count, kib / 1024};
}

// Twelve creates of a 2,000-node flowchart at once, as twelve tool calls may arrive together:
// the wall time until every render has finished (this one is refused for its height, after
// drawing), and the most render children and child memory at any moment (sampled every 5 ms).
void BM_CreateTwelveLargeAtOnce(benchmark::State& state) {
  Scratch scratch;
  const orvex::storage::Storage storage = orvex::storage::Storage::open(scratch.root / "data");
  const orvex::visual_registry::VisualRegistry registry(storage.database, storage.content_store());
  orvex::visuals::VisualCreateRequest request;
  request.template_id = "diagram.mermaid.v1";
  request.content = orvex::bench::flowchart_source(static_cast<int>(state.range(0)));
  int most_children = 0;
  double most_mib = 0;
  int done_renders = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        const auto [count, mib] = render_children_now();
        most_children = std::max(most_children, count);
        most_mib = std::max(most_mib, mib);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::vector<std::thread> callers;
    std::atomic<int> finished{0};
    for (int i = 0; i < 12; ++i) {
      callers.emplace_back([&] {
        const std::string status = registry.create(request).visual.metadata.value("renderStatus", "");
        if (status == "ready" || status == "failed") ++finished;
      });
    }
    for (std::thread& caller : callers) caller.join();
    done = true;
    sampler.join();
    done_renders += finished;
  }
  state.counters["children"] = most_children;
  state.counters["child_MiB"] = most_mib;
  state.counters["finished"] = done_renders;
  state.SetLabel("12 x " + std::to_string(state.range(0)) + " nodes");
}

BENCHMARK(BM_CreateTwelveLargeAtOnce)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (orvex::visuals::mermaid::hidden_mode_requested(args)) return orvex::visuals::mermaid::run_hidden_mode(args);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
