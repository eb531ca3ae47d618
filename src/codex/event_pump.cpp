/*
 * Feeds everything one agent child writes into the journal, the conversation's stored state and
 * the telemetry. message() works out what a message counts as, then answers it, adds it to batch_,
 * or commits batch_ and acts on it at once. Standard error takes its own path through stderr_,
 * whose callback journal_stderr runs on another thread and may warn about the sandbox. ended()
 * comes last: it commits what is left, waits for the final error lines and settles a turn that was
 * still running. Failures while settling state are mostly reported rather than thrown, so the
 * later steps still run.
 */
#include "codex/event_pump.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "codex/approval_bridge.h"
#include "codex/home_files.h"
#include "codex/oauth_redaction.h"
#include "core/error.h"
#include "core/json.h"
#include "core/json_members.h"
#include "core/report.h"
#include "core/text.h"
#include "core/time.h"
#include "diagnostics/event.h"
#include "instance/withheld.h"

namespace orvex::codex {

namespace {

using session::RunStatus;
using session::SessionStatus;
using storage::EventSource;

constexpr const char* kTurnCompleted = "turn/completed";
constexpr const char* kTurnFailed = "turn/failed";
constexpr const char* kTurnInterrupted = "turn/interrupted";

bool ends_turn(std::string_view method) {
  return method == kTurnCompleted || method == kTurnFailed || method == kTurnInterrupted;
}

/// What a turn end means for the record (and session), the run and the telemetry.
struct Outcome {
  std::string_view record_status;
  SessionStatus session;
  RunStatus run;
};

// Call this only with a method ends_turn() accepts: whatever is neither completed nor failed falls
// through to the interrupted outcome.
Outcome outcome_of(std::string_view method) {
  if (method == kTurnCompleted) return {"ready", SessionStatus::Ready, RunStatus::Completed};
  if (method == kTurnFailed) return {"failed", SessionStatus::Failed, RunStatus::Failed};
  return {"interrupted", SessionStatus::Interrupted, RunStatus::Interrupted};
}

// A null pointer simply gives false, so the result of member() can be passed in without a check of
// its own.
bool string_is(const nlohmann::json* value, std::string_view word) {
  return value && value->is_string() && equals_ignore_ascii_case(value->get_ref<const std::string&>(), word);
}

using orvex::json::member;

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

/// For a command item the agent reports done ("item/completed") that failed (a status other than
/// "completed", or an exit code other than 0) and whose output says the sandbox helper is
/// missing: that line of its output. None for everything else.
std::optional<std::string> missing_sandbox_helper(std::string_view method, const nlohmann::json& params) {
  if (method != "item/completed") return std::nullopt;
  const nlohmann::json* item = member(params, "item");
  if (!item || !item->is_object() || !string_is(member(*item, "type"), "commandExecution")) return std::nullopt;
  const nlohmann::json* exit_code = member(*item, "exitCode");
  // A missing status counts as failed too, because string_is() is false for null. An item with
  // status "completed" and exitCode 1 is also failed; with exitCode 0, or none, it is not.
  const bool failed = !string_is(member(*item, "status"), "completed") ||
                      (exit_code && exit_code->is_number() && *exit_code != 0);
  const nlohmann::json* output = member(*item, "aggregatedOutput");
  if (!failed || !output || !output->is_string()) return std::nullopt;
  const std::string& text = output->get_ref<const std::string&>();
  const std::size_t at = text.find(kSandboxHelperMissing);
  if (at == std::string::npos) return std::nullopt;
  // Cuts out the whole line around the match. In "ok\nbwrap: execvp ..." the match is at 10 and
  // the newline before it at 2, so the line starts at 3. Without an earlier newline it starts at
  // 0, and without a later one it runs to the end of the text.
  const std::size_t before = text.rfind('\n', at);
  const std::size_t first = before == std::string::npos ? 0 : before + 1;
  const std::size_t end = text.find('\n', at);
  return text.substr(first, end == std::string::npos ? std::string::npos : end - first);
}

/// What stands in the journal for the standard-error lines of a span that were counted, not kept.
std::string dropped_note(std::size_t dropped, const StderrLimits& limits) {
  // Whole seconds are written as such: 2000 ms gives "2 s", while 1500 ms stays "1500 ms".
  const auto ms = limits.span.count();
  const std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  // The last lines are part of the span's allowance, so the first ones get the remainder: 100 per
  // span with 20 last leaves 80. The min() stops the subtraction at 0 when last_lines is the
  // larger.
  const std::size_t first = limits.lines_per_span - std::min(limits.last_lines, limits.lines_per_span);
  return std::to_string(dropped) + " lines of standard error were counted here, not kept (of every " + span +
         ", the first " + std::to_string(first) + " and the last " + std::to_string(limits.last_lines) + " are kept)";
}

/// The keys taken out of the agent's standard error: the session's own and the application's.
std::vector<std::string> stderr_keys(std::vector<std::string> keys) {
  // `keys` is a copy, so the target's own list stays whole. The constructor calls this once, and
  // the redaction built from it is const, so the set of keys is fixed for the life of the pump.
  std::vector<std::string> held = instance::secret_values();
  keys.insert(keys.end(), std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()));
  return keys;
}

// Call it only from inside a catch block, since it reads the exception being handled. Its own try
// swallows a failure to build or send the report, which would otherwise end the process through
// noexcept.
void report_failure(const std::string& what) noexcept {
  try {
    report(what + ": " + to_error(std::current_exception()).chain());
  } catch (...) {
  }
}

}  // namespace

