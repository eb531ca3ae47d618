/*
 * Builds and runs the SQL that appends to the `events` table and pages through it. The free
 * functions work on a connection the caller supplies; EventJournal's methods wrap them, appends in
 * a transaction and reads in a plain run. An append looks for a stored copy of the delivery, has
 * the session's row made, takes the session's next number and inserts, in that order. The list
 * readers share select_events and collect, so they return the same columns mapped the same way.
 */
#include "storage/journal.h"

#include <utility>

#include "core/ids.h"
#include "core/json.h"
#include "core/time.h"

namespace orvex::storage {
namespace {

// `tail` goes into the statement as it stands, so it may hold only fixed text and placeholders;
// values are bound afterwards. The column list must match what map_event_row reads.
std::string select_events(std::string_view tail) {
  std::string sql = "SELECT ";
  sql += kEventColumns;
  sql += " FROM events ";
  sql += tail;
  return sql;
}

// The two session readers that keep the highest rows pick them newest first in an inner query
// and hand them back in ascending order.
std::string select_latest_session_events(std::string_view inner_where, std::string_view limit_placeholder) {
  // With events 1 to 10 and a limit of 3, the inner query picks 10, 9, 8 and the outer one returns
  // 8, 9, 10. A single ascending query with that limit would return 1, 2, 3 instead.
  std::string sql = "SELECT ";
  sql += kEventColumns;
  sql += " FROM (";
  sql += select_events(inner_where);
  sql += " ORDER BY session_sequence DESC LIMIT ";
  sql += limit_placeholder;
  sql += ") ORDER BY session_sequence ASC";
  return sql;
}

std::vector<AppEvent> collect(Statement& stmt) {
  std::vector<AppEvent> events;
  while (stmt.step()) events.push_back(map_event_row(stmt));
  return events;
}

// The arguments must come in the order of the statement's numbered placeholders, the first for ?1.
template <class... A>
std::vector<AppEvent> read_events(Connection& conn, const std::string& sql, const A&... args) {
  Statement stmt = conn.prepare(sql);
  stmt.bind_all(args...);
  return collect(stmt);
}

// The next number of the session's events.
std::int64_t take_session_number(Connection& conn, const std::string& session_id, const std::string& at) {
  // Reading the counter and writing it back are two statements, so the caller's immediate
  // transaction is what keeps another writer from taking the same number. With latest_cursor at 7
  // this returns 8 and stores 8. A rollback restores the counter together with the event, which is
  // why a failed append leaves no gap.
  auto current =
      conn.query_optional<std::int64_t>("SELECT latest_cursor + 1 FROM sessions WHERE id = ?1", session_id);
  if (!current) throw Error("session `" + session_id + "` has no row");
  const std::int64_t next = *current;
  conn.execute("UPDATE sessions SET latest_cursor = ?1, updated_at = ?2 WHERE id = ?3", next, at, session_id);
  return next;
}

}  // namespace

AppEvent append_event(Connection& conn, const EventAppend& append, SessionPlaceholder placeholder) {
  AppEvent event;
  event.event_id = append.event_id ? *append.event_id : "evt_" + uuid_v4();
  event.created_at = append.created_at ? *append.created_at : time::now_rfc3339();
  // The payload is turned into text before the first write, so a failure here has changed nothing
  // yet.
  std::string payload = payload_text(append.payload);
  std::string_view source = event_source_text(append.source);

  // This comes before the placeholder and the numbering, so a repeated delivery neither uses up a
  // session number nor changes the session's updated_at. A remote sequence without a session is
  // stored but not checked for repeats.
  if (append.session_id && append.remote_sequence) {
    auto stored = conn.query_optional<std::int64_t>(
        "SELECT sequence FROM events WHERE session_id = ?1 AND source = ?2 AND remote_sequence = ?3",
        *append.session_id, source, *append.remote_sequence);
    if (stored) return load_event(conn, *stored);
  }
  if (append.session_id) {
    // Called for each new event that has a session, not only for the session's first, so the
    // writer must cope with a row that is already there. It has to run before the numbering, which
    // throws when the row is missing.
    if (placeholder != nullptr) placeholder(conn, *append.session_id);
    // The session's updated_at takes the event's created_at, which may be a time the caller
    // supplied and not the current one.
    event.session_sequence = take_session_number(conn, *append.session_id, event.created_at);
  }
  with_context("insert journal event", [&] {
    conn.execute(
        "INSERT INTO events (event_id, session_id, session_sequence, run_id, source, kind, payload_json, "
        "remote_sequence, command_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        event.event_id, append.session_id, event.session_sequence, append.run_id, source, append.kind, payload,
        append.remote_sequence, append.command_id, event.created_at);
  });
  // Must be read before anything else inserts on this connection, since SQLite keeps only the
  // latest rowid. The returned event is put together from the input and these generated values,
  // without reading the row back.
  event.sequence = conn.last_insert_rowid();
  event.session_id = append.session_id;
  event.run_id = append.run_id;
  event.source = append.source;
  event.kind = append.kind;
  event.payload = append.payload;
  event.remote_sequence = append.remote_sequence;
  event.command_id = append.command_id;
  return event;
}

AppEvent load_event(Connection& conn, std::int64_t sequence) {
  return with_context("load event", [&] {
    Statement stmt = conn.prepare(select_events("WHERE sequence = ?1"));
    stmt.bind(1, sequence);
    // Thrown inside with_context, so a missing row carries the same context as a failed query.
    if (!stmt.step()) throw Error("no event with sequence " + std::to_string(sequence));
    return map_event_row(stmt);
  });
}

std::vector<AppEvent> list_events_after(Connection& conn, std::int64_t after_sequence, std::int64_t limit) {
  // The text is the same for each call, so it is built once, on the first. To page on, a caller
  // passes the sequence of the last event it received as the next after_sequence. SQLite takes a
  // negative limit as no limit.
  static const std::string sql = select_events("WHERE sequence > ?1 ORDER BY sequence ASC LIMIT ?2");
  return read_events(conn, sql, after_sequence, limit);
}

std::vector<AppEvent> list_events_of_kinds_after(Connection& conn, std::int64_t after_sequence,
                                                 const std::vector<std::string>& kinds, std::int64_t limit) {
  // Only placeholder numbers are built here; the kinds themselves are bound.
  std::string placeholders;
  // ?1 is the cursor, so the kinds start at ?2 and the limit follows them: two kinds give "?2,?3"
  // and a limit of ?4. The text depends on the number of kinds and is therefore built anew for
  // each call.
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) placeholders += ',';
    placeholders += '?' + std::to_string(i + 2);
  }
  std::string limit_index = std::to_string(kinds.size() + 2);
  Statement stmt = conn.prepare(select_events("WHERE sequence > ?1 AND kind IN (" + placeholders +
                                              ") ORDER BY sequence ASC LIMIT ?" + limit_index));
  int index = 1;
  stmt.bind(index++, after_sequence);
  for (const auto& kind : kinds) stmt.bind(index++, kind);
  // After the loop, index equals kinds.size() + 2, the number written into the LIMIT clause; the
  // binding order must change together with the numbering above.
  stmt.bind(index, limit);
  return collect(stmt);
}

