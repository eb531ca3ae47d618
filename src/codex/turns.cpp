// Starting a turn on an attached conversation (CodexManager::start_turn_inner and its helpers).

#include "codex/agent_journal.h"
#include "codex/home_config.h"
#include "codex/manager.h"
#include "codex/turn_images.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"

namespace orvex::codex {

namespace {

using session::RunStatus;
using session::SessionStatus;
using storage::EventSource;

/// The journal page read while looking for a turn end written before its run existed.
constexpr std::int64_t kReconcilePage = 500;

struct Outcome {
  RunStatus run;
  SessionStatus status;
};

// A method other than the two named counts as an interruption, so a caller must pass only
// turn-ending notifications.
Outcome outcome_of(std::string_view method) {
  if (method == "turn/completed") return {RunStatus::Completed, SessionStatus::Ready};
  if (method == "turn/failed") return {RunStatus::Failed, SessionStatus::Failed};
  return {RunStatus::Interrupted, SessionStatus::Interrupted};
}

}  // namespace

// Builds the event without storing it. A client id is trimmed, so " m1 " becomes "m1"; a missing
// or blank one is replaced by a fresh "user-" id. The payload gets an "images" key only when there
// are images.
storage::EventAppend CodexManager::user_prompt_event(const std::string& session_id, const std::string& prompt,
                                                     const std::optional<std::string>& client_message_id,
                                                     const std::vector<std::string>& images) const {
  const std::string message_id = client_message_id && !is_blank(*client_message_id)
                                     ? std::string(trim(*client_message_id))
                                     : "user-" + uuid_v4();
  storage::EventAppend event = user_message_event(session_id, message_id, prompt);
  if (!images.empty()) event.payload["images"] = images;
  return event;
}

// Gives the prompt's sequence in the session's journal, or nothing when the append gave no event
// or something threw. Swallowing the failure keeps a journal problem from stopping the turn; the
// later search for an early turn end then starts at 0.
std::optional<std::int64_t> CodexManager::record_user_prompt(
    const std::string& session_id, const std::string& prompt,
    const std::optional<std::string>& client_message_id) const noexcept {
  try {
    if (auto event = append_briefly(core_, user_prompt_event(session_id, prompt, client_message_id))) {
      return event->session_sequence;
    }
  } catch (...) {
  }
  return std::nullopt;
}

CodexSessionInfo CodexManager::start_turn(const CodexTurnStartRequest& request) {
  return start_turn_inner(request.session_id, request.prompt, request.effort, request.client_message_id, true);
}

// Sends the prompt, then builds the local state for the turn the agent names. Notifications can
// arrive while this runs, so a turn may end before its run is created; the two takes from
// turn_outcomes_ and the journal search at the end cover that gap.
CodexSessionInfo CodexManager::start_turn_inner(const std::string& session_id, const std::string& prompt,
                                                const std::optional<std::string>& effort,
                                                const std::optional<std::string>& client_message_id,
                                                bool record_prompt,
                                                std::optional<std::int64_t> prompt_sequence,
                                                const std::vector<std::string>& images) {
  if (is_blank(prompt)) throw Error("prompt must not be empty");
  std::optional<std::string> checked_effort;
  if (effort) checked_effort = home::validate_reasoning_effort(*effort);
  const std::shared_ptr<Session> live = session(session_id);
  // Comes after the checks above, so a prompt they refuse is not journaled. With record_prompt
  // false, the caller's prompt_sequence stands.
  if (record_prompt) prompt_sequence = record_user_prompt(session_id, prompt, client_message_id);

  nlohmann::json params = {
      {"threadId", live->thread_id},
      {"model", live->model},
      {"input", turn_input(prompt, images)},
      {"approvalPolicy", live->approval_policy}};
  if (checked_effort) params["effort"] = *checked_effort;
  const std::int64_t started_at = time::now_millis();

  std::string provider = "custom";
  {
    std::shared_lock lock(records_->mutex);
    if (auto it = records_->map.find(session_id); it != records_->map.end()) provider = it->second.provider_name;
  }

  TurnPerformanceTracker tracker = make_turn_tracker(provider, live->model, started_at);
  // Copied before the tracker is moved into the map. It marks the entry as this call's own until
  // the agent names the turn.
  const std::string placeholder = tracker.turn_id;
  if (credentials_) credentials_->begin_turn(session_id, tracker.request_id);
  performance_trackers_->put(session_id, std::move(tracker));
  // With only_own, an entry whose turn id is no longer the placeholder stays, since it may belong
  // to another turn; without it, the session's entry goes whatever its id.
  const auto drop_tracker = [&](bool only_own) {
    std::lock_guard lock(performance_trackers_->mutex);
    auto it = performance_trackers_->map.find(session_id);
    if (it != performance_trackers_->map.end() && (!only_own || it->second.turn_id == placeholder)) {
      performance_trackers_->map.erase(it);
    }
  };

  nlohmann::json result;
  try {
    result = live->server->request("turn/start", std::move(params));
  } catch (...) {
    drop_tracker(true);
    throw;
  }
  const std::optional<std::string> named = home::nested_id(result, "turnId");
  if (!named) {
    drop_tracker(false);
    throw Error("Codex turn/start response missing turn id: " + json::dump_compact(result));
  }
  const std::string& turn_id = *named;
  {
    std::lock_guard lock(performance_trackers_->mutex);
    if (auto it = performance_trackers_->map.find(session_id);
        it != performance_trackers_->map.end() && it->second.turn_id == placeholder) {
      it->second.turn_id = turn_id;
      // The clock restarts at acceptance: a request sent at 1000 and answered at 1400 gives 1400,
      // leaving out the wait for the reply.
      it->second.started_at_ms = time::now_millis();
    }
  }

  journal_turn_accepted(core_, session_id, turn_id, client_message_id);
  live->set_active_turn(turn_id);
  set_status(session_id, SessionStatus::Running);

  // Taken out before the title and the run are dealt with, so a turn end arriving during those
  // steps cannot replace this one; the second take picks that one up.
  std::optional<TurnOutcome> early = turn_outcomes_->take(session_id);

  set_automatic_title(session_id, prompt, *live);

  std::optional<storage::AppEvent> run_started;
  if (core_.attached()) {
    session::RunCreate run;
    run.id = turn_id;
    run.session_id = session_id;
    run.mode = "codex_turn";
    run.model = live->model;
    run.metadata = {{"threadId", live->thread_id}, {"effort", json::or_null(checked_effort)}};
    run.source = EventSource::Codex;
    try {
      if (auto started = core_.start_run(run)) run_started = std::move(started->event);
    } catch (...) {
      // The turn is already running at the agent but has no stored run, so the agent is asked to
      // stop it. A failure of that request is dropped to keep the first error as the one reported.
      try {
        live->server->request("turn/interrupt", {{"threadId", live->thread_id}, {"turnId", turn_id}});
      } catch (...) {
      }
      // The inner handler has ended, so the current exception is the one from start_run again.
      throw to_error(std::current_exception()).context("persist Codex run before exposing running state");
    }
  }

  std::optional<TurnOutcome> late = turn_outcomes_->take(session_id);
  bool applied = false;
  for (auto* entry : {&early, &late}) {
    // An outcome naming another turn is discarded, and once one has been applied the other is
    // ignored.
    if (applied || !*entry || turn_id_named((*entry)->second) != turn_id) continue;
    apply_turn_outcome(session_id, turn_id, (*entry)->first, (*entry)->second);
    applied = true;
  }
  if (!applied) {
    if (run_started) core_.broadcast_committed(*run_started);
    // The turn's own events come after its prompt, which was journaled before turn/start left;
    // reading from there keeps this step short however long the conversation is.
    reconcile_terminal_before_run_start(session_id, turn_id, prompt_sequence.value_or(0));
  }
  return home::session_info(session_id, *live);
}

// Moves the run first and the session second. With core_ not attached no run is moved, and only
// the session status changes.
void CodexManager::apply_turn_outcome(const std::string& session_id, const std::string& turn_id,
                                      const std::string& method, const nlohmann::json& params) const {
  const Outcome outcome = outcome_of(method);
  if (core_.attached()) {
    with_context("reconcile typed terminal received before run creation", [&] {
      auto change = core_.transition_run(turn_id, outcome.run, params, EventSource::Codex);
      if (change && change->event) core_.broadcast_committed(*change->event);
    });
  }
  set_status(session_id, outcome.status);
}

// Looks in the journal for an end of this turn, starting after the given sequence, and brings run
// and session in line with it. Finding none leaves both as they are.
void CodexManager::reconcile_terminal_before_run_start(const std::string& session_id, const std::string& turn_id,
                                                       std::int64_t after) const {
  std::optional<std::pair<RunStatus, nlohmann::json>> found;
  while (!found) {
    const std::optional<std::vector<storage::AppEvent>> page = core_.session_events_after(session_id, after, kReconcilePage);
    if (!page || page->empty()) return;
    for (const storage::AppEvent& event : *page) {
      // Moves the cursor past what was read: after a page whose highest sequence is 500, the next
      // read asks for events after 500.
      if (event.session_sequence) after = std::max(after, *event.session_sequence);
      if ((found = terminal_run_for_turn(event, turn_id))) break;
    }
  }
  const std::optional<session::RunRecord> run = core_.get_run(turn_id);
  if (!run) throw Error("durable Codex run " + turn_id + " disappeared during reconciliation");
  // Named members rather than a structured binding, which a lambda below could not capture
  // under clang 14.
  const auto& status = found->first;
  const auto& payload = found->second;
  // The session was set to Running before this search, so it needs its final status even when the
  // run already has one.
  if (run->status == session::status_text(status)) {
    set_status(session_id, session_status_for_run(status));
  } else if (std::optional<SessionStatus> terminal = terminal_session_status(run->status)) {
    // The run ended differently from the journaled event; its stored status wins and the run is
    // not changed.
    set_status(session_id, *terminal);
  } else {
    with_context("reconcile terminal Codex event received before run creation", [&] {
      auto change = core_.transition_run(turn_id, status, payload, EventSource::Codex);
      if (change && change->event) core_.broadcast_committed(*change->event);
    });
    set_status(session_id, session_status_for_run(status));
  }
}

}  // namespace orvex::codex
