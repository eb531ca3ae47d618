// The keys, checks and delete rules of the schema, exercised through real rows.
#include <gtest/gtest.h>

#include "storage/database.h"
#include "support/temp_dir.h"

namespace orvex::storage {
namespace {

// One row of most tables, linked the way the services link them.
constexpr std::string_view kRows = R"sql(
INSERT INTO projects(id, name, path, created_at, updated_at) VALUES ('p', 'P', '/p', 't', 't');
INSERT INTO sessions(id, title, target_json, project_id, status, created_at, updated_at)
  VALUES ('s', 'S', '{}', 'p', 'idle', 't', 't'), ('s2', 'S2', '{}', NULL, 'idle', 't', 't');
INSERT INTO runs(id, session_id, mode, status, created_at) VALUES ('r', 's', 'm', 'x', 't');
INSERT INTO events(event_id, session_id, session_sequence, run_id, source, kind, payload_json, remote_sequence, created_at)
  VALUES ('e1', 's', 1, 'r', 'remote', 'k', '{}', 7, 't');
INSERT INTO source_cursors(session_id, source, cursor) VALUES ('s', 'remote', 7);
INSERT INTO approvals(id, session_id, run_id, request_method, status, request_json, created_at)
  VALUES ('a', 's', 'r', 'm', 'pending', '{}', 't');
INSERT INTO command_receipts(command_id, session_id, run_id, source, kind, status, created_at, updated_at)
  VALUES ('c', 's', 'r', 'local', 'k', 'accepted', 't', 't');
INSERT INTO conversation_workspace_scopes(session_id, workspace, created_at, updated_at) VALUES ('s', '/w', 't', 't');
INSERT INTO workspace_attachments(session_id, path, access, source, created_at)
  VALUES ('s', '/w/a', 'read_only', 'recent_folder', 't');
INSERT INTO workspace_grant_requests(id, session_id, path, access, reason, status, created_at)
  VALUES ('g', 's', '/x', 'read_write', 'why', 'pending', 't');
INSERT INTO containers(id, name, location, status, created_at, updated_at) VALUES ('ct', 'C', 'l', 'up', 't', 't');
INSERT INTO traces(id, digest, title, source, container_id, session_id, run_id, created_at)
  VALUES ('t', 'td', 'T', 'src', 'ct', 's', 'r', 't');
INSERT INTO trace_bundles(bundle_digest, archive_digest, archive_path, schema_version, compatibility_level,
  validation_status, self_contained, source_kind, imported_at) VALUES ('b', 'ad', '/a', '1', 'full', 'ok', 1, 'file', 't');
INSERT INTO trace_bundle_members(bundle_digest, trace_row_id, trace_digest, trace_id) VALUES ('b', 't', 'td', 'tid');
INSERT INTO trace_assets(bundle_digest, relative_path, kind, bytes_digest, media_type, byte_size, availability)
  VALUES ('b', 'x.png', 'image', 'bd', 'image/png', 3, 'present');
INSERT INTO trace_index(trace_digest, projector_version) VALUES ('td', '1');
INSERT INTO trace_projection_cache(trace_digest, projection_kind, projection_schema, projector_version, source_digest,
  payload_digest, created_at) VALUES ('td', 'k', 's', '1', 'sd', 'pd', 't');
INSERT INTO visuals(id, title, template_id, status, renderer_kind, session_id, run_id, trace_id, created_at, updated_at)
  VALUES ('v', 'V', 'tpl', 'ready', 'svg', 's', 'r', 't', 't', 't');
INSERT INTO visuals(id, title, template_id, status, renderer_kind, parent_visual_id, created_at, updated_at)
  VALUES ('child', 'C', 'tpl', 'ready', 'svg', 'v', 't', 't');
INSERT INTO visual_revisions(visual_id, revision, template_id, renderer_kind, created_at) VALUES ('v', 1, 'tpl', 'svg', 't');
INSERT INTO visual_relationships(visual_id, related_kind, related_id) VALUES ('v', 'trace', 't');
INSERT INTO visual_annotations(id, visual_id, visual_revision, selector_json, kind, author_id, created_at, updated_at)
  VALUES ('an', 'v', 1, '{}', 'note', 'u', 't', 't');
INSERT INTO visual_seals(receipt_digest, visual_id, visual_revision, artifact_id, schema_version, compiler_name,
  compiler_version, runtime_digest, index_digest, data_digest, receipt_size_bytes, total_size_bytes, created_at)
  VALUES ('vs', 'v', 1, 'art', '1', 'c', '1', 'rd', 'id', 'dd', 1, 2, 't');
INSERT INTO visual_uploads(receipt_digest, state, updated_at) VALUES ('vs', 'prepared', 't');
INSERT INTO usage_records(id, provider, model_id, session_id, run_id, request_id, measurement_kind, status,
  started_at_ms, completed_at_ms, input_tokens, source, created_at)
  VALUES ('u', 'prov', 'm', 's', 'r', 'req', 'decode', 'completed', 1, 2, 100, 'live', 't');
INSERT INTO optimizer_runs(id, algorithm_id, status, source, created_at, payload_json, updated_at)
  VALUES ('o', 'alg', 'running', 'local', 't', '{}', 't');
INSERT INTO optimizer_event_cursors(optimizer_run_id, updated_at) VALUES ('o', 't');
INSERT INTO optimizer_events(event_id, optimizer_run_id, sequence_number, event_type, algorithm_id, occurred_at, payload_json)
  VALUES ('oe1', 'o', 1, 'step', 'alg', 't', '{}');
INSERT INTO optimizer_relationships(from_kind, from_id, edge, to_kind, to_id, created_at)
  VALUES ('optimizer_run', 'o', 'uses', 'trace', 't', 't');
INSERT INTO reports(id, title, status, created_at, updated_at) VALUES ('rp', 'R', 'draft', 't', 't');
INSERT INTO report_revisions(report_id, revision, title, authors_json, status, created_by, created_at)
  VALUES ('rp', 1, 'R', '[]', 'draft', 'user', 't'), ('rp', 2, 'R', '[]', 'draft', 'user', 't');
INSERT INTO report_revision_blocks(report_id, revision, position, block_id, kind, anchor, payload_json)
  VALUES ('rp', 1, 0, 'b1', 'text', 'intro', '{}');
INSERT INTO report_seals(receipt_digest, report_id, report_revision, schema_version, compiler_name, compiler_version,
  runtime_digest, index_digest, data_digest, receipt_size_bytes, total_size_bytes, created_at)
  VALUES ('rs', 'rp', 1, '1', 'c', '1', 'rd', 'id', 'dd', 1, 2, 't');
INSERT INTO research_log_entries(entry_id, report_id, sequence, occurred_at, recorded_at, author, actor_kind,
  entry_kind, title, body) VALUES ('le1', 'rp', 1, 't', 't', 'u', 'human', 'note', 'T', 'B');
)sql";

// Gives each test its own migrated database filled with kRows. Tests may delete or change rows
// freely, since gtest builds a new fixture, and with it a new directory, for each one. Several
// checks rely on how few rows there are: a count of 0 or 1 speaks for the whole table, so an extra
// row in kRows can change expected counts.
class SchemaTest : public ::testing::Test {
 protected:
  // Database::open has to come first, because it creates the tables that the plain connection then
  // fills. kRows lists parents ahead of the rows that refer to them (project, session, run, then
  // events), so a new row belongs below the ones it names.
  void SetUp() override {
    db_.emplace(Database::open(tmp_ / "orvex.sqlite3"));
    conn_ = connect(db_->path());
    conn_.execute_batch(kRows);
  }
  std::int64_t count(const std::string& sql) { return conn_.query_value<std::int64_t>(sql); }

