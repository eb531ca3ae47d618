// The refresh of a local optimizer run and the projections kept in memory, on a temporary data
// root. Refresh of a run of 1,000 and of 10,000 events whose live visual is open (its projection
// current, as the page keeps it by reading after every update): milliseconds per refresh, which
// must not grow with the run (the page refreshes every open visual every 750 ms). Then 40 runs of
// 10,000 events each read once: the bytes the kept projections hold against their bound.
// Run: build/bench/orvex_optimizer_refresh_bench
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "optimizer_bench_store.h"
#include "optimizers/runs/service.h"

namespace {

using namespace orvex;

using Store = bench::OptimizerBenchStore;
Store& store() { return bench::optimizer_bench_store(); }


// A running local run of `events` events, appended in pages of 500 as a worker does.
void make_run(const std::string& id, std::uint64_t events) {
  bench::persist_local_run(store().service, id, "gepa", "running", "2026-08-09T14:00:00+00:00");
  for (std::uint64_t first = 1; first <= events; first += 500) {
    std::vector<optimizers::OptimizerEventEnvelope> page;
    for (std::uint64_t seq = first; seq < first + 500 && seq <= events; ++seq) page.push_back(bench::gepa_bench_event(id, seq));
    store().service.append(id, page);
  }
}

void BM_Refresh(benchmark::State& state) {
  const auto events = static_cast<std::uint64_t>(state.range(0));
  const std::string id = "refresh-" + std::to_string(events);
  make_run(id, events);
  store().service.get_state(id, "run.summary", std::nullopt);  // the open visual's first read
  for (auto _ : state) benchmark::DoNotOptimize(store().service.refresh(id));
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_Refresh)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FortyLongRunsRead(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < 40; ++i) {
      const std::string id = "many-" + std::to_string(i);
      make_run(id, 10000);
      store().service.get_state(id, "run.summary", std::nullopt);
    }
  }
  state.counters["cache_MiB"] = static_cast<double>(store().service.projection_cache_bytes()) / (1 << 20);
  state.counters["bound_MiB"] = static_cast<double>(optimizers::OptimizerService::kProjectionCacheBytes) / (1 << 20);
}
BENCHMARK(BM_FortyLongRunsRead)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
