/*
 * Turns rows of the sessions, runs and command_receipts tables into records. Each table pairs a
 * column list with a mapper that reads the row by position, so list and mapper must change
 * together. The load functions build one SELECT by key, run it through load_one and give nullopt
 * for a missing row. The require functions wrap those loaders and turn both a missing row and a
 * failed read into one fixed message, with the detail kept as its cause.
 */
#include "session/records.h"

#include "core/error.h"
#include "core/json.h"
#include "session/session_run.h"
#include "storage/columns.h"

namespace orvex::session {
namespace {

using storage::strict_column;
using OptText = std::optional<std::string>;
using OptInt = std::optional<std::int64_t>;

// The position in this list is the index run_from_row reads: id is 0, the COALESCE is 13. A column
// added in the middle shifts every later index.
constexpr std::string_view kRunColumns =
    "id, session_id, mode, status, latest_cursor, checkpoint_json, outcome_json, model, adapter, metadata_json, "
    "created_at, started_at, completed_at, COALESCE(updated_at, completed_at, started_at, created_at)";

// Read by position in receipt_from_row, from command_id at 0 to updated_at at 10.
constexpr std::string_view kReceiptColumns =
    "command_id, session_id, run_id, source, kind, status, request_json, response_json, remote_cursor, created_at, "
    "updated_at";

// The three names are spliced into the SQL as they are, so they must be constants of the code;
// only the key's value is bound, as ?1. With "runs" and "id" the text ends in "FROM runs WHERE id
// = ?1".
std::string select_by_key(std::string_view columns, std::string_view table, std::string_view key) {
  std::string sql = "SELECT ";
  sql += columns;
  sql += " FROM ";
  sql += table;
  sql += " WHERE ";
  sql += key;
  sql += " = ?1";
  return sql;
}

// Nullable columns are read as OptText; a NULL in a column read as plain text or integer fails the
// read instead of becoming an empty value.
RunRecord run_from_row(const storage::Statement& row) {
  RunRecord r;
  r.id = strict_column<std::string>(row, 0);
  r.session_id = strict_column<std::string>(row, 1);
  r.mode = strict_column<std::string>(row, 2);
  r.status = strict_column<std::string>(row, 3);
  r.latest_cursor = strict_column<std::int64_t>(row, 4);
  r.checkpoint = optional_json(strict_column<OptText>(row, 5));
  r.outcome = optional_json(strict_column<OptText>(row, 6));
  r.model = strict_column<OptText>(row, 7);
  r.adapter = strict_column<OptText>(row, 8);
  r.metadata = json_value(strict_column<std::string>(row, 9));
  r.created_at = strict_column<std::string>(row, 10);
  r.started_at = strict_column<OptText>(row, 11);
  r.completed_at = strict_column<OptText>(row, 12);
  r.updated_at = strict_column<std::string>(row, 13);
  return r;
}

CommandReceiptRecord receipt_from_row(const storage::Statement& row) {
  CommandReceiptRecord r;
  r.command_id = strict_column<std::string>(row, 0);
  r.session_id = strict_column<std::string>(row, 1);
  r.run_id = strict_column<OptText>(row, 2);
  r.source = storage::parse_event_source(strict_column<std::string>(row, 3));
  r.kind = strict_column<std::string>(row, 4);
  r.status = strict_column<std::string>(row, 5);
  r.request = json_value(strict_column<std::string>(row, 6));
  r.response = optional_json(strict_column<OptText>(row, 7));
  r.remote_cursor = strict_column<OptInt>(row, 8);
  r.created_at = strict_column<std::string>(row, 9);
  r.updated_at = strict_column<std::string>(row, 10);
  return r;
}

// T cannot be deduced from the arguments, so callers name it. One step is enough because the key
// picks a single row; the mapper has to copy what it needs, since the statement ends with this
// call.
template <class T, class Map>
std::optional<T> load_one(storage::Connection& conn, const std::string& sql, std::string_view key, Map map) {
  storage::Statement stmt = conn.prepare(sql);
  stmt.bind(1, key);
  if (!stmt.step()) return std::nullopt;
  return map(stmt);
}

// The loaded record, or `message` over the failure (a missing row included).
template <class Load>
auto require(std::string_view message, std::string_view what, std::string_view id, Load load) {
  // The missing-row error is thrown inside the try so that it takes the same path as a failed
  // read: for run "r1" the caller sees "run not found" with "no run with id r1" beneath it.
  // Exceptions of types other than Error pass through unchanged.
  try {
    auto record = load();
    if (!record) throw Error("no " + std::string(what) + " with id " + std::string(id));
    // The plain auto return type makes this a record by value, moved out of the local optional,
    // not a reference into it.
    return std::move(*record);
  } catch (const Error& e) {
    throw Error(std::string(message)).caused_by(e);
  }
}

}  // namespace

SessionRecord session_from_row(const storage::Statement& row) {
  SessionRecord s;
  s.id = strict_column<std::string>(row, 0);
  s.title = strict_column<std::string>(row, 1);
  s.kind = strict_column<std::string>(row, 2);
  s.target = RuntimeTarget::from_json_value_lenient(json_value(strict_column<std::string>(row, 3)));
  s.project_id = strict_column<OptText>(row, 4);
  s.remote_id = strict_column<OptText>(row, 5);
  s.codex_thread_id = strict_column<OptText>(row, 6);
  s.status = strict_column<std::string>(row, 7);
  s.state_generation = strict_column<OptInt>(row, 8);
  s.latest_cursor = strict_column<std::int64_t>(row, 9);
  s.active_run_id = strict_column<OptText>(row, 10);
  s.metadata = json_value(strict_column<std::string>(row, 11));
  s.created_at = strict_column<std::string>(row, 12);
  s.updated_at = strict_column<std::string>(row, 13);
  return s;
}

std::optional<SessionRecord> load_session(storage::Connection& conn, std::string_view id) {
  // Built on the first call and only read afterwards; the language makes this initialisation
  // thread-safe.
  static const std::string sql = select_by_key(kSessionColumns, "sessions", "id");
  return load_one<SessionRecord>(conn, sql, id, session_from_row);
}

std::optional<RunRecord> load_run(storage::Connection& conn, std::string_view id) {
  static const std::string sql = select_by_key(kRunColumns, "runs", "id");
  return load_one<RunRecord>(conn, sql, id, run_from_row);
}

std::optional<CommandReceiptRecord> load_receipt(storage::Connection& conn, std::string_view command_id) {
  static const std::string sql = select_by_key(kReceiptColumns, "command_receipts", "command_id");
  return load_one<CommandReceiptRecord>(conn, sql, command_id, receipt_from_row);
}

SessionRecord require_session(storage::Connection& conn, std::string_view id) {
  return require("session not found", "session", id, [&] { return load_session(conn, id); });
}

RunRecord require_run(storage::Connection& conn, std::string_view id) {
  return require("run not found", "run", id, [&] { return load_run(conn, id); });
}

CommandReceiptRecord require_receipt(storage::Connection& conn, std::string_view command_id) {
  return require("command receipt not found", "command receipt", command_id,
                 [&] { return load_receipt(conn, command_id); });
}

}  // namespace orvex::session
