// The events the application itself adds to a GEPA recipe run: status changes, the failure
// diagnostic with the bounded tail of the process's standard error, the failed ending (the status
// and its diagnostic in one append), the list of result files and one event per candidate of the
// candidate registry. Each operation numbers its events after the run's cursor and appends them
// in one batch through the optimizer service, which stores, folds and broadcasts them; events
// whose id names their number are numbered inside the append's transaction. Stateless; the
// appenders of one run are called one after another by one task (the recipe worker, or the
// reconciliation of a finished run).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "optimizers/runs/models.h"

namespace orvex::optimizers {
class OptimizerService;
}

namespace orvex::optimizers::recipes {

inline constexpr std::size_t kStderrTailChars = 4000;
inline constexpr std::size_t kDiagnosticEventChars = 1000;
inline constexpr std::size_t kDiagnosticMessageChars = 500;

/// The fields every event added here shares: schema, number, time, run, "gepa".
OptimizerEventEnvelope recipe_event(const std::string& run_id, std::uint64_t sequence, std::string type);

/// One status event "{run}:forgeway:{n}" with delta {"status"}.
void append_status_event(OptimizerService& service, const std::string& run_id, const std::string& event_type,
                         const std::string& status);
/// append_status_event for an ending: nothing when the run, as the append finds it, has ended
/// already. Returns whether it ended the run.
bool append_ending_event(OptimizerService& service, const std::string& run_id, const std::string& event_type,
                         const std::string& status);
/// The failure diagnostic: error {"message": `message` (its first 1,000 characters), "stderrTail":
/// the last 4,000 characters of forgeway.stderr.log when the run's summary names its
/// "runDirectory" and the log holds more than white space, else null, "logPath"}, keys redacted
/// in both; also reported to diagnostics (the message's first 500 characters) once the service
/// has them.
/// `event_id` names the diagnostic instead of "{run}:forgeway:{n}" (a run holding it gets none);
/// with `tail_only`, nothing is appended unless the log gives a tail.
void append_diagnostic_event(OptimizerService& service, const std::string& run_id, const std::string& message,
                             const std::optional<std::string>& event_id = std::nullopt, bool tail_only = false);
/// Ends a run that has not ended yet "failed": "optimizer.run.failed" and the failure diagnostic
/// of `message` in one append, so nobody ever sees the run failed without its reason. Whether
/// the run has ended is decided on the run as the append finds it. Returns whether it ended it.
bool append_failed_ending(OptimizerService& service, const std::string& run_id, const std::string& message);
/// "{run}:forgeway:artifacts" listing the result files that exist; nothing when none does.
void append_recipe_artifacts(OptimizerService& service, const std::string& run_id, const std::string& run_directory);
/// One "candidate.artifact.loaded" per registry element with a string "candidate_id".
void append_recipe_candidates(OptimizerService& service, const std::string& run_id, const std::string& run_directory);

/// Bytes read before a stderr tail beyond its characters, so that a key the cut would split is
/// still seen whole by the redaction.
inline constexpr std::size_t kRedactionMargin = 4096;

/// The last `max_chars` characters (plus `margin_bytes` more) of a UTF-8 text file, never
/// splitting one, reading only the end of the file; throws "read optimizer diagnostic log
/// {path}" with the cause.
std::string bounded_log_tail(const std::filesystem::path& path, std::size_t max_chars, std::size_t margin_bytes = 0);

/// Who ends a GEPA run that the runtime's events come into: the worker that owns the run, once it
/// has the process's exit status, what the run's folder holds and the results, or, when no worker
/// owns it (a recovery, the start-up after a killed application), its events.
enum class EndedBy { events, worker };
/// For EndedBy::worker, marks the runtime's word that the run finished among `events` (each
/// completion, "gepa.run.finished" among them) as left to the worker (leave_completion_to_worker):
/// stored as they came, they report, and the worker's own ending ends the run. Nothing for
/// EndedBy::events.
void mark_endings(std::vector<OptimizerEventEnvelope>& events, EndedBy ended_by);

/// The ids of `stored` (events without one add nothing).
std::set<std::string> stored_event_ids(const std::vector<OptimizerEventEnvelope>& stored);
/// Drops, in place and in order, the events whose id is in `stored`.
void retain_new_events(std::vector<OptimizerEventEnvelope>& events, const std::set<std::string>& stored);

/// The last `count` characters of `text`.
std::string_view last_scalars(std::string_view text, std::size_t count);

}  // namespace orvex::optimizers::recipes