// The checks run from worst to mildest: a turn with status "interrupted" and a non-null "error"
// counts as failed, not interrupted. Only "turn/completed" is looked into; an explicit failed or
// interrupted method passes through as it came.
std::string normalized_turn_method(std::string_view method, const nlohmann::json& params) {
  if (method != kTurnCompleted) return std::string(method);
  const nlohmann::json* turn = member(params, "turn");
  if (!turn) turn = &params;
  const nlohmann::json* status = member(*turn, "status");
  if (string_is(status, "error") || string_is(status, "failed")) return kTurnFailed;
  if (const nlohmann::json* error = member(*turn, "error"); error && !error->is_null()) return kTurnFailed;
  // The agent ends a stopped turn (and one whose command approval was cancelled) with
  // "turn/completed"; the run did not complete.
  if (string_is(status, "interrupted") || string_is(status, "cancelled")) return kTurnInterrupted;
  return std::string(method);
}

bool is_final_agent_message(std::string_view method, const nlohmann::json& params) {
  if (method != "item/agentMessage" && method != "item/completed") return false;
  const nlohmann::json* item = member(params, "item");
  if (!item || !item->is_object() || !string_is(member(*item, "type"), "agentmessage")) return false;
  // The item's own "phase" wins whenever the key is there, even if its value is not a string;
  // params["phase"] is read only when the item has no such key.
  const nlohmann::json* phase = item->contains("phase") ? member(*item, "phase") : member(params, "phase");
  return string_is(phase, "final_answer");
}

// Searches the lower-cased dump of the whole params, keys included. Usage limits are tested first,
// so a text with both "quota" and "401" gets the usage-limit reason. A match replaces params
// entirely, so the agent's original text goes no further.
void normalize_oauth_failure(nlohmann::json& params) {
  const std::string text = ascii_lower(json::dump_compact(params));
  if (contains_any(text, {"usage_limit", "quota", "rate limit"})) {
    params = {{"code", "codex_oauth_usage_limit"},
              {"message", "Your ChatGPT Codex plan allowance is currently unavailable."}};
  } else if (contains_any(text, {"401", "unauthorized", "revoked", "authentication"})) {
    params = {{"code", "codex_oauth_reauth_required"},
              {"message", "Reconnect ChatGPT subscription in Settings → Models."}};
  }
}

// The initializers rely on the order in which the members are declared: target_ is set before
// stderr_redaction_ reads its keys (the parameter has been moved from by then), and stderr_ comes
// last because its callback uses the other members.
EventPump::EventPump(EventPumpState state, std::shared_ptr<session::PageEmitter> page, EventPumpTarget target,
                     EventPumpOptions options)
    : state_(std::move(state)),
      page_(std::move(page)),
      target_(std::move(target)),
      options_(options),
      stderr_redaction_(stderr_keys(target_.keys)),
      stderr_(options.stderr_limits, [this](std::vector<StderrEntry>& batch) { journal_stderr(batch); }) {
  if (options_.max_batch == 0) options_.max_batch = 1;
  // Without a database both writers stay null, and the commits use the overloads that take no
  // connection. There are two connections because the batches of output and of standard error are
  // committed on different threads.
  if (const storage::Database* database = state_.core.database()) {
    writer_ = std::make_unique<storage::HeldConnection>(*database);
    stderr_writer_ = std::make_unique<storage::HeldConnection>(*database);
  }
}

