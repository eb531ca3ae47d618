// How much of the disk a long evaluation's run folder takes: our stand-in runtime
// (tests/optimizers/fake_runtime) prints trial lines padded to 8 KiB, 1,000 a second (8 MB/s),
// for 90 s, without end as far as the worker knows (the rate and the length are the arguments),
// followed by the real evaluation worker. Every 200 ms the room the run's folder takes on the disk
// (the blocks its files hold, the stand-in's own ledger WRITTEN left out) is sampled; the largest
// sample, the room at the end of the run, what the runtime wrote and what was stored are reported.
// Run: build/bench/orvex_optimizer_eval_output_bench [MB/s] [s]
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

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

constexpr const char* kSet = "policy_set_bench_output";
constexpr int kLineBytes = 8000;

// The room the files below `folder` take on the disk, and their sizes, in bytes.
std::pair<std::uintmax_t, std::uintmax_t> folder_room(const fs::path& folder) {
  std::uintmax_t held = 0, size = 0;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) {
    struct stat info {};
    if (entry.path().filename() == "WRITTEN" || ::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      continue;
    }
    held += static_cast<std::uintmax_t>(info.st_blocks) * 512;
    size += static_cast<std::uintmax_t>(info.st_size);
  }
  return {held, size};
}

double mib(std::uintmax_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

}  // namespace

int main(int argc, char** argv) {
  const double megabytes_per_second = argc > 1 ? std::stod(argv[1]) : 8;
  const int seconds = argc > 2 ? std::stoi(argv[2]) : 90;
  const double lines_per_second = megabytes_per_second * 1e6 / kLineBytes;
  const fs::path root = bench::eval_bench_root("eval-output-bench", kSet,
                                               Json{{"worker", "stream"},
                                                    {"interval_ms", 1000.0 / lines_per_second},
                                                    {"stream_trials", static_cast<long>(lines_per_second * seconds)},
                                                    {"line_bytes", kLineBytes}});
  const fs::path home = optimizers::eval_recipes::eval_home();
  bench::EvalBench bench(root);
  optimizers::OptimizerService& service = bench.service;
  const auto began = std::chrono::steady_clock::now();
  const std::string run = bench.start(kSet);
  const fs::path folder = home / "runs" / run;
  std::uintmax_t largest = 0, largest_size = 0;
  double largest_at = 0;
  const auto limit = began + std::chrono::seconds(seconds * 4 + 60);
  while (service.has_local_recipe(run) && std::chrono::steady_clock::now() < limit) {
    const auto [held, size] = folder_room(folder);
    if (held > largest) {
      largest = held;
      largest_size = size;
      largest_at = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const optimizers::OptimizerRunRecord ended = service.get_run(run);
  std::uintmax_t written = 0;
  std::ifstream ledger(folder / "WRITTEN");
  for (std::string line; std::getline(ledger, line);) ++written;
  const auto [held_after, size_after] = folder_room(folder);
  std::printf("runtime: %ju lines of about %d bytes at %.1f MB/s for %d s; run %s after %.1f s, %llu events stored\n",
              written, kLineBytes, megabytes_per_second, seconds, ended.status.c_str(), took,
              static_cast<unsigned long long>(ended.cursor_seq));
  std::printf("the run's folder took at most %.0f MiB of the disk (%.1f s in; its files' sizes %.0f MiB), "
              "%.0f MiB at the end (sizes %.0f MiB)\n",
              mib(largest), largest_at, mib(largest_size), mib(held_after), mib(size_after));
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
