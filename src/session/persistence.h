// SessionPersistence is the agent side's one door for storing sessions and journaling
// conversation events: it wraps the session and run services, the event journal and the
// runtime's event broadcast behind one small handle. It also decides what happens when nothing
// can be stored: the agent's events still reach the page as events without a journal row
// (sequence 0), so a conversation keeps showing even when the database write fails or no
// runtime is attached; and it turns the generated "session/unhealthy" event into a diagnostic.
//
// The handle is cheap to copy and shared by every task of the agent side; it takes no lock.
// Without a runtime every operation is a no-op with the result stated for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/service.h"
#include "session/event_origin.h"
#include "session/page_emitter.h"
#include "session/run_service.h"
#include "session/session_service.h"
#include "storage/app_event.h"
#include "storage/committed_events.h"
#include "storage/database.h"
#include "storage/journal.h"
#include "usage/usage_record.h"

namespace orvex::session {

/// The parts of the running application the wrapper works through; the runtime fills it once.
struct PersistenceRuntime {
  storage::Database database;
  /// The runtime's AppEvent broadcast, whose forwarder sends each event to the page.
  storage::CommittedEvents events;
  /// Where "session/unhealthy" diagnostics go; null drops them.
  std::shared_ptr<diagnostics::DiagnosticsService> diagnostics;
};

/// Journals `append` in a transaction of its own, then sends a copy of the stored event on
/// `events` (a send that finds no receiver is fine). Returns the stored event; on a journal
/// failure throws and sends nothing.
storage::AppEvent append_and_broadcast(const storage::Database& database,
                                       const storage::CommittedEvents& events,
                                       const storage::EventAppend& append);

/// An event without a journal row: sequence 0, a new "evt_" id, no session sequence, run,
/// remote sequence or command id, created now.
storage::AppEvent ephemeral_app_event(const std::string& session_id, storage::EventSource source, std::string kind,
                                      nlohmann::json payload);

class SessionPersistence {
 public:
  /// A handle without a runtime.
  SessionPersistence() = default;
  explicit SessionPersistence(PersistenceRuntime runtime);

  bool attached() const { return runtime_ != nullptr; }
  /// The runtime's database; null without a runtime.
  const storage::Database* database() const;

  /// SessionService::create_or_update; nothing without a runtime; errors pass through.
  std::optional<DomainMutation<SessionRecord>> create_or_update_session(const SessionCreate& input) const;
  /// SessionService::get; nothing without a runtime or without such a session.
  std::optional<SessionRecord> get_session(const std::string& id) const;
  /// The free append_and_broadcast over the runtime's database and broadcast; nothing without a
  /// runtime; journal errors pass through.
  std::optional<storage::AppEvent> append_and_broadcast(const storage::EventAppend& append) const;
  /// As the one above, calling `inserted` before the commit (EventJournal::append_announced).
  std::optional<storage::AppEvent> append_and_broadcast(
      const storage::EventAppend& append, const std::function<void(const storage::AppEvent&)>& inserted) const;
  /// Sends an already journaled event on the broadcast; dropped without a runtime.
  void broadcast_committed(const storage::AppEvent& event) const;
  /// SessionService::set_title; nothing without a runtime; errors pass through.
  std::optional<DomainMutation<SessionRecord>> set_title(const std::string& id, const std::string& title,
                                                         TitleOrigin origin) const;
  /// SessionService::transition; every failure (a refused change, a missing session, the
  /// database) gives nothing, as does the absence of a runtime. Never throws.
  std::optional<DomainMutation<SessionRecord>> transition_session(const std::string& id, SessionStatus status,
                                                                  storage::EventSource source,
                                                                  const nlohmann::json& detail) const noexcept;