// performance_trackers is dereferenced and so must be set; receipts may be null.
TelemetrySinks EventPump::sinks() const {
  return TelemetrySinks{*state_.performance_trackers, state_.core, state_.receipts.get()};
}

void EventPump::attached(std::shared_ptr<AgentInput> input) { input_ = std::move(input); }

void EventPump::message(nlohmann::json message) {
  const nlohmann::json* method_member = member(message, "method");
  // A missing or non-string method becomes an empty name instead of an error.
  const std::string method = method_member && method_member->is_string() ? method_member->get<std::string>() : "";
  // params is moved out, so from here `message` is good only for its id; that is why
  // handle_approval() gets params separately.
  nlohmann::json params = message.contains("params") ? std::move(message["params"]) : nlohmann::json();
  // Redaction comes before anything else reads params, so the journal, the telemetry, the approval
  // and the stored turn outcome all get the redacted value.
  codex::redact_event_value(params);
  const std::string normalized = normalized_turn_method(method, params);
  if (normalized == kTurnFailed && target_.subscription) normalize_oauth_failure(params);
  // `normalized` is what gets journaled, `effective` what the message means for the turn. A final
  // answer arriving as "item/completed" is journaled under that name but already counts as
  // "turn/completed", so the conversation becomes ready without waiting for the agent's own turn
  // end.
  const std::string effective = is_final_agent_message(normalized, params) ? kTurnCompleted : normalized;

  // A compaction's notification carries the source that started it.
  const nlohmann::json* item_type = json::lookup(params, "/item/type");
  if (normalized == "thread/compacted" || (item_type && *item_type == "contextCompaction")) {
    const std::optional<std::string> source = state_.compactions->take_source(target_.session_id);
    if (source && params.is_object()) params["source"] = *source;
  }

  // The agent's own requests: answered, never journaled as notifications.
  if (is_approval_method(normalized)) {
    commit_batch();
    handle_approval(message, normalized, params);
    return;
  }
  if (message.contains("id")) {
    commit_batch();
    write(error_answer(message["id"], kUnsupportedRequestCode, "Unsupported server request: " + method));
    return;
  }

  // Read before any journal work, so the time handed to the telemetry does not include a commit.
  const std::int64_t now = time::now_millis();
  // turn_end is the agent's real end of turn, outcome also covers a final answer. Only the first
  // expires approvals and tightens the home; the second is enough to update the record and the
  // run.
  const bool turn_end = ends_turn(normalized);
  const bool outcome = ends_turn(effective);
  const bool journal_only =
      !turn_end && !outcome && normalized != "thread/compact/completed" && normalized != "thread/name/updated";
  if (journal_only) {
    // The tracker and the helper check both read params, so they must come before it is moved into
    // the batch.
    track_performance_event(sinks(), target_.session_id, normalized, params, now);
    std::optional<std::string> helper_missing = missing_sandbox_helper(normalized, params);
    // Set only for the first event of a batch, so the age measured below is that of the oldest one
    // waiting.
    if (batch_.empty()) batch_started_ = std::chrono::steady_clock::now();
    batch_.emplace_back(normalized, std::move(params));
    // Age is checked only when another notification arrives; no timer runs here, and flush()
    // covers a pause. With a 20 ms delay and arrivals at 0, 5 and 21 ms, the third commits all
    // three. A missing helper commits at once, so that its warning can follow.
    if (helper_missing || batch_.size() >= options_.max_batch ||
        std::chrono::steady_clock::now() - batch_started_ >= options_.max_delay) {
      commit_batch();
    }
    // After the command it is about, so the page shows the failed command first.
    if (helper_missing) warn_sandbox_unavailable(*helper_missing);
    return;
  }

  commit_batch();
  // Open approvals are answered, and what the agent wrote into its home during the turn is
  // made its owner's, before the turn's end is journaled.
  if (turn_end) {
    expire_approvals("origin_turn_ended");
    if (!target_.home.empty()) home::keep_private(target_.home);
  }
  // The event is journaled before the waiter, the title, the record and the run are touched, so
  // the changes it causes come after it.
  state_.core.notify_codex_event(*page_, target_.session_id, normalized, params);
  track_performance_event(sinks(), target_.session_id, normalized, params, now);
  complete_compaction_waiter(effective, normalized);
  if (normalized == "thread/name/updated") set_title(params);
  if (outcome) apply_turn_outcome(effective, params);
}

