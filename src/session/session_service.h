// SessionService writes and reads the session records of agent conversations and hosted
// research-agent sessions: it creates and updates them, moves them along the session status
// table, sets their title and their presentation (the mascot's emotion and a short summary).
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
std::string_view session_kind_word(SessionKind kind);

/// How a title came about. A session whose metadata has no "titleOrigin" text counts as
/// "legacy", a word this service never stores.
enum class TitleOrigin { Default, Automatic, Manual };
/// "default", "automatic" or "manual".
std::string_view title_origin_word(TitleOrigin origin);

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
