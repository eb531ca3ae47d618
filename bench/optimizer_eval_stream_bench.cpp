// A fast evaluation runtime followed by the real evaluation worker: our stand-in runtime
// (tests/optimizers/fake_runtime) prints a finished trial every millisecond for 30 s (30,000
// lines; the rate and the length are the arguments) and notes when it printed each line, while a
// reader stands in for the page open on the run: on every "optimizer.run.updated" it reads the
// runs list and the run's evaluation slices, as the Optimizers view does. Every 20 ms the stored
// count is sampled. Reports how far the store fell behind the runtime (in seconds of its output,
// the most and at the 99th percentile of the samples), the rate it stored at, how long after the
// runtime's last line the run's ending was stored, the journal updates and the page's reads.
// Run pinned to two cores: taskset -c 0,1 build/bench/orvex_optimizer_eval_stream_bench [lines/s] [s]
// ["alone": without the page's reads]
// With "flood" as its only argument the stand-in writes 4 KiB lines as fast as it can instead:
// how much it wrote before the worker stopped it at the bound of output waiting to be taken in,
// how long the run took to end, how fast its output was taken in, and what its folder holds.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "eval_bench_root.h"
#include "optimizers/eval_recipes/cli.h"
#include "optimizers/eval_recipes/start.h"
#include "optimizers/eval_recipes/worker.h"
#include "optimizers/runs/controls.h"
#include "optimizers/runs/service.h"
#include "storage/storage.h"

namespace {

namespace fs = std::filesystem;
using namespace orvex;
using Json = nlohmann::json;

constexpr const char* kSet = "policy_set_bench_stream";

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The bytes of the files below `folder`.
std::uintmax_t folder_bytes(const fs::path& folder) {
  std::uintmax_t bytes = 0;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) {
    if (entry.is_regular_file(ignored)) bytes += entry.file_size(ignored);
  }
  return bytes;
}

int main(int argc, char** argv) {
  const bool flood = argc > 1 && std::string(argv[1]) == "flood";
  const int rate = argc > 1 && !flood ? std::stoi(argv[1]) : 1000;
  const int seconds = argc > 2 ? std::stoi(argv[2]) : 30;
  // "alone": without the reader that stands in for the page.
  const bool alone = argc > 3 && std::string(argv[3]) == "alone";
  const int lines = rate * seconds;
  const fs::path root = bench::eval_bench_root(
      "eval-stream-bench", kSet,
      flood ? Json{{"worker", "flood"}}
            : Json{{"worker", "stream"}, {"interval_ms", 1000.0 / rate}, {"stream_trials", lines}});
  const fs::path home = optimizers::eval_recipes::eval_home();

  bench::EvalBench bench(root);
  optimizers::OptimizerService& service = bench.service;
  auto receiver = bench.channel.first.subscribe();
  const auto began = std::chrono::steady_clock::now();
  const std::string run = bench.start(kSet);
  if (flood) {
    while (service.has_local_recipe(run)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const optimizers::OptimizerRunRecord ended = service.get_run(run);
    const fs::path folder = home / "runs" / run;
    const double taken = static_cast<double>(fs::file_size(folder / "worker.stdout.log")) / (1 << 20);
    std::printf("flood: run %s after %.2f s: %s\n", ended.status.c_str(), took,
                ended.error ? (*ended.error)["message"].dump().c_str() : "no error");
    std::printf("taken in: %llu events, %.0f MiB of output (%.0f MiB/s); the run's folder holds %.0f MiB\n",
                static_cast<unsigned long long>(ended.cursor_seq), taken, taken / took,
                static_cast<double>(folder_bytes(folder)) / (1 << 20));
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
  }

  // The page: every update of the run makes it read the list and the run's slices.
  std::atomic<bool> done = false;
  std::atomic<long> updates = 0, page_reads = 0;
  std::thread page([&] {
    const std::vector<std::string> slices = {"eval.scorecard", "eval.evidence", "eval.runtime"};
    while (!done) {
      auto got = receiver.recv_for(std::chrono::milliseconds(100));
      if (!got || (*got).kind != "optimizer.run.updated" || (*got).payload["optimizerRunId"] != run) continue;
      ++updates;
      if (alone) continue;
      service.list({});
      service.get_state_batch(run, slices, std::nullopt);
      ++page_reads;
    }
  });

  struct Sample {
    double at;
    std::uint64_t stored;
  };
  std::vector<Sample> samples;
  double ended_at = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds * 4 + 60);
  while (std::chrono::steady_clock::now() < limit) {
    const optimizers::OptimizerRunRecord record = service.get_run(run);
    const double now = wall_seconds();
    if (optimizers::is_finished_status(record.status)) {
      ended_at = now;
      break;
    }
    // The run's first event is its start; each line after it is one trial line of the runtime.
    samples.push_back({now, record.cursor_seq > 0 ? record.cursor_seq - 1 : 0});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  done = true;
  page.join();

  // When the runtime printed each line, in order.
  std::vector<double> written;
  std::ifstream ledger(home / "runs" / run / "WRITTEN");
  for (std::string line; std::getline(ledger, line);) {
    written.push_back(Json::parse(line)["written_at"].get<double>());
  }
  std::vector<double> behind;
  double worst_at = 0;
  for (const Sample& s : samples) {
    // The oldest line not stored yet, if the runtime had printed it by then.
    const std::size_t next = static_cast<std::size_t>(s.stored);
    behind.push_back(next < written.size() && written[next] < s.at ? s.at - written[next] : 0.0);
    if (!written.empty() && behind.back() >= *std::max_element(behind.begin(), behind.end())) {
      worst_at = s.at - written.front();
    }
  }
  std::sort(behind.begin(), behind.end());
  const double worst = behind.empty() ? 0 : behind.back();
  const double p99 = behind.empty() ? 0 : behind[behind.size() * 99 / 100];
  const double span = written.empty() ? 0 : written.back() - written.front();
  const optimizers::OptimizerRunRecord final_run = service.get_run(run);
  std::printf("runtime: %zu lines in %.2f s (%.0f lines/s)\n", written.size(), span,
              span > 0 ? static_cast<double>(written.size()) / span : 0.0);
  std::printf("stored: %llu events, run %s\n", static_cast<unsigned long long>(final_run.cursor_seq),
              final_run.status.c_str());
  std::printf("behind the runtime: at most %.3f s of its output (%.1f s into the run), 99th percentile %.3f s "
              "(%zu samples)\n",
              worst, worst_at, p99, samples.size());
  if (!written.empty() && ended_at > 0) {
    std::printf("ending stored %.3f s after the runtime's last line\n", ended_at - written.back());
  } else {
    std::printf("the run did not end within the bench's limit\n");
  }
  std::printf("journal updates of the run: %ld; page reads: %ld\n", updates.load(), page_reads.load());
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