void EventPump::flush() { commit_batch(); }

void EventPump::commit_batch() noexcept {
  if (batch_.empty()) return;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  // Emptying batch_ before the call means these events are handed over once, and the next
  // notification starts a new batch with a fresh batch_started_.
  events.swap(batch_);
  // Streamed output nobody waits on, which the agent keeps in its own thread record too: its
  // commit skips the disk sync and becomes durable with the next synced commit (the turn's end
  // at the latest), which takes the sync off the path of every delta to the page.
  if (writer_) {
    state_.core.notify_codex_events(*page_, target_.session_id, events, *writer_, storage::Durability::synced_with_next);
  } else {
    state_.core.notify_codex_events(*page_, target_.session_id, events, storage::Durability::synced_with_next);
  }
}

// The line is queued as the agent wrote it. Redaction happens on the way out, in journal_stderr()
// and last_stderr_lines(), so any new reader of stderr_ has to redact as well.
void EventPump::stderr_line(std::string line) {
  // The first line about the sandbox, which its check needs, is kept past the span's bound; the
  // others are lines like any other.
  bool first = false;
  // The flag is tested first, so once a refusal was seen later lines are not searched. The chained
  // assignment sets both the flag and `first`, for that one line only.
  if (!sandbox_line_taken_ && line.find(kSandboxRefusal) != std::string::npos) first = sandbox_line_taken_ = true;
  stderr_.take(std::move(line), first);
}

void EventPump::stderr_ended() {
  // The order matters: journal_stderr() uses stderr_writer_, so the connection is released only
  // after the journal has ended, and stderr_done_ is set last, so that last_stderr_lines() wakes
  // when the lines have been dealt with.
  stderr_.end();
  if (stderr_writer_) stderr_writer_->release();
  {
    std::lock_guard lock(stderr_end_mutex_);
    stderr_done_ = true;
  }
  stderr_end_changed_.notify_all();
}

std::vector<std::string> EventPump::last_stderr_lines() {
  {
    std::unique_lock lock(stderr_end_mutex_);
    // Returns at once if the stream has already ended, and the predicate guards against spurious
    // wake-ups. The result is ignored on purpose: after kStderrEndWait the lines seen so far are
    // used.
    stderr_end_changed_.wait_for(lock, kStderrEndWait, [&] { return stderr_done_; });
  }
  std::vector<std::string> lines = stderr_.latest();
  for (std::string& line : lines) line = stderr_redaction_.line(line);
  return lines;
}

void EventPump::journal_stderr(std::vector<StderrEntry>& batch) noexcept {
  try {
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::vector<std::string> about_sandbox;
    events.reserve(batch.size());
    for (StderrEntry& entry : batch) {
      // An entry with a count stands for lines that were not kept; its note is built from numbers
      // alone, so it skips redaction.
      if (entry.dropped > 0) {
        events.emplace_back("app-server/stderr", nlohmann::json{{"line", dropped_note(entry.dropped, options_.stderr_limits)},
                                                                {"dropped", entry.dropped}});
        continue;
      }
      std::string redacted = stderr_redaction_.line(entry.line);
      // Copied before the move below empties it. The redacted text is what is kept, because the
      // line also goes into the diagnostic's details.
      if (redacted.find(kSandboxRefusal) != std::string::npos) about_sandbox.push_back(redacted);
      events.emplace_back("app-server/stderr", nlohmann::json{{"line", std::move(redacted)}});
    }
    // Like streamed output, nobody waits on these: their commit skips the disk sync.
    if (stderr_writer_) {
      state_.core.notify_codex_events(*page_, target_.session_id, events, *stderr_writer_,
                                      storage::Durability::synced_with_next);
    } else {
      state_.core.notify_codex_events(*page_, target_.session_id, events, storage::Durability::synced_with_next);
    }
    // The agent says whether it goes on without its helpers; where it does, its sandbox holds,
    // and a command that then fails for the missing helper still tells the user (message).
    for (const std::string& line : about_sandbox) {
      // Lower-cased because the searched word is lower case, so "Proceeding" matches too. This
      // runs after the batch was journaled, so the refusal line comes before the warning about it.
      if (ascii_lower(line).find(kSandboxRefusalProceeds) != std::string::npos) {
        note_home_in_temp(line);
      } else {
        warn_sandbox_unavailable(line);
      }
    }
  } catch (...) {
    report_failure("journal the standard error of session " + target_.session_id);
  }
}

