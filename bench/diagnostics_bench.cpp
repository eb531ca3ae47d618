// What reporting a diagnostic costs the reporter. BM_Emit measures DiagnosticsService::emit of a
// typical event (a message holding a bearer token, five correlation ids, details with a URL
// carrying a password, a credential key, a nested object and a list) on the caller's thread:
// validation, redaction and the bus, while a drainer thread empties the bus in batches of 256
// as the journal writer does. Time per iteration is the cost per emit; items per second the
// throughput, for one and for four reporting threads.
//
// The others take the steps apart: the benchmark's own copy of the input, validation alone,
// redaction of the message and of the details alone, and redaction of a 1 MiB text holding
// about 27,000 credentials, which shows that text redaction stays linear in the text however
// many credentials it replaces.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/time.h"
#include "diagnostics/redact.h"
#include "diagnostics/service.h"
#include "storage/storage.h"

namespace {

using namespace orvex;
using namespace orvex::diagnostics;

const std::string kMessage =
    "POST https://api.example.com/v1/responses failed after 3 attempts: upstream answered 502 Bad Gateway "
    "(request sent with Authorization: Bearer abcDEF0123456789token; retrying later)";

DiagnosticInput typical_input() {
  DiagnosticInput input = DiagnosticInput::make(Severity::error, "provider", "provider.request.failed",
                                                "provider_disconnected", kMessage);
  input.retryable = true;
  input.correlation.session_id = "ses_0f3a9c2b7d1e4a5b";
  input.correlation.turn_id = "turn_42";
  input.correlation.command_id = "cmd_7c1e9a";
  input.correlation.rollout_id = "rollout-3";
  input.correlation.trace_id = "trace_b52";
  input.details = {
      {"endpoint", "https://svc:hunter2@api.example.com/v1/responses"},
      {"status", 502},
      {"attempts", 3},
      {"api_key", "sk-live0123456789abcdef"},
      {"timing", {{"connect_ms", 12}, {"first_byte_ms", 4810}, {"total_ms", 4811}}},
      {"models", {"gpt-a", "gpt-b"}},
  };
  return input;
}

// Empties a service's bus the way the journal writer does, until stopped.
class Drainer {
 public:
  explicit Drainer(std::shared_ptr<DiagnosticsService> service)
      : service_(std::move(service)), thread_([this] {
          while (!stop_.load()) {
            service_->bus().wait_for_work(kWriterWake);
            while (!service_->bus().drain(256).empty()) {
            }
          }
        }) {}
  ~Drainer() {
    stop_.store(true);
    service_->bus().enqueue(DiagnosticEvent{});  // wakes the drainer
    thread_.join();
  }

