// SessionService writes and reads the session records of agent conversations and hosted
// research-agent sessions: it creates and updates them, moves them along the session status
// table, sets their title and their presentation (the mascot's emotion and a short summary).
// This file is the one writer of the `sessions` table: the journal, the visual registry, the
// hosted research agent's ingestion and the legacy import make their rows through the free
// functions below.
//
// Every mutation runs in one immediate transaction on a blocking worker, journals its event in
// that transaction with append_event, and returns a DomainMutation; it never broadcasts, so the
// caller sends the event to the page after the call returns. Reads take no transaction. The
// service holds only the shared Database handle: cheap to copy, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/records.h"
#include "session/runtime_target.h"
#include "session/session_run.h"
#include "storage/app_event.h"
#include "storage/database.h"

namespace orvex::session {

/// A session's own kind: an agent conversation or a hosted research-agent session.
enum class SessionKind { Codex, Vantel };
/// "codex" or "vantel".
std::string_view session_kind_text(SessionKind kind);

/// How a title came about. A session whose metadata has no "titleOrigin" text counts as
/// "legacy", a word this service never stores.
enum class TitleOrigin { Default, Automatic, Manual };
/// "default", "automatic" or "manual".
std::string_view title_origin_text(TitleOrigin origin);

/// The input of create_or_update.
struct SessionCreate {
  std::string id;     ///< identifier rule of check_id
  std::string title;  ///< must hold a visible character; stored as given
  SessionKind kind = SessionKind::Codex;
  RuntimeTarget target;
  std::optional<std::string> project_id;       ///< absent keeps an existing session's value
  std::optional<std::string> remote_id;        ///< likewise
  std::optional<std::string> codex_thread_id;  ///< likewise
  SessionStatus status = SessionStatus::Created;
  std::optional<std::int64_t> state_generation;  ///< likewise
  nlohmann::json metadata = nlohmann::json::object();  ///< replaces the stored metadata whole
  storage::EventSource source = storage::EventSource::Local;
};

/// One part of a presentation change: leave the member, remove it, or set it.
struct PresentationChange {
  enum class Op { Keep, Clear, Set };
  Op op = Op::Keep;
  std::string value;  ///< for Set

  static PresentationChange keep() { return {}; }
  static PresentationChange clear() { return {Op::Clear, {}}; }
  static PresentationChange set(std::string value) { return {Op::Set, std::move(value)}; }
};

/// Makes sure `sessions` holds a row for `session_id`, on the caller's connection and inside its
/// transaction. An id without one gets a placeholder session: title "Session {id}", kind
/// "codex", the default runtime target (local, kDefaultLocalModel, no adapter), status
/// "created", cursor 0, metadata {}, both timestamps now. No event announces it: the caller's
/// own event names the session. The journal calls it for an event of a session that has no row
/// (storage::SessionPlaceholder), the visual registry for a visual created in one.
void ensure_placeholder_session(storage::Connection& conn, std::string_view session_id);

/// A local session bound to a runtime of the hosted research agent.
struct RemoteSessionBinding {
  std::string id;
  std::string title;              ///< used only when the session is new
  RuntimeTarget target;
  std::string remote_id;
  nlohmann::json metadata;        ///< replaces the stored metadata whole
};

/// On the caller's connection: inserts the session as a "vantel" session in status "ready",
/// or, when the id exists, replaces its remote id, kind, target and metadata and keeps its
/// title, status and cursor. Journals nothing; the caller does.
void bind_remote_session(storage::Connection& conn, const RemoteSessionBinding& binding);

/// The statement that copies one session row of the legacy runtime as it is: ?1 id, ?2 title,
/// ?3 target_json, ?4 project_id, ?5 remote_id, ?6 status, ?7 state_generation, ?8
/// latest_cursor, ?9 active_run_id, ?10 metadata_json, ?11 created_at, ?12 updated_at. A row
/// whose id is already stored is left as it is (no change).
storage::Statement prepare_legacy_session_copy(storage::Connection& conn);

class SessionService {
 public:
  explicit SessionService(storage::Database database) : database_(std::move(database)) {}

  /// Creates the session or updates it (its status change checked against the session table).
  /// Always writes and journals "session.created" or "session.updated" with {"status"}.
  /// Throws "session id must contain 1..=256 characters", "session title must not be empty",
  /// "unknown session status: {text}", "invalid session transition: {from} -> {to}".
  DomainMutation<SessionRecord> create_or_update(const SessionCreate& input) const;

  /// Moves the session to `status`, journaling "session.status_changed" with {"from", "to",
  /// "detail"}; the same status returns the session without event. Throws "session not found",
  /// "unknown session status: {text}", "invalid session transition: {from} -> {to}".
  DomainMutation<SessionRecord> transition(const std::string& id, SessionStatus status, storage::EventSource source,
                                           const nlohmann::json& detail) const;

  /// The session, or nullopt when no row has the id.
  std::optional<SessionRecord> get(const std::string& id) const;

  /// The `limit` most recently updated sessions, newest first (a negative limit: all).
  std::vector<SessionRecord> list(std::int64_t limit) const;

  /// Sets the trimmed title and its origin ("session.title_changed"). An automatic title only
  /// replaces a "default" one; an unchanged title and origin write nothing. Throws "session
  /// title must not be empty", "session not found", "session metadata must be an object".
  DomainMutation<SessionRecord> set_title(const std::string& id, const std::string& title,
                                          TitleOrigin origin) const;

  /// Changes the presentation members of the metadata ("session.presented"). Throws "emotion
  /// must be idle, thinking, working, or success", "summary must not be empty", "summary must be
  /// at most 7 words", "session not found", "session metadata must be an object".
  DomainMutation<SessionRecord> set_presentation(const std::string& id, const PresentationChange& emotion,
                                                 const PresentationChange& summary) const;

  const storage::Database& database() const { return database_; }

 private:
  storage::Database database_;
};

}  // namespace orvex::session