// The bits make this one-way: after the home note, the unavailable report still goes out, but once
// unavailable is set neither is reported again. Without sandbox_warnings nothing is remembered and
// each call reports.
bool EventPump::report_sandbox(unsigned told, diagnostics::Severity severity, const char* event,
                               std::string_view code, std::string_view message, const std::string& line) {
  if (state_.sandbox_warnings) {
    // message() and journal_stderr() can get here from different threads, so test and set share
    // one lock. It is dropped before the diagnostic is sent. The bit is set first, so a report
    // that throws is not tried again.
    std::lock_guard lock(state_.sandbox_warnings->mutex);
    unsigned& already = state_.sandbox_warnings->map[target_.session_id];
    // Once the sandbox is reported unavailable, the note would say less.
    if (already & (told | kSandboxToldUnavailable)) return false;
    already |= told;
  }
  diagnostics::DiagnosticInput input =
      diagnostics::DiagnosticInput::make(severity, "session", event, std::string(code), std::string(message));
  input.correlation.session_id = target_.session_id;
  input.details = {{"remediation", std::string(kSandboxRemediation)}, {"line", line}};
  state_.core.report_diagnostic(std::move(input));
  return true;
}

void EventPump::note_home_in_temp(const std::string& line) noexcept {
  try {
    report_sandbox(kSandboxToldHomeInTemp, diagnostics::Severity::info, "session.sandbox.home_in_temp", kHomeInTempCode,
                   kHomeInTempMessage, line);
  } catch (...) {
    report_failure("note the agent home of session " + target_.session_id);
  }
}

void EventPump::warn_sandbox_unavailable(const std::string& line) noexcept {
  try {
    // The return value gates the conversation event, so that it appears together with the
    // diagnostic and is not repeated when both a refusal line and a failed command show the
    // problem.
    if (!report_sandbox(kSandboxToldUnavailable, diagnostics::Severity::error, "session.sandbox.unavailable",
                        kSandboxUnavailableCode, kSandboxUnavailableMessage, line)) {
      return;
    }
    const std::string remediation(kSandboxRemediation);
    state_.core.notify_codex_event(*page_, target_.session_id, std::string(kSandboxUnavailableKind),
                                   nlohmann::json{{"code", std::string(kSandboxUnavailableCode)},
                                                  {"message", std::string(kSandboxUnavailableMessage) + " " + remediation},
                                                  {"remediation", remediation}});
  } catch (...) {
    report_failure("report the unavailable sandbox of session " + target_.session_id);
  }
}

