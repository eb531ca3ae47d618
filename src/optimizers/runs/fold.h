// The run fold: one normalized event applied to a run record (status, start and finish times,
// usage with cost settlement and paid-compute caps, summary, error). Pure functions over their
// arguments: no clock, no storage, no failure. The event store folds every stored event into the
// stored run; the projection replays the same rules. A run ends only by an ending event
// (ends_run), a finished run keeps its status and end time, and no event sets the application's
// summary members (kApplicationSummaryKeys).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "optimizers/runs/models.h"

namespace orvex::optimizers {

/// Summary members only the application writes (receipts, approvals, results, recipe, preparation,
/// import and cloud bookkeeping). No event sets them, whatever its source (producer, import, mirror), and
/// a create from outside that sets one is refused.
inline constexpr std::string_view kApplicationSummaryKeys[] = {
    "visualReadyReceipt", "paidComputeApproval", "optimizerResult",    "recipeId",
    "runDirectory",       "preparationDigest",   "capabilitiesDigest", "waitingForViewer",
    "cloudEventSeq",      "recipeConfigDigest",  "importedFrom"};

/// True for a member of kApplicationSummaryKeys.
bool is_application_summary_key(std::string_view key);

/// The summary an event's snapshot puts in place of `current`: `incoming` without the
/// application's members, and those of `current` kept. A summary that is not an object replaces
/// only a summary that holds none of them.
nlohmann::json guarded_summary(const nlohmann::json& current, const nlohmann::json& incoming);

/// Settles a usage delta's reported cost ("cost_usd", else "costUsd") and its completeness flag
/// ("extra"."costTelemetryComplete"); a token report without a cost makes the cost unknown.
void apply_reported_cost(OptimizerUsageSummary& usage, const nlohmann::json& delta);

/// Adds the delta's non-negative integer "prompt_tokens", "completion_tokens", "rollouts" and
/// "wall_time_ms" to the counters (held at the top of the range).
void add_usage_counters(OptimizerUsageSummary& usage, const nlohmann::json& delta);

/// Marks "extra"."paidComputeApproval" with "receiptViolation" and "violationReason" when the
/// usage is over its rollout cap ("rollout_cap_exceeded", reported first) or its cost cap
/// ("cost_cap_exceeded"). Earlier marks stay when nothing is over.
void check_paid_compute_caps(OptimizerUsageSummary& usage);

/// The "violationReason" of the run's paid-compute approval when it is marked with
/// "receiptViolation" true ("cap exceeded" when it gives none); none when not marked.
std::optional<std::string> paid_compute_violation(const OptimizerRunRecord& run);

/// True for the types the fold treats as a start ("….started", "….created").
bool is_start_type(std::string_view type);

/// The types that end a run ("….failed", "….completed", "….cancelled", the two finish events,
/// "optimizer.run.interrupted").
inline constexpr std::string_view kEndingTypes[] = {
    "run.failed",        "optimizer.run.failed",    "run.cancelled",     "optimizer.run.cancelled",
    "run.completed",     "optimizer.run.completed", "gepa.run.finished", "goex.run_finished",
    "optimizer.run.interrupted"};
bool is_ending_type(std::string_view type);
/// The ending types that tell the run completed ("….completed" and the two finish events).
bool is_completion_type(std::string_view type);

/// The member of an event's raw part by which the worker that owns a run keeps the run's source's
/// ending (its finish event) as a report: the worker ends the run itself once it has the
/// source's exit status, what its folder holds and its results. Set to true only by such a
/// worker, as the event comes in.
inline constexpr std::string_view kEndingLeftToWorkerKey = "endingLeftToWorker";

/// Whether the event ends a run: an ending type, unless the worker that owned the run when it
/// came in left the ending to itself (kEndingLeftToWorkerKey).
bool ends_run(const OptimizerEventEnvelope& event);
/// Marks a completion (is_completion_type) with kEndingLeftToWorkerKey, for the worker that owns
/// the run: a source that says it completed may still fail before it ends, so the worker ends
/// the run once it knows how its source ended. Other events are left as they are.
void leave_completion_to_worker(OptimizerEventEnvelope& event);

/// Whether a status names an ending: the application's own ("completed", "failed", "cancelled",
/// "interrupted") or a service's word for one ("succeeded", "finished").
bool names_an_ending(std::string_view status);

/// The status an event's own state gives the run (its snapshot's "status", else its delta's),
/// when the event may set one: none for a fine-tuning training event other than started and
/// queued, and none when an event that does not end the run names an ending (names_an_ending):
/// a run ends only by an ending event, and its status reads a word of the application's own
/// until then.
std::optional<std::string> own_status(const OptimizerEventEnvelope& event);

/// The status steps of the fold alone (the event's own state, a start's "queued" to "running",
/// terminal events), for a run whose status is `status` (nothing for an ended one).
void apply_status_steps(std::string& status, const OptimizerEventEnvelope& event);

/// Applies one event to the run (cursorSeq untouched).
void apply_event_to_run(OptimizerRunRecord& run, const OptimizerEventEnvelope& event);

}  // namespace orvex::optimizers
