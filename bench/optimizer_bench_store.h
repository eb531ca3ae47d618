// The optimizer service on a temporary data root, shared by the optimizer benchmarks: one per
// process, made on first use and left for the process's end (benchmarks run on one thread).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include "optimizers/service.h"
#include "storage/storage.h"

namespace orvex::bench {

struct OptimizerBenchStore {
  static std::filesystem::path temporary_root() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvex-optimizer-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }

  std::filesystem::path root = temporary_root();
  storage::Storage storage = storage::Storage::open(root);
  std::pair<storage::EventBroadcast::Sender, storage::EventBroadcast::Receiver> channel =
      storage::EventBroadcast::create(512);
  optimizers::OptimizerService service{storage.database, storage::EventJournal(storage.database), nullptr,
                                       channel.first, nullptr};
  ~OptimizerBenchStore() { std::filesystem::remove_all(root); }
};

/// The process's one store.
inline OptimizerBenchStore& optimizer_bench_store() {
  static OptimizerBenchStore* store = new OptimizerBenchStore();
  return *store;
}

}  // namespace orvex::bench
