// CodexManager is the one owner of the application's agent conversations: their records
// (threads.json under the agent root), their live attachments to running agent children
// (Attachments), a turn lock per conversation, and what turns and the readers of each agent
// child share (Compactions, TurnOutcomes, the turn trackers). It is built once at set-up and
// shared for the life of the application.
//
// Thread safety: every member may be called from any thread. The records sit behind a
// reader-writer lock and each shared owner has its own; an operation holds at most one of them
// at a time and never while it waits on a child, the disk or the database.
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
#include "codex/attachments.h"
#include "codex/compactions.h"
#include "codex/credentials.h"
#include "codex/home.h"
#include "codex/locked_map.h"
#include "codex/proto.h"
#include "codex/telemetry.h"
#include "codex/turn_outcomes.h"
#include "core/channels.h"
#include "session/page_emitter.h"
#include "session/persistence.h"
#include "session/session_run.h"
#include "storage/app_event.h"

namespace orvex::codex {

/// What each conversation has been told, in this run of the application, about its agent's
/// sandbox: bits of kSandboxToldUnavailable and kSandboxToldHomeInTemp.
using SandboxWarnings = LockedMap<unsigned>;
inline constexpr unsigned kSandboxToldUnavailable = 1;
inline constexpr unsigned kSandboxToldHomeInTemp = 2;

/// What the readers of one agent child share with the manager: the same objects, not copies.
struct EventPumpState {
  std::filesystem::path records_path;
  std::shared_ptr<RecordMap> records;
  std::shared_ptr<Attachments> attachments;
  std::shared_ptr<Compactions> compactions;
  std::shared_ptr<TurnOutcomes> turn_outcomes;
  std::shared_ptr<PerformanceTrackers> performance_trackers;
  /// The credential proxy's receipts of metered turns; null drains none.
  std::shared_ptr<TurnReceipts> receipts;
  /// Where the agent's approval requests go; null declines each at once, as nobody could answer.
  std::shared_ptr<approvals::ApprovalBroker> approval_broker;
  session::SessionPersistence core;
  /// Null: every agent's warning is reported.
  std::shared_ptr<SandboxWarnings> sandbox_warnings;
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
  /// The application's own folder of files attached to prompts ("attachments" in the root):
  /// images in it may go with any conversation's prompt.
  std::filesystem::path attachment_store() const { return root_ / "attachments"; }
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

  /// The id of the conversation's live attachment, if it has one.
  std::optional<std::string> attachment_id(const std::string& session_id) const;

  /// Removes the conversation's attachment when it is the one named (any, when none is named),
  /// so that a newer attachment made meanwhile survives.
  void discard_attachment(const std::string& session_id, const std::optional<std::string>& attachment_id) const;

  /// Copies of every record, ordered by session id (byte order).
  std::vector<CodexSessionRecord> list() const;

  /// stop_agent, then sets the record "closed". Also succeeds for a conversation that is not
  /// attached.
  void close(const std::string& session_id);

  /// Removes the attachment, stops its agent (kill and wait; its failure is thrown and ends the
  /// call) and revokes the conversation's lease: what a start with other settings, a change of
  /// the conversation's folders and the page's close do before the next agent. What the agent
  /// wrote before the stop is handed on first (waited for at most 2 seconds), so a turn end it
  /// wrote is recorded as it ended. A turn still running after that is settled as when the
  /// agent's output ends: the conversation and its run become
  /// "interrupted", "session/unhealthy" {"reason": "agent_stopped", "message"} is journaled and
  /// the turn's usage record written. Any other status is left as it is.
  void stop_agent(const std::string& session_id);

  /// At the application's exit: stops every attached agent (stop_agent), so that no agent
  /// outlives the application and goes on writing in its home. Never fails; each failure is
  /// reported.
  void stop_all_agents() noexcept;

  /// At start-up: a conversation whose record is still "running" has no agent any more (the
  /// process that ran its turn is gone), so it is settled as when an agent's output ends:
  /// record and run "interrupted", "session/unhealthy" {"reason": "app_server_exited",
  /// "message"} journaled and sent to `page`. Conversations attached meanwhile are left alone.
  /// Returns how many were settled. Never fails; each failure is reported.
  std::size_t settle_orphaned_turns(session::PageEmitter& page) const noexcept;

  /// The attachment, when the thread is its own or is named under a thread key in one of the
  /// conversation's first 10000 journal events. Throws session()'s error when not attached,
  /// else "thread {thread} is not owned by session {id}".
  std::shared_ptr<Session> assert_thread_readable(const std::string& session_id, const std::string& thread_id) const;

  /// At a turn's start: when the conversation's title is still its default, names it after the
  /// prompt (automatic_thread_title) in the records, then on the agent's thread
  /// ("thread/name/set"), then in the session row. When the agent refuses the name, the record
  /// gets its previous title and the default origin back. Never fails.
  void set_automatic_title(const std::string& session_id, const std::string& prompt,
                           const Session& session) const noexcept;

  /// Names the conversation on its running agent thread ("thread/name/set"; a refusal is
  /// thrown and changes nothing), then gives its record the title with the origin "manual",
  /// writes threads.json and sets the session row's manual title, publishing that change; those
  /// last steps never fail the call. Throws "session title must not be empty" for a blank title.
  void set_thread_name(const std::string& session_id, const std::string& title) const;

  /// Applies the emotion and summary changes to the session row (its refusal is thrown before
  /// anything else changes) and publishes the change, then copies the stored values into the
  /// conversation's record and writes threads.json. Answers {"sessionId", "title", "emotion",
  /// "summary"}: the row's values where it changed, else the record's, else null.
  nlohmann::json set_presentation(const std::string& session_id, const session::PresentationChange& emotion,
                                  const session::PresentationChange& summary) const;

