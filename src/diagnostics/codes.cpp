/*
 * Gives a rank and a remediation text for a diagnostic code, both from one constant table. The two
 * public lookups share the same search and differ only when a code is not listed: rank falls back
 * to kDefaultRank, while remediation returns nullopt. Only the second therefore says outright
 * whether a code is known. Nothing here changes at run time, so any thread may call either without
 * a lock.
 */
#include "diagnostics/codes.h"

namespace orvex::diagnostics::codes {

namespace {

// One row of the table. Both views point at string literals, which last as long as the program, so
// a row owns nothing and copying a view out of it is cheap. The rank must fit in 8 bits; a literal
// such as 256 in a row would not compile, since brace initialisation refuses narrowing.
struct StableCode {
  std::string_view code;
  std::uint8_t rank;
  std::string_view remediation;
};

// Each code stands here once. Were one repeated, the first row would win and the second would
// never be found; otherwise the order of the rows has no effect. Ranks are shared by many codes,
// so a rank does not identify a code. Adjacent literals are joined without a separator, so a text
// split over lines needs its space before the closing quote. The text for
// diagnostics_queue_saturated describes how DiagnosticBus counts losses and favours errors, and
// has to change if that behaviour does.
constexpr StableCode kCodes[] = {
    {"unsupported_trace_projection_schema", 50,
     "The visual received a sealed trace in a schema its template does not accept. Project the trace into the "
     "template's declared input contract, or bind a template that accepts this projection schema."},
    {"visual_binding_unresolved", 50,
     "A declared slot resolved to nothing. Check the binding's source id against the rollout, trace, or optimizer run "
     "it names, then re-bind the visual."},
    {"visual_bindings_upgraded", 10,
     "A writer sent bindings in a legacy shape and this build upgraded them to orvex.visual-bindings.v1. Fix the "
     "writer: the upgrade is compatibility code and will be removed."},
    {"visual_bindings_invalid", 10,
     "The visual's bindings are not readable as orvex.visual-bindings.v1 and could not be upgraded. Re-bind the "
     "visual with an explicit slots array; nothing downstream can render until then."},
    {"desktop_window_not_found", 30,
     "No on-screen window matched the expected bundle id. Confirm the named instance is running and its window is "
     "not minimised; window size is not a matching criterion."},
    {"desktop_window_ambiguous", 50,
     "More than one on-screen window matched and none was the window the resize returned. Capture through the resize "
     "receipt's window number rather than re-resolving by identity alone."},
    {"capture_restore_failed", 70,
     "The review capture could not restore the window to its previous size. The Desktop window is left at the review "
     "viewport; resize it manually and check the receipt for the previous size."},
    {"visual_template_unavailable", 50,
     "The template id on this visual is not present in the template registry. Re-create the visual against a listed "
     "template."},
    {"visual_shell_load_failed", 70,
     "The template's shell module failed to load. Rebuild the visual bundle; if it persists the template package is "
     "incomplete."},
    {"visual_render_failed", 70,
     "The shell threw while rendering. The bound data reached it, so read the error boundary's detail before "
     "re-binding — this is usually a template defect, not a data defect."},
    {"stream_interrupted", 30,
     "The live stream dropped while durable polling continued. Results are not lost — reconnect the stream, or read "
     "the rollout's terminal record instead of the live feed."},
    {"stream_subscribe_timeout", 30,
     "The visual never reached subscribed state before the deadline. Confirm the container declared the stream "
     "transport and that the stream id matches the rollout."},
    {"stream_replay_gap", 50,
     "The replayed history has a hole in its sequence. Reload the stream from a durable snapshot rather than patching "
     "over the gap; a partial history is not evidence."},
    {"container_capability_rejected", 10,
     "The container did not declare the operations this rollout requires. Re-probe the container, then start the "
     "rollout only against a declared capability set."},
    {"container_health_failed", 10,
     "The container failed its health or capability preflight. Re-probe it; a stale observation is refused "
     "deliberately rather than paid for."},
    {"container_rollout_failed", 30,
     "The rollout terminated before producing its result. Inspect the container's own error in the details, then "
     "retry only if the failure is marked retryable."},
    {"mcp_request_failed", 30,
     "An MCP adapter call failed. Use the stable code and HTTP status in the details; retry only when the diagnostic "
     "is marked retryable."},
    {"optimizer_sidecar_unavailable", 10,
     "The optimizer sidecar is not running or not installed. Start or install it from the Optimizers pane before "
     "starting a run."},
    {"optimizer_worker_failed", 30,
     "An optimizer worker exited before its run completed. The run's own bounded diagnostic evidence is correlated by "
     "optimizer_run_id."},
    {"provider_disconnected", 30,
     "The local agent connection dropped. The turn's durable journal is intact; reconnect and resume rather than "
     "restarting the task."},
    {"provider_stalled", 50,
     "Provider activity stopped without a terminal event. Check the provider heartbeat in the details before "
     "interrupting the turn."},
    {"diagnostics_queue_saturated", 70,
     "Diagnostics were dropped under load. Counts by severity and component are in the details; errors are preserved "
     "preferentially."},
    {"diagnostics_index_degraded", 10,
     "The local diagnostic index is unavailable. Queries are answering from the authoritative journal; no evidence is "
     "lost."},
};

// Compares whole codes, byte for byte, from the first row on: "stream_replay_gap" is found, while
// "stream_replay" and "Stream_Replay_Gap" are not. An empty code matches no row. The pointer
// returned leads into the constant table, so it stays valid and must not be freed; null means not
// listed, and both callers test for it before reading the row.
const StableCode* find(std::string_view code) {
  for (const StableCode& entry : kCodes) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

}  // namespace

// "capture_restore_failed" gives 70. An unlisted code gets the default without any sign that it
// was unknown, so a misspelt code passes unnoticed here.
std::uint8_t rank(std::string_view code) {
  const StableCode* entry = find(code);
  return entry ? entry->rank : kDefaultRank;
}

std::optional<std::string_view> remediation(std::string_view code) {
  const StableCode* entry = find(code);
  // Absent rather than an empty text, so a caller can tell that there is no advice to show.
  if (!entry) return std::nullopt;
  // The view refers to a literal, not to `code`, so it may be kept after the argument is gone.
  return entry->remediation;
}

}  // namespace orvex::diagnostics::codes
