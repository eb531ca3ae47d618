// Ingestion of a fine-tuning script's output log on a temporary data root: the log grows by ten
// lines per cycle (nine script events and one progress line) to 50,000 lines, and one ingester
// turns each cycle's lines into run events, as the smoke run's worker does on every tick.
// Reports microseconds per cycle (wall clock, and processor time of the process) over the cycles
// that end at or below 1,000 lines and over those that end above 49,000 (a cycle must not grow
// with the log), and, for contrast, one fresh read of the whole 50,000-line log against the run's
// stored events.
// Run: build/bench/orvex_optimizer_sft_ingest_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "optimizer_bench_store.h"
#include "optimizers/runs/service.h"
#include "optimizers/sft_recipes/ingest.h"
#include "storage/storage.h"

namespace {

using namespace orvex;
using nlohmann::json;

constexpr int kLinesPerCycle = 10;
constexpr int kLines = 50000;
constexpr const char* kRun = "craftax_sft_smoke_bench000";

/// Processor time of the whole process (every thread), in microseconds.
double process_cpu_us() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

using Store = bench::OptimizerBenchStore;
Store& store() { return bench::optimizer_bench_store(); }

/// The bridge's output log the cycles grow.
std::filesystem::path log_path() { return store().root / "forgeway.stdout.log"; }

void BM_IngestCyclesToFiftyThousandLines(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    bench::persist_local_run(s.service, kRun, "sft", "running", "2026-12-17T14:00:00+00:00");
    std::ofstream(log_path(), std::ios::trunc).close();

    optimizers::sft_recipes::StdoutIngest ingest(kRun, log_path());
    std::ofstream out(log_path(), std::ios::app);
    double early = 0, late = 0, early_cpu = 0, late_cpu = 0;
    int early_cycles = 0, late_cycles = 0;
    for (int lines = 0; lines < kLines;) {
      for (int i = 0; i < kLinesPerCycle; ++i, ++lines) {
        if (i == kLinesPerCycle - 1) {
          out << "progress " << lines << "\n";
        } else {
          out << json{{"event", "train_step"}, {"step", lines}, {"loss", 0.5}}.dump() << "\n";
        }
      }
      out.flush();
      const auto start = std::chrono::steady_clock::now();
      const double cpu_start = process_cpu_us();
      ingest.poll(s.service);
      const double cpu = process_cpu_us() - cpu_start;
      const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
      if (lines <= 1000) {
        early += us;
        early_cpu += cpu;
        ++early_cycles;
      } else if (lines > kLines - 1000) {
        late += us;
        late_cpu += cpu;
        ++late_cycles;
      }
    }
    state.counters["us_per_cycle_at_1000_lines"] = early / early_cycles;
    state.counters["us_per_cycle_at_50000_lines"] = late / late_cycles;
    state.counters["late_over_early"] = (late / late_cycles) / (early / early_cycles);
    state.counters["cpu_us_per_cycle_at_1000_lines"] = early_cpu / early_cycles;
    state.counters["cpu_us_per_cycle_at_50000_lines"] = late_cpu / late_cycles;
    state.counters["events"] = static_cast<double>(s.service.get_run(kRun).cursor_seq);
  }
}
BENCHMARK(BM_IngestCyclesToFiftyThousandLines)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// What a reader that starts over on every tick pays once the log is long: the whole file and
// every stored event id, for no new line.
void BM_FreshReadOfTheWholeLog(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) optimizers::sft_recipes::ingest_stdout(s.service, kRun, log_path());
  state.counters["events"] = static_cast<double>(s.service.get_run(kRun).cursor_seq);
}
BENCHMARK(BM_FreshReadOfTheWholeLog)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
