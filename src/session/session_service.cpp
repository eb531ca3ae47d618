/*
 * Turns each session change into a row write plus a journal event, and hands back the row as
 * stored. The mutating methods follow one path inside run_transaction: load the row, decide
 * whether the request is allowed and changes something, write it, journal it with the same
 * timestamp, then load the row again for the result. A request that changes nothing leaves early
 * with no event, except in create_or_update, which writes every time. The free functions open no
 * transaction themselves, so their writes belong to whatever the caller has open on that
 * connection.
 */
#include "session/session_service.h"

#include "core/error.h"
#include "core/json_members.h"
#include "core/text.h"
#include "core/time.h"

namespace orvex::session {
namespace {

using storage::Connection;
using storage::EventSource;
using Mutation = DomainMutation<SessionRecord>;

// The SET list decides what an update may touch: created_at, latest_cursor and active_run_id are
// not in it, so an existing session keeps them. COALESCE makes a null input mean "keep": with
// project "p1" stored and no project_id given, the row still says "p1", so this statement cannot
// clear those four columns. ?12 fills both timestamps of a new row.
constexpr std::string_view kUpsert =
    "INSERT INTO sessions (id, title, kind, target_json, runtime_target_kind, project_id, remote_id, "
    "codex_thread_id, status, state_generation, latest_cursor, metadata_json, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 0, ?11, ?12, ?12) "
    "ON CONFLICT(id) DO UPDATE SET title = excluded.title, kind = excluded.kind, "
    "target_json = excluded.target_json, runtime_target_kind = excluded.runtime_target_kind, "
    "project_id = COALESCE(excluded.project_id, sessions.project_id), "
    "remote_id = COALESCE(excluded.remote_id, sessions.remote_id), "
    "codex_thread_id = COALESCE(excluded.codex_thread_id, sessions.codex_thread_id), "
    "status = excluded.status, "
    "state_generation = COALESCE(excluded.state_generation, sessions.state_generation), "
    "metadata_json = excluded.metadata_json, updated_at = excluded.updated_at";

// This insert has no conflict clause, so it fails on an id that is already stored;
// ensure_placeholder_session looks for the row first.
constexpr std::string_view kPlaceholder =
    "INSERT INTO sessions (id, title, kind, target_json, runtime_target_kind, status, latest_cursor, "
    "metadata_json, created_at, updated_at) VALUES (?1, ?2, 'codex', ?3, ?4, 'created', 0, '{}', ?5, ?5)";

// On a known id, the columns left out of SET also include project_id, codex_thread_id,
// state_generation and created_at, so rebinding a session does not lose them. A column added here
// needs a decision for both halves of the statement.
constexpr std::string_view kRemoteBinding =
    "INSERT INTO sessions (id, title, kind, target_json, runtime_target_kind, remote_id, status, latest_cursor, "
    "metadata_json, created_at, updated_at) VALUES (?1, ?2, 'vantel', ?3, ?4, ?5, 'ready', 0, ?6, ?7, ?7) "
    "ON CONFLICT(id) DO UPDATE SET remote_id = excluded.remote_id, kind = excluded.kind, "
    "target_json = excluded.target_json, runtime_target_kind = excluded.runtime_target_kind, "
    "metadata_json = excluded.metadata_json, updated_at = excluded.updated_at";

// Neither kind nor runtime_target_kind is listed, so a copied row takes the column defaults for
// them, and codex_thread_id starts as NULL. In SQLite, OR IGNORE skips a row for a failed NOT NULL
// or CHECK constraint as well as for a duplicate id.
constexpr std::string_view kLegacyCopy =
    "INSERT OR IGNORE INTO sessions (id, title, target_json, project_id, remote_id, codex_thread_id, status, "
    "state_generation, latest_cursor, active_run_id, metadata_json, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

constexpr std::string_view kEmotions[] = {"idle", "thinking", "working", "success"};

/// The metadata's "titleOrigin" when it is a string, else "legacy".
std::string current_title_origin(const nlohmann::json& metadata) {
  // The fallback word differs from "default" on purpose of the rule in set_title: a session with
  // no recorded origin counts as deliberately named, so an automatic title does not replace it.
  return json::text_member(metadata, "titleOrigin").value_or("legacy");
}

// Called before members are set or erased. On its own, nlohmann's operator[] would quietly turn a
// null value into an object and throw a type error for an array or string; this check gives one
// message for all of these.
void require_object_metadata(const SessionRecord& session) {
  if (!session.metadata.is_object()) throw Error("session metadata must be an object");
}

/// The checked form of a presentation part: Set values trimmed and validated.
PresentationChange checked_emotion(const PresentationChange& change) {
  // Keep and Clear carry no value to check, so they pass through unchanged.
  if (change.op != PresentationChange::Op::Set) return change;
  std::string word(orvex::trim(change.value));
  for (std::string_view allowed : kEmotions) {
    // The match is case-sensitive after trimming: " idle " is accepted and stored as "idle", while
    // "Idle" throws.
    if (word == allowed) return PresentationChange::set(std::move(word));
  }
  throw Error("emotion must be idle, thinking, working, or success");
}

PresentationChange checked_summary(const PresentationChange& change) {
  if (change.op != PresentationChange::Op::Set) return change;
  std::string summary(orvex::trim(change.value));
  // Blank text is refused, not taken as a removal; removing the summary needs Clear.
  if (summary.empty()) throw Error("summary must not be empty");
  // The split only counts words. Seven pass and eight throw, and the spacing between words is
  // stored as it came.
  if (split_white_space(summary).size() > 7) throw Error("summary must be at most 7 words");
  return PresentationChange::set(std::move(summary));
}

// Expects an object. Clearing a key that is absent leaves the metadata equal to what it was, which
// lets set_presentation see that nothing changed.
void apply_part(nlohmann::json& metadata, const char* key, const PresentationChange& change) {
  switch (change.op) {
    case PresentationChange::Op::Keep: break;
    case PresentationChange::Op::Clear: metadata.erase(key); break;
    case PresentationChange::Op::Set: metadata[key] = change.value; break;
  }
}

}  // namespace

void ensure_placeholder_session(Connection& conn, std::string_view session_id) {
  if (conn.query_optional<std::int64_t>("SELECT 1 FROM sessions WHERE id = ?1", session_id)) return;
  // Both statics are built once, on the first call that needs a placeholder, and are only read
  // afterwards, so later calls skip the serialization.
  static const RuntimeTarget target;
  static const std::string target_text = json_column_text(target.to_json_value());
  conn.execute(kPlaceholder, session_id, "Session " + std::string(session_id), target_text, target.kind_word(),
               time::now_rfc3339());
}

void bind_remote_session(Connection& conn, const RemoteSessionBinding& binding) {
  conn.execute(kRemoteBinding, binding.id, binding.title, json_column_text(binding.target.to_json_value()),
               binding.target.kind_word(), binding.remote_id, json_column_text(binding.metadata), time::now_rfc3339());
}

storage::Statement prepare_legacy_session_copy(Connection& conn) { return conn.prepare(kLegacyCopy); }

std::string_view session_kind_text(SessionKind kind) { return kind == SessionKind::Codex ? "codex" : "vantel"; }

std::string_view title_origin_text(TitleOrigin origin) {
  switch (origin) {
    case TitleOrigin::Default: return "default";
    case TitleOrigin::Automatic: return "automatic";
    case TitleOrigin::Manual: return "manual";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "default";
}

Mutation SessionService::create_or_update(const SessionCreate& input) const {
  // The id and title are checked before the transaction opens, so bad input never reaches the
  // database.
  check_id("session", input.id);
  if (!has_visible_char(input.title)) throw Error("session title must not be empty");
  return database_.run_transaction([&](Connection& conn) {
    const std::string now = time::now_rfc3339();
    // Loaded in the same transaction as the write, because the result decides both the transition
    // check and the name of the event.
    std::optional<SessionRecord> existing = load_session(conn, input.id);
    // A new session may start in whatever status the input names; only an existing one is held to
    // the transition table. An unknown status word in the stored row throws here, before the
    // write.
    if (existing) check_session_transition(parse_session_status(existing->status), input.status);
    // The arguments bind to ?1 through ?12 in this order. The cursor is a literal 0 in the SQL, so
    // it has no argument here.
    conn.execute(kUpsert, input.id, input.title, session_kind_text(input.kind),
                 json_column_text(input.target.to_json_value()), input.target.kind_word(), input.project_id,
                 input.remote_id, input.codex_thread_id, status_text(input.status), input.state_generation,
                 json_column_text(input.metadata), now);
    storage::AppEvent event =
        journal_mutation(conn, {now, input.id, std::nullopt, input.source,
                                existing ? "session.updated" : "session.created",
                                nlohmann::json{{"status", status_text(input.status)}}});
    // The input cannot stand in for the result: where it left project_id empty, the row may still
    // hold an earlier value.
    return Mutation{require_session(conn, input.id), std::move(event)};
  });
}

Mutation SessionService::transition(const std::string& id, SessionStatus status, EventSource source,
                                    const nlohmann::json& detail) const {
  return database_.run_transaction([&](Connection& conn) {
    SessionRecord session = require_session(conn, id);
    SessionStatus from = parse_session_status(session.status);
    // Tested before the table, so repeating the current status succeeds whatever the table says,
    // and updated_at does not move.
    if (from == status) return Mutation{std::move(session), std::nullopt};
    check_session_transition(from, status);
    const std::string now = time::now_rfc3339();
    conn.execute("UPDATE sessions SET status = ?1, updated_at = ?2 WHERE id = ?3", status_text(status), now, id);
    nlohmann::json payload{{"from", status_text(from)}, {"to", status_text(status)}, {"detail", detail}};
    // The run id comes from the record loaded before the update, which does not touch that column.
    storage::AppEvent event =
        journal_mutation(conn, {now, id, session.active_run_id, source, "session.status_changed", std::move(payload)});
    return Mutation{require_session(conn, id), std::move(event)};
  });
}

std::optional<SessionRecord> SessionService::get(const std::string& id) const {
  return database_.run([&](Connection& conn) { return load_session(conn, id); });
}

std::vector<SessionRecord> SessionService::list(std::int64_t limit) const {
  return database_.run([&](Connection& conn) {
    // updated_at holds text, so sorting it gives time order as long as the rows share one
    // timestamp format and offset. Rows with equal timestamps come in no fixed order, and a limit
    // of 0 gives an empty list.
    std::string sql = "SELECT ";
    sql += kSessionColumns;
    sql += " FROM sessions ORDER BY updated_at DESC LIMIT ?1";
    storage::Statement stmt = conn.prepare(sql);
    stmt.bind(1, limit);
    std::vector<SessionRecord> sessions;
    while (stmt.step()) sessions.push_back(session_from_row(stmt));
    return sessions;
  });
}

Mutation SessionService::set_title(const std::string& id, const std::string& title, TitleOrigin origin) const {
  const std::string trimmed(orvex::trim(title));
  if (trimmed.empty()) throw Error("session title must not be empty");
  const std::string origin_word(title_origin_text(origin));
  return database_.run_transaction([&](Connection& conn) {
    SessionRecord session = require_session(conn, id);
    const std::string current = current_title_origin(session.metadata);
    // An automatic title is accepted only while the origin is "default". With "automatic" stored,
    // a second automatic title is ignored, as it is over "manual" and "legacy"; Default and Manual
    // requests pass whatever is stored.
    const bool automatic_over_chosen = origin == TitleOrigin::Automatic && current != "default";
    // Both title and origin must match to count as unchanged. Setting "Plan" manually over an
    // automatic "Plan" still writes, which protects the title from then on, and journals equal
    // "from" and "to" values.
    if (automatic_over_chosen || (trimmed == session.title && origin_word == current)) {
      return Mutation{std::move(session), std::nullopt};
    }
    // Comes after the early return, so a request that changes nothing succeeds even when the
    // stored metadata is not an object.
    require_object_metadata(session);
    nlohmann::json metadata = session.metadata;
    metadata["titleOrigin"] = origin_word;
    const std::string now = time::now_rfc3339();
    conn.execute("UPDATE sessions SET title = ?1, metadata_json = ?2, updated_at = ?3 WHERE id = ?4", trimmed,
                 json_column_text(metadata), now, id);
    // session still holds the record from before the update, so its title is the old one.
    nlohmann::json payload{{"from", session.title}, {"to", trimmed}, {"origin", origin_word}};
    storage::AppEvent event = journal_mutation(
        conn, {now, id, session.active_run_id, EventSource::Codex, "session.title_changed", std::move(payload)});
    return Mutation{require_session(conn, id), std::move(event)};
  });
}

Mutation SessionService::set_presentation(const std::string& id, const PresentationChange& emotion_change,
                                          const PresentationChange& summary_change) const {
  // Both parts are checked before either is applied, so a bad summary also stops a valid emotion
  // from being stored.
  const PresentationChange emotion = checked_emotion(emotion_change);
  const PresentationChange summary = checked_summary(summary_change);
  // With nothing to change, a plain read is enough and no transaction is opened. A missing session
  // still has to be an error here, since get reports it as nullopt.
  if (emotion.op == PresentationChange::Op::Keep && summary.op == PresentationChange::Op::Keep) {
    std::optional<SessionRecord> session = get(id);
    if (!session) throw Error("session not found");
    return Mutation{std::move(*session), std::nullopt};
  }
  return database_.run_transaction([&](Connection& conn) {
    SessionRecord session = require_session(conn, id);
    require_object_metadata(session);
    nlohmann::json metadata = session.metadata;
    apply_part(metadata, "presentationEmotion", emotion);
    apply_part(metadata, "presentationSummary", summary);
    // Setting the value already stored, or clearing an absent one, ends here; updated_at stays
    // put, so the session does not jump to the top of list.
    if (metadata == session.metadata) return Mutation{std::move(session), std::nullopt};
    const std::string now = time::now_rfc3339();
    conn.execute("UPDATE sessions SET metadata_json = ?1, updated_at = ?2 WHERE id = ?3", json_column_text(metadata), now,
                 id);
    // The payload gives the resulting state of both members, not just the changed one; an absent
    // member is sent as null.
    nlohmann::json payload{{"emotion", json::member_or_null(metadata, "presentationEmotion")},
                           {"summary", json::member_or_null(metadata, "presentationSummary")},
                           {"title", session.title}};
    storage::AppEvent event = journal_mutation(
        conn, {now, id, session.active_run_id, EventSource::Codex, "session.presented", std::move(payload)});
    return Mutation{require_session(conn, id), std::move(event)};
  });
}

}  // namespace orvex::session
