// The event journal: the append-only `events` table. append_event is the one way a store writes
// an event, inside the immediate transaction that makes its change, so that the change and its
// event commit together; the owner broadcasts the returned event after COMMIT. Events of a
// session are numbered 1, 2, 3 ... without gaps and repeated deliveries of a mirrored event are
// dropped. The rows of `sessions` belong to the session area: a writer whose events may name a
// session that has no row yet passes the session area's placeholder writer, which the journal
// calls before it numbers the event.
//
// The readers page through the journal by cursor, always in ascending order. EventJournal is the
// handle for callers without a transaction of their own: each call runs on a fresh connection
// on a blocking worker and waits for it. It is a small value, safe to copy and share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/app_event.h"
#include "storage/database.h"

namespace orvex::storage {

/// What a writer hands to the journal; the journal turns it into an AppEvent.
struct EventAppend {
  std::optional<std::string> event_id;    ///< absent: "evt_" + a new random UUID v4
  std::optional<std::string> created_at;  ///< absent: the current UTC time (RFC 3339); stored as given
  std::optional<std::string> session_id;  ///< absent: no session and no session sequence
  std::optional<std::string> run_id;
  EventSource source = EventSource::Local;
  std::string kind;
  nlohmann::json payload;                      ///< any value, null included
  std::optional<std::int64_t> remote_sequence;  ///< with a session: drops repeated deliveries
  std::optional<std::string> command_id;
};

/// Makes sure `sessions` holds a row for a session id, on the caller's connection. The session
/// area provides the one such writer (session::ensure_placeholder_session).
using SessionPlaceholder = void (*)(Connection& conn, std::string_view session_id);

/// Appends one event on `conn`, which must hold an open immediate transaction; never begins,
/// commits or rolls back. When `session_id` and `remote_sequence` are both given and an event
/// with the same session, source and remote sequence is stored, returns that stored event and
/// writes nothing. With a session id, `placeholder` (when given) first makes sure the session
/// has a row; a session without one throws "session `{id}` has no row". A failed insert throws
/// "insert journal event"; the caller rolls back.
AppEvent append_event(Connection& conn, const EventAppend& append, SessionPlaceholder placeholder = nullptr);

/// The event with this sequence; any failure, a missing row included, carries "load event".
AppEvent load_event(Connection& conn, std::int64_t sequence);

// Readers on a connection; each is one SELECT and returns events in ascending order.

/// Events with sequence > after_sequence, the first `limit`.
std::vector<AppEvent> list_events_after(Connection& conn, std::int64_t after_sequence, std::int64_t limit);
/// As list_events_after, only events whose kind is one of `kinds`.
std::vector<AppEvent> list_events_of_kinds_after(Connection& conn, std::int64_t after_sequence,
                                                 const std::vector<std::string>& kinds, std::int64_t limit);
/// A session's events with session sequence > after_sequence, the first `limit`.
std::vector<AppEvent> list_session_events_after(Connection& conn, std::string_view session_id,
                                                std::int64_t after_sequence, std::int64_t limit);
/// A session's `limit` latest events with session sequence < before_sequence, ascending.
std::vector<AppEvent> list_session_events_before(Connection& conn, std::string_view session_id,
                                                 std::int64_t before_sequence, std::int64_t limit);
/// A session's `limit` latest events, ascending.
std::vector<AppEvent> list_session_events_tail(Connection& conn, std::string_view session_id, std::int64_t limit);

class EventJournal {
 public:
  /// A journal whose appends hand a session without a row to `placeholder` (append_event).
  explicit EventJournal(Database database, SessionPlaceholder placeholder = nullptr)
      : database_(std::move(database)), placeholder_(placeholder) {}

  const Database& database() const { return database_; }
  /// What appends hand a session without a row to (none: such an append fails).
  SessionPlaceholder placeholder() const { return placeholder_; }

  /// append_event in an immediate transaction of its own.
  AppEvent append(const EventAppend& append) const;
  /// As append(), calling `inserted` with the new event once its row is in and before the
  /// commit. The transaction holds SQLite's writer lock until it commits, so every event any
  /// writer appends after that call is numbered after this one, while the commit's sync to disk
  /// can overlap the caller's next step. The call returns only once committed.
  AppEvent append_announced(const EventAppend& append, const std::function<void(const AppEvent&)>& inserted) const;
  /// append_event for each element in order, all in one immediate transaction: the first
  /// failure rolls the whole batch back and is returned.
  std::vector<AppEvent> append_batch(const std::vector<EventAppend>& appends,
                                     Durability durability = Durability::synced) const;
  /// As append_batch, on `writer`'s connection and the calling thread (a writer that commits
  /// often keeps one; `writer` must be on this journal's database).
  std::vector<AppEvent> append_batch(HeldConnection& writer, const std::vector<EventAppend>& appends,
                                     Durability durability = Durability::synced) const;

  // The readers above, each on a fresh connection outside any transaction.
  std::vector<AppEvent> events_after(std::int64_t after_sequence, std::int64_t limit) const;
  /// An empty `kinds` gives an empty list without touching the database.
  std::vector<AppEvent> events_of_kinds_after(std::int64_t after_sequence, const std::vector<std::string>& kinds,
                                              std::int64_t limit) const;
  std::vector<AppEvent> session_events_after(const std::string& session_id, std::int64_t after_sequence,
                                             std::int64_t limit) const;
  std::vector<AppEvent> session_events_before(const std::string& session_id, std::int64_t before_sequence,
                                              std::int64_t limit) const;
  std::vector<AppEvent> session_events_tail(const std::string& session_id, std::int64_t limit) const;

 private:
  Database database_;
  SessionPlaceholder placeholder_ = nullptr;
};

}  // namespace orvex::storage
