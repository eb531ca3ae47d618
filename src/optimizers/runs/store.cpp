/*
 * Reads and writes optimizer runs, their events and their event cursors as SQLite rows. A run or
 * event is stored whole as JSON in payload_json, and the loads rebuild it from that text alone;
 * the other columns serve lookups, ordering and filters. New events go through place_event, which
 * judges an event's number against the run's cursor and tells a repeat from a clash. No function
 * here opens a transaction, so writes that must hold together need one from the caller, as
 * create_local and seed_fixture do.
 */
#include "optimizers/runs/store.h"

#include <algorithm>
#include <limits>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "optimizers/runs/fold.h"

namespace orvex::optimizers {

namespace {

// The unqualified to_json call picks the overload that belongs to T, and ordered_json keeps the
// keys in the order that overload writes them.
template <class T>
std::string compact_of(const T& value) {
  nlohmann::ordered_json j;
  to_json(j, value);
  return json::dump_compact(j);
}

template <class T>
std::string compact_list(const std::vector<T>& items) {
  // Starts as an array, not a default value, so an empty vector is stored as [] and not as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& item : items) {
    nlohmann::ordered_json one;
    to_json(one, item);
    list.push_back(std::move(one));
  }
  return json::dump_compact(list);
}

// A read bound on the signed column: numbers past its range cover every stored row.
std::int64_t read_bound(std::uint64_t sequence) {
  // A plain cast of the largest unsigned number would give -1, and a `sequence_number <= -1`
  // filter would find no events where the caller asked for all of them.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(sequence, std::numeric_limits<std::int64_t>::max()));
}

// Expects a statement already bound, with payload_json as its first column. Nothing is caught
// here, so one event that cannot be deserialized fails the whole read.
std::vector<OptimizerEventEnvelope> read_envelopes(storage::Statement& stmt) {
  std::vector<OptimizerEventEnvelope> out;
  while (stmt.step()) out.push_back(OptimizerEventEnvelope::deserialize(stmt.column_text(0)));
  return out;
}

// A number above the run's cursor that is stored already: the log no longer ends at the cursor.
[[noreturn]] void number_taken(const OptimizerEventEnvelope& event, std::uint64_t cursor) {
  throw Error("optimizer event " + event.stored_event_id() + " found its number " +
              std::to_string(event.sequence_number) + " taken above the run's cursor " + std::to_string(cursor));
}

}  // namespace

// Inserts the run or overwrites the row with the same id, without asking whether one exists:
// create_local checks for that first, while seed_fixture relies on the overwrite. Columns and
// payload come from the same record, so they agree after each write.
void upsert_run(storage::Connection& conn, const OptimizerRunRecord& run) {
  const std::string payload = run.serialize();
  const std::string capabilities = compact_of(run.capabilities);
  const std::string bindings = compact_list(run.execution_bindings);
  const std::string input_refs = compact_list(run.input_refs);
  const std::string output_refs = compact_list(run.output_refs);
  const std::string visual_refs = compact_list(run.visual_refs);
  const std::string summary = json::dump_compact(run.summary);
  const std::string usage = compact_of(run.usage);
  // Stays empty when the run has no error, and the update overwrites error_json as well, so an
  // earlier error does not outlive a record that dropped it.
  std::optional<std::string> error;
  if (run.error) error = json::dump_compact(*run.error);
  const std::int64_t cursor = stored_sequence(run.cursor_seq);
  // The time of this write, not a time from the record. settle_unfinished_runs compares it with
  // the start of the process to pick the runs that an earlier process wrote last.
  const std::string updated_at = time::now_rfc3339();
  // On a conflict created_at is the one column besides the id left as first inserted, so an
  // overwritten run keeps its place where rows are sorted by it.
  conn.execute(
      "INSERT INTO optimizer_runs (id, algorithm_id, algorithm_version, status, source, objective, project_ref, "
      "session_ref, created_at, started_at, finished_at, cursor_seq, capabilities_json, bindings_json, "
      "input_refs_json, output_refs_json, visual_refs_json, summary_json, usage_json, error_json, payload_json, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, "
      "?20, ?21, ?22) ON CONFLICT(id) DO UPDATE SET algorithm_id = excluded.algorithm_id, "
      "algorithm_version = excluded.algorithm_version, status = excluded.status, source = excluded.source, "
      "objective = excluded.objective, project_ref = excluded.project_ref, session_ref = excluded.session_ref, "
      "started_at = excluded.started_at, finished_at = excluded.finished_at, cursor_seq = excluded.cursor_seq, "
      "capabilities_json = excluded.capabilities_json, bindings_json = excluded.bindings_json, "
      "input_refs_json = excluded.input_refs_json, output_refs_json = excluded.output_refs_json, "
      "visual_refs_json = excluded.visual_refs_json, summary_json = excluded.summary_json, "
      "usage_json = excluded.usage_json, error_json = excluded.error_json, payload_json = excluded.payload_json, "
      "updated_at = excluded.updated_at",
      run.id, run.algorithm_id, run.algorithm_version, run.status, run.source, run.objective, run.project_ref,
      run.session_ref, run.created_at, run.started_at, run.finished_at, cursor, capabilities, bindings, input_refs,
      output_refs, visual_refs, summary, usage, error, payload, updated_at);
}