  // Members are destroyed in reverse order: the connection, then the database, then the directory.
  // Declaring tmp_ first therefore keeps the directory object alive until both are done with the
  // file.
  test::TempDir tmp_;
  std::optional<Database> db_;
  Connection conn_;
};

// Some entries have a counterpart in StatementsTheConstraintsAccept that differs in the deciding
// value: target 'public' against 'private', state 'committed' without and with a URL, anchor
// 'intro' in revision 1 and in revision 2. A changed rule in the schema can affect both lists.
TEST_F(SchemaTest, StatementsTheConstraintsRefuse) {
  // The statements clash with a rule or with a row from kRows. The first event repeats session
  // 's', source 'remote' and remote sequence 7 of 'e1'; the second repeats session sequence 1; the
  // annotation names revision 9 where 'v' has just revision 1; block 'b2' takes a free position
  // but reuses the anchor 'intro'. Ids such as 'u2' can appear several times because a refused
  // insert leaves no row behind.
  const char* refused[] = {
      // the journal's unique indexes
      "INSERT INTO events(event_id, session_id, source, kind, payload_json, remote_sequence, created_at)"
      " VALUES ('e2', 's', 'remote', 'k', '{}', 7, 't')",
      "INSERT INTO events(event_id, session_id, session_sequence, source, kind, payload_json, created_at)"
      " VALUES ('e2', 's', 1, 'local', 'k', '{}', 't')",
      "INSERT INTO events(event_id, source, kind, payload_json, created_at) VALUES ('e1', 'local', 'k', '{}', 't')",
      // workspace checks
      "INSERT INTO workspace_attachments(session_id, path, access, source, created_at) VALUES ('s', '/b', 'write', 'user_picker', 't')",
      "INSERT INTO workspace_attachments(session_id, path, access, source, created_at) VALUES ('s', '/b', 'read_only', 'manual', 't')",
      "INSERT INTO workspace_grant_requests(id, session_id, path, access, reason, status, created_at)"
      " VALUES ('g2', 's', '/x', 'read_only', 'r', 'maybe', 't')",
      // usage records
      "INSERT INTO usage_records(id, provider, model_id, request_id, measurement_kind, status, started_at_ms,"
      " completed_at_ms, source, created_at) VALUES ('u2', 'prov', 'm', 'req', 'decode', 'completed', 1, 2, 's', 't')",
      "INSERT INTO usage_records(id, provider, model_id, request_id, measurement_kind, status, started_at_ms,"
      " completed_at_ms, source, created_at) VALUES ('u2', 'p', 'm', 'q', 'guess', 'completed', 1, 2, 's', 't')",
      "INSERT INTO usage_records(id, provider, model_id, request_id, measurement_kind, status, started_at_ms,"
      " completed_at_ms, source, created_at) VALUES ('u2', 'p', 'm', 'q', 'decode', 'done', 1, 2, 's', 't')",
      "INSERT INTO usage_records(id, provider, model_id, request_id, measurement_kind, status, started_at_ms,"
      " completed_at_ms, cost_source, source, created_at) VALUES ('u2', 'p', 'm', 'q', 'decode', 'completed', 1, 2, 'guess', 's', 't')",
      "UPDATE usage_records SET total_tokens = 5",
      // data store
      "INSERT INTO trace_bundles(bundle_digest, archive_digest, archive_path, schema_version, compatibility_level,"
      " validation_status, self_contained, source_kind, imported_at) VALUES ('b2', 'ad', '/a', '1', 'f', 'ok', 1, 'file', 't')",
      "INSERT INTO traces(id, digest, title, source, created_at) VALUES ('t2', 'td', 'T', 's', 't')",
      "INSERT INTO query_snapshots(snapshot_id, domain, query_schema_version, query_ast, result_ids, result_count,"
      " result_digest, queried_at) VALUES ('q', 'visuals', '1', '{}', '[]', 0, 'd', 't')",
      // visuals
      "UPDATE visual_uploads SET state = 'committed'",
      "UPDATE visual_uploads SET state = 'failed', committed_url = 'https://x'",
      "INSERT INTO visual_annotations(id, visual_id, visual_revision, selector_json, kind, author_id, created_at,"
      " updated_at) VALUES ('an2', 'v', 9, '{}', 'note', 'u', 't', 't')",
      // reports
      "INSERT INTO report_revision_blocks(report_id, revision, position, block_id, kind, anchor, payload_json)"
      " VALUES ('rp', 1, 1, 'b2', 'text', 'intro', '{}')",
      "INSERT INTO report_visibility_requests(request_id, report_id, report_revision, receipt_digest, target,"
      " requested_by, status, created_at, updated_at, expires_at)"
      " VALUES ('vr', 'rp', 1, 'rs', 'public', 'u', 'pending', 't', 't', 't')",
      "INSERT INTO research_log_entries(entry_id, report_id, sequence, occurred_at, recorded_at, author, actor_kind,"
      " entry_kind, title, body) VALUES ('le2', 'rp', 1, 't', 't', 'u', 'agent', 'note', 'T', 'B')",
      "INSERT INTO research_log_entries(entry_id, sequence, occurred_at, recorded_at, author, actor_kind,"
      " entry_kind, title, body) VALUES ('le2', 1, 't', 't', 'u', 'robot', 'note', 'T', 'B')",
      "INSERT INTO reports(id, title, status, created_at, updated_at) VALUES ('rp2', 'R', 'published', 't', 't')",
      // a report whose revision has blocks cannot be deleted
      "DELETE FROM reports WHERE id = 'rp'",
  };
  for (const char* sql : refused) {
    try {
      conn_.execute(sql);
      // Does not stop the loop, so one run reports each statement that got through. An accepted
      // statement leaves its change behind, though, and can affect the ones after it.
      ADD_FAILURE() << "accepted: " << sql;
    } catch (const Error& e) {
      // Refused by a constraint, not by a mistake in the statement.
      const SqliteError* code = e.find<SqliteError>();
      // SQLite turns down a write to total_tokens while compiling the statement, as a general
      // error and not a constraint error, so this case is recognised by its message.
      bool generated = e.message().find("generated column") != std::string::npos;
      // 19 is SQLITE_CONSTRAINT, a primary result code; an extended code such as 2067 for a unique
      // index (19 + 8 * 256) would not equal it. The pointer is tested first because the error may
      // carry no SqliteError, and the check then fails with the whole chain printed.
      EXPECT_TRUE(generated || (code && code->code == 19)) << sql << ": " << e.chain();
    }
  }
}

TEST_F(SchemaTest, StatementsTheConstraintsAccept) {
  // These run in order and keep their effect: the request 'vr' is what later holds the seal 'rs'
  // in place. 'free1' and 'free2' may both use sequence 1 because they belong to no report, while
  // 'le2' is refused for reusing it inside 'rp'. Block 'b1' may return in revision 2 because block
  // ids and anchors are unique per revision, not per report.
  const char* accepted[] = {
      // events without a session or a remote sequence are not constrained by the unique indexes
      "INSERT INTO events(event_id, source, kind, payload_json, remote_sequence, created_at) VALUES ('e2', 'remote', 'k', '{}', 7, 't')",
      "INSERT INTO events(event_id, source, kind, payload_json, remote_sequence, created_at) VALUES ('e3', 'remote', 'k', '{}', 7, 't')",
      "INSERT INTO events(event_id, session_id, source, kind, payload_json, created_at) VALUES ('e4', 's', 'remote', 'k', '{}', 't')",
      "INSERT INTO events(event_id, session_id, source, kind, payload_json, created_at) VALUES ('e5', 's', 'remote', 'k', '{}', 't')",
      "INSERT INTO report_revision_blocks(report_id, revision, position, block_id, kind, anchor, payload_json)"
      " VALUES ('rp', 2, 0, 'b1', 'text', 'intro', '{}')",
      "INSERT INTO report_visibility_requests(request_id, report_id, report_revision, receipt_digest, target,"
      " requested_by, status, created_at, updated_at, expires_at)"
      " VALUES ('vr', 'rp', 1, 'rs', 'private', 'u', 'pending', 't', 't', 't')",
      "INSERT INTO research_log_entries(entry_id, sequence, occurred_at, recorded_at, author, actor_kind,"
      " entry_kind, title, body) VALUES ('free1', 1, 't', 't', 'u', 'agent', 'note', 'T', 'B')",
      "INSERT INTO research_log_entries(entry_id, sequence, occurred_at, recorded_at, author, actor_kind,"
      " entry_kind, title, body) VALUES ('free2', 1, 't', 't', 'u', 'agent', 'note', 'T', 'B')",
      "UPDATE visual_uploads SET state = 'committed', committed_url = 'https://x'",
      // repeated optimizer events are dropped without error
      "INSERT OR IGNORE INTO optimizer_events(event_id, optimizer_run_id, sequence_number, event_type, algorithm_id,"
      " occurred_at, payload_json) VALUES ('oe2', 'o', 1, 'step', 'alg', 't', '{}')",
  };
  for (const char* sql : accepted) {
    EXPECT_NO_THROW(conn_.execute(sql)) << sql;
  }
  // 'oe2' reuses sequence 1 of run 'o', so OR IGNORE skips it and 'oe1' stays the sole row. The
  // clause does not cover foreign keys: an event for a missing run would still raise an error.
  EXPECT_EQ(count("SELECT COUNT(*) FROM optimizer_events"), 1);
  // A seal that a visibility request points to cannot be deleted.
  EXPECT_THROW(conn_.execute("DELETE FROM report_seals WHERE receipt_digest = 'rs'"), Error);
}

TEST_F(SchemaTest, TotalTokensIsComputedFromInputAndOutput) {
  struct Case {
    std::optional<std::int64_t> input, output, total;
  };
  int n = 0;
  // One missing count is taken as 0, so (100, NULL) gives 100 and (NULL, 7) gives 7, where a plain
  // SQL addition would give NULL. With both missing the total stays NULL, which is not the same as
  // 0.
  for (Case c : {Case{100, std::nullopt, 100}, Case{std::nullopt, 7, 7}, Case{3, 4, 7},
                 Case{std::nullopt, std::nullopt, std::nullopt}}) {
    // The ids run from tok0 to tok3. Each one is also the request_id, through the reused ?1, so no
    // two of these rows describe the same request.
    std::string id = "tok" + std::to_string(n++);
    conn_.execute(
        "INSERT INTO usage_records(id, provider, model_id, request_id, measurement_kind, status, started_at_ms,"
        " completed_at_ms, input_tokens, output_tokens, source, created_at)"
        " VALUES (?1, 'p', 'm', ?1, 'decode', 'completed', 1, 2, ?2, ?3, 's', 't')",
        id, c.input, c.output);
    // Read into an optional because the fourth case expects NULL, which must compare equal to an
    // empty value.
    EXPECT_EQ(conn_.query_value<std::optional<std::int64_t>>("SELECT total_tokens FROM usage_records WHERE id = ?1", id),
              c.total)
        << id;
  }
}

TEST_F(SchemaTest, DeletingASessionRemovesItsRowsAndUnlinksTheRest) {
  // One delete sets off two kinds of rule. Rows that belong to the session go with it, while
  // traces, visuals and usage records survive with the link set to NULL. Their run_id is cleared
  // as well, because run 'r' is removed by the same delete.
  conn_.execute("DELETE FROM sessions WHERE id = 's'");
  // Session 's2' has no rows in these tables, so each of them must end up empty.
  for (const char* table : {"runs", "events", "source_cursors", "approvals", "command_receipts",
                            "conversation_workspace_scopes", "workspace_attachments", "workspace_grant_requests"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM traces WHERE session_id IS NULL AND run_id IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM visuals WHERE id = 'v' AND session_id IS NULL AND run_id IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM usage_records WHERE session_id IS NULL AND run_id IS NULL"), 1);

  conn_.execute("DELETE FROM projects WHERE id = 'p'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);
}

TEST_F(SchemaTest, DeletingVisualsBundlesTracesAndOptimizerRuns) {
  // kRows holds no rendition, since one would block the deletes of 'v'; this test adds its own for
  // revision 1.
  conn_.execute(
      "INSERT INTO visual_renditions(visual_id, revision, format, theme, size_class, content_digest, media_type,"
      " renderer_version, created_at) VALUES ('v', 1, 'png', 'light', 'm', 'cd', 'image/png', '1', 't')");
  // The delete would take the revisions of 'v' along, but the rendition still refers to revision
  // 1, so the whole statement fails and 'v' keeps its rows. Renditions have to be removed first.
  EXPECT_THROW(conn_.execute("DELETE FROM visuals WHERE id = 'v'"), Error) << "renditions keep their revision";
  conn_.execute("DELETE FROM visual_renditions");
  conn_.execute("DELETE FROM visuals WHERE id = 'v'");
  // visual_uploads refers to the seal's receipt digest 'vs' and not to the visual, so it empties
  // through a chain: visual, seal, upload.
  for (const char* table : {"visual_revisions", "visual_relationships", "visual_annotations", "visual_seals", "visual_uploads"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // A child visual is not owned by its parent: it stays, with the link cleared.
  EXPECT_EQ(count("SELECT COUNT(*) FROM visuals WHERE id = 'child' AND parent_visual_id IS NULL"), 1);

  // Membership is tested from both ends. Deleting the bundle removes its members and assets but
  // leaves trace 't', which the member inserted again below needs; deleting the trace must then
  // remove that member too.
  conn_.execute("DELETE FROM trace_bundles");
  EXPECT_EQ(count("SELECT COUNT(*) FROM trace_bundle_members"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM trace_assets"), 0);
  conn_.execute("INSERT INTO trace_bundles(bundle_digest, archive_digest, archive_path, schema_version, compatibility_level,"
                " validation_status, self_contained, source_kind, imported_at) VALUES ('b', 'ad', '/a', '1', 'f', 'ok', 1, 'file', 't')");
  conn_.execute("INSERT INTO trace_bundle_members(bundle_digest, trace_row_id, trace_digest, trace_id) VALUES ('b', 't', 'td', 'x')");
  conn_.execute("DELETE FROM traces");
  EXPECT_EQ(count("SELECT COUNT(*) FROM trace_bundle_members"), 0);
  // These two tables are keyed by the trace digest 'td', not by the row id 't', and their rows
  // stay when the trace goes. Code that deletes traces cannot count on them being emptied.
  EXPECT_EQ(count("SELECT COUNT(*) FROM trace_index"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM trace_projection_cache"), 1);

  conn_.execute("DELETE FROM optimizer_runs");
  for (const char* table : {"optimizer_event_cursors", "optimizer_events"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // A relationship names its ends as pairs of kind and id, here 'optimizer_run' and 'o', so
  // deleting the run does not remove it. Readers must expect an end that no longer exists.
  EXPECT_EQ(count("SELECT COUNT(*) FROM optimizer_relationships"), 1);
}

TEST_F(SchemaTest, ColumnsAddedByLaterMigrationsComeLast) {
  // Returns the last n column names in table order. Walking cid downwards lets LIMIT keep the end
  // of the list, and inserting each name at the front turns the order round again: for sessions
  // and 2 it reads runtime_target_kind, then kind, and returns kind, runtime_target_kind.
  auto last_columns = [&](const char* table, int n) {
    // table_xinfo also lists generated and hidden columns, which table_info leaves out, so a
    // generated column at the end of a table is seen too.
    Statement stmt = conn_.prepare("SELECT name FROM pragma_table_xinfo(?1) ORDER BY cid DESC LIMIT ?2");
    stmt.bind_all(table, n);
    std::vector<std::string> names;
    while (stmt.step()) names.insert(names.begin(), stmt.column<std::string>(0));
    return names;
  };
  // Column order matters to statements that read or insert by position. A migration that appends
  // another column to one of these tables moves its end, and the expected list has to follow.
  EXPECT_EQ(last_columns("sessions", 2), (std::vector<std::string>{"kind", "runtime_target_kind"}));
  EXPECT_EQ(last_columns("runs", 1), (std::vector<std::string>{"updated_at"}));
  EXPECT_EQ(last_columns("reports", 1), (std::vector<std::string>{"archived_at"}));
}

}  // namespace
}  // namespace orvex::storage
