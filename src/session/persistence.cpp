/*
 * Stores the agent side's sessions, runs and events through one shared, immutable bundle of
 * services, and checks for that bundle before each use. An event normally goes to the journal
 * first and then to the broadcast, whose forwarder shows it on the page. The notify functions fall
 * back to emitting straight to the page when journaling throws or there is no bundle, while
 * append_boundary_event does so just without a bundle. Functions marked noexcept catch everything
 * inside, and the plain forwards let errors through.
 */
#include "session/persistence.h"

#include "core/error.h"
#include "core/ids.h"
#include "core/json_members.h"
#include "core/report.h"
#include "core/time.h"
#include "usage/usage_records.h"

namespace orvex::session {
namespace {

using storage::AppEvent;
using storage::EventSource;

// A failure this wrapper does not pass on still goes to standard error, never silently away.
void report(std::string_view what, const std::exception& e) noexcept {
  // Building the text can itself throw, and an exception leaving a noexcept function would end the
  // process.
  try {
    // The application's own Error carries a chain of causes, which what() alone is not relied on
    // to show.
    const auto* error = dynamic_cast<const Error*>(&e);
    orvex::report(std::string(what) + ": " + (error ? error->chain() : std::string(e.what())));
  } catch (...) {
  }
}

/// Sends `event` to the page as "runtime:event" with `origin`; a failed emit is ignored.
void emit_ephemeral(PageEmitter& page, EventOrigin origin, const AppEvent& event) noexcept {
  try {
    page.emit(kRuntimeEvent, runtime_event_text(origin, event));
  } catch (...) {
  }
}

/// The diagnostic code for the reason of an unhealthy session.
std::string_view unhealthy_code(std::string_view reason) {
  // The match is a case-sensitive substring search. "stream stalled" and "idle timeout" give
  // provider_stalled, while "process exited" and the default "unhealthy" give
  // provider_disconnected.
  if (reason.find("stall") != std::string_view::npos || reason.find("idle") != std::string_view::npos) {
    return "provider_stalled";
  }
  return "provider_disconnected";
}

}  // namespace

// The state behind an attached handle. Copies of the handle share one instance through a
// shared_ptr to const, so it lives until the last copy is gone and is not replaced after
// construction.
struct SessionPersistence::Attached {
  PersistenceRuntime runtime;
  SessionService sessions;
  RunService runs;
  storage::EventJournal journal;
  usage::UsageRecordsRepository usage;
};

AppEvent append_and_broadcast(const storage::Database& database, const storage::CommittedEvents& events,
                              const storage::EventAppend& append) {
  // The send comes after append has returned, so an append that throws leaves nothing broadcast.
  AppEvent stored = storage::EventJournal(database, ensure_placeholder_session).append(append);
  events.send(stored);
  return stored;
}

AppEvent ephemeral_app_event(const std::string& session_id, EventSource source, std::string kind,
                             nlohmann::json payload) {
  AppEvent event;
  // Sequence 0 marks an event that has no journal row. Fields not assigned in this function keep
  // their defaults.
  event.sequence = 0;
  event.event_id = "evt_" + uuid_v4();
  event.session_id = session_id;
  event.source = source;
  event.kind = std::move(kind);
  event.payload = std::move(payload);
  event.created_at = time::now_rfc3339();
  return event;
}

SessionPersistence::SessionPersistence(PersistenceRuntime runtime) {
  // The copy must be taken before runtime is moved. Braced initializers run left to right, so the
  // services after the first one would otherwise be built from a moved-from database.
  storage::Database database = runtime.database;
  runtime_ = std::make_shared<const Attached>(
      Attached{std::move(runtime), SessionService(database), RunService(database),
               storage::EventJournal(database, ensure_placeholder_session), usage::UsageRecordsRepository(database)});
}

std::optional<DomainMutation<SessionRecord>> SessionPersistence::create_or_update_session(
    const SessionCreate& input) const {
  if (!runtime_) return std::nullopt;
  return runtime_->sessions.create_or_update(input);
}

std::optional<SessionRecord> SessionPersistence::get_session(const std::string& id) const {
  if (!runtime_) return std::nullopt;
  return runtime_->sessions.get(id);
}

std::optional<AppEvent> SessionPersistence::append_and_broadcast(const storage::EventAppend& append) const {
  if (!runtime_) return std::nullopt;
  // The namespace qualification is needed because the member functions of the same name hide the
  // free one inside the class.
  return session::append_and_broadcast(runtime_->runtime.database, runtime_->runtime.events, append);
}

std::optional<AppEvent> SessionPersistence::append_and_broadcast(
    const storage::EventAppend& append, const std::function<void(const AppEvent&)>& inserted) const {
  if (!runtime_) return std::nullopt;
  // The callback runs before the commit and the broadcast follows once the append has returned, so
  // receivers of the broadcast hear of the event later than the callback does.
  AppEvent stored = runtime_->journal.append_announced(append, inserted);
  runtime_->runtime.events.send(stored);
  return stored;
}

// Does no journaling of its own; the caller must have committed the event, or receivers would see
// one that a later read of the journal does not return.
void SessionPersistence::broadcast_committed(const AppEvent& event) const {
  if (runtime_) runtime_->runtime.events.send(event);
}

std::optional<DomainMutation<SessionRecord>> SessionPersistence::set_title(const std::string& id,
                                                                           const std::string& title,
                                                                           TitleOrigin origin) const {
  if (!runtime_) return std::nullopt;
  return runtime_->sessions.set_title(id, title, origin);
}

// An empty result can mean no runtime or a failed change. The caller cannot tell them apart; for
// standard exceptions the reason goes to the error report.
std::optional<DomainMutation<SessionRecord>> SessionPersistence::transition_session(
    const std::string& id, SessionStatus status, EventSource source, const nlohmann::json& detail) const noexcept {
  if (!runtime_) return std::nullopt;
  try {
    return runtime_->sessions.transition(id, status, source, detail);
  } catch (const std::exception& e) {
    report("session " + id + " not moved to " + std::string(status_text(status)), e);
  } catch (...) {
  }
  return std::nullopt;
}

void SessionPersistence::notify_codex_event(PageEmitter& page, const std::string& session_id,
                                            const std::string& kind, const nlohmann::json& payload) const noexcept {
  // Used just by the direct emit at the end. It is worked out from the kind in the same way as for
  // a journaled codex event, so both routes show the same origin.
  const EventOrigin origin = origin_for_boundary_kind(kind);
  // Done before the journal is tried, so a failed append does not cost the diagnostic.
  if (kind == "session/unhealthy") diagnose_unhealthy(session_id, payload);
  try {
    storage::EventAppend append;
    append.session_id = session_id;
    append.source = EventSource::Codex;
    append.kind = kind;
    append.payload = payload;
    // Without a runtime the result is empty and control falls through to the direct emit, as it
    // does after a caught exception. Returning here keeps a journaled event from being emitted a
    // second time.
    if (append_and_broadcast(append)) return;  // the runtime's forwarder sends the broadcast copy
  } catch (const std::exception& e) {
    report("journal " + kind + " of session " + session_id + ", shown without a journal row", e);
  } catch (...) {
  }
  // emit_ephemeral catches its own failures, but its arguments are built out here, and making the
  // id or copying the payload can throw.
  try {
    emit_ephemeral(page, origin, ephemeral_app_event(session_id, EventSource::Codex, kind, payload));
  } catch (...) {
  }
}

void SessionPersistence::notify_codex_events(
    PageEmitter& page, const std::string& session_id,
    const std::vector<std::pair<std::string, nlohmann::json>>& events, storage::Durability durability) const noexcept {
  // notify_codex_event takes no durability, so it serves a single event just when synced is asked
  // for. One event with another durability still goes through the batch, which passes the setting
  // on.
  if (events.size() == 1 && durability == storage::Durability::synced) {
    return notify_codex_event(page, session_id, events.front().first, events.front().second);
  }
  journal_codex_events(page, session_id, events, nullptr, durability);
}

void SessionPersistence::notify_codex_events(PageEmitter& page, const std::string& session_id,
                                             const std::vector<std::pair<std::string, nlohmann::json>>& events,
                                             storage::HeldConnection& writer,
                                             storage::Durability durability) const noexcept {
  // Even a single event takes the batch route here, since that is the one that can use the
  // caller's connection.
  journal_codex_events(page, session_id, events, &writer, durability);
}

// Shared body of both batch overloads. A null writer means that the journal is called without a
// held connection; a given one is borrowed for the call and not kept.
void SessionPersistence::journal_codex_events(PageEmitter& page, const std::string& session_id,
                                              const std::vector<std::pair<std::string, nlohmann::json>>& events,
                                              storage::HeldConnection* writer,
                                              storage::Durability durability) const noexcept {
  // An empty list opens no transaction and emits nothing.
  if (events.empty()) return;
  try {
    if (runtime_) {
      std::vector<storage::EventAppend> appends;
      appends.reserve(events.size());
      for (const auto& [kind, payload] : events) {
        // Diagnostics go out while the batch is being assembled, so they are sent even if the
        // write below then fails. Without a runtime this is skipped, as there would be no service
        // to receive them.
        if (kind == "session/unhealthy") diagnose_unhealthy(session_id, payload);
        storage::EventAppend& append = appends.emplace_back();
        append.session_id = session_id;
        append.source = EventSource::Codex;
        append.kind = kind;
        append.payload = payload;
      }
      std::vector<AppEvent> stored = writer ? runtime_->journal.append_batch(*writer, appends, durability)
                                            : runtime_->journal.append_batch(appends, durability);
      // Broadcasting starts after the whole batch is stored and follows the order in which the
      // journal returned the events.
      for (const AppEvent& event : stored) runtime_->runtime.events.send(event);
      return;
    }
  } catch (const std::exception& e) {
    report("journal " + std::to_string(events.size()) + " events of session " + session_id +
               ", shown without journal rows",
           e);
  } catch (...) {
  }
  // Reached without a runtime or after a failure. The batch is one transaction, so if storing
  // three events fails, all three are emitted here with sequence 0. Each has its own try, so one
  // that cannot be built does not hold back the next.
  for (const auto& [kind, payload] : events) {
    try {
      emit_ephemeral(page, origin_for_boundary_kind(kind), ephemeral_app_event(session_id, EventSource::Codex, kind, payload));
    } catch (...) {
    }
  }
}

// With a runtime there is no fallback to the page: a journal error reaches the caller, who must be
// ready for it. This differs from the notify functions, which hide such errors.
void SessionPersistence::append_boundary_event(PageEmitter& page, const std::string& session_id, EventSource source,
                                               const std::string& kind, const nlohmann::json& payload) const {
  if (runtime_) {
    storage::EventAppend append;
    append.session_id = session_id;
    append.source = source;
    append.kind = kind;
    append.payload = payload;
    append_and_broadcast(append);
    return;
  }
  // The kind matters for codex alone. A codex "message.delta" counts as the provider's, while the
  // same kind from another source counts as the desktop's.
  const EventOrigin origin = source == EventSource::Codex ? origin_for_boundary_kind(kind) : EventOrigin::Desktop;
  emit_ephemeral(page, origin, ephemeral_app_event(session_id, source, kind, payload));
}

void SessionPersistence::diagnose_unhealthy(const std::string& session_id,
                                            const nlohmann::json& payload) const noexcept {
  // The diagnostics pointer may be null even with a runtime attached, so both are tested.
  if (!runtime_ || !runtime_->runtime.diagnostics) return;
  try {
    // A payload without a reason text is still reported, under "unhealthy". The reason chooses the
    // code and is also kept in the details.
    const std::string reason = json::text_member(payload, "reason").value_or("unhealthy");
    diagnostics::DiagnosticInput input = diagnostics::DiagnosticInput::make(
        diagnostics::Severity::error, "provider", "provider.session.unhealthy", std::string(unhealthy_code(reason)),
        json::text_member(payload, "message").value_or("the provider session became unhealthy"));
    input.retryable = true;
    input.correlation.session_id = session_id;
    input.details = nlohmann::json{{"reason", reason}};
    runtime_->runtime.diagnostics->emit(std::move(input));
  } catch (...) {
  }
}

void SessionPersistence::report_diagnostic(diagnostics::DiagnosticInput input) const noexcept {
  if (!runtime_ || !runtime_->runtime.diagnostics) return;
  try {
    runtime_->runtime.diagnostics->emit(std::move(input));
  } catch (...) {
  }
}

std::optional<DomainMutation<RunRecord>> SessionPersistence::start_run(const RunCreate& input) const {
  if (!runtime_) return std::nullopt;
  return runtime_->runs.start(input);
}

const storage::Database* SessionPersistence::database() const {
  // The pointer leads into the shared state and is valid only while some copy of this handle keeps
  // that state alive. The caller must not delete it.
  return runtime_ ? &runtime_->runtime.database : nullptr;
}

std::optional<RunRecord> SessionPersistence::get_run(const std::string& run_id) const {
  if (!runtime_) return std::nullopt;
  return runtime_->runs.get(run_id);
}

std::optional<DomainMutation<RunRecord>> SessionPersistence::transition_run(
    const std::string& run_id, RunStatus status, const std::optional<nlohmann::json>& outcome,
    EventSource source) const {
  if (!runtime_) return std::nullopt;
  return runtime_->runs.transition(run_id, status, outcome, source);
}

std::optional<DomainMutation<RunRecord>> SessionPersistence::interrupt_active_run(
    const std::string& session_id, EventSource source, const std::optional<nlohmann::json>& outcome) const {
  if (!runtime_) return std::nullopt;
  std::optional<SessionRecord> session = runtime_->sessions.get(session_id);
  // The run's id comes from the session record, so the caller needs just the session. Without an
  // active run no transition is attempted; errors from the lookup or the transition pass through.
  if (!session || !session->active_run_id) return std::nullopt;
  return runtime_->runs.transition(*session->active_run_id, RunStatus::Interrupted, outcome, source);
}

std::optional<DomainMutation<SessionRecord>> SessionPersistence::set_presentation(
    const std::string& id, const PresentationChange& emotion, const PresentationChange& summary) const {
  if (!runtime_) return std::nullopt;
  return runtime_->sessions.set_presentation(id, emotion, summary);
}

// True means that the write returned without throwing. A failed write is an exception, not false.
bool SessionPersistence::record_usage(const usage::UsageRecord& record) const {
  if (!runtime_) return false;
  runtime_->usage.record(record);
  return true;
}

std::optional<std::vector<AppEvent>> SessionPersistence::session_events_after(const std::string& session_id,
                                                                              std::int64_t after_sequence,
                                                                              std::int64_t limit) const {
  // The empty optional stands for a missing runtime, which keeps that case apart from an empty
  // list of events.
  if (!runtime_) return std::nullopt;
  return runtime_->journal.session_events_after(session_id, after_sequence, limit);
}

std::optional<std::vector<AppEvent>> SessionPersistence::events_of_kinds_after(std::int64_t after_sequence,
                                                                               const std::vector<std::string>& kinds,
                                                                               std::int64_t limit) const {
  if (!runtime_) return std::nullopt;
  return runtime_->journal.events_of_kinds_after(after_sequence, kinds, limit);
}

}  // namespace orvex::session
