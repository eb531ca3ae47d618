// Projects, sessions, runs, journal events and source cursors of the legacy runtime.
#include <set>

#include "core/digest.h"
#include "migration/helpers.h"
#include "migration/import_rows.h"
#include "migration/importers.h"
#include "migration/legacy_source.h"
#include "migration/receipt.h"
#include "session/session_service.h"

namespace orvex::migration {

// Has no references to check, so it can run first; import_sessions then looks up its project ids
// among the rows written here. Rows are read by creation time and then id, which gives a repeated
// run the same order. A project already in the destination is kept unchanged by OR IGNORE.
void import_projects(storage::Connection& source, storage::Connection& destination, ImportState& state) {
  storage::Statement insert = destination.prepare(
      "INSERT OR IGNORE INTO projects(id,name,path,vcs,metadata_json,created_at,updated_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7)");
  rows::for_each_row(
      source, "projects", "SELECT id,name,path,vcs,metadata_json,created_at,updated_at FROM projects ORDER BY created_at,id",
      state, [&](const storage::Statement& row) {
        std::string id = rows::text(row, 0);
        std::string name = rows::text(row, 1);
        std::string path = rows::text(row, 2);
        std::optional<std::string> vcs = rows::optional_text(row, 3);
        std::string metadata = rows::text(row, 4);
        std::string created_at = rows::text(row, 5);
        std::string updated_at = rows::text(row, 6);
        insert.bind_all(id, name, path, vcs, valid_json(metadata, "{}"), created_at, updated_at);
        rows::insert_counted(insert, state, "projects", id);
      });
}

// The statement comes from the session module, so its twelve parameters must stay in the order
// bound below. Projects have to be imported before this.
void import_sessions(storage::Connection& source, storage::Connection& destination, ImportState& state) {
  storage::Statement insert = session::prepare_legacy_session_copy(destination);
  rows::for_each_row(
      source, "sessions",
      "SELECT id,title,target_json,project_id,remote_id,status,state_generation,latest_cursor,active_run_id,"
      "metadata_json,created_at,updated_at FROM sessions ORDER BY created_at,id",
      state, [&](const storage::Statement& row) {
        std::string id = rows::text(row, 0);
        std::string title = rows::text(row, 1);
        std::string target = rows::text(row, 2);
        std::optional<std::string> project_id = rows::optional_text(row, 3);
        std::optional<std::string> remote_id = rows::optional_text(row, 4);
        std::string status = rows::text(row, 5);
        // Stays null when the legacy row has none, so an unknown generation isn't turned into 0.
        std::optional<std::int64_t> state_generation = rows::optional_integer(row, 6);
        std::int64_t latest_cursor = rows::integer(row, 7);
        // Copied without a lookup: import_runs needs its sessions in place first, so at this point
        // valid_fk would find no newly imported run and clear the value.
        std::optional<std::string> active_run_id = rows::optional_text(row, 8);
        std::string metadata = rows::text(row, 9);
        std::string created_at = rows::text(row, 10);
        std::string updated_at = rows::text(row, 11);
        // A session can do without its project, so a missing one is set to null with a warning and
        // the session is still imported.
        project_id = valid_fk(destination, "projects", project_id, "sessions", id, "project_id", state);
        insert.bind_all(id, title, valid_json(target, "{}"), project_id, remote_id, status, state_generation,
                        latest_cursor, active_run_id, valid_json(metadata, "{}"), created_at, updated_at);
        rows::insert_counted(insert, state, "sessions", id);
      });
}

// Needs the sessions in place. A run can't stand without its session, so unlike a missing project
// the missing session drops the row.
void import_runs(storage::Connection& source, storage::Connection& destination, ImportState& state) {
  storage::Statement insert = destination.prepare(
      "INSERT OR IGNORE INTO runs(id,session_id,mode,status,latest_cursor,checkpoint_json,outcome_json,model,"
      "adapter,metadata_json,created_at,started_at,completed_at,updated_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)");
  // Keeps two cases apart: an absent value stays an SQL null, while text that doesn't parse
  // becomes the JSON text null.
  auto json_or_null = [](const std::optional<std::string>& text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    return valid_json(*text, "null");
  };
  rows::for_each_row(
      source, "runs",
      "SELECT id,session_id,mode,status,latest_cursor,checkpoint_json,outcome_json,model,adapter,metadata_json,"
      "created_at,started_at,completed_at FROM runs ORDER BY created_at,id",
      state, [&](const storage::Statement& row) {
        std::string id = rows::text(row, 0);
        std::string session_id = rows::text(row, 1);
        std::string mode = rows::text(row, 2);
        std::string status = rows::text(row, 3);
        std::int64_t latest_cursor = rows::integer(row, 4);
        std::optional<std::string> checkpoint = rows::optional_text(row, 5);
        std::optional<std::string> outcome = rows::optional_text(row, 6);
        std::optional<std::string> model = rows::optional_text(row, 7);
        std::optional<std::string> adapter = rows::optional_text(row, 8);
        std::string metadata = rows::text(row, 9);
        std::string created_at = rows::text(row, 10);
        std::optional<std::string> started_at = rows::optional_text(row, 11);
        std::optional<std::string> completed_at = rows::optional_text(row, 12);
        // Checked before the insert because OR IGNORE does not cover foreign key violations: where
        // they are enforced, such a row would raise an error instead of being passed over.
        if (!id_exists(destination, "sessions", session_id)) {
          state.skipped("runs", "run " + id + " references missing session " + session_id);
          return;
        }
        // The query reads no update time, so the latest known step of the run stands in:
        // completion, else start, else creation. A run started at 10:05 and never completed gets
        // 10:05.
        std::string updated_at = completed_at ? *completed_at : started_at ? *started_at : created_at;
        insert.bind_all(id, session_id, mode, status, latest_cursor, json_or_null(checkpoint), json_or_null(outcome),
                        model, adapter, valid_json(metadata, "{}"), created_at, started_at, completed_at, updated_at);
        rows::insert_counted(insert, state, "runs", id);
      });
}

// Works in two passes: it inserts the events, then raises the cursors of the sessions that gained
// some. Sessions and runs have to be imported before it, because an event without its session is
// skipped and one without its run loses that reference.
void import_events(storage::Connection& source, storage::Connection& destination, ImportState& state) {
  storage::Statement insert = destination.prepare(
      "INSERT OR IGNORE INTO events(event_id,session_id,session_sequence,run_id,source,kind,payload_json,"
      "remote_sequence,command_id,created_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)");
  // A set, so a session with many new events is updated once.
  std::set<std::string> sessions_with_events;
  rows::for_each_row(
      source, "events",
      "SELECT session_id,sequence,run_id,source,remote_sequence,event_kind,payload_json,command_id,created_at "
      "FROM events ORDER BY created_at,session_id,sequence",
      state, [&](const storage::Statement& row) {
        std::string session_id = rows::text(row, 0);
        std::int64_t sequence = rows::integer(row, 1);
        std::optional<std::string> run_id = rows::optional_text(row, 2);
        std::string event_source = rows::text(row, 3);
        std::optional<std::int64_t> remote_sequence = rows::optional_integer(row, 4);
        std::string kind = rows::text(row, 5);
        std::string payload = rows::text(row, 6);
        std::optional<std::string> command_id = rows::optional_text(row, 7);
        std::string created_at = rows::text(row, 8);
        // The columns read hold no event id, so warnings name an event by session and sequence,
        // such as s1/7.
        std::string owner = session_id + "/" + std::to_string(sequence);
        if (!id_exists(destination, "sessions", session_id)) {
          state.skipped("events", "event " + owner + " references a missing session");
          return;
        }
        // The event is kept even if its run is gone, since the session and sequence alone place it
        // in the journal.
        run_id = valid_fk(destination, "runs", run_id, "events", owner, "run_id", state);
        // The same legacy row of the same file always gets the same id.
        std::string key = state.source_identity + ":" + session_id + ":" + std::to_string(sequence);
        // Keeps 32 of the 64 hexadecimal digits, which is 128 bits. Because the id depends on
        // nothing but the source identity, session and sequence, a repeated import meets the same
        // id and OR IGNORE passes over the row. Changing the key or the length would give already
        // imported events new ids.
        std::string event_id = "evt_legacy_" + sha256_hex(key).substr(0, 32);
        // The source name goes through the same normalization as in import_cursors, so that an
        // event and the cursor of its source use one spelling.
        insert.bind_all(event_id, session_id, sequence, run_id, normalize_source(event_source), kind,
                        valid_json(payload, "{}"), remote_sequence, command_id, created_at);
        // A session whose events were all in the destination already is left out, so repeating an
        // import doesn't touch its cursor.
        if (rows::insert_counted(insert, state, "events", event_id)) sessions_with_events.insert(session_id);
      });

  // The journal numbers a session's next event from its cursor; a legacy cursor that lags
  // behind the legacy numbers would make that event collide with an imported one.
  storage::Statement raise = destination.prepare(
      "UPDATE sessions SET latest_cursor = (SELECT MAX(session_sequence) FROM events WHERE session_id = ?1) "
      "WHERE id = ?1 AND latest_cursor < (SELECT MAX(session_sequence) FROM events WHERE session_id = ?1)");
  // Must follow the whole event pass, since the greatest sequence is known only once all rows are
  // in. A cursor at 5 with events up to 8 becomes 8; one at 12 stays, because the update never
  // lowers it.
  for (const std::string& session_id : sessions_with_events) {
    raise.bind(1, session_id);
    raise.run();
    raise.reset();
  }
}

// Reads the legacy table cursors and writes source_cursors. Sessions have to be imported first; a
// cursor without its session is skipped, not stored with a null. A cursor that is already in the
// destination keeps its position, even when the legacy one is further on.
void import_cursors(storage::Connection& source, storage::Connection& destination, ImportState& state) {
  storage::Statement insert =
      destination.prepare("INSERT OR IGNORE INTO source_cursors(session_id,source,cursor) VALUES (?1,?2,?3)");
  rows::for_each_row(source, "cursors", "SELECT session_id,source,cursor FROM cursors ORDER BY session_id,source",
                     state, [&](const storage::Statement& row) {
                       std::string session_id = rows::text(row, 0);
                       std::string cursor_source = rows::text(row, 1);
                       std::int64_t cursor = rows::integer(row, 2);
                       std::string id = session_id + ":" + cursor_source;
                       if (!id_exists(destination, "sessions", session_id)) {
                         state.skipped("cursors", "cursor " + session_id + "/" + cursor_source +
                                                      " references a missing session");
                         return;
                       }
                       insert.bind_all(session_id, normalize_source(cursor_source), cursor);
                       rows::insert_counted(insert, state, "cursors", std::move(id));
                     });
}

}  // namespace orvex::migration
