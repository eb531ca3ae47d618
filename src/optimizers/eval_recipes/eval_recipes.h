// Local paid evaluation: the five evaluation recipes, run by the evaluation module of the local
// optimizer runtime ("python -m orvex_optimizers.eval" with "doctor", "recipes" and "worker").
// This module finds the interpreter, runs the one-shot subcommands with bounded output and a
// time limit, caches the readiness report ("doctor") for 20 seconds, lists the catalog and the
// algorithm entry, starts runs (worker manifest, run record, cancel switch, worker thread),
// supervises the worker process and maps its "eval.worker-event.v1" lines to run events.
// Everything here may be called from any thread; only the readiness cache is shared, under its
// own mutex, never held while a child runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/process.h"
#include "optimizers/cancel_switch.h"
#include "optimizers/families.h"
#include "optimizers/models.h"

namespace orvex::optimizers {
class OptimizerService;
struct RunOutcome;
}  // namespace orvex::optimizers

namespace orvex::optimizers::eval_recipes {

inline constexpr std::string_view kRecipeIds[] = {
    "eval.fixture.policy-smoke.v1",
    "eval.craftax.code-policy.smoke.v1",
    "eval.playfold.craftax-code-policy.confirm.v1",
    "eval.craftax.llm-policy.smoke.v1",
    "eval.playfold.llm-policy.confirm.v1",
};
/// The recipe that spends nothing: it starts without a paid-compute approval.
inline constexpr std::string_view kFreeRecipeId = "eval.fixture.policy-smoke.v1";

/// True exactly for the five recipe ids (whole id, case-sensitive).
bool is_eval_recipe(std::string_view id);

// --- the command line -------------------------------------------------------------------------

/// {state root}/optimizers/eval.toml, which may name the interpreter.
std::filesystem::path config_path();
/// {data root}/optimizers/eval: candidates, workers and runs live here.
std::filesystem::path eval_home();
/// The interpreter named by the first "python...=" line of eval.toml, else the managed runtime's
/// python3; throws when the one chosen does not exist.
std::filesystem::path resolve_python();

/// How much one doctor or recipes call may do before it counts as failed: 10 s of the
/// interpreter's own CPU time, and 60 s on the clock as the backstop for one that waits. A busy
/// machine slows an honest call on the clock only, so the CPU budget is the real bound.
inline constexpr WorkLimit kCliLimits{std::chrono::seconds(10), std::chrono::seconds(60)};

/// How the evaluation module's children are started: the application's environment without its
/// secrets (every *_TOKEN and *_API_KEY variable and the application's own keys), plus the named
/// credentials with the values the application holds.
SpawnOptions child_options(const std::vector<std::string>& credentials);

/// Runs "python -m orvex_optimizers.eval {args}" and returns its JSON document; throws the
/// eval_cli_* texts (unparseable output, not ready, non-zero exit), "run the local eval CLI"
/// when it cannot be run, "the local eval CLI used {n} ms of CPU time without answering" past
/// limits.cpu, and "the local eval CLI did not answer within {n} ms" past limits.wall.
nlohmann::json run_cli(const std::filesystem::path& python, const std::vector<std::string>& args,
                       const WorkLimit& limits = kCliLimits);
/// The bytes as text cut to 2000 characters, with "… (truncated)" when cut.
std::string bounded_cli_text(std::string_view bytes);

/// A readiness report, or the failure text in its place.
struct PreflightOutcome {
  std::optional<nlohmann::json> report;
  std::string failure;
};

/// The doctor's outcome kept for 20 seconds on `clock`, failures too. Callers share one cache;
/// two callers whose cache is stale may both run the doctor (the later store wins).
class PreflightCache {
 public:
  explicit PreflightCache(const Clock& clock = SystemClock::instance()) : clock_(clock) {}
  PreflightOutcome check();