std::vector<AppEvent> list_session_events_after(Connection& conn, std::string_view session_id,
                                                std::int64_t after_sequence, std::int64_t limit) {
  // Rows without a session sequence drop out by themselves, because a comparison with NULL is not
  // true in SQL.
  static const std::string sql =
      select_events("WHERE session_id = ?1 AND session_sequence > ?2 ORDER BY session_sequence ASC LIMIT ?3");
  return read_events(conn, sql, session_id, after_sequence, limit);
}

std::vector<AppEvent> list_session_events_before(Connection& conn, std::string_view session_id,
                                                 std::int64_t before_sequence, std::int64_t limit) {
  // Pages backwards: of events 1 to 10, a before_sequence of 8 with a limit of 3 gives 5, 6, 7,
  // and the next older page is asked for with 5.
  static const std::string sql = select_latest_session_events(
      "WHERE session_id = ?1 AND session_sequence IS NOT NULL AND session_sequence < ?2", "?3");
  return read_events(conn, sql, session_id, before_sequence, limit);
}

std::vector<AppEvent> list_session_events_tail(Connection& conn, std::string_view session_id, std::int64_t limit) {
  // No comparison filters the sequence here, so the NULL test is what keeps unnumbered rows from
  // filling up a short result.
  static const std::string sql =
      select_latest_session_events("WHERE session_id = ?1 AND session_sequence IS NOT NULL", "?2");
  return read_events(conn, sql, session_id, limit);
}

