/*
 * Builds SQLite databases at chosen schema versions, lets Database::open bring them forward, and
 * checks the rows and schema that result. Older states come from migrate_by_hand, which replays
 * the real scripts up to a version so that a test can insert rows in the shape that version had.
 * The results are mostly read through a fresh raw connection, so the checks see what reached the
 * file. Other tests cover the step that moves usage_ledger rows into usage_records on open,
 * failures half way, and databases newer than the build.
 */
#include "storage/migrations.h"

#include <gtest/gtest.h>

#include "storage/database.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace orvex::storage {
namespace {

// Brings a connection from version `from` to `to` the way an older build did: each script
// followed by its version row.
void migrate_by_hand(Connection& conn, std::int64_t from, std::int64_t to) {
  conn.execute_batch("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);");
  // Script n sits at index n - 1: with from = 1 and to = 7 the loop runs indexes 1 to 6 and
  // records versions 2 to 7. The caller must pass the version the database really has as `from`,
  // since a version row inserted twice breaks the primary key, and `to` must not exceed the number
  // of scripts.
  for (std::int64_t v = from + 1; v <= to; ++v) {
    conn.execute_batch(migration_scripts()[static_cast<size_t>(v - 1)]);
    conn.execute("INSERT INTO schema_migrations(version, applied_at) VALUES (?1, datetime('now'))", v);
  }
}

bool has_table(Connection& conn, const char* name) {
  return conn.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", name) == 1;
}

bool has_column(Connection& conn, const char* table, const char* column) {
  return conn.query_value<std::int64_t>("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2", table, column) == 1;
}

class MigrationsTest : public ::testing::Test {
 protected:
  std::filesystem::path db_path() const { return tmp_ / "orvex.sqlite3"; }
  // Opens the file without migrating it, which lets a test build an old schema, damage one, or
  // read a result. Each call is a separate connection, so the tests close the writing one by scope
  // before Database::open runs.
  Connection raw() { return connect(db_path()); }

