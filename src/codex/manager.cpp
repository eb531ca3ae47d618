/*
 * Keeps the table of agent conversations, in memory and in threads.json, in step with the session
 * store, and ends turns whose agent is gone. A record changes under the table's lock, which is
 * released before the file is written, the store is told and the committed event is broadcast.
 * Stopping an agent, closing a conversation and clearing up leftover turns meet in one settling
 * routine that acts only on a record still marked running, so a turn is not ended twice. The free
 * functions at the end read thread and turn ids from event payloads and translate run results into
 * session statuses.
 */
#include "codex/manager.h"

#include <array>

#include "core/error.h"
#include "core/json.h"
#include "core/report.h"
#include "instance/environment.h"

namespace orvex::codex {

namespace {

// Keys whose value may name a thread, in both spellings; the last two hold lists. A key missing
// here makes payload_mentions_thread blind to threads named under it.
constexpr std::array<std::string_view, 6> kThreadKeys = {"threadId",          "thread_id",
                                                        "agentThreadId",     "agent_thread_id",
                                                        "receiverThreadIds", "receiver_thread_ids"};
constexpr std::array<std::string_view, 3> kContainerKeys = {"payload", "params", "item"};

/// Why a turn ended when the application stopped its agent.
constexpr const char* kAgentStopped = "agent_stopped";
constexpr const char* kAgentStoppedText = "The local agent was stopped before the turn completed.";
/// Why a turn ended when its agent process was gone, as found at start-up.
/// How long a stop waits for the reader to hand on what the stopped agent wrote.
constexpr std::chrono::seconds kStoppedOutputWait{2};
constexpr const char* kAgentExited = "app_server_exited";
constexpr const char* kAgentExitedText = "The local agent process exited before the turn completed.";

/// A page that takes nothing in: for an attachment made without one.
class Nowhere final : public session::PageEmitter {
 public:
  // Drops the event, so settling a turn needs no separate path for a missing page.
  void emit(std::string_view, std::string) override {}
};

template <std::size_t N>
bool is_one_of(std::string_view key, const std::array<std::string_view, N>& keys) {
  for (std::string_view k : keys) {
    if (k == key) return true;
  }
  return false;
}

// Gives nothing both for a missing value and for one that is not text; a caller that must tell
// these apart has to look the value up itself, as turn_id_named does.
std::optional<std::string> text_at(const nlohmann::json& payload, std::string_view pointer) {
  const nlohmann::json* value = json::lookup(payload, pointer);
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order written here, so
// root_ has to be declared before records_path_, which is built from it.
CodexManager::CodexManager(session::SessionPersistence core, std::shared_ptr<CredentialLeases> credentials,
                           std::shared_ptr<approvals::ApprovalBroker> approvals,
                           std::shared_ptr<TurnReceipts> receipts)
    : root_(home::codex_root()),
      records_path_(root_ / "threads.json"),
      agent_program_(instance::env_text("ORVEX_CODEX_BIN").value_or("codex")),
      records_(std::make_shared<RecordMap>()),
      attachments_(std::make_shared<Attachments>()),
      compactions_(std::make_shared<Compactions>()),
      turn_outcomes_(std::make_shared<TurnOutcomes>()),
      performance_trackers_(std::make_shared<PerformanceTrackers>()),
      sandbox_warnings_(std::make_shared<SandboxWarnings>()),
      credentials_(std::move(credentials)),
      approvals_(std::move(approvals)),
      receipts_(std::move(receipts)),
      core_(std::move(core)) {
  // No lock is taken, since no other thread can know the new table yet.
  records_->map = home::load_records(records_path_);
}

void CodexManager::persist_records() const { home::persist_records(records_path_, *records_); }

// A session without a record still gets its transition in the store; only the table update is
// skipped.
void CodexManager::set_status(const std::string& session_id, session::SessionStatus status) const {
  {
    std::unique_lock lock(records_->mutex);
    if (auto it = records_->map.find(session_id); it != records_->map.end()) {
      it->second.status = std::string(session::status_text(status));
    }
  }
  persist_records();
  auto change = core_.transition_session(session_id, status, storage::EventSource::Codex,
                                         nlohmann::json{{"source", "codex_manager"}});
  // Only a change that carries a stored event is announced, so pages do not hear of a transition
  // that recorded nothing.
  if (change && change->event) core_.broadcast_committed(*change->event);
}

// Never returns null: a session without an attachment is an error here, so callers can use the
// result at once.
std::shared_ptr<Session> CodexManager::session(const std::string& session_id) const {
  if (std::shared_ptr<Session> live = attachments_->find(session_id)) return live;
  throw session_detached().context("Codex session " + session_id);
}

// Gives each caller for a session the same mutex, not yet locked, and makes it on first use. The
// table's own lock covers only the lookup, so a long turn in one conversation does not hold up the
// others.
std::shared_ptr<std::mutex> CodexManager::turn_lock(const std::string& session_id) {
  std::lock_guard lock(turn_locks_.mutex);
  auto& entry = turn_locks_.map[session_id];
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
}

std::optional<std::string> CodexManager::attachment_id(const std::string& session_id) const {
  return attachments_->attachment_id(session_id);
}

void CodexManager::discard_attachment(const std::string& session_id,
                                      const std::optional<std::string>& attachment_id) const {
  // The removed attachment is released here, outside the lock, where its child may be killed.
  attachments_->remove(session_id, attachment_id);
}

std::vector<CodexSessionRecord> CodexManager::list() const {
  std::vector<CodexSessionRecord> out;
  // A shared lock lets several readers list at once. The records are copied, so the result stays
  // valid when the table changes afterwards.
  std::shared_lock lock(records_->mutex);
  out.reserve(records_->map.size());
  // The map is ordered by session id in byte order already.
  for (const auto& [id, record] : records_->map) out.push_back(record);
  return out;
}

// The order matters: settling acts only on a "running" record, so marking the session closed first
// would leave a cut-off turn without its notice and its run not interrupted.
void CodexManager::close(const std::string& session_id) {
  stop_agent(session_id);
  set_status(session_id, session::SessionStatus::Closed);
}

void CodexManager::stop_agent(const std::string& session_id) {
  // `live` keeps the session, its server and its page alive to the end of this method, although
  // the table no longer holds it.
  std::shared_ptr<Session> live = attachments_->remove(session_id);
  if (live && live->server) {
    live->server->stop();
    // What the agent wrote before it was stopped is still handed on: a turn end among it is
    // applied by the reader, so the turn is recorded as it ended rather than as interrupted.
    live->server->wait_output_handled(kStoppedOutputWait);
  }
  // Done even when no agent was attached, so leases left without one are revoked too. It comes
  // after the wait, when the agent has been stopped.
  if (credentials_) credentials_->revoke(session_id);
  // The agent's reader finds the attachment gone when the output ends and leaves the
  // conversation alone, so a turn the stop cut short is settled here.
  if (live) settle_stopped_turn(session_id, live->page.get(), kAgentStopped, kAgentStoppedText);
}

void CodexManager::stop_all_agents() noexcept {
  for (const std::string& id : attachments_->session_ids()) {
    // Each agent has its own try block, so a failed stop is reported and the remaining agents are
    // still stopped.
    try {
      stop_agent(id);
    } catch (...) {
      report("stop the agent of " + id + " at exit: " + to_error(std::current_exception()).chain());
    }
  }
}

std::size_t CodexManager::settle_orphaned_turns(session::PageEmitter& page) const noexcept {
  // The ids are collected first because settle_stopped_turn locks the same mutex exclusively;
  // calling it under this shared lock would block on itself. With three running records of which
  // one is attached, two are settled and 2 is returned.
  std::vector<std::string> running;
  {
    std::shared_lock lock(records_->mutex);
    for (const auto& [id, record] : records_->map) {
      if (record.status == "running") running.push_back(id);
    }
  }
  std::size_t settled = 0;
  for (const std::string& id : running) {
    if (attachment_id(id)) continue;  // attached in this process: its own turn
    settle_stopped_turn(id, &page, kAgentExited, kAgentExitedText);
    ++settled;
  }
  return settled;
}

// Ends a turn that will get no more events from its agent: the record first, then the file, the
// page, the performance tracker and the stored run. A failed file write is only reported, so the
// later steps still happen.
void CodexManager::settle_stopped_turn(const std::string& session_id, session::PageEmitter* page, const char* reason,
                                       const char* message) const noexcept {
  bool interrupted = false;
  {
    std::unique_lock lock(records_->mutex);
    auto it = records_->map.find(session_id);
    // Test and change happen under one exclusive lock, so of two callers only one goes on. If the
    // reader has already recorded the turn's end, the status is no longer "running" and nothing is
    // overwritten.
    if (it != records_->map.end() && it->second.status == "running") {
      it->second.status = "interrupted";
      interrupted = true;
    }
  }
  if (!interrupted) return;
  try {
    persist_records();
  } catch (...) {
    report("write " + records_path_.string() + ": " + to_error(std::current_exception()).chain());
  }
  Nowhere nowhere;
  core_.notify_codex_event(page ? *page : nowhere, session_id, "session/unhealthy",
                           nlohmann::json{{"reason", reason}, {"message", message}});
  finalize_performance_tracker(TelemetrySinks{*performance_trackers_, core_, receipts_.get()}, session_id,
                               "interrupted");
  try {
    auto change = core_.interrupt_active_run(session_id, storage::EventSource::Codex,
                                             nlohmann::json{{"reason", reason}});
    if (change && change->event) core_.broadcast_committed(*change->event);
  } catch (...) {
    report("interrupt the active run of session " + session_id + ": " + to_error(std::current_exception()).chain());
  }
}

std::shared_ptr<Session> CodexManager::assert_thread_readable(const std::string& session_id,
                                                              const std::string& thread_id) const {
  std::shared_ptr<Session> live = session(session_id);
  // The attachment's own thread needs no search. Any other thread passes only if a stored event of
  // this session names it; when no events can be had, the answer is the error below.
  if (live->thread_id == thread_id) return live;
  auto events = core_.session_events_after(session_id, 0, 10000);
  if (events) {
    for (const storage::AppEvent& event : *events) {
      if (payload_mentions_thread(event.payload, thread_id)) return live;
    }
  }
  throw Error("thread " + thread_id + " is not owned by session " + session_id);
}

EventPumpState CodexManager::pump_state() const {
  return EventPumpState{records_path_, records_,   attachments_, compactions_, turn_outcomes_, performance_trackers_,
                        receipts_,     approvals_, core_,        sandbox_warnings_};
}

// Strings must match whole, and an object is searched only below the listed keys. For "t1",
// {"item": {"receiverThreadIds": ["a", "t1"]}} matches, but {"text": "t1"} does not, so a message
// that merely quotes an id grants nothing.
bool payload_mentions_thread(const nlohmann::json& value, std::string_view thread_id) {
  if (value.is_string()) return value.get_ref<const std::string&>() == thread_id;
  if (value.is_array()) {
    for (const auto& element : value) {
      if (payload_mentions_thread(element, thread_id)) return true;
    }
    return false;
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      if ((is_one_of(key, kThreadKeys) || is_one_of(key, kContainerKeys)) && payload_mentions_thread(*it, thread_id)) {
        return true;
      }
    }
  }
  return false;
}

std::optional<std::string> turn_id_named(const nlohmann::json& params) {
  // The first of the three places that is there decides, even when it holds no text.
  for (std::string_view pointer : {"/turn/id", "/turnId", "/turn_id"}) {
    // {"turn": {"id": 7}, "turnId": "t1"} gives nothing: the number is found first and "t1" is not
    // tried.
    if (json::lookup(params, pointer)) return text_at(params, pointer);
  }
  return std::nullopt;
}

std::optional<std::pair<session::RunStatus, nlohmann::json>> terminal_run_for_turn(const storage::AppEvent& event,
                                                                                   std::string_view turn_id) {
  session::RunStatus status;
  if (event.kind == "turn/completed") {
    status = session::RunStatus::Completed;
  } else if (event.kind == "turn/interrupted") {
    status = session::RunStatus::Interrupted;
  } else if (event.kind == "turn/failed") {
    status = session::RunStatus::Failed;
  } else {
    return std::nullopt;
  }
  const std::optional<std::string> named = turn_id_named(event.payload);
  // An event that names no turn is not taken for this one, so the end of another turn in the same
  // session cannot finish it.
  if (!named || *named != turn_id) return std::nullopt;
  return std::pair{status, event.payload};
}

session::SessionStatus session_status_for_run(session::RunStatus status) {
  using session::RunStatus;
  using session::SessionStatus;
  // There is no default case, so a compiler that checks enum switches can point out a new status
  // that is not mapped yet.
  switch (status) {
    case RunStatus::Created:
    case RunStatus::Running: return SessionStatus::Running;
    case RunStatus::Completed: return SessionStatus::Ready;
    case RunStatus::Interrupted:
    case RunStatus::Cancelled: return SessionStatus::Interrupted;
    case RunStatus::Failed: return SessionStatus::Failed;
  }
  // Reached only by a value outside the cases above, which counts as failed rather than ready.
  return SessionStatus::Failed;
}

// Works on the status as text and agrees with session_status_for_run for ended runs. Nothing is
// returned for "running", "created" or unknown text, so a caller can tell that no end is known.
std::optional<session::SessionStatus> terminal_session_status(std::string_view run_status) {
  using session::SessionStatus;
  if (run_status == "completed") return SessionStatus::Ready;
  if (run_status == "interrupted" || run_status == "cancelled") return SessionStatus::Interrupted;
  if (run_status == "failed") return SessionStatus::Failed;
  return std::nullopt;
}

}  // namespace orvex::codex
