// The journal's write and read rates. 10,000 events appended one per immediate transaction
// through append_event, next to a raw INSERT of the same rows, one transaction each, both on a
// connection kept open; then events_after read back in pages of 500 (each page a fresh
// connection on a worker, as the page commands read).
// Run: build/bench/orvex_storage_journal_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/ids.h"
#include "core/time.h"
#include "session/session_service.h"
#include "storage/journal.h"
#include "storage/storage.h"

namespace {

using orvex::storage::Connection;
using orvex::storage::EventAppend;

constexpr int kEvents = 10'000;
constexpr std::int64_t kPage = 500;

const std::filesystem::path& bench_root() {
  static const std::filesystem::path root = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvex-journal-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return std::filesystem::path(pattern);
  }();
  return root;
}

// A fresh data root per benchmark, so that each starts from an empty journal.
orvex::storage::Storage fresh_storage(const std::string& name) {
  return orvex::storage::Storage::open(bench_root() / name);
}

EventAppend sample_event(int i) {
  EventAppend a;
  a.session_id = "bench-session";
  a.source = orvex::storage::EventSource::Codex;
  a.kind = "item.delta";
  a.payload = {{"index", i}, {"text", "a short delta of streamed output"}, {"done", false}};
  return a;
}

double g_append_rate = 0, g_raw_rate = 0, g_read_rate = 0, g_reused_read_rate = 0;

void BM_AppendEvent(benchmark::State& state) {
  auto storage = fresh_storage("append");
  Connection conn = orvex::storage::connect(storage.database.path());
  int i = 0;
  for (auto _ : state) {
    conn.execute_batch("BEGIN IMMEDIATE");
    benchmark::DoNotOptimize(
        orvex::storage::append_event(conn, sample_event(i++), orvex::session::ensure_placeholder_session));
    conn.execute_batch("COMMIT");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendEvent)->Iterations(kEvents)->UseRealTime();

void BM_RawInsert(benchmark::State& state) {
  auto storage = fresh_storage("raw");
  Connection conn = orvex::storage::connect(storage.database.path());
  orvex::session::ensure_placeholder_session(conn, "bench-session");
  // The same rows append_event writes, made before the clock runs.
  std::vector<std::string> ids, payloads, times;
  for (int i = 0; i < kEvents; ++i) {
    ids.push_back("evt_" + orvex::uuid_v4());
    payloads.push_back(orvex::storage::payload_text(sample_event(i).payload));
    times.push_back(orvex::time::now_rfc3339());
  }
  int i = 0;
  for (auto _ : state) {
    conn.execute_batch("BEGIN IMMEDIATE");
    conn.execute(
        "INSERT INTO events (event_id, session_id, session_sequence, run_id, source, kind, payload_json, "
        "remote_sequence, command_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        ids[i], "bench-session", i + 1, nullptr, "codex", "item.delta", payloads[i], nullptr, nullptr, times[i]);
    conn.execute_batch("COMMIT");
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawInsert)->Iterations(kEvents)->UseRealTime();

void BM_EventsAfterPages(benchmark::State& state) {
  auto storage = fresh_storage("read");
  orvex::storage::EventJournal journal(storage.database, orvex::session::ensure_placeholder_session);
  std::vector<EventAppend> batch;
  for (int i = 0; i < kEvents; ++i) batch.push_back(sample_event(i));
  journal.append_batch(batch);
  std::int64_t read = 0;
  for (auto _ : state) {
    std::int64_t after = 0;
    for (;;) {
      auto page = journal.events_after(after, kPage);
      if (page.empty()) break;
      read += static_cast<std::int64_t>(page.size());
      after = page.back().sequence;
    }
  }
  state.SetItemsProcessed(read);
}
BENCHMARK(BM_EventsAfterPages)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same pages through list_events_after on one connection kept open: the cost of the query
// and of turning rows into events, without a worker and a connection per page.
void BM_ListEventsAfterReusedConnection(benchmark::State& state) {
  auto storage = fresh_storage("read-reused");
  orvex::storage::EventJournal journal(storage.database, orvex::session::ensure_placeholder_session);
  std::vector<EventAppend> batch;
  for (int i = 0; i < kEvents; ++i) batch.push_back(sample_event(i));
  journal.append_batch(batch);
  Connection conn = orvex::storage::connect(storage.database.path());
  std::int64_t read = 0;
  for (auto _ : state) {
    std::int64_t after = 0;
    for (;;) {
      auto page = orvex::storage::list_events_after(conn, after, kPage);
      if (page.empty()) break;
      read += static_cast<std::int64_t>(page.size());
      after = page.back().sequence;
    }
  }
  state.SetItemsProcessed(read);
}
BENCHMARK(BM_ListEventsAfterReusedConnection)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps each benchmark's items per second so that the rates and their ratio can be printed.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      auto it = run.counters.find("items_per_second");
      if (it == run.counters.end()) continue;
      std::string name = run.benchmark_name();
      double rate = it->second.value;
      if (name.starts_with("BM_AppendEvent")) g_append_rate = rate;
      if (name.starts_with("BM_RawInsert")) g_raw_rate = rate;
      if (name.starts_with("BM_EventsAfterPages")) g_read_rate = rate;
      if (name.starts_with("BM_ListEventsAfterReusedConnection")) g_reused_read_rate = rate;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_append_rate > 0 && g_raw_rate > 0) {
    std::printf("\nappend_event %.0f events/s, raw INSERT %.0f rows/s, ratio %.2f\n", g_append_rate, g_raw_rate,
                g_append_rate / g_raw_rate);
  }
  if (g_read_rate > 0) {
    std::printf("events_after in pages of %lld: %.0f events/s (on one kept connection: %.0f events/s)\n",
                static_cast<long long>(kPage), g_read_rate, g_reused_read_rate);
  }
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(bench_root(), ec);
  return 0;
}