  test::TempDir tmp_;
};

TEST_F(MigrationsTest, AnOldDatabaseIsUpgradedWithItsRows) {
  {
    Connection conn = raw();
    migrate_by_hand(conn, 0, 1);
    conn.execute_batch(R"sql(
      INSERT INTO sessions(id, title, target_json, status, created_at, updated_at) VALUES
        ('cloud-remote', 't', '{"kind":"remote","provider":"orvex-cloud","model":"m"}', 'idle', 't', 't'),
        ('cloud-provider', 't', '{"kind":"cloud","provider":"orvex-cloud"}', 'idle', 't', 't'),
        ('cloud', 't', '{"kind":"cloud","model":"x","adapter":"a"}', 'idle', 't', 't'),
        ('vantel', 't', '{"kind":"vantel"}', 'idle', 't', 't'),
        ('remote', 't', '{"kind":"remote","provider":"other"}', 'idle', 't', 't'),
        ('codex', 't', '{"kind":"codex"}', 'idle', 't', 't'),
        ('broken', 't', 'not json', 'idle', 't', 't');
      INSERT INTO runs(id, session_id, mode, status, created_at, started_at, completed_at) VALUES
        ('done', 'codex', 'm', 's', '2026-01-01', '2026-01-02', '2026-01-03'),
        ('new', 'codex', 'm', 's', '2026-01-01', NULL, NULL);
      INSERT INTO usage_ledger(id, provider, model, session_id, prompt_tokens, completion_tokens, cost_usd, created_at) VALUES
        ('l1', 'p', 'gpt', 'codex', 10, 5, NULL, '2026-01-02T03:04:05Z'),
        ('l2', 'p', 'gpt', NULL, 1, 2, 0.5, 'garbage');
    )sql");
    // Scripts 2 to 7 now run over the version 1 rows. The samples table filled next is gone at the
    // latest version, so its row has to be added at this point on the way.
    migrate_by_hand(conn, 1, 7);
    conn.execute_batch(R"sql(
      INSERT INTO model_performance_samples(id, provider, model_id, request_id, measurement_kind, status,
        started_at_ms, completed_at_ms, input_tokens, output_tokens, source, created_at)
      VALUES ('s1', 'p', 'm', 'req-1', 'decode', 'completed', 1, 2, 3, 4, 'src', 't');
    )sql");
  }
  Database::open(db_path());
  Connection conn = raw();
  EXPECT_EQ(schema_version(conn), kLatestSchemaVersion);

  // Sessions: kind and runtime target kind, and cloud targets in their canonical form.
  struct Expected {
    const char* id;
    const char* kind;
    const char* target_kind;
    const char* target_json;
  };
  // A remote target with provider orvex-cloud turns into a cloud target and keeps its model "m"; a
  // missing model becomes "" and a missing adapter null. Remote targets of another provider keep
  // their text, and text that is not JSON is left alone and counts as local instead of stopping
  // the upgrade. Targets are compared as text, so the key order matters too.
  for (Expected e : {
           Expected{"cloud-remote", "codex", "cloud", R"({"kind":"cloud","model":"m","adapter":null})"},
           Expected{"cloud-provider", "codex", "cloud", R"({"kind":"cloud","model":"","adapter":null})"},
           Expected{"cloud", "codex", "cloud", R"({"kind":"cloud","model":"x","adapter":"a"})"},
           Expected{"vantel", "vantel", "vantel", R"({"kind":"vantel"})"},
           Expected{"remote", "codex", "remote", R"({"kind":"remote","provider":"other"})"},
           Expected{"codex", "codex", "local", R"({"kind":"codex"})"},
           Expected{"broken", "codex", "local", "not json"},
       }) {
    Statement stmt = conn.prepare("SELECT kind, runtime_target_kind, target_json FROM sessions WHERE id = ?1");
    stmt.bind_all(e.id);
    ASSERT_TRUE(stmt.step()) << e.id;
    EXPECT_EQ(stmt.column<std::string>(0), e.kind) << e.id;
    EXPECT_EQ(stmt.column<std::string>(1), e.target_kind) << e.id;
    EXPECT_EQ(stmt.column<std::string>(2), e.target_json) << e.id;
  }

  // The finished run takes its completed_at; the run that never started falls back to created_at.
  EXPECT_EQ(conn.query_value<std::string>("SELECT updated_at FROM runs WHERE id = 'done'"), "2026-01-03");
  EXPECT_EQ(conn.query_value<std::string>("SELECT updated_at FROM runs WHERE id = 'new'"), "2026-01-01");

  // Performance samples became usage records without a cost.
  EXPECT_FALSE(has_table(conn, "model_performance_samples"));
  EXPECT_EQ(conn.query_value<std::string>("SELECT cost_source FROM usage_records WHERE id = 's1'"), "none");
  EXPECT_EQ(conn.query_value<std::int64_t>("SELECT total_tokens FROM usage_records WHERE id = 's1'"), 7);

  // The ledger rows were folded and left the ledger.
  Statement l1 = conn.prepare(
      "SELECT request_id, measurement_kind, status, started_at_ms, completed_at_ms, input_tokens, output_tokens, "
      "total_tokens, cost_source, source, session_id FROM usage_records WHERE id = 'l1'");
  ASSERT_TRUE(l1.step());
  EXPECT_EQ(l1.column<std::string>(0), "legacy-ledger:l1");
  EXPECT_EQ(l1.column<std::string>(1), "provider_reported");
  EXPECT_EQ(l1.column<std::string>(2), "completed");
  // '2026-01-02T03:04:05Z' in Unix milliseconds: 1767312000 s for midnight plus 11045 s for the
  // time of day, times 1000. A ledger row has one time, so start and completion are equal.
  EXPECT_EQ(l1.column<std::int64_t>(3), 1767323045000);
  EXPECT_EQ(l1.column<std::int64_t>(4), 1767323045000);
  EXPECT_EQ(l1.column<std::int64_t>(5), 10);
  EXPECT_EQ(l1.column<std::int64_t>(6), 5);
  EXPECT_EQ(l1.column<std::int64_t>(7), 15);
  EXPECT_EQ(l1.column<std::string>(8), "none");
  EXPECT_EQ(l1.column<std::string>(9), "legacy_usage_ledger");
  EXPECT_EQ(l1.column<std::string>(10), "codex");
  Statement l2 = conn.prepare("SELECT started_at_ms, billed_cost_usd, cost_source FROM usage_records WHERE id = 'l2'");
  ASSERT_TRUE(l2.step());
  // The text 'garbage' does not parse as a time, yet the row is still moved, with 0 as its start.
  EXPECT_EQ(l2.column<std::int64_t>(0), 0);
  EXPECT_EQ(l2.column<double>(1), 0.5);
  // The source follows from the ledger's cost: 0.5 gives provider_reported, while the NULL cost of
  // 'l1' gives none.
  EXPECT_EQ(l2.column<std::string>(2), "provider_reported");
  EXPECT_EQ(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM usage_ledger"), 0);
}

TEST_F(MigrationsTest, OptimizerEventsKeepEveryRowAndTheirIdsBecomeUniquePerRun) {
  {
    Connection conn = raw();
    migrate_by_hand(conn, 0, 19);
    conn.execute_batch(R"sql(
      INSERT INTO optimizer_runs(id, algorithm_id, status, source, created_at, payload_json, updated_at)
        VALUES ('a', 'gepa', 'running', 'local', 't', '{}', 't'), ('b', 'gepa', 'running', 'local', 't', '{}', 't');
      INSERT INTO optimizer_events(event_id, optimizer_run_id, sequence_number, event_type, algorithm_id, occurred_at,
        payload_json) VALUES ('e1', 'a', 1, 'x', 'gepa', 't', '{"n":1}'), ('e2', 'a', 2, 'x', 'gepa', 't', '{"n":2}'),
        ('f1', 'b', 1, 'x', 'gepa', 't', '{"n":3}');
      INSERT INTO optimizer_cached_slices(optimizer_run_id, slice_id, cursor_seq, updated_at, payload_json)
        VALUES ('a', 'run.summary', 2, 't', '{}');
    )sql");
  }
  Database::open(db_path());
  Connection conn = raw();
  // Each row is flattened without separators, so run a, event e1, sequence 1 reads "ae11" before
  // its JSON. One comparison covers row count, order and contents.
  EXPECT_EQ(conn.query_value<std::string>(
                "SELECT group_concat(optimizer_run_id || event_id || sequence_number || payload_json, ' ') FROM "
                "(SELECT * FROM optimizer_events ORDER BY optimizer_run_id, sequence_number)"),
            R"(ae11{"n":1} ae22{"n":2} bf11{"n":3})");
  // Another run may use an id that one run already holds; one run may not hold it twice.
  conn.execute("INSERT INTO optimizer_events(event_id, optimizer_run_id, sequence_number, event_type, algorithm_id, "
               "occurred_at, payload_json) VALUES ('e1', 'b', 2, 'x', 'gepa', 't', '{}')");
  // Sequence 3 is still free in run 'b', so the refusal comes from the repeated event id.
  EXPECT_THROW(conn.execute("INSERT INTO optimizer_events(event_id, optimizer_run_id, sequence_number, event_type, "
                            "algorithm_id, occurred_at, payload_json) VALUES ('e1', 'b', 3, 'x', 'gepa', 't', '{}')"),
               Error);
  EXPECT_FALSE(has_table(conn, "optimizer_cached_slices"));
  conn.execute("DELETE FROM optimizer_runs WHERE id = 'a'");
  // Four rows existed, two in each run; deleting run 'a' takes its two along.
  EXPECT_EQ(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM optimizer_events"), 2);
}

TEST_F(MigrationsTest, TheFoldStepMovesNewLedgerRowsOnEveryOpenAndKeepsCollidingOnes) {
  Database::open(db_path());
  {
    Connection conn = raw();
    // Foreign keys are switched off on this connection so that 'late' can name a session and a run
    // that do not exist. 'dup' shares its id with a usage record whose source, 'live', shows later
    // whether it was overwritten.
    conn.execute_batch(R"sql(
      INSERT INTO usage_records(id, provider, model_id, request_id, measurement_kind, status, started_at_ms,
        completed_at_ms, source, created_at)
      VALUES ('dup', 'other', 'm', 'r', 'decode', 'completed', 1, 2, 'live', 't');
      PRAGMA foreign_keys=OFF;
      INSERT INTO usage_ledger(id, provider, model, session_id, run_id, prompt_tokens, completion_tokens, created_at)
      VALUES ('late', 'p', 'm', 'gone-session', 'gone-run', 1, 1, '2026-01-02T03:04:05'),
             ('dup', 'p', 'm', NULL, NULL, 1, 1, '2026-01-02T03:04:05');
    )sql");
  }
  // The second pass checks that the step can be repeated: 'late' has already moved, and 'dup' must
  // still be in the ledger with the live record untouched.
  for (int open = 0; open < 2; ++open) {
    Database::open(db_path());
    Connection conn = raw();
    Statement late = conn.prepare("SELECT session_id IS NULL AND run_id IS NULL FROM usage_records WHERE id = 'late'");
    ASSERT_TRUE(late.step());
    EXPECT_TRUE(late.column<bool>(0)) << "references to missing rows become NULL";
    EXPECT_EQ(conn.query_value<std::string>("SELECT group_concat(id) FROM usage_ledger"), "dup");
    EXPECT_EQ(conn.query_value<std::string>("SELECT source FROM usage_records WHERE id = 'dup'"), "live");
    EXPECT_EQ(schema_version(conn), kLatestSchemaVersion);
  }
}

TEST_F(MigrationsTest, AMigrationThatFailsHalfWayLeavesNothingBehind) {
  {
    Connection conn = raw();
    migrate_by_hand(conn, 0, 16);
    // Takes the name of an index that migration 17 creates after its other statements.
    conn.execute_batch("CREATE TABLE report_visibility_requests_report (x);");
  }
  try {
    Database::open(db_path());
    FAIL() << "the migration succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "apply schema migration 17");
  }
  Connection conn = raw();
  // The statements of script 17 that ran before the failing one are undone with it, so the
  // version, the column and the table all still match 16 and the script can be run again from its
  // start.
  EXPECT_EQ(schema_version(conn), 16);
  EXPECT_FALSE(has_column(conn, "reports", "archived_at"));
  EXPECT_FALSE(has_table(conn, "report_visibility_requests"));
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(MigrationsTest, AFailingFoldStepIsReported) {
  Database::open(db_path());
  // The version rows stay at the latest, so the next open has no script to run and fails in the
  // fold step, which needs this table.
  raw().execute_batch("DROP TABLE usage_records;");
  try {
    Database::open(db_path());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "fold rollback usage rows");
  }
}

TEST_F(MigrationsTest, ANewerDatabaseOpensWithAWarningAndOnlyTheFoldStep) {
  Database::open(db_path());
  {
    Connection conn = raw();
    conn.execute_batch(R"sql(
      INSERT INTO schema_migrations(version, applied_at) VALUES (25, datetime('now'));
      INSERT INTO usage_ledger(id, provider, model, prompt_tokens, completion_tokens, created_at)
      VALUES ('l', 'p', 'm', 1, 1, 't');
    )sql");
  }
  ::testing::internal::CaptureStderr();
  // Takes the directory, not the file, and works on the same database that db_path names. The
  // ledger row was added after the first open, so this is the open that has to fold it.
  Storage storage = Storage::open(tmp_.path());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("warning"), std::string::npos) << err;
  EXPECT_NE(err.find("25"), std::string::npos) << err;
  EXPECT_EQ(storage.diagnostics().schema_version, 25);
  Connection conn = raw();
  EXPECT_EQ(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM usage_ledger"), 0);
  // One row for each known version plus the added 25: opening a newer database records no version
  // of its own.
  EXPECT_EQ(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM schema_migrations"), kLatestSchemaVersion + 1);

  // A database this build knows opens silently.
  test::TempDir other;
  ::testing::internal::CaptureStderr();
  Storage::open(other.path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace orvex::storage
