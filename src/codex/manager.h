// CodexManager is the one owner of the application's agent conversations: their records
// (threads.json under the agent root), their live attachments to running agent children, a
// turn lock per conversation, and the per-conversation maps that turns and the readers of each
// agent child share. It is built once at set-up and shared for the life of the application.
//
// Thread safety: every member may be called from any thread. The records and the attachments
// sit behind reader-writer locks and the other maps behind mutexes; an operation holds at most
// one of them at a time and never while it waits on a child, the disk or the database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "approvals/broker.h"
#include "codex/attachment.h"
#include "codex/home.h"
#include "codex/locked_map.h"
#include "codex/proto.h"
#include "codex/telemetry.h"
#include "core/channels.h"
#include "session/persistence.h"
#include "session/session_run.h"
#include "storage/app_event.h"

namespace orvex::codex {

/// What the manager needs of the credential proxy, which lives above the agent side: the
/// application passes the proxy itself.
class CredentialLeases {
 public:
  virtual ~CredentialLeases() = default;
  /// Withdraws the conversation's lease, so the token its agent was given stops working.
  virtual void revoke(const std::string& session_id) = 0;
};

/// The live attachments, by session id.
using SessionMap = LockedMap<std::shared_ptr<Session>, std::shared_mutex>;
/// Completed when a compaction finishes or the turn ends: nothing on success, else an error text.
using CompactionWaiters = LockedMap<Oneshot<std::optional<std::string>>::Sender>;
/// The source of the compaction in progress ("model_switch", ...).
using CompactionSources = LockedMap<std::string>;
/// The last turn-ending notification: its method and params.
using TurnOutcomes = LockedMap<std::pair<std::string, nlohmann::json>>;

/// What the readers of one agent child share with the manager: the same objects, not copies.
struct EventPumpState {
  std::filesystem::path records_path;
  std::shared_ptr<RecordMap> records;
  std::shared_ptr<SessionMap> sessions;
  std::shared_ptr<CompactionWaiters> compaction_waiters;
  std::shared_ptr<CompactionSources> compaction_sources;
  std::shared_ptr<TurnOutcomes> turn_outcomes;
  std::shared_ptr<PerformanceTrackers> performance_trackers;
  /// The credential proxy's receipts of metered turns; null drains none.
  std::shared_ptr<TurnReceipts> receipts;
  /// Where the agent's approval requests go; null declines each at once, as nobody could answer.
  std::shared_ptr<approvals::ApprovalBroker> approval_broker;
  session::SessionPersistence core;
};

class CodexManager {
 public:
  /// Builds the manager on home::codex_root() and loads threads.json (an unreadable file gives
  /// no records). `core` without a runtime skips every journal and session step; `credentials`,
  /// `approvals` and `receipts` may be null (see EventPumpState). Never fails.
  CodexManager(session::SessionPersistence core, std::shared_ptr<CredentialLeases> credentials,
               std::shared_ptr<approvals::ApprovalBroker> approvals = nullptr,
               std::shared_ptr<TurnReceipts> receipts = nullptr);

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& records_path() const { return records_path_; }
  /// ORVEX_CODEX_BIN when set and valid UTF-8 (even empty), else "codex".
  const std::string& agent_program() const { return agent_program_; }

  /// Writes threads.json from the records. Throws the I/O error.
  void persist_records() const;

  /// Sets the record's status (when there is a record), writes threads.json (its error is
  /// thrown and ends the call), then moves the session to the status with the payload
  /// {"source": "codex_manager"} and publishes that change; a refused change is ignored.
  void set_status(const std::string& session_id, session::SessionStatus status) const;

  /// The live attachment. Throws "Codex session {id}" over SessionDetached when there is none.
  std::shared_ptr<Session> session(const std::string& session_id) const;

  /// The conversation's turn lock, created on first use and kept for good.
  std::shared_ptr<std::mutex> turn_lock(const std::string& session_id);

  /// Removes the conversation's attachment when it is the one named (any, when none is named),
  /// so that a newer attachment made meanwhile survives.
  void discard_attachment(const std::string& session_id, const std::optional<std::string>& attachment_id) const;

  /// Copies of every record, ordered by session id (byte order).
  std::vector<CodexSessionRecord> list() const;

  /// Removes the attachment and stops its agent (kill and wait; its failure is thrown and ends
  /// the call), revokes the conversation's lease and sets the record "closed". Also succeeds
  /// for a conversation that is not attached.
  void close(const std::string& session_id);

  /// The attachment, when the thread is its own or is named under a thread key in one of the
  /// conversation's first 10000 journal events. Throws session()'s error when not attached,
  /// else "thread {thread} is not owned by session {id}".
  std::shared_ptr<Session> assert_thread_readable(const std::string& session_id, const std::string& thread_id) const;

  /// The objects an agent child's readers share with the manager.
  EventPumpState pump_state() const;

  const std::shared_ptr<RecordMap>& records() const { return records_; }
  const std::shared_ptr<SessionMap>& sessions() const { return sessions_; }
  const std::shared_ptr<CompactionWaiters>& compaction_waiters() const { return compaction_waiters_; }
  const std::shared_ptr<CompactionSources>& compaction_sources() const { return compaction_sources_; }
  const std::shared_ptr<TurnOutcomes>& turn_outcomes() const { return turn_outcomes_; }
  const std::shared_ptr<PerformanceTrackers>& performance_trackers() const { return performance_trackers_; }
  const session::SessionPersistence& core() const { return core_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path records_path_;
  std::string agent_program_;
  std::shared_ptr<RecordMap> records_;
  std::shared_ptr<SessionMap> sessions_;
  LockedMap<std::shared_ptr<std::mutex>> turn_locks_;
  std::shared_ptr<CompactionWaiters> compaction_waiters_;
  std::shared_ptr<CompactionSources> compaction_sources_;
  std::shared_ptr<TurnOutcomes> turn_outcomes_;
  std::shared_ptr<PerformanceTrackers> performance_trackers_;
  std::shared_ptr<CredentialLeases> credentials_;
  std::shared_ptr<approvals::ApprovalBroker> approvals_;
  std::shared_ptr<TurnReceipts> receipts_;
  session::SessionPersistence core_;
};

/// True when `thread_id` sits in `value` under a thread key ("threadId", "thread_id",
/// "agentThreadId", "agent_thread_id", "receiverThreadIds", "receiver_thread_ids"), directly or
/// through "payload", "params", "item" and arrays.
bool payload_mentions_thread(const nlohmann::json& value, std::string_view thread_id);

/// For a journaled turn end ("turn/completed", "turn/interrupted", "turn/failed") whose payload
/// names `turn_id` (at "/turn/id", else "turnId", else "turn_id"): its run status and payload.
std::optional<std::pair<session::RunStatus, nlohmann::json>> terminal_run_for_turn(const storage::AppEvent& event,
                                                                                   std::string_view turn_id);

/// The session status that follows a run status: created and running give running, completed
/// gives ready, interrupted and cancelled give interrupted, failed gives failed.
session::SessionStatus session_status_for_run(session::RunStatus status);

/// The same for a finished run's status word; none for a word that is not a finished status.
std::optional<session::SessionStatus> terminal_session_status(std::string_view run_status);

}  // namespace orvex::codex
