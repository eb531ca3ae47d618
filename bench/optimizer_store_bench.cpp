// The optimizer event store on a temporary data root: 10,000 single-event appends to one run
// whose slices are read as the page reads them (one slice at the current cursor after every
// tenth append). Reports microseconds per append over the first and the last thousand events
// (an append must not grow with the run) and the cost of get_state_batch at the current cursor
// after 10,000 events. Run: build/bench/orvex_optimizer_store_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "optimizer_bench_store.h"
#include "optimizers/runs/service.h"

namespace {

using namespace orvex;

constexpr std::uint64_t kEvents = 10000;

using Store = bench::OptimizerBenchStore;
Store& store() { return bench::optimizer_bench_store(); }

optimizers::OptimizerEventEnvelope event(std::uint64_t seq) { return bench::gepa_bench_event("bench", seq); }

void BM_AppendTenThousand(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    bench::persist_local_run(s.service, "bench", "gepa", "queued", "2026-08-09T14:00:00+00:00");
    s.service.get_state("bench", "run.summary", std::nullopt);
    double first = 0, last = 0;
    for (std::uint64_t seq = 1; seq <= kEvents; ++seq) {
      auto start = std::chrono::steady_clock::now();
      s.service.append("bench", {event(seq)});
      double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
      if (seq <= 1000) first += us;
      if (seq > kEvents - 1000) last += us;
      if (seq % 10 == 0) s.service.get_state("bench", "run.summary", std::nullopt);
    }
    state.counters["first_1000_us_per_event"] = first / 1000;
    state.counters["last_1000_us_per_event"] = last / 1000;
    state.counters["last_over_first"] = last / first;
  }
}
BENCHMARK(BM_AppendTenThousand)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_StateBatchAtCursor(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.service.get_state_batch("bench", std::nullopt, std::nullopt));
  }
  state.counters["events"] = static_cast<double>(s.service.get_run("bench").cursor_seq);
}
BENCHMARK(BM_StateBatchAtCursor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
