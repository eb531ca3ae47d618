// The script's output turned into run events of the local fine-tuning smoke recipe.
// StdoutIngest belongs to one worker thread; canonicalize is pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace orvex::optimizers {
class OptimizerService;
}  // namespace orvex::optimizers

namespace orvex::optimizers::sft_recipes {

/// One script event mapped to an event of the fine-tuning family.
struct CanonicalEvent {
  std::string type;
  std::optional<nlohmann::json> item;
  nlohmann::json delta = nlohmann::json::object();
  std::optional<nlohmann::json> snapshot;
  std::optional<nlohmann::json> usage_delta;
};

/// The mapping of a script line's object by its "event" member; none for an unknown event or a
/// value without a string "event". Pure.
std::optional<CanonicalEvent> canonicalize(const nlohmann::json& event);

/// Turns forgeway.stdout.log into run events, reading only what the file gained since the last
/// poll. Lines are numbered from 1 over the whole file (empty and non-JSON lines count), and a
/// mapped line's event id is "{run}:sft-stdout:{line}", so a line is recorded once however often
/// it is seen. A last line without its line break is read again on every poll until it is
/// complete. Lines that are optimizer events themselves go on as one event page after the
/// greatest source sequence the run holds. The first poll learns what the run already holds from
/// its stored events; later polls keep that knowledge here. Owned by one thread.
class StdoutIngest {
 public:
  /// With `worker_owns` (the run's worker reads its own script's output), the script's word that
  /// the run completed only reports: the worker ends the run once it has the exit status.
  StdoutIngest(std::string run_id, std::filesystem::path log, bool worker_owns = false)
      : run_id_(std::move(run_id)), log_(std::move(log)), worker_owns_(worker_owns) {}

  /// Appends the events of the new lines. A missing log does nothing. Throws the read error
  /// (content that is not UTF-8 included), the event page's and the store's.
  void poll(OptimizerService& service);

 private:
  void learn_stored(OptimizerService& service);

  std::string run_id_;
  std::filesystem::path log_;
  bool worker_owns_ = false;
  bool learned_ = false;
  /// Where the first line not yet complete starts, and how many complete lines come before it.
  std::uint64_t offset_ = 0;
  std::uint64_t lines_ = 0;
  /// Event ids the run holds for lines at or after the offset.
  std::set<std::string> known_;
  /// The greatest "sourceSequenceNumber" the run holds.
  std::uint64_t passthrough_cursor_ = 0;
};

/// One poll of a fresh StdoutIngest: the whole log against what the run holds.
void ingest_stdout(OptimizerService& service, const std::string& run_id, const std::filesystem::path& stdout_log);

}  // namespace orvex::optimizers::sft_recipes
