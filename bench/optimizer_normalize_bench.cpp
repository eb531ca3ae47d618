// normalize_events over 100,000 mixed lines (canonical events, wrapped events, stream records and
// log events, a quarter each), parsed beforehand: events per second through the normalizer.
// Run: build/bench/orvex_optimizer_normalize_bench
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "optimizers/runs/normalize.h"

namespace {

using nlohmann::json;

std::vector<json> mixed_lines(std::size_t count) {
  std::vector<json> lines;
  lines.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string seq = std::to_string(i + 1);
    std::string text;
    switch (i % 4) {
      case 0:
        text = R"({"schema_version":"optimizer_event.v1","sequence_number":)" + seq +
               R"(,"type":"candidate.evaluated","optimizer_run_id":"r","algorithm_id":"gepa",)"
               R"("occurred_at":"2026-08-09T15:00:00Z","delta":{"candidate_id":"c)" + seq + R"(","score":0.42}})";
        break;
      case 1:
        text = R"({"seq":)" + seq + R"(,"payload":{"schema_version":"optimizer_event.v1","sequence_number":)" + seq +
               R"(,"type":"runtime.job.completed","delta":{"wall_seconds":1.5,"usage":{"prompt_tokens":10,"completion_tokens":3}}}})";
        break;
      case 2:
        text = R"({"schema_version":"event_stream_record.v1","sequence_number":)" + seq +
               R"(,"event_type":"frontier.updated","timestamp":"2026-08-09T15:00:00Z","fields":{"frontier":[)"
               R"({"candidate_id":"a","train_reward":0.7,"heldout_reward":0.6},{"candidate_id":"b","cost_usd":0.02}],)"
               R"("best_candidate_id":"b","best_train_reward":0.7},"message":"frontier"})";
        break;
      default:
        text = R"({"_seq":)" + seq + R"(,"event_type":"tick.updated","algorithm":"goex","created_at":"2026-08-09T15:00:00Z",)"
               R"("payload":{"tick":)" + seq + R"(,"phase":"explore","candidate_id":"k","rollout_count":2}})";
        break;
    }
    lines.push_back(orvex::json::parse_value(text));
  }
  return lines;
}

void BM_NormalizeEvents(benchmark::State& state) {
  const std::vector<json> lines = mixed_lines(100000);
  std::size_t produced = 0;
  for (auto _ : state) {
    auto envelopes = orvex::optimizers::normalize_events(lines, "r", "gepa");
    produced = envelopes.size();
    benchmark::DoNotOptimize(envelopes);
  }
  if (produced != lines.size()) state.SkipWithError("a line gave no envelope");
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(lines.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_NormalizeEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
