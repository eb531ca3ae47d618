// The cost of one database operation on a fresh connection (Database::run: a worker thread,
// open, pragmas, one SELECT, close) next to the same SELECT on a connection kept open, and
// their ratio. Run: build/bench/orvex_storage_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "storage/database.h"
#include "storage/storage.h"

namespace {

using orvex::storage::Connection;

constexpr const char* kQuery = "SELECT COUNT(*) FROM sessions";

const std::filesystem::path& data_root() {
  static const std::filesystem::path root = [] {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string; the path is
    // read from that string only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvex-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return std::filesystem::path(pattern);
  }();
  return root;
}

// Opened on first use. Each benchmark calls this before its loop, so opening the store is never
// part of a measured iteration.
const orvex::storage::Storage& storage() {
  static const orvex::storage::Storage opened = orvex::storage::Storage::open(data_root());
  return opened;
}

void BM_DatabaseRun(benchmark::State& state) {
  const auto& db = storage().database;
  for (auto _ : state) {
    benchmark::DoNotOptimize(db.run([](Connection& conn) { return conn.query_value<std::int64_t>(kQuery); }));
  }
}
// Wall time is the measure because the query runs on a worker thread, whose work the calling
// thread's processor time would leave out.
BENCHMARK(BM_DatabaseRun)->UseRealTime();

void BM_WithConn(benchmark::State& state) {
  const auto& db = storage().database;
  for (auto _ : state) {
    benchmark::DoNotOptimize(db.with_conn([](Connection& conn) { return conn.query_value<std::int64_t>(kQuery); }));
  }
}
BENCHMARK(BM_WithConn)->UseRealTime();

void BM_ReusedConnection(benchmark::State& state) {
  Connection conn = orvex::storage::connect(storage().database.path());
  for (auto _ : state) {
    benchmark::DoNotOptimize(conn.query_value<std::int64_t>(kQuery));
  }
}
BENCHMARK(BM_ReusedConnection)->UseRealTime();

// Keeps each benchmark's time per iteration so that the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregate rows such as mean or median are skipped. With repetitions, each later one
      // overwrites the one before.
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        std::string name = run.benchmark_name();
        // UseRealTime adds a suffix to the name, so "BM_DatabaseRun/real_time" is stored as
        // "BM_DatabaseRun", the key main looks up. The time arrives in the run's own unit: 2.5 in
        // milliseconds becomes 2.5 * 1e6 = 2,500,000 ns.
        nanoseconds_[name.substr(0, name.find('/'))] = run.GetAdjustedRealTime() * scale(run.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Returns 0 for a benchmark that left no result, for example one excluded by a filter.
  double ns(const std::string& name) const {
    auto it = nanoseconds_.find(name);
    return it == nanoseconds_.end() ? 0 : it->second;
  }

 private:
  static double scale(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1;
    }
  }
  std::map<std::string, double> nanoseconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double run = reporter.ns("BM_DatabaseRun");
  double with_conn = reporter.ns("BM_WithConn");
  double reused = reporter.ns("BM_ReusedConnection");
  // Guards the division below and drops the summary when either side of the ratio did not run.
  if (run > 0 && reused > 0) {
    std::printf("\nDatabase::run %.1f us, with_conn %.1f us, reused connection %.2f us\n", run / 1e3,
                with_conn / 1e3, reused / 1e3);
    std::printf("ratio Database::run / reused connection: %.0f\n", run / reused);
  }
  benchmark::Shutdown();
  // With an error code, a failed removal does not throw and the exit status stays 0.
  std::error_code ec;
  std::filesystem::remove_all(data_root(), ec);
  return 0;
}
