// The dispatcher's own cost per page call: name lookup, argument decoding, running a trivial
// operation, encoding its result and answering through the responder. Measured for a
// synchronous command (with the argument object already parsed, and from its JSON text as the
// shell receives it), for an unknown name, and for an asynchronous command's round trip through
// the worker pool. Run: build/bench/orvex_contract_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <optional>
#include <string>

#include "contract/dispatcher.h"
#include "contract/registry.h"
#include "core/json.h"
#include "core/worker_pool.h"

namespace {

using namespace orvex::contract;

CommandRegistry bench_registry(Mode mode) {
  CommandRegistry r;
  r.add({.name = "core_events_after", .mode = mode, .result = "json"},
        params(arg<OpaqueInteger>("after_sequence"), arg<std::optional<OpaqueInteger>>("limit")),
        [](std::int64_t after, std::optional<std::int64_t> limit) {
          nlohmann::ordered_json j;
          j["afterSequence"] = after;
          j["limit"] = limit ? nlohmann::ordered_json(*limit) : nlohmann::ordered_json(nullptr);
          return j;
        });
  return r;
}

constexpr const char* kArguments = R"({"afterSequence":1234,"limit":50})";

// What the shell's responder would pass on; kept so the work is not optimised away.
struct Sink {
  std::atomic<size_t> bytes{0};
  std::atomic<int> answers{0};
  Responder responder() {
    return Responder([this](bool, std::string body) {
      bytes.fetch_add(body.size(), std::memory_order_relaxed);
      answers.fetch_add(1, std::memory_order_release);
    });
  }
};

void BM_SyncCall(benchmark::State& state) {
  orvex::WorkerPool pool(1);
  Dispatcher d(bench_registry(Mode::sync), {std::make_shared<SharedObjects>(), nullptr, submit_to(pool)});
  const nlohmann::json arguments = orvex::json::parse_value(kArguments);
  Sink sink;
  for (auto _ : state) {
    CommandCall call{"core_events_after", arguments, sink.responder()};
    benchmark::DoNotOptimize(d.dispatch(call));
  }
  state.counters["answers"] = sink.answers.load();
}
BENCHMARK(BM_SyncCall);

void BM_SyncCallFromText(benchmark::State& state) {
  orvex::WorkerPool pool(1);
  Dispatcher d(bench_registry(Mode::sync), {std::make_shared<SharedObjects>(), nullptr, submit_to(pool)});
  Sink sink;
  for (auto _ : state) {
    CommandCall call{"core_events_after", orvex::json::parse_value(kArguments), sink.responder()};
    benchmark::DoNotOptimize(d.dispatch(call));
  }
}
BENCHMARK(BM_SyncCallFromText);

void BM_UnknownName(benchmark::State& state) {
  orvex::WorkerPool pool(1);
  Dispatcher d(bench_registry(Mode::sync), {std::make_shared<SharedObjects>(), nullptr, submit_to(pool)});
  Sink sink;
  CommandCall call{"core_events_aftr", nlohmann::json::object(), sink.responder()};
  for (auto _ : state) benchmark::DoNotOptimize(d.dispatch(call));
}
BENCHMARK(BM_UnknownName);

// One asynchronous call at a time, waiting for its answer: the dispatcher plus the hop to a
// worker thread and back.
void BM_AsyncRoundTrip(benchmark::State& state) {
  orvex::WorkerPool pool(2);
  Dispatcher d(bench_registry(Mode::async), {std::make_shared<SharedObjects>(), nullptr, submit_to(pool)});
  const nlohmann::json arguments = orvex::json::parse_value(kArguments);
  Sink sink;
  int expected = 0;
  for (auto _ : state) {
    CommandCall call{"core_events_after", arguments, sink.responder()};
    d.dispatch(call);
    ++expected;
    while (sink.answers.load(std::memory_order_acquire) < expected) {
    }
  }
}
BENCHMARK(BM_AsyncRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