  /// The path of every notification of the agent. Journals it (source codex) and broadcasts
  /// it; when that fails or no runtime is attached, emits it to the page directly as an
  /// ephemeral "runtime:event" with its origin by kind. "session/unhealthy" is also turned into
  /// a diagnostic first. Never fails.
  void notify_codex_event(PageEmitter& page, const std::string& session_id, const std::string& kind,
                          const nlohmann::json& payload) const noexcept;

  /// notify_codex_event for several events of one session at once, in order: journaled in one
  /// transaction and broadcast after it; when that fails or no runtime is attached, each is
  /// emitted to the page directly. `durability` is the transaction's (storage::Durability).
  /// Never fails.
  void notify_codex_events(PageEmitter& page, const std::string& session_id,
                           const std::vector<std::pair<std::string, nlohmann::json>>& events,
                           storage::Durability durability = storage::Durability::synced) const noexcept;
  /// As above, journaled on `writer`, a connection to this runtime's database that the caller
  /// keeps for its frequent commits, on the calling thread.
  void notify_codex_events(PageEmitter& page, const std::string& session_id,
                           const std::vector<std::pair<std::string, nlohmann::json>>& events,
                           storage::HeldConnection& writer, storage::Durability durability) const noexcept;

  /// Journals and broadcasts an event that the approval broker or the plugin service records
  /// about a conversation; a journal failure is thrown and nothing is emitted. Without a
  /// runtime, emits it directly as an ephemeral "runtime:event" (origin by kind for source
  /// codex, desktop otherwise).
  void append_boundary_event(PageEmitter& page, const std::string& session_id, storage::EventSource source,
                             const std::string& kind, const nlohmann::json& payload) const;

  /// Reports a "session/unhealthy" payload as the diagnostic "provider.session.unhealthy"
  /// (code provider_stalled or provider_disconnected). Nothing without a runtime.
  void diagnose_unhealthy(const std::string& session_id, const nlohmann::json& payload) const noexcept;

  /// Hands a diagnostic of the agent side to the diagnostics service. Nothing without a
  /// runtime or a service. Never fails.
  void report_diagnostic(diagnostics::DiagnosticInput input) const noexcept;

  // Further forwards of the same shape: nothing without a runtime, errors pass through.

  std::optional<DomainMutation<RunRecord>> start_run(const RunCreate& input) const;
  /// RunService::get; nothing without a runtime or without such a run.
  std::optional<RunRecord> get_run(const std::string& run_id) const;
  /// RunService::transition; nothing without a runtime; errors pass through.
  std::optional<DomainMutation<RunRecord>> transition_run(const std::string& run_id, RunStatus status,
                                                          const std::optional<nlohmann::json>& outcome,
                                                          storage::EventSource source) const;
  /// Interrupts the session's active run, if it has one (RunService::transition to
  /// "interrupted"); nothing when the session is missing or has no active run.
  std::optional<DomainMutation<RunRecord>> interrupt_active_run(const std::string& session_id,
                                                                storage::EventSource source,
                                                                const std::optional<nlohmann::json>& outcome) const;
  std::optional<DomainMutation<SessionRecord>> set_presentation(const std::string& id,
                                                                const PresentationChange& emotion,
                                                                const PresentationChange& summary) const;
  /// Writes the usage record to the ledger; false without a runtime.
  bool record_usage(const usage::UsageRecord& record) const;
  std::optional<std::vector<storage::AppEvent>> session_events_after(const std::string& session_id,
                                                                     std::int64_t after_sequence,
                                                                     std::int64_t limit) const;
  std::optional<std::vector<storage::AppEvent>> events_of_kinds_after(std::int64_t after_sequence,
                                                                      const std::vector<std::string>& kinds,
                                                                      std::int64_t limit) const;

 private:
  struct Attached;
  void journal_codex_events(PageEmitter& page, const std::string& session_id,
                            const std::vector<std::pair<std::string, nlohmann::json>>& events,
                            storage::HeldConnection* writer, storage::Durability durability) const noexcept;

  std::shared_ptr<const Attached> runtime_;
};

}  // namespace orvex::session