void EventPump::ended() {
  // The last batch goes out before its connection is released and before the events below, which
  // must follow it.
  commit_batch();
  if (!target_.home.empty()) home::keep_private(target_.home);
  if (writer_) writer_->release();
  // Only this reader's own attachment goes; its child is killed when it is released.
  std::shared_ptr<Session> removed = state_.attachments->remove(target_.session_id, target_.attachment_id);
  // Empty when this attachment is no longer the session's, for example because another replaced
  // it; the record and the run are then left alone.
  if (removed) {
    bool interrupted = false;
    {
      std::unique_lock lock(state_.records->mutex);
      auto it = state_.records->map.find(target_.session_id);
      // Only a running record is changed, tested and set under one lock. If a final answer already
      // made it "ready", or fail_malformed_approval() made it "failed", the exit is no
      // interruption and no unhealthy event is sent.
      if (it != state_.records->map.end() && it->second.status == "running") {
        it->second.status = "interrupted";
        interrupted = true;
      }
    }
    // Done with the records unlocked, since last_stderr_lines() may wait up to kStderrEndWait.
    if (interrupted) {
      persist_records();
      nlohmann::json unhealthy = {{"reason", "app_server_exited"},
                                  {"message", "The local agent process exited before the turn completed."}};
      // Why it went is most often in what it wrote last (a panic, a refused key); those lines are
      // journaled by now, before this event.
      std::vector<std::string> last = last_stderr_lines();
      if (!last.empty()) unhealthy["lastLines"] = std::move(last);
      state_.core.notify_codex_event(*page_, target_.session_id, "session/unhealthy", unhealthy);
      finalize_performance_tracker(sinks(), target_.session_id, "interrupted");
      // Has its own try so that a failure here still lets the approvals expire and the child be
      // released.
      try {
        auto change = state_.core.interrupt_active_run(target_.session_id, EventSource::Codex,
                                                       nlohmann::json{{"reason", "app_server_exited"}});
        if (change && change->event) state_.core.broadcast_committed(*change->event);
      } catch (...) {
        report_failure("interrupt the active run of session " + target_.session_id);
      }
    }
  }
  expire_approvals("origin_process_exited");
  // Held until here so that the run and the approvals are settled before this reference to the
  // child's Session goes.
  removed.reset();
}

void EventPump::handle_approval(const nlohmann::json& message, const std::string& method,
                                const nlohmann::json& params) {
  const std::vector<std::string> decisions = approval_decisions(params);
  const auto id = message.find("id");
  // Without an id there is nothing to address an answer to, so the turn is failed instead.
  if (id == message.end()) {
    fail_malformed_approval("The provider requested approval in an unsupported format. Stop and retry this turn.");
    return;
  }
  if (decisions.empty()) {
    // Answered before the turn is failed, because fail_malformed_approval() stops the agent.
    write(error_answer(*id, kApprovalRefusedCode, "Approval request did not advertise any supported decisions"));
    fail_malformed_approval(
        "The provider requested approval without any available decision. Stop and retry this turn.");
    return;
  }
  if (target_.approval_policy == "never") {
    write(automatic_approval_response(decisions, *id));
    return;
  }
  // With no broker there is nobody to ask, so the request is rejected at once and the agent is not
  // left waiting.
  if (!state_.approval_broker) {
    write(rejection_response(decisions, *id));
    return;
  }
  // Carries the id, the decisions on offer and the agent's input, which is what it takes to answer
  // this request.
  auto resolver = std::make_shared<CodexResolver>(decisions, *id, input_, advertised_amendment(params));
  try {
    state_.approval_broker->request(*page_, shell_approval_kind(method, params, decisions),
                                    approvals::ApprovalOrigin{target_.session_id, target_.attachment_id},
                                    std::move(resolver));
  } catch (...) {
    // The broker has declined the request to the agent already.
    report_failure("approval request of session " + target_.session_id + " not recorded");
  }
}

// The agent sent no turn end here, so a "turn/failed" event is made for it. The record is set to
// "failed" before the agent is stopped, so ended() does not find it running and report an
// interruption on top.
void EventPump::fail_malformed_approval(const std::string& text) {
  const nlohmann::json payload = {{"code", "approval_request_malformed"}, {"message", text}};
  state_.core.notify_codex_event(*page_, target_.session_id, kTurnFailed, payload);
  set_record_status("failed");
  persist_records();
  settle_run_or_session(RunStatus::Failed, SessionStatus::Failed, payload);
  const std::shared_ptr<Session> live = state_.attachments->find(target_.session_id);
  // Stopping the agent ends its output; the end-of-output steps follow from there.
  if (live && live->server) {
    try {
      live->server->stop();
    } catch (...) {
      report_failure("stop the agent of session " + target_.session_id);
    }
  }
}

// Can run twice in one turn, first for the final answer and again for the agent's own
// "turn/completed". The outcome is stored before the run or session changes, so it is in place
// when that change is broadcast.
void EventPump::apply_turn_outcome(const std::string& effective, const nlohmann::json& params) {
  const Outcome outcome = outcome_of(effective);
  state_.turn_outcomes->put(target_.session_id, std::pair{effective, params});
  state_.compactions->clear_source(target_.session_id);
  set_record_status(outcome.record_status);
  persist_records();
  settle_run_or_session(outcome.run, outcome.session, params);
}

