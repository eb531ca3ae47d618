#include "cloud/vantel/ingestion.h"

#include <limits>
#include <utility>

#include "core/digest.h"
#include "core/error.h"
#include "core/json.h"
#include "core/report.h"
#include "core/text.h"
#include "core/time.h"
#include "session/runtime_target.h"
#include "session/session_run.h"
#include "session/session_service.h"
#include "storage/journal.h"

namespace orvex::cloud::vantel {

namespace {

using storage::AppEvent;
using storage::Connection;
using storage::EventAppend;
using storage::EventSource;

constexpr std::string_view kSource = "vantel";
constexpr std::int64_t kMaxSigned = std::numeric_limits<std::int64_t>::max();

std::string metadata_text(const nlohmann::json& metadata) { return json::dump_compact(metadata); }

// The replay check of an event at or below the committed cursor: its journal row must exist
// under the derived id (or the remote id itself).
void verify_replay(Connection& conn, std::string_view session_id, const NormalizedVantelEvent& event) {
  std::optional<std::string> stored = conn.query_optional<std::string>(
      "SELECT event_id FROM events WHERE session_id = ?1 AND source = ?2 AND remote_sequence = ?3", session_id,
      kSource, static_cast<std::int64_t>(event.sequence));
  if (!stored) throw Error("Vantel replay is older than the cursor but is not persisted");
  if (*stored != journal_event_id(session_id, event.event_id) && *stored != event.event_id) {
    throw Error("Vantel replay changed the event identity");
  }
}

std::vector<AppEvent> apply_events(Connection& conn, std::string_view session_id, const PollUpdate::Events& page) {
  VantelIngestionState state = load_state(conn, session_id);
  const std::string expected_runtime = state.remote_id.value_or("");
  std::uint64_t cursor = state.cursor;
  std::vector<AppEvent> appended;
  for (const NormalizedVantelEvent& event : page.events) {
    if (event.runtime_id != expected_runtime) throw Error("Vantel event runtime identity drifted");
    if (event.sequence <= cursor) {
      verify_replay(conn, session_id, event);
      continue;
    }
    if (event.sequence != cursor + 1) throw Error("Vantel event sequence gap after " + std::to_string(cursor));
    if (event.sequence > static_cast<std::uint64_t>(kMaxSigned)) {
      throw Error("Vantel remote sequence exceeds SQLite range");
    }
    if (event.state_generation > static_cast<std::uint64_t>(kMaxSigned)) {
      throw Error("Vantel state generation exceeds SQLite range");
    }
    EventAppend append;
    append.remote_sequence = static_cast<std::int64_t>(event.sequence);
    append.kind = event.event_kind;
    append.event_id = journal_event_id(session_id, event.event_id);
    append.session_id = std::string(session_id);
    if (!is_blank(event.command_id)) append.command_id = event.command_id;
    append.created_at = event.created_at;
    append.payload = event.payload;
    append.source = EventSource::Vantel;
    AppEvent stored = storage::append_event(conn, append, session::ensure_placeholder_session);
    conn.execute(
        "UPDATE sessions SET state_generation = MAX(COALESCE(state_generation, 0), ?1), status = CASE WHEN status IN "
        "('created', 'ready', 'interrupted') THEN 'running' ELSE status END, updated_at = ?2 WHERE id = ?3",
        static_cast<std::int64_t>(event.state_generation), time::now_rfc3339(), session_id);
    appended.push_back(std::move(stored));
    cursor = event.sequence;
  }
  if (page.cursor != cursor) throw Error("Vantel poll cursor does not match the committed event page");
  conn.execute("UPDATE source_cursors SET cursor = ?1 WHERE session_id = ?2 AND source = ?3",
               static_cast<std::int64_t>(cursor), session_id, kSource);
  return appended;
}

std::vector<AppEvent> apply_projection(Connection& conn, std::string_view session_id,
                                       const RuntimeProjection& projection) {
  VantelIngestionState state = load_state(conn, session_id);
  if (projection.async_identity_drifted()) throw Error("Async Vantel compatibility identity drifted");
  const std::optional<std::string>& identity =
      projection.sync_session_id ? projection.sync_session_id : projection.async_runtime_id;
  if (!identity) throw Error("Vantel projection omitted runtime identity");
  if (!state.remote_id || *state.remote_id != *identity) throw Error("Vantel projection runtime identity drifted");
  if (projection.state_generation > static_cast<std::uint64_t>(kMaxSigned)) {
    throw Error("Vantel projection generation exceeds SQLite range");
  }
  const auto generation = static_cast<std::int64_t>(projection.state_generation);
  if (state.state_generation && generation < *state.state_generation) {
    throw Error("Vantel projection generation regressed");
  }
  nlohmann::json value = projection;
  std::string status(canonical_session_status(projection.status));
  nlohmann::json metadata = load_metadata(conn, session_id);
  nlohmann::json& entry = object_entry(metadata);
  auto stored = entry.find("projection");
  if (state.state_generation == generation && state.status == status && stored != entry.end() && *stored == value) {
    return {};
  }
  entry["projection"] = value;
  entry.erase("lastDiagnostic");
  conn.execute("UPDATE sessions SET status = ?1, state_generation = ?2, metadata_json = ?3, updated_at = ?4 WHERE id = ?5",
               status, generation, metadata_text(metadata), time::now_rfc3339(), session_id);
  EventAppend append;
  append.kind = "vantel.projection_updated";
  append.session_id = std::string(session_id);
  append.payload = std::move(value);
  append.source = EventSource::Vantel;
  return {storage::append_event(conn, append, session::ensure_placeholder_session)};
}

// A retry or a stop as a diagnostic of the session: its text in the metadata, the status for a
// stop, and a journal event whose kind is the code.
std::vector<AppEvent> apply_diagnostic(Connection& conn, const VantelIngestionState& state, std::string_view code,
                                       nlohmann::json details, const std::string& text,
                                       std::optional<std::string_view> terminal_status) {
  nlohmann::json metadata = load_metadata(conn, state.session_id);
  object_entry(metadata)["lastDiagnostic"] = text;
  const std::string now = time::now_rfc3339();
  if (terminal_status) {
    conn.execute("UPDATE sessions SET status = ?1, metadata_json = ?2, updated_at = ?3 WHERE id = ?4", *terminal_status,
                 metadata_text(metadata), now, state.session_id);
  } else {
    conn.execute("UPDATE sessions SET metadata_json = ?1, updated_at = ?2 WHERE id = ?3", metadata_text(metadata), now,
                 state.session_id);
  }
  EventAppend append;
  append.kind = std::string(code);
  append.session_id = state.session_id;
  append.payload = std::move(details);
  append.source = EventSource::Vantel;
  return {storage::append_event(conn, append, session::ensure_placeholder_session)};
}

// The runtime target attach writes: the binding's mode, and the bound ids of a stored research-
// agent target of the same mode, so that attaching never loses what the session was created for.
session::RuntimeTarget attached_target(const std::optional<std::string>& stored_target, session::VantelMode mode) {
  session::VantelTarget target{mode, std::nullopt};
  if (stored_target) {
    std::optional<nlohmann::json> value = json::try_parse_value(*stored_target);
    session::RuntimeTarget stored = value ? session::RuntimeTarget::from_json_value_lenient(*value) : session::RuntimeTarget{};
    if (const auto* vantel = std::get_if<session::VantelTarget>(&stored.value()); vantel && vantel->mode == mode) {
      target.binding = vantel->binding;
    }
  }
  return target;
}

// Reports a retry or a stop to the diagnostics service, beside the session's own journal event.
void report_remote_diagnostic(diagnostics::DiagnosticsService* service, const std::string& session_id,
                              const PollUpdate& update) {
  if (!service) return;
  using diagnostics::DiagnosticInput;
  using diagnostics::Severity;
  std::optional<DiagnosticInput> input;
  if (const auto* retry = std::get_if<PollUpdate::Retry>(&update.value)) {
    input = DiagnosticInput::make(Severity::warn, "provider", "vantel.poll.retry", "vantel_poll_retry", retry->message);
    input->retryable = true;
    input->details = {{"attempt", retry->attempt}, {"delayMs", retry->delay_ms}};
  } else if (const auto* stopped = std::get_if<PollUpdate::Stopped>(&update.value)) {
    bool refused = stopped->reason == "authentication_failed";
    input = DiagnosticInput::make(Severity::error, "provider",
                                  refused ? "vantel.authentication.failed" : "vantel.poll.stopped",
                                  refused ? "vantel_authentication_failed" : "vantel_poll_stopped",
                                  refused ? "Orvex Cloud refused the research-agent key; sign in again to resume polling"
                                          : "Vantel polling stopped: " + stopped->reason);
    input->retryable = !refused;
    input->details = {{"reason", stopped->reason}};
  }
  if (!input) return;
  input->correlation.session_id = session_id;
  service->emit(std::move(*input));
}

void report_ingestion_failure(diagnostics::DiagnosticsService* service, const std::string& session_id,
                              const Error& failure) {
  std::string message = "Vantel ingestion stopped for session " + session_id + ": " + failure.chain();
  if (!service) {
    report(message);
    return;
  }
  auto input = diagnostics::DiagnosticInput::make(diagnostics::Severity::error, "provider", "vantel.ingestion.failed",
                                                  "vantel_ingestion_failed", message);
  input.correlation.session_id = session_id;
  service->emit(std::move(input));
}

// The ingestion task: applies each update in arrival order and hands the committed events on.
// Ends without error when the poll task has gone and everything queued is applied, or when its
// stop is requested; ends with the first failure (its channel ends dropped with it).
void consume(std::string session_id, storage::Database database, PollUpdates::Receiver updates,
             JournalEvents::Sender events, std::shared_ptr<diagnostics::DiagnosticsService> diagnostics,
             std::stop_token stop) {
  for (;;) {
    Recv<PollUpdate> next = updates.recv(stop);
    if (!next) return;
    std::vector<AppEvent> appended;
    try {
      appended = apply(database, session_id, *next);
    } catch (...) {
      Error failure = to_error(std::current_exception());
      report_ingestion_failure(diagnostics.get(), session_id, failure);
      throw failure;
    }
    report_remote_diagnostic(diagnostics.get(), session_id, *next);
    // An event the relay can no longer take is dropped; ingestion goes on.
    for (AppEvent& event : appended) events.send(std::move(event));
  }
}

}  // namespace

std::string journal_event_id(std::string_view session_id, std::string_view remote_event_id) {
  Sha256 digest;
  digest.update(session_id);
  digest.update(std::string_view("\0", 1));
  digest.update(remote_event_id);
  return "evt_vantel_" + digest.finish_hex().substr(0, 32);
}

std::string_view canonical_session_status(std::string_view remote_status) {
  std::string status = ascii_lower(trim(remote_status));
  if (status.empty()) return "ready";
  for (std::string_view word : {"active", "running", "working"}) {
    if (status == word) return "running";
  }
  for (std::string_view word : {"paused", "stopped", "interrupted", "needs_input", "awaiting_input"}) {
    if (status == word) return "interrupted";
  }
  for (std::string_view word : {"error", "failed"}) {
    if (status == word) return "failed";
  }
  for (std::string_view word : {"closed", "complete", "completed", "succeeded", "canceled", "cancelled"}) {
    if (status == word) return "closed";
  }
  return "ready";
}

nlohmann::json& object_entry(nlohmann::json& metadata) {
  if (!metadata.is_object()) metadata = nlohmann::json::object();
  nlohmann::json& entry = metadata["vantel"];
  if (!entry.is_object()) entry = nlohmann::json::object();
  return entry;
}

VantelIngestionState load_state(Connection& conn, std::string_view session_id) {
  return with_context("load Vantel ingestion state", [&] {
    storage::Statement row = conn.prepare(
        "SELECT s.remote_id, s.status, s.state_generation, COALESCE(c.cursor, 0), s.metadata_json FROM sessions s "
        "LEFT JOIN source_cursors c ON c.session_id = s.id AND c.source = ?1 WHERE s.id = ?2");
    row.bind_all(kSource, session_id);
    if (!row.step()) throw Error("session not found: " + std::string(session_id));
    VantelIngestionState state;
    state.session_id = std::string(session_id);
    state.remote_id = row.column<std::optional<std::string>>(0);
    state.status = row.column<std::string>(1);
    state.state_generation = row.column<std::optional<std::int64_t>>(2);
    std::int64_t cursor = row.column<std::int64_t>(3);
    state.cursor = cursor < 0 ? 0 : static_cast<std::uint64_t>(cursor);
    if (std::optional<nlohmann::json> metadata = json::try_parse_value(row.column<std::string>(4))) {
      const nlohmann::json* text = json::lookup(*metadata, "/vantel/lastDiagnostic");
      if (text && text->is_string()) state.last_diagnostic = text->get<std::string>();
    }
    return state;
  });
}

nlohmann::json load_metadata(Connection& conn, std::string_view session_id) {
  std::optional<std::string> text =
      conn.query_optional<std::string>("SELECT metadata_json FROM sessions WHERE id = ?1", session_id);
  if (!text) throw Error("session not found: " + std::string(session_id));
  std::optional<nlohmann::json> value = json::try_parse_value(*text);
  return value ? std::move(*value) : nlohmann::json::object();
}

VantelIngestionState attach_session(Connection& conn, const VantelSessionBinding& binding) {
  const std::string& remote = binding.remote_runtime_id;
  if (binding.is_async) {
    std::optional<std::string> bound = conn.query_optional<std::string>(
        "SELECT id FROM sessions WHERE remote_id = ?1 AND ( runtime_target_kind = 'vantel' OR "
        "json_extract(target_json, '$.kind') = 'vantel' ) AND ( json_extract(target_json, '$.mode') = 'async' OR "
        "json_extract(target_json, '$.vantel.runtimeKind') = 'async' ) ORDER BY updated_at DESC, id ASC LIMIT 1",
        remote);
    if (bound && *bound != binding.local_session_id) {
      throw Error("Async Vantel runtime " + remote + " is already bound to local session " + *bound);
    }
  }
  std::optional<std::string> stored_target;
  nlohmann::json metadata = nlohmann::json::object();
  {
    storage::Statement row = conn.prepare("SELECT remote_id, target_json, metadata_json FROM sessions WHERE id = ?1");
    row.bind_all(binding.local_session_id);
    if (row.step()) {
      std::optional<std::string> stored_remote = row.column<std::optional<std::string>>(0);
      if (stored_remote && *stored_remote != remote) {
        throw Error("Vantel session is already bound to a different remote runtime");
      }
      stored_target = row.column<std::optional<std::string>>(1);
      if (std::optional<nlohmann::json> value = json::try_parse_value(row.column<std::string>(2))) {
        metadata = std::move(*value);
      }
    }
  }
  nlohmann::json& entry = object_entry(metadata);
  entry["runtimeKind"] = binding.is_async ? "async" : "sync";
  entry["runtimeId"] = remote;
  const std::string title = binding.title ? *binding.title : "Vantel " + remote;
  session::RuntimeTarget target =
      attached_target(stored_target, binding.is_async ? session::VantelMode::Async : session::VantelMode::Sync);
  session::bind_remote_session(conn, session::RemoteSessionBinding{binding.local_session_id, title, std::move(target),
                                                                  remote, std::move(metadata)});
  conn.execute(
      "INSERT INTO source_cursors(session_id, source, cursor) VALUES (?1, ?2, 0) ON CONFLICT(session_id, source) DO "
      "NOTHING",
      binding.local_session_id, kSource);
  return load_state(conn, binding.local_session_id);
}

std::vector<AppEvent> apply_update(Connection& conn, std::string_view session_id, const PollUpdate& update) {
  if (const auto* page = std::get_if<PollUpdate::Events>(&update.value)) return apply_events(conn, session_id, *page);
  if (const auto* projection = std::get_if<RuntimeProjection>(&update.value)) {
    return apply_projection(conn, session_id, *projection);
  }
  VantelIngestionState state = load_state(conn, session_id);
  if (const auto* retry = std::get_if<PollUpdate::Retry>(&update.value)) {
    nlohmann::json details = {{"attempt", retry->attempt}, {"delayMs", retry->delay_ms}, {"message", retry->message}};
    return apply_diagnostic(conn, state, "vantel.poll_retry", std::move(details), retry->message, std::nullopt);
  }
  const auto& stopped = std::get<PollUpdate::Stopped>(update.value);
  bool refused = stopped.reason == "authentication_failed";
  nlohmann::json details = {{"reason", stopped.reason}, {"recoverable", !refused}};
  return apply_diagnostic(conn, state, refused ? "vantel.authentication_failed" : "vantel.poll_stopped",
                          std::move(details), stopped.reason, "interrupted");
}

VantelIngestionState attach(const storage::Database& database, const VantelSessionBinding& binding) {
  return database.run_transaction([&](Connection& conn) { return attach_session(conn, binding); });
}

std::vector<AppEvent> apply(const storage::Database& database, std::string_view session_id, const PollUpdate& update) {
  return database.run_transaction([&](Connection& conn) { return apply_update(conn, session_id, update); });
}

void relay_events(JournalEvents::Receiver events, const storage::CommittedEvents& broadcast) {
  for (;;) {
    Recv<AppEvent> next = events.recv();
    if (!next) return;
    broadcast.send(std::move(*next));  // nobody listening: dropped
  }
}

VantelProviderManager::VantelProviderManager(std::shared_ptr<VantelRuntime> runtime, storage::Database database,
                                             std::shared_ptr<diagnostics::DiagnosticsService> diagnostics)
    : runtime_(std::move(runtime)), database_(std::move(database)), diagnostics_(std::move(diagnostics)) {}

VantelProviderManager::~VantelProviderManager() {
  try {
    shutdown();
  } catch (...) {
    // Each failure was reported when its task ended.
  }
}

bool VantelProviderManager::start(VantelSessionBinding binding, PollConfig config, JournalEvents::Sender events,
                                  RuntimeKind kind) {
  if ((kind == RuntimeKind::Async) != binding.is_async) {
    throw Error("Vantel binding kind does not match the requested poller");
  }
  if (is_blank(binding.local_session_id)) throw Error("Vantel local session id is required");
  if (is_blank(binding.remote_runtime_id)) throw Error("Vantel remote runtime id is required");
  VantelIngestionState state = attach(database_, binding);
  std::shared_ptr<const VantelClient> client = runtime_->client();

  auto [updates, received] = PollUpdates::bounded(64);
  PollTarget target{kind, binding.remote_runtime_id};
  if (!runtime_->poller().ensure(binding.local_session_id, std::move(client), std::move(target), config, state.cursor,
                                 std::move(updates))) {
    return false;
  }
  Task<void> consumer = process_pool().spawn_blocking(
      [session_id = binding.local_session_id, database = database_, received = std::move(received),
       events = std::move(events), diagnostics = diagnostics_](std::stop_token stop) mutable {
        // Moved into the call, so that both channel ends go when the task ends.
        consume(std::move(session_id), std::move(database), std::move(received), std::move(events),
                std::move(diagnostics), std::move(stop));
      });
  std::lock_guard lock(mutex_);
  auto found = consumers_.find(binding.local_session_id);
  if (found != consumers_.end()) {
    found->second.request_stop();
    found->second = std::move(consumer);
  } else {
    consumers_.emplace(binding.local_session_id, std::move(consumer));
  }
  return true;
}

void VantelProviderManager::shutdown() {
  runtime_->poller().shutdown();
  std::unordered_map<std::string, Task<void>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(consumers_);
  }
  std::optional<Error> first;
  for (auto& [session_id, task] : taken) {
    try {
      task.get();
    } catch (const Error& failure) {
      if (!first) first = failure;
    } catch (...) {
      if (!first) first = to_error(std::current_exception()).context("join Vantel ingestion consumer");
    }
  }
  if (first) throw *first;
}

std::size_t VantelProviderManager::consumer_count() const {
  std::lock_guard lock(mutex_);
  return consumers_.size();
}

}  // namespace orvex::cloud::vantel