  /// Gives the conversation a live agent that matches the prepared `request`: a live
  /// attachment with the same model, policy, sandbox, workspace, requested endpoint and key and
  /// provider is reused untouched; otherwise the old agent is stopped (stop_agent, the status
  /// kept), the key exchanged for a proxy lease when staged, the home written, the agent started and taken through
  /// "initialize", "initialized" and "thread/resume" (falling back once to "thread/start" when
  /// the agent has no rollout of the thread) or "thread/start", the previous run interrupted,
  /// and the attachment, record, session row and workspace scope written. A locked agent
  /// database is retried five times (200 ms times the attempt). Throws the first failure; the
  /// new agent is killed when the handshake fails.
  CodexSessionInfo start(std::shared_ptr<session::PageEmitter> page, CodexSessionStartRequest request);

  /// The user's prompt as "message.created" {"messageId", "role": "user", "content"} (the
  /// message id is the trimmed client id when not blank, else "user-{uuid}"), with "images"
  /// (their paths) when images go with it.
  storage::EventAppend user_prompt_event(const std::string& session_id, const std::string& prompt,
                                         const std::optional<std::string>& client_message_id,
                                         const std::vector<std::string>& images = {}) const;
  /// Journals user_prompt_event, waiting for the journal at most 2 seconds; the event's session
  /// number, nothing after a failure. Never fails.
  std::optional<std::int64_t> record_user_prompt(const std::string& session_id, const std::string& prompt,
                                                 const std::optional<std::string>& client_message_id) const noexcept;

  /// Starts a turn on the attached conversation: journals the prompt (when `record_prompt`),
  /// binds the credential proxy's metering and a new tracker to the turn, sends "turn/start",
  /// journals "turn/accepted", marks the conversation running, gives it an automatic title,
  /// creates the turn's run and applies a turn end the agent reported before the run existed.
  /// Throws "prompt must not be empty", the effort check's error, the detached error of
  /// session(), the agent's error, "Codex turn/start response missing turn id: {result}",
  /// set_status's error, and the run's errors under the contexts "persist Codex run before
  /// exposing running state", "reconcile typed terminal received before run creation" and
  /// "reconcile terminal Codex event received before run creation".
  /// `prompt_sequence` is the session number of the prompt already journaled (without
  /// `record_prompt`): a turn end written before the run existed is looked for after it only
  /// (nothing: from the journal's start). `images` are checked paths (turn_images.h), sent as
  /// the agent's local-image input items after the prompt's text.
  CodexSessionInfo start_turn_inner(const std::string& session_id, const std::string& prompt,
                                    const std::optional<std::string>& effort,
                                    const std::optional<std::string>& client_message_id, bool record_prompt,
                                    std::optional<std::int64_t> prompt_sequence = std::nullopt,
                                    const std::vector<std::string>& images = {});

  /// start_turn_inner for the page's request, with the prompt journaled.
  CodexSessionInfo start_turn(const CodexTurnStartRequest& request);

  /// The objects an agent child's readers share with the manager.
  EventPumpState pump_state() const;

  const std::shared_ptr<RecordMap>& records() const { return records_; }
  Attachments& attachments() const { return *attachments_; }
  Compactions& compactions() const { return *compactions_; }
  TurnOutcomes& turn_outcomes() const { return *turn_outcomes_; }
  const std::shared_ptr<PerformanceTrackers>& performance_trackers() const { return performance_trackers_; }
  const session::SessionPersistence& core() const { return core_; }

 private:
  /// Moves the turn's run and the conversation to the end `method` describes.
  void apply_turn_outcome(const std::string& session_id, const std::string& turn_id, const std::string& method,
                          const nlohmann::json& params) const;
  /// The end-of-output steps for a running conversation whose agent the application stopped.
  void settle_stopped_turn(const std::string& session_id, session::PageEmitter* page, const char* reason,
                           const char* message) const noexcept;
  /// Looks in the journal for this turn's end written before its run existed, and applies it.
  void reconcile_terminal_before_run_start(const std::string& session_id, const std::string& turn_id,
                                           std::int64_t after) const;

  std::filesystem::path root_;
  std::filesystem::path records_path_;
  std::string agent_program_;
  std::shared_ptr<RecordMap> records_;
  std::shared_ptr<Attachments> attachments_;
  LockedMap<std::shared_ptr<std::mutex>> turn_locks_;
  std::shared_ptr<Compactions> compactions_;
  std::shared_ptr<TurnOutcomes> turn_outcomes_;
  std::shared_ptr<PerformanceTrackers> performance_trackers_;
  std::shared_ptr<SandboxWarnings> sandbox_warnings_;
  std::shared_ptr<CredentialLeases> credentials_;
  std::shared_ptr<approvals::ApprovalBroker> approvals_;
  std::shared_ptr<TurnReceipts> receipts_;
  session::SessionPersistence core_;
};

/// True when `thread_id` sits in `value` under a thread key ("threadId", "thread_id",
/// "agentThreadId", "agent_thread_id", "receiverThreadIds", "receiver_thread_ids"), directly or
/// through "payload", "params", "item" and arrays.
bool payload_mentions_thread(const nlohmann::json& value, std::string_view thread_id);

/// The turn a turn end's params name: "/turn/id", else "turnId", else "turn_id" (the first
/// that is present decides, and names nothing unless it is a string).
std::optional<std::string> turn_id_named(const nlohmann::json& params);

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