OptimizerRunRecord load_run(storage::Connection& conn, std::string_view run_id) {
  std::optional<std::string> payload =
      conn.query_optional<std::string>("SELECT payload_json FROM optimizer_runs WHERE id = ?1", run_id);
  if (!payload) throw Error("optimizer run not found");
  return OptimizerRunRecord::deserialize(*payload);
}

// Returns true only if a row was added. OR IGNORE turns a conflict into false without saying what
// clashed, so place_event looks the id up afterwards.
bool insert_event(storage::Connection& conn, const OptimizerEventEnvelope& event) {
  const std::string payload = event.serialize();
  const std::int64_t sequence = stored_sequence(event.sequence_number);
  return conn.execute(
             "INSERT OR IGNORE INTO optimizer_events (event_id, optimizer_run_id, sequence_number, event_type, "
             "algorithm_id, occurred_at, payload_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
             event.stored_event_id(), event.optimizer_run_id, sequence, event.event_type, event.algorithm_id,
             event.occurred_at, payload) > 0;
}

// Stores the event, or finds it held already, and may change its sequence_number in place. With
// the cursor at 7, a new event numbered 9 is stored as 9, and one numbered 5 with an unseen id is
// stored as 8. The cursor itself is not moved here; that is left to the caller, and until it
// happens a second renumbered event would be given 8 again and be refused.
Placement place_event(storage::Connection& conn, std::uint64_t cursor, OptimizerEventEnvelope& event) {
  if (event.sequence_number > cursor) {
    if (insert_event(conn, event)) return Placement::stored;
    if (has_stored_event(conn, event.optimizer_run_id, event.stored_event_id())) return Placement::held;
    // Every stored event lies at or below the cursor, so a number above it is free.
    number_taken(event, cursor);
  }
  // Looked up before the id is demanded, so a repeat of a stored event counts as held even when it
  // carries no id of its own.
  if (has_stored_event(conn, event.optimizer_run_id, event.stored_event_id())) return Placement::held;
  if (!event.event_id) {
    throw Error("optimizer event " + std::to_string(event.sequence_number) + " of type `" + event.event_type +
                "` has no id and is numbered at or below the run's cursor " + std::to_string(cursor));
  }
  // Adding one to the largest number would wrap to 0 and put the event before the whole log.
  if (cursor == std::numeric_limits<std::uint64_t>::max()) throw Error("optimizer sequence number out of range");
  event.sequence_number = cursor + 1;
  if (!insert_event(conn, event)) number_taken(event, cursor);
  return Placement::renumbered;
}

// Sets the cursor to whatever is given, lower values included: seed_fixture uses this to go back
// to 0. Here updated_at is the caller's time, unlike in upsert_run.
void upsert_event_cursor(storage::Connection& conn, std::string_view run_id, std::uint64_t cursor,
                         std::string_view occurred_at) {
  conn.execute(
      "INSERT INTO optimizer_event_cursors (optimizer_run_id, cursor_seq, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(optimizer_run_id) DO UPDATE SET cursor_seq = excluded.cursor_seq, updated_at = excluded.updated_at",
      run_id, stored_sequence(cursor), occurred_at);
}

std::vector<OptimizerEventEnvelope> load_events_upto(storage::Connection& conn, std::string_view run_id,
                                                     std::uint64_t cursor) {
  storage::Statement stmt = conn.prepare(
      "SELECT payload_json FROM optimizer_events WHERE optimizer_run_id = ?1 AND sequence_number <= ?2 "
      "ORDER BY sequence_number ASC");
  stmt.bind_all(run_id, read_bound(cursor));
  return read_envelopes(stmt);
}