 private:
  const Clock& clock_;
  std::mutex mutex_;
  std::optional<std::pair<Clock::SteadyTime, PreflightOutcome>> stored_;
};

/// The application's readiness check, through its process-wide cache.
PreflightOutcome preflight();

// --- catalog ----------------------------------------------------------------------------------

/// The entries "recipes" lists for the five ids, or five offline entries with the reason.
std::vector<nlohmann::json> recipe_catalog();
/// The evaluation algorithm entry from the readiness check (`cache`: the application's when null).
nlohmann::json algorithm_entry(PreflightCache* cache = nullptr);

// --- start --------------------------------------------------------------------------------------

/// (cost cap in US dollars, trial count) of a run of `entry` over the staged set.
std::pair<double, std::uint64_t> paid_compute_bounds(const nlohmann::json& entry,
                                                    const std::optional<std::string>& candidate_set_id);

/// The cap of those bounds, both members present (the cost in micro-dollars as the recipe start
/// converts it), and as the approval's requested cap {"maxCostUsdMicros", "maxRollouts"}.
approvals::PaidComputeCap paid_compute_cap(const std::pair<double, std::uint64_t>& bounds);
nlohmann::json requested_cap(const std::pair<double, std::uint64_t>& bounds);

/// What a start of a paid recipe asks the user to approve: the cap of its bounds over the staged
/// set, the entry's "credentialInputs" (string elements, in order), and no runtime approval (the
/// evaluation module runs on its own interpreter). Throws the bounds' failures.
RecipeApprovalRequest approval_request(const nlohmann::json& entry, const OptimizerRecipeRunRequest& request);

/// How starts consult the readiness check and how workers are supervised; the defaults are the
/// application's.
struct EvalSettings {
  /// The readiness cache starts and the algorithm entry consult; the application's when null.
  std::shared_ptr<PreflightCache> readiness;
  /// How long a cancelled runtime may take to seal its evidence before it is killed.
  std::chrono::milliseconds kill_grace{30000};
  std::chrono::milliseconds tick{250};
  /// How long the output may stay silent while it is still read after the runtime exited.
  std::chrono::milliseconds drain_limit{5000};
};

/// Starts an evaluation run: checks, worker manifest, run record, cancel switch, worker thread.
/// Returns the created run and its event (not sent).
RunOutcome start(const OptimizerService& service, const OptimizerRecipeRunRequest& request,
                 const EvalSettings& settings = {});

/// Writes (true) or removes (false) the run folder's PAUSE marker. A removal never fails.
void set_paused(const std::string& run_id, bool paused);

// --- worker ---------------------------------------------------------------------------------

struct WorkerInputs {
  std::string run_id;
  std::filesystem::path python;
  std::filesystem::path manifest;
  std::filesystem::path run_directory;
  /// The credential variables the start approved; the process gets these and no other secret.
  std::vector<std::string> credentials;
};

/// Runs the worker process to its end and appends the run's events; throws the failure that
/// ends the run "failed". A cancel ends the process group after the kill grace; the
/// application's stop ends it at once and the run "interrupted". After the process exits, the
/// rest of its output is read until it ends or stays silent for the drain limit, and what is
/// left of its group is killed.
void run_worker(OptimizerService& service, const WorkerInputs& inputs, const CancelReceiver& cancel,
                const EvalSettings& settings, std::stop_token stop = {});
/// The worker's body: run_worker, the "failed" ending on a failure, then the switch
/// unregistered.
void worker_task(OptimizerService service, WorkerInputs inputs, CancelReceiver cancel, EvalSettings settings,
                 std::stop_token stop = {});

// --- run events -------------------------------------------------------------------------------

/// Turns the worker's output lines into run events, numbering them after the run's cursor.
class LiveIngest {
 public:
  LiveIngest(OptimizerService& service, std::string run_id, std::uint64_t count)
      : service_(service), run_id_(std::move(run_id)), count_(count) {}
  /// Appends the line's event, if it is one; throws the service's failures.
  void push(std::string_view line);
  std::uint64_t count() const { return count_; }

 private:
  OptimizerService& service_;
  std::string run_id_;
  std::uint64_t count_;
};

/// After a forced stop: appends the events of the saved output that the run does not hold yet.
void ingest_stdout(OptimizerService& service, const std::string& run_id, const std::filesystem::path& stdout_log);
/// Appends "{run}:host:{n}" of `type` with delta {"status": status}.
void append_status(OptimizerService& service, const std::string& run_id, const std::string& type,
                   const std::string& status);
/// Ends the run with `status` unless it already ended; "failed" adds the diagnostic with the
/// error log's tail.
void append_terminal(OptimizerService& service, const std::string& run_id, const std::string& status,
                     const std::string& message);
/// The last 4000 characters of a text file; none when unreadable, empty or blank.
std::optional<std::string> tail_text(const std::filesystem::path& path);

// --- event mapping ------------------------------------------------------------------------------

struct CanonicalEvent {
  std::string type;
  std::string level;
  nlohmann::json delta = nlohmann::json::object();
  std::optional<nlohmann::json> item;
  std::optional<nlohmann::json> snapshot;
  std::optional<nlohmann::json> usage_delta;
};

/// The worker event's sequence number: "seq" when a non-negative integer, else 0.
std::uint64_t worker_seq(const nlohmann::json& event);
std::optional<CanonicalEvent> canonicalize(const nlohmann::json& event);
std::vector<nlohmann::json> artifact_refs(const nlohmann::json& event);
std::optional<OptimizerEventEnvelope> envelope_for(const std::string& run_id, std::uint64_t sequence,
                                                   std::uint64_t worker_sequence, nlohmann::json event);

/// The evaluation family's row of the family table: last in the catalog, its recipe ids and
/// start (reached through the shared recipe start, which approves the paid recipes first), the
/// approval of a start (approval_request), the PAUSE marker, and {evaluation home}/runs as its
/// run root.
RecipeFamily family(const EvalSettings& settings = {});

}  // namespace orvex::optimizers::eval_recipes