AppEvent EventJournal::append(const EventAppend& append) const {
  // Capturing by reference is sound because run_transaction returns only after the worker has
  // finished.
  return database_.run_transaction([&](Connection& conn) { return append_event(conn, append, placeholder_); });
}

AppEvent EventJournal::append_announced(const EventAppend& append,
                                        const std::function<void(const AppEvent&)>& inserted) const {
  return database_.run_transaction([&](Connection& conn) {
    AppEvent event = append_event(conn, append, placeholder_);
    // Runs on the worker thread with the transaction still open. An exception from it rolls the
    // event back, and a commit that fails afterwards means the event was announced but not stored.
    // It must not wait for another write to this database, which would need the lock held here.
    // For a repeated delivery it receives the event stored earlier.
    inserted(event);
    return event;
  });
}

namespace {

std::vector<AppEvent> append_all(Connection& conn, const std::vector<EventAppend>& appends,
                                 SessionPlaceholder placeholder) {
  std::vector<AppEvent> events;
  events.reserve(appends.size());
  // Each append sees the rows of those before it, so two events for a session at 4 get 5 and 6,
  // and a delivery repeated within the batch yields the same stored event twice. The result has
  // one event for each element, in the same order.
  for (const auto& append : appends) events.push_back(append_event(conn, append, placeholder));
  return events;
}

}  // namespace

std::vector<AppEvent> EventJournal::append_batch(const std::vector<EventAppend>& appends,
                                                 Durability durability) const {
  return database_.run_transaction([&](Connection& conn) { return append_all(conn, appends, placeholder_); },
                                   durability);
}

std::vector<AppEvent> EventJournal::append_batch(HeldConnection& writer, const std::vector<EventAppend>& appends,
                                                 Durability durability) const {
  // Shares append_all with the overload above, so numbering and repeats work alike; only the
  // connection and the thread differ.
  return writer.run_transaction([&](Connection& conn) { return append_all(conn, appends, placeholder_); },
                                durability);
}

std::vector<AppEvent> EventJournal::events_after(std::int64_t after_sequence, std::int64_t limit) const {
  // Each page is a read of its own, so events committed between two calls show up in a later page.
  return database_.run([&](Connection& conn) { return list_events_after(conn, after_sequence, limit); });
}

std::vector<AppEvent> EventJournal::events_of_kinds_after(std::int64_t after_sequence,
                                                          const std::vector<std::string>& kinds,
                                                          std::int64_t limit) const {
  // Returning here saves opening a connection for a query that could match nothing.
  if (kinds.empty()) return {};
  return database_.run(
      [&](Connection& conn) { return list_events_of_kinds_after(conn, after_sequence, kinds, limit); });
}

std::vector<AppEvent> EventJournal::session_events_after(const std::string& session_id, std::int64_t after_sequence,
                                                         std::int64_t limit) const {
  return database_.run(
      [&](Connection& conn) { return list_session_events_after(conn, session_id, after_sequence, limit); });
}

std::vector<AppEvent> EventJournal::session_events_before(const std::string& session_id,
                                                          std::int64_t before_sequence, std::int64_t limit) const {
  return database_.run(
      [&](Connection& conn) { return list_session_events_before(conn, session_id, before_sequence, limit); });
}

std::vector<AppEvent> EventJournal::session_events_tail(const std::string& session_id, std::int64_t limit) const {
  return database_.run([&](Connection& conn) { return list_session_events_tail(conn, session_id, limit); });
}

}  // namespace orvex::storage
