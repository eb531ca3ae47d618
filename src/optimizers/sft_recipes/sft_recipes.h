// The local fine-tuning smoke recipe "sft.craftax.gpt-oss.smoke.v1": a trusted bridge script,
// run by a trusted Python interpreter beside a trusted Craftax game service on 127.0.0.1:8098,
// collects teacher rollouts, fine-tunes a LoRA adapter for a few steps and compares base and
// fine-tuned student. This module lists the recipe, resolves its three trusted files and two
// provider keys, starts a run (its folder beside the script, its record, its cancel switch, a
// detached worker thread), supervises the processes and turns their output and files into run
// events.
//
// The provider keys only travel in the children's environment; nothing here writes them. One
// smoke run runs at a time (both would share :8098 and the first would kill the service under
// the second); that slot is the only state shared between threads, behind its own lock.
// StdoutIngest belongs to one worker thread; every other function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "optimizers/cancel_switch.h"
#include "optimizers/families.h"
#include "optimizers/models.h"

namespace orvex::optimizers {
class OptimizerService;
struct RunOutcome;
}  // namespace orvex::optimizers

namespace orvex::optimizers::sft_recipes {

inline constexpr const char* kRecipeId = "sft.craftax.gpt-oss.smoke.v1";
inline constexpr std::uint16_t kCraftaxPort = 8098;

// --- catalog, prerequisites, keys ---------------------------------------------------------------

/// The run's fixed bounds (twelve keys): seeds, rollouts, steps, models, no dollar ceiling.
nlohmann::json limits();

/// The catalog entry (eight keys); "available" exactly when prerequisites() succeeds.
nlohmann::json recipe_catalog();

/// The canonical paths named by ORVEX_CRAFTAX_SFT_SCRIPT, ORVEX_CRAFTAX_SFT_PYTHON and
/// ORVEX_CRAFTAX_GOLD_PATH.
struct Prerequisites {
  std::filesystem::path script;
  std::filesystem::path python;
  std::filesystem::path gold;
};
/// Throws "{VARIABLE} is not configured", "... unavailable" (not a regular file) or the
/// canonicalization error under "canonicalize Craftax SFT ..." for the first that fails.
Prerequisites prerequisites();

/// GROQ_API_KEY or TINKER_API_KEY from the process environment (when not blank), else from the
/// env file named by ORVEX_CRAFTAX_SFT_SECRET_ENV_FILE. Throws "non-allowlisted SFT secret" for
/// any other name, "ORVEX_CRAFTAX_SFT_SECRET_ENV_FILE is not configured", and "Craftax SFT
/// requires {name}; configure it in the Desktop process or the staged SFT secret env file".
std::string resolve_secret(std::string_view name);

/// Whether something accepts a TCP connection on 127.0.0.1:8098 within 200 ms.
bool craftax_ready();

// --- output ingestion ---------------------------------------------------------------------------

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
  StdoutIngest(std::string run_id, std::filesystem::path log) : run_id_(std::move(run_id)), log_(std::move(log)) {}

  /// Appends the events of the new lines. A missing log does nothing. Throws the read error
  /// (content that is not UTF-8 included), the event page's and the store's.
  void poll(OptimizerService& service);

 private:
  void learn_stored(OptimizerService& service);

  std::string run_id_;
  std::filesystem::path log_;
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

// --- status, ending and artifacts -----------------------------------------------------------------

/// Appends "{run}:host:{n}" of `type` with delta {"status": status}, numbered after the cursor.
void append_status(OptimizerService& service, const std::string& run_id, const std::string& type,
                   const std::string& status);
/// Ends the run "completed" or (failed) "failed" with its diagnostic (the last 4000 characters of
/// forgeway.stderr.log, else `message`), unless the run already ended.
void append_terminal(OptimizerService& service, const std::string& run_id, const std::string& message, bool failed);
/// Appends "optimizer.recipe.artifacts" naming the run folder's files that exist and, when
/// train_result.json parses, "sft.checkpoint.created", in one append.
void append_artifacts(OptimizerService& service, const std::string& run_id, const std::filesystem::path& run_folder);

// --- start and worker -----------------------------------------------------------------------------

/// The worker's periods; the defaults are the application's.
struct WorkerTimings {
  /// Between two reads of the script's output.
  std::chrono::milliseconds tick{750};
  /// The owned Craftax service's readiness wait: attempts and the pause after a failed one.
  int ready_attempts = 60;
  std::chrono::milliseconds ready_pause{250};
};

/// A fresh run id: "craftax_sft_smoke_" and 8 lowercase hexadecimal digits.
std::string new_run_id();

/// Starts a run: prerequisites, keys, the one-run slot ("a local fine-tuning smoke run is already
/// running"), the run folder, the record (pause and resume off), the switch and the worker
/// thread. Returns the created run and its creation event (not sent). Nothing exists when a
/// check fails; a later failure leaves what was made (the folder).
RunOutcome start(const OptimizerService& service, const OptimizerRecipeRunRequest& request,
                 const WorkerTimings& timings = {});

struct WorkerInputs {
  std::string run_id;
  Prerequisites paths;
  std::string groq_key;
  std::string tinker_key;
  std::filesystem::path run_folder;
};

/// Supervises the run to its end: the Craftax service (reused or owned), the bridge script, its
/// output every tick, then the exit's artifacts and ending or the cancel. Throws the failure that
/// ends the run "failed"; the processes it still holds are killed on the way out. The
/// application's stop kills them at the next wait and ends the run "interrupted".
void run_worker(OptimizerService& service, const WorkerInputs& inputs, const CancelReceiver& cancel,
                const WorkerTimings& timings, std::stop_token stop = {});

/// The family row: the catalog entry and the start of the one recipe id.
RecipeFamily family();

}  // namespace orvex::optimizers::sft_recipes