 private:
  std::shared_ptr<DiagnosticsService> service_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::shared_ptr<DiagnosticsService> g_service;
std::unique_ptr<Drainer> g_drainer;
std::mutex g_setup;

void BM_Emit(benchmark::State& state) {
  if (state.thread_index() == 0) {
    std::lock_guard lock(g_setup);
    g_service = DiagnosticsService::create(storage::Database("/nonexistent/orvex.sqlite3"), "/nonexistent/diagnostics");
    g_drainer = std::make_unique<Drainer>(g_service);
  }
  const DiagnosticInput input = typical_input();
  std::uint64_t dropped = 0;
  for (auto _ : state) {
    DiagnosticInput copy = input;
    if (g_service->emit(std::move(copy)) == EnqueueOutcome::Dropped) ++dropped;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["dropped"] = benchmark::Counter(static_cast<double>(dropped), benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) {
    std::lock_guard lock(g_setup);
    g_drainer.reset();
    g_service.reset();
  }
}
BENCHMARK(BM_Emit)->Threads(1)->Threads(4)->UseRealTime();

void BM_CopyInput(benchmark::State& state) {
  // What the benchmark's own copy of the input costs, to subtract from BM_Emit.
  const DiagnosticInput input = typical_input();
  for (auto _ : state) {
    DiagnosticInput copy = input;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyInput);

void BM_Validate(benchmark::State& state) {
  const DiagnosticInput input = typical_input();
  for (auto _ : state) benchmark::DoNotOptimize(validate(input));
}
BENCHMARK(BM_Validate);

void BM_RedactMessage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(redact_text(kMessage));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMessage.size()));
}
BENCHMARK(BM_RedactMessage);

void BM_RedactDetails(benchmark::State& state) {
  const nlohmann::json details = typical_input().details;
  for (auto _ : state) benchmark::DoNotOptimize(redact_details(details));
}
BENCHMARK(BM_RedactDetails);

void BM_RedactLargeText(benchmark::State& state) {
  std::string text;
  const std::string line = "word word word Bearer tok0123456789 word word sk-abcdefghijklmnop word word\n";
  while (text.size() < (1u << 20)) text += line;
  for (auto _ : state) benchmark::DoNotOptimize(redact_text(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactLargeText)->Unit(benchmark::kMillisecond);

// --- reads over a journal of 100,000 diagnostics -----------------------------------------------

constexpr int kStored = 100'000;

struct StoredJournal {
  std::filesystem::path root;
  std::shared_ptr<DiagnosticsService> service;
  double flush_seconds = 0;
  std::int64_t middle_sequence = 0;

  StoredJournal() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvex-diagnostics-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    storage::Storage storage = storage::Storage::open(root);
    service = DiagnosticsService::create(storage.database, root / "diagnostics");

    static constexpr const char* kComponents[] = {"mcp", "renderer", "provider", "containers", "storage", "session"};
    static constexpr const char* kCodes[] = {"mcp_request_failed", "visual_render_failed", "provider_disconnected",
                                             "container_health_failed", "stream_interrupted", "provider_stalled",
                                             "slow_write", "tool_timeout"};
    static constexpr Severity kSeverities[] = {Severity::info, Severity::warn, Severity::error, Severity::debug};
    const time::Instant now = time::now();
    const std::int64_t span_ms = 6LL * 24 * 3600 * 1000;
    double elapsed = 0;
    for (int i = 0; i < kStored; ++i) {
      DiagnosticInput input = typical_input();
      input.severity = std::string(severity_text(kSeverities[i % 4]));
      input.component = kComponents[i % 6];
      input.code = kCodes[(i / 3) % 8];
      input.correlation.session_id = "ses_" + std::to_string(i % 500);
      input.correlation.turn_id = "turn_" + std::to_string(i % 5000);
      input.correlation.trace_id = std::nullopt;
      // Oldest first, evenly over six days up to now.
      input.timestamp = time::format_rfc3339(
          time::Instant::from_millis(now.to_millis() - span_ms + span_ms * static_cast<std::int64_t>(i) / kStored));
      service->emit(std::move(input));
      if ((i + 1) % 8000 == 0 || i + 1 == kStored) {
        auto start = std::chrono::steady_clock::now();
        service->flush();
        elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    }
    flush_seconds = elapsed;
    middle_sequence = service->store().head_sequence() - kStored / 2;
  }
  ~StoredJournal() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

StoredJournal& stored() {
  static StoredJournal journal;
  return journal;
}

void BM_Flush(benchmark::State& state) {
  StoredJournal& journal = stored();
  for (auto _ : state) benchmark::DoNotOptimize(journal.flush_seconds);
  state.counters["journaled_per_s"] = kStored / journal.flush_seconds;
  state.counters["stored"] = static_cast<double>(journal.service->store().summary().count);
}
BENCHMARK(BM_Flush)->Iterations(1);

// Times `read` (one answer per iteration) and reports `key` of the last answer as a counter.
template <class Read>
void run_read(benchmark::State& state, const char* key, Read read) {
  std::size_t shown = 0;
  for (auto _ : state) {
    nlohmann::json answer = read(*stored().service);
    shown = answer[key].template get<std::size_t>();
    benchmark::DoNotOptimize(answer);
  }
  state.counters[key] = static_cast<double>(shown);
}

void run_query(benchmark::State& state, const nlohmann::json& request) {
  const DiagnosticQuery query = query::parse(request);
  run_read(state, "count", [&](DiagnosticsService& service) { return service.query(query); });
}

void BM_QueryDefault(benchmark::State& state) { run_query(state, nullptr); }
BENCHMARK(BM_QueryDefault)->Unit(benchmark::kMillisecond);

void BM_QueryWeekLimit500(benchmark::State& state) { run_query(state, {{"since", "7d"}, {"limit", 500}}); }
BENCHMARK(BM_QueryWeekLimit500)->Unit(benchmark::kMillisecond);

void BM_QueryCodeAndSeverity(benchmark::State& state) {
  run_query(state, {{"since", "7d"}, {"code", "tool_timeout"}, {"severity", "error"}});
}
BENCHMARK(BM_QueryCodeAndSeverity)->Unit(benchmark::kMillisecond);

void BM_QuerySession(benchmark::State& state) { run_query(state, {{"since", "7d"}, {"session_id", "ses_7"}}); }
BENCHMARK(BM_QuerySession)->Unit(benchmark::kMillisecond);

void BM_QueryRareTurn(benchmark::State& state) { run_query(state, {{"since", "7d"}, {"turn_id", "turn_4321"}}); }
BENCHMARK(BM_QueryRareTurn)->Unit(benchmark::kMillisecond);

void BM_QueryCursorPage(benchmark::State& state) {
  run_query(state, {{"since", "7d"}, {"cursor", stored().middle_sequence}});
}
BENCHMARK(BM_QueryCursorPage)->Unit(benchmark::kMillisecond);

void BM_Explain(benchmark::State& state) {
  const nlohmann::json request = {{"since", "1d"}, {"session_id", "ses_7"}};
  run_read(state, "matched", [&](DiagnosticsService& service) { return service.explain(request); });
}
BENCHMARK(BM_Explain)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