void EventPump::settle_run_or_session(RunStatus run, SessionStatus status, const nlohmann::json& payload) {
  try {
    std::optional<session::SessionRecord> session = state_.core.get_session(target_.session_id);
    if (!session) return;
    // With an active run only the run is moved here; the session is moved directly only when it
    // has none. An unknown session is left without effect, and a change is broadcast only if it
    // produced an event.
    if (session->active_run_id) {
      auto change = state_.core.transition_run(*session->active_run_id, run, payload, EventSource::Codex);
      if (change && change->event) state_.core.broadcast_committed(*change->event);
    } else {
      auto change = state_.core.transition_session(target_.session_id, status, EventSource::Codex, payload);
      if (change && change->event) state_.core.broadcast_committed(*change->event);
    }
  } catch (...) {
    report_failure("settle the turn of session " + target_.session_id);
  }
}

// nullopt tells the waiter that compaction succeeded, a string why it did not, such as "context
// compaction ended with turn/failed". Any other method, such as "thread/name/updated", returns
// early and leaves the waiter waiting.
void EventPump::complete_compaction_waiter(const std::string& effective, const std::string& normalized) {
  std::optional<std::string> result;
  if (effective == kTurnCompleted || normalized == "thread/compact/completed") {
    result = std::nullopt;
  } else if (normalized == kTurnFailed || normalized == kTurnInterrupted) {
    result = "context compaction ended with " + normalized;
  } else {
    return;
  }
  state_.compactions->complete(target_.session_id, std::move(result));
}

void EventPump::set_title(const nlohmann::json& params) {
  const nlohmann::json* name = member(params, "threadName");
  // "name" is read only when "threadName" is absent; a threadName of another type, such as a
  // number, ends the call.
  if (!name) name = member(params, "name");
  if (!name || !name->is_string()) return;
  const std::string title(trim(name->get_ref<const std::string&>()));
  if (title.empty()) return;
  {
    std::unique_lock lock(state_.records->mutex);
    if (auto it = state_.records->map.find(target_.session_id); it != state_.records->map.end()) {
      // An unchanged title stops here, with no file write and no event. A session without a record
      // goes on, so the core still gets its title.
      if (it->second.title == title) return;
      it->second.title = title;
      it->second.title_origin = "manual";
    }
  }
  persist_records();
  try {
    auto change = state_.core.set_title(target_.session_id, title, session::TitleOrigin::Manual);
    if (change && change->event) state_.core.broadcast_committed(*change->event);
  } catch (...) {
    report_failure("store the title of session " + target_.session_id);
  }
}

// Changes only the record in memory, and does nothing for an unknown session; callers follow it
// with persist_records() to write it out.
void EventPump::set_record_status(std::string_view status) {
  std::unique_lock lock(state_.records->mutex);
  if (auto it = state_.records->map.find(target_.session_id); it != state_.records->map.end()) {
    it->second.status = std::string(status);
  }
}

// Callers here drop records->mutex first. A failed write is reported only: the records in memory
// keep the new state, and the next call passes them all again.
void EventPump::persist_records() const noexcept {
  try {
    home::persist_records(state_.records_path, *state_.records);
  } catch (...) {
    report_failure("write " + state_.records_path.string());
  }
}

// Does not throw, so a broker failure cannot keep a turn's end from being journaled or ended()
// from releasing the child.
void EventPump::expire_approvals(const std::string& reason) noexcept {
  if (!state_.approval_broker) return;
  try {
    state_.approval_broker->expire_session(*page_, target_.session_id, reason);
  } catch (...) {
    report_failure("expire the approvals of session " + target_.session_id);
  }
}

// Callers do not learn whether the answer went out; before attached() has supplied an input it is
// dropped.
void EventPump::write(const nlohmann::json& answer) noexcept {
  if (!input_) return;
  try {
    input_->write_message(answer);
  } catch (...) {
    // The agent has closed its input; the end of its output follows and settles the rest.
  }
}

}  // namespace orvex::codex