// The lower bound is excluded and the upper one included: after 3 and upto 6 gives events 4, 5 and
// 6, so consecutive ranges neither overlap nor skip.
std::vector<OptimizerEventEnvelope> load_events_between(storage::Connection& conn, std::string_view run_id,
                                                        std::uint64_t after, std::uint64_t upto) {
  // Past the signed range the cast below would turn negative, and the query would return events
  // from the start of the log instead of none.
  if (after > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) || upto <= after) return {};
  storage::Statement stmt = conn.prepare(
      "SELECT payload_json FROM optimizer_events WHERE optimizer_run_id = ?1 AND sequence_number > ?2 "
      "AND sequence_number <= ?3 ORDER BY sequence_number ASC");
  stmt.bind_all(run_id, static_cast<std::int64_t>(after), read_bound(upto));
  return read_envelopes(stmt);
}

std::vector<OptimizerEventEnvelope> load_events_after(storage::Connection& conn, std::string_view run_id,
                                                      std::uint64_t after, std::optional<std::int64_t> limit) {
  // No limit means 500 rows, 0 or a negative one gives 1, and 5000 gives 2000. The lower bound
  // also matters because SQLite reads a negative LIMIT as no limit.
  const std::int64_t rows = limit ? std::clamp<std::int64_t>(*limit, 1, 2000) : 500;
  if (after > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
  storage::Statement stmt = conn.prepare(
      "SELECT payload_json FROM optimizer_events WHERE optimizer_run_id = ?1 AND sequence_number > ?2 "
      "ORDER BY sequence_number ASC LIMIT ?3");
  stmt.bind_all(run_id, static_cast<std::int64_t>(after), rows);
  return read_envelopes(stmt);
}

// Takes the source number of the latest event that has an integer one, by the run's own order;
// this is not a search for the highest source number. The json_type filter passes over events
// without the field or with another type in it. Returns 0 when there is none or it is not
// positive.
std::uint64_t last_source_sequence(storage::Connection& conn, std::string_view run_id) {
  std::optional<std::int64_t> number = conn.query_optional<std::int64_t>(
      "SELECT json_extract(payload_json, '$.raw.sourceSequenceNumber') FROM optimizer_events "
      "WHERE optimizer_run_id = ?1 AND json_type(payload_json, '$.raw.sourceSequenceNumber') = 'integer' "
      "ORDER BY sequence_number DESC LIMIT 1",
      run_id);
  return number && *number > 0 ? static_cast<std::uint64_t>(*number) : 0;
}

bool has_stored_event(storage::Connection& conn, std::string_view run_id, std::string_view event_id) {
  return conn
      .query_optional<std::int64_t>("SELECT 1 FROM optimizer_events WHERE optimizer_run_id = ?1 AND event_id = ?2",
                                    run_id, event_id)
      .has_value();
}

// Fetches the ids in one query, for checking many events without a query each. The set is a copy,
// so events inserted later are not in it.
std::unordered_set<std::string> stored_event_ids(storage::Connection& conn, std::string_view run_id) {
  storage::Statement stmt = conn.prepare("SELECT event_id FROM optimizer_events WHERE optimizer_run_id = ?1");
  stmt.bind_all(run_id);
  std::unordered_set<std::string> ids;
  while (stmt.step()) ids.insert(stmt.column_text(0));
  return ids;
}

bool holds_ending(storage::Connection& conn, std::string_view run_id) {
  std::string query = "SELECT payload_json FROM optimizer_events WHERE optimizer_run_id = ?1 AND event_type IN (";
  // Builds a quoted list such as 'a', 'b' from the constants in kEndingTypes; the run id, which
  // varies, is bound as a parameter instead.
  for (std::size_t i = 0; i < std::size(kEndingTypes); ++i) {
    query += (i ? ", '" : "'") + std::string(kEndingTypes[i]) + "'";
  }
  query += ")";
  storage::Statement stmt = conn.prepare(query);
  stmt.bind_all(run_id);
  while (stmt.step()) {
    // An ending kept as a report (one a worker left to itself) did not end the run.
    if (ends_run(OptimizerEventEnvelope::deserialize(stmt.column_text(0)))) return true;
  }
  return false;
}

}  // namespace orvex::optimizers
