// The optimizer service on a temporary data root, shared by the optimizer benchmarks: one per
// process, made on first use and left for the process's end (benchmarks run on one thread).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include "optimizers/runs/service.h"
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

/// A GEPA event of run `run` numbered `seq`: a candidate evaluation (a frontier update every
/// third), with usage and its delta as raw payload, as the runtime pages them.
inline optimizers::OptimizerEventEnvelope gepa_bench_event(const std::string& run, std::uint64_t seq) {
  optimizers::OptimizerEventEnvelope e;
  e.schema_version = "optimizer_event.v1";
  e.event_type = seq % 3 ? "candidate.evaluated" : "frontier.updated";
  e.sequence_number = seq;
  e.occurred_at = "2026-08-09T15:00:00Z";
  e.optimizer_run_id = run;
  e.algorithm_id = "gepa";
  e.delta = {{"candidate_id", "c" + std::to_string(seq % 50)}, {"score", 0.001 * static_cast<double>(seq % 1000)},
             {"best_candidate_id", "c1"}, {"message", "evaluated on the minibatch"}};
  e.usage_delta = nlohmann::json{{"prompt_tokens", 120}, {"completion_tokens", 40}, {"cost_usd", 0.0004}};
  e.raw = e.delta;
  return e;
}

/// Stores a new local run `id` of `algorithm` with status `status` and an empty summary, as a
/// start does before its first event.
inline void persist_local_run(optimizers::OptimizerService& service, const std::string& id,
                              const std::string& algorithm, const std::string& status, const std::string& created_at) {
  optimizers::OptimizerRunRecord run;
  run.schema_version = "optimizer_run.v1";
  run.id = id;
  run.algorithm_id = algorithm;
  run.status = status;
  run.source = "local";
  run.created_at = created_at;
  run.summary = nlohmann::json::object();
  service.persist_run(run);
}

/// The process's one store.
inline OptimizerBenchStore& optimizer_bench_store() {
  static OptimizerBenchStore* store = new OptimizerBenchStore();
  return *store;
}

}  // namespace orvex::bench
