/*
 * Opens data roots in temporary folders, runs work on their SQLite databases and checks what is
 * left on disk, in the rows and in the errors. The StorageOpen tests call Storage::open,
 * Database::open or connect directly, because the opening itself is under test; the DatabaseTest
 * fixture opens a fresh root and passes its database on. Work is a lambda that receives a
 * Connection, handed to run, run_transaction, with_conn or a HeldConnection; rows are then counted
 * outside that work, so that the count shows what was committed. Errors are read at two depths:
 * message() gives the outermost context, chain() joins every link down to the cause.
 */
#include "storage/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "storage/migrations.h"
#include "storage/storage.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace orvex::storage {
namespace {

using namespace std::chrono_literals;

// Every object of the schema as (type, name, sql), for comparing two states of a file.
std::vector<std::string> schema_objects(Connection& conn) {
  // SQLite's automatic indexes have a NULL sql, and NULL joined with || makes the whole text NULL,
  // hence the COALESCE. The ORDER BY lets two lists be compared element by element.
  Statement stmt = conn.prepare("SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
  std::vector<std::string> out;
  while (stmt.step()) out.push_back(stmt.column<std::string>(0));
  return out;
}

// The table name is pasted into the statement because SQLite cannot bind an identifier as a
// parameter; pass fixed names, not input.
std::int64_t count(Connection& conn, const std::string& table) {
  return conn.query_value<std::int64_t>("SELECT COUNT(*) FROM " + table);
}

TEST(StorageOpen, FreshDataRootGetsEveryFolderAndAFullSchemaAndReopeningChangesNothing) {
  test::TempDir tmp;
  // Neither "deep" nor "data" exists yet, so opening has to create the parents too.
  std::filesystem::path root = tmp / "deep" / "data";
  Storage storage = Storage::open(root);

  for (const char* folder : {"store/blobs", "store/previews", "store/traces", "store/exports", "logs"}) {
    EXPECT_TRUE(std::filesystem::is_directory(root / folder)) << folder;
  }
  EXPECT_EQ(storage.content_store_root, root / "store");
  EXPECT_EQ(storage.database.path(), root / "orvex.sqlite3");

  Connection conn = connect(storage.database.path());
  EXPECT_EQ(conn.query_value<std::string>("PRAGMA journal_mode"), "wal");
  // The number is written out here, unlike in the tests that use kLatestSchemaVersion. A new
  // migration has to be followed by hand in this test: the version, the range and count below, and
  // the table and index expectations where it changes them.
  EXPECT_EQ(schema_version(conn), 20);
  EXPECT_EQ(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM schema_migrations WHERE version BETWEEN 1 AND 20"), 20);
  // 47 tables of the schema plus schema_migrations; SQLite's own tables are not counted.
  EXPECT_EQ(conn.query_value<std::int64_t>(
                "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"),
            48);
  // There is no filter on type, so an index or view of this name would fail the check as well as a
  // table.
  EXPECT_EQ(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'model_performance_samples'"), 0);

  std::set<std::string> indexes;
  {
    // The name filter leaves out the indexes that SQLite makes itself for UNIQUE and PRIMARY KEY
    // constraints.
    Statement stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'");
    while (stmt.step()) indexes.insert(stmt.column<std::string>(0));
  }
  // Compared as sets, so the order of creation does not matter, but an index too many fails just
  // as a missing one does.
  std::set<std::string> expected = {
      "sessions_updated_at", "sessions_kind", "sessions_runtime_target_kind", "runs_session_created",
      "events_session_sequence", "events_remote_dedupe", "events_global_sequence", "events_diagnostics_sequence",
      "events_diagnostics_component", "events_diagnostics_severity", "events_diagnostics_code",
      "events_diagnostics_visual", "events_diagnostics_rollout", "events_diagnostics_stream",
      "events_diagnostics_container", "events_diagnostics_optimizer_run", "events_diagnostics_trace",
      "command_receipts_session_created", "workspace_grants_session_status", "usage_records_model_created",
      "usage_records_completed", "usage_records_window", "trace_bundle_members_trace_digest", "trace_index_model",
      "trace_index_benchmark_task", "trace_index_reward", "trace_annotations_trace_created",
      "query_snapshots_domain_time", "visual_annotations_visual_revision", "visual_seals_visual_revision",
      "optimizer_runs_status", "optimizer_runs_algorithm", "optimizer_runs_updated", "optimizer_events_run_seq",
      "optimizer_relationships_to", "experiment_records_report", "research_log_entries_report",
      "report_seals_report_revision", "report_review_comments_revision", "report_visibility_requests_report",
  };
  EXPECT_EQ(indexes, expected);

  std::vector<std::string> before = schema_objects(conn);
  std::vector<std::string> applied_before;
  {
    // The times are part of the comparison: a migration that ran again and was recorded anew could
    // leave the same schema, yet show a later applied_at.
    Statement stmt = conn.prepare("SELECT version || ' ' || applied_at FROM schema_migrations ORDER BY version");
    while (stmt.step()) applied_before.push_back(stmt.column<std::string>(0));
  }
  // The first Storage and conn are still alive here, so this also covers opening a root that is
  // already in use.
  Storage again = Storage::open(root);
  EXPECT_EQ(schema_objects(conn), before);
  std::vector<std::string> applied_after;
  {
    Statement stmt = conn.prepare("SELECT version || ' ' || applied_at FROM schema_migrations ORDER BY version");
    while (stmt.step()) applied_after.push_back(stmt.column<std::string>(0));
  }
  EXPECT_EQ(applied_after, applied_before);
}

TEST(StorageOpen, DatabaseFolderIsCreatedAndConnectionsAreConfigured) {
  test::TempDir tmp;
  Database db = Database::open(tmp / "missing" / "folder" / "x.sqlite3");
  EXPECT_TRUE(std::filesystem::exists(tmp / "missing" / "folder" / "x.sqlite3"));
  // Both settings belong to a connection and are not stored in the file, so they are read on the
  // connection that run hands out. SQLite's own default leaves foreign keys off unless built
  // otherwise; the timeout is in milliseconds, so 30000 is 30 seconds.
  auto settings = db.run([](Connection& conn) {
    return std::pair(conn.query_value<std::int64_t>("PRAGMA foreign_keys"),
                     conn.query_value<std::int64_t>("PRAGMA busy_timeout"));
  });
  EXPECT_EQ(settings.first, 1);
  EXPECT_EQ(settings.second, 30000);
}

TEST(StorageOpen, OpenFailuresCarryTheirContext) {
  test::TempDir tmp;
  std::filesystem::create_directories(tmp / "dir.sqlite3");
  try {
    connect(tmp / "dir.sqlite3");
    // FAIL records the failure and returns from the test, so the handler below is reached only by
    // a thrown Error.
    FAIL() << "opening a folder as a database succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "open sqlite " + (tmp / "dir.sqlite3").string());
    // The context alone would pass the check above; this one makes sure that SQLite's own error is
    // still a link of the chain.
    EXPECT_NE(e.find<SqliteError>(), nullptr);
  }

  // A plain file where a folder is needed stops the creation for every user, root included, which
  // permission bits would not do.
  std::filesystem::path blocker = tmp / "file";
  { std::ofstream(blocker) << "x"; }
  try {
    Storage::open(blocker / "root");
    FAIL() << "a data root below a plain file was created";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "create app data " + (blocker / "root").string());
  }
  try {
    Database::open(blocker / "db" / "x.sqlite3");
    FAIL();
  } catch (const Error& e) {
    // The context names the folder that could not be made, not the database file inside it.
    EXPECT_EQ(e.message(), "create db dir " + (blocker / "db").string());
  }
}

TEST(StorageOpen, FileFailuresNameTheFileAndTheSystemsReason) {
  test::TempDir tmp;
  std::filesystem::path blocker = tmp / "file";
  { std::ofstream(blocker) << "x"; }
  // The folder above the database is a plain file: the library's "unable to open database
  // file" alone would say neither which file nor why.
  try {
    connect(blocker / "x.sqlite3");
    FAIL() << "opened a database below a plain file";
  } catch (const Error& e) {
    // The order is fixed: the context, SQLite's text, the file, then the system's reason. Error 20
    // is ENOTDIR.
    EXPECT_EQ(e.chain(), "open sqlite " + (blocker / "x.sqlite3").string() + ": unable to open database file: " +
                             (blocker / "x.sqlite3").string() + ": Not a directory (os error 20)");
  }
  // A full database: the file is named; there is no system error to add.
  Database db = Database::open(tmp / "full.sqlite3");
  try {
    db.run([](Connection& conn) {
      // The page limit is a setting of this connection, not of the file. The blob alone needs
      // about 25 pages of 4 KB (100000 / 4096 = 24.4), so the batch cannot fit in a database this
      // small.
      conn.execute_batch("PRAGMA max_page_count=1; CREATE TABLE big(x); INSERT INTO big VALUES (zeroblob(100000));");
    });
    FAIL() << "the page limit did not stop the write";
  } catch (const Error& e) {
    // The chain starts with SQLite's text: run puts no context of its own in front.
    EXPECT_EQ(e.chain(), "database or disk is full: " + (tmp / "full.sqlite3").string());
    EXPECT_EQ(e.find<SqliteError>()->code, SQLITE_FULL);
  }
}

TEST(StorageOpen, TheDataRootIsTheOwnersAloneWhateverTheUmask) {
  test::TempDir tmp;
  // With a mask of 0 the system removes no bits, so a 0700 or 0600 seen below comes from the code
  // under test. The mask belongs to the whole process, which is why the last line of the test puts
  // it back.
  mode_t previous = ::umask(0);
  using test::mode_of;
  std::filesystem::path root = tmp / "fresh" / "data";
  {
    Storage storage = Storage::open(root);
    storage.database.run([](Connection& conn) { conn.execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (1);"); });
    Connection held = connect(storage.database.path());  // keeps the -wal and -shm files in place
    // SQLite opens its files at the first access, not when the connection is made, so this read
    // makes sure that held really uses the log.
    held.query_value<std::int64_t>("SELECT COUNT(*) FROM t");
    // The empty name stands for the root itself, since root / "" is the same folder.
    for (const char* folder : {"", "store", "store/blobs", "store/previews", "store/traces", "store/exports", "logs"}) {
      EXPECT_EQ(mode_of(root / folder), 0700u) << folder;
    }
    EXPECT_EQ(mode_of(tmp / "fresh"), 0700u) << "every folder made on the way";
    // SQLite creates the -wal and -shm files with the mode of the database file, so narrowing that
    // one file late would leave the other two open.
    for (const char* file : {"orvex.sqlite3", "orvex.sqlite3-wal", "orvex.sqlite3-shm"}) {
      EXPECT_EQ(mode_of(root / file), 0600u) << file;
    }
    // Storing a blob may need a folder that opening did not make; the one the blob ends up in has
    // to be just as narrow.
    std::string digest = storage.content_store().put_bytes("blobs", "hello");
    EXPECT_EQ(mode_of(storage.content_store().path_for("blobs", digest).parent_path()), 0700u);
  }
  // A root an earlier start left open to others keeps working, narrowed with its database.
  std::filesystem::path old_root = tmp / "old";
  { Storage::open(old_root); }
  ::chmod(old_root.c_str(), 0755);
  ::chmod((old_root / "orvex.sqlite3").c_str(), 0644);
  // The block above closed the first Storage before the modes were widened, so the narrowing
  // checked below is the work of this second opening.
  Storage reopened = Storage::open(old_root);
  EXPECT_EQ(mode_of(old_root), 0700u);
  EXPECT_EQ(mode_of(old_root / "orvex.sqlite3"), 0600u);
  EXPECT_EQ(reopened.diagnostics().schema_version, kLatestSchemaVersion);
  // An empty folder given as the root becomes the application's; a wider folder that holds
  // somebody else's files and none of ours keeps its mode.
  std::filesystem::path empty = tmp / "empty";
  std::filesystem::path shared = tmp / "shared";
  std::filesystem::create_directories(empty);
  std::filesystem::create_directories(shared);
  // This file is what sets the two folders apart. Both are at 0755 when they are opened; the empty
  // one ends at 0700, this one stays at 0755.
  std::ofstream(shared / "notes.txt") << "mine";
  ::chmod(empty.c_str(), 0755);
  ::chmod(shared.c_str(), 0755);
  { Storage::open(empty); }
  { Storage::open(shared); }
  EXPECT_EQ(mode_of(empty), 0700u);
  EXPECT_EQ(mode_of(shared), 0755u);
  ::umask(previous);
}

// A data root whose name starts with "file:" (and holds URI syntax) is still an ordinary path.
TEST(StorageOpen, FileColonPathIsOpenedAsAPlainPath) {
  test::TempDir tmp;
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  // The working directory belongs to the process, so it is put back however the test ends. Being
  // declared after tmp, restore is destroyed before it, and the process has left the temporary
  // folder by then.
  struct Restore {
    std::filesystem::path dir;
    ~Restore() { std::filesystem::current_path(dir); }
  } restore{previous};

  // Read as a URI, this name would ask for a shared in-memory database, with "#x" as a fragment,
  // and nothing would reach the disk.
  Storage storage = Storage::open("file:data?mode=memory&cache=shared#x");
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp / "file:data?mode=memory&cache=shared#x" / "orvex.sqlite3"));
  storage.database.run_transaction([](Connection& conn) {
    conn.execute("INSERT INTO runtime_settings(key, value_json, updated_at) VALUES (?1, ?2, ?3)", "k", "1", "t");
  });
  // This path begins with the temporary folder instead of "file:", so it cannot be taken for a
  // URI. Finding the row through it shows that the write went to the file on disk.
  Connection direct = connect(tmp / "file:data?mode=memory&cache=shared#x" / "orvex.sqlite3");
  EXPECT_EQ(count(direct, "runtime_settings"), 1);
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { storage_.emplace(Storage::open(tmp_.path())); }
  const Database& db() const { return storage_->database; }
  // Goes through the database and not through a caller's connection, so rows of a transaction
  // still open on another connection are not counted.
  std::int64_t settings_rows() const {
    return db().run([](Connection& conn) { return count(conn, "runtime_settings"); });
  }
  // The key is unique in the table, so inserting one twice is the tests' way to make a statement
  // fail.
  static void insert_setting(Connection& conn, const std::string& key) {
    conn.execute("INSERT INTO runtime_settings(key, value_json, updated_at) VALUES (?1, 'true', 't')", key);
  }

  test::TempDir tmp_;
  // Filled in SetUp, hence optional. Keep it after tmp_: members are destroyed in reverse order,
  // so the storage goes before its folder.
  std::optional<Storage> storage_;
};

// The work returns nothing, a text and a number in turn, so the result type has to follow the
// lambda.
TEST_F(DatabaseTest, RunAndTransactionReturnTheWorkValue) {
  db().run_transaction([](Connection& conn) { insert_setting(conn, "a"); });
  std::string value = db().run([](Connection& conn) {
    return conn.query_value<std::string>("SELECT key FROM runtime_settings");
  });
  EXPECT_EQ(value, "a");
  EXPECT_EQ(db().with_conn([](Connection& conn) { return count(conn, "runtime_settings"); }), 1);
}

TEST_F(DatabaseTest, FailingWorkLeavesNoTraceAndItsErrorArrivesUnchanged) {
  try {
    db().run_transaction([](Connection& conn) {
      insert_setting(conn, "a");
      insert_setting(conn, "b");
      throw Error("work failed").context("outer");
    });
    FAIL();
  } catch (const Error& e) {
    // Only the context added inside the work shows; the transaction adds none of its own.
    EXPECT_EQ(e.chain(), "outer: work failed");
  }
  // A failing statement of the work: the same, with SQLite's error.
  try {
    db().run_transaction([](Connection& conn) {
      // This insert succeeds because the first transaction took its "a" back; the next line is the
      // one that fails.
      insert_setting(conn, "a");
      insert_setting(conn, "a");
    });
    FAIL();
  } catch (const Error& e) {
    // One link means that neither the statement nor the transaction wrapped SQLite's error.
    EXPECT_EQ(e.links().size(), 1u);
    EXPECT_NE(e.chain().find("UNIQUE constraint failed"), std::string::npos) << e.chain();
  }
  EXPECT_EQ(settings_rows(), 0);
}

TEST_F(DatabaseTest, AnExceptionInsideTheWorkIsAWorkerJoinFailureAndRollsBack) {
  try {
    // The return type is spelled out because a body that only throws would be deduced as void.
    db().run_transaction([](Connection& conn) -> int {
      insert_setting(conn, "a");
      throw std::runtime_error("boom");
    });
    FAIL();
  } catch (const Error& e) {
    // An exception that is not an Error becomes one, with its what() text as the cause, while the
    // Error thrown in the test above passed through as it was.
    EXPECT_EQ(e.chain(), "database worker join: boom");
  }
  // The same conversion holds for run, where no transaction is involved.
  EXPECT_THROW(db().run([](Connection&) -> int { throw std::logic_error("x"); }), Error);
  EXPECT_EQ(settings_rows(), 0);
}

TEST_F(DatabaseTest, AFailedCommitRollsBackWithTheCommitMessage) {
  try {
    db().run_transaction([](Connection& conn) {
      // Deferred foreign keys are checked at COMMIT, so the COMMIT itself fails.
      conn.execute_batch("PRAGMA defer_foreign_keys=ON;");
      conn.execute(
          "INSERT INTO runs(id, session_id, mode, status, created_at) VALUES ('r', 'no-such-session', 'm', 's', 't')");
      insert_setting(conn, "a");
      // The work succeeds and has a value, yet the caller must get the error and not the 42.
      return 42;
    });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "commit sqlite transaction");
    EXPECT_NE(e.chain().find("FOREIGN KEY constraint failed"), std::string::npos) << e.chain();
  }
  // SQLite leaves the transaction open when a COMMIT fails on a foreign key, so an explicit
  // rollback is needed for the valid setting to disappear as well.
  EXPECT_EQ(settings_rows(), 0);
}

TEST_F(DatabaseTest, ConcurrentTransactionsSerialize) {
  // The two promises fix the order: first_inside tells that the first writer holds the lock, and
  // release_first keeps it there until the test has looked.
  std::promise<void> first_inside;
  std::promise<void> release_first;
  std::atomic<bool> second_began{false};

  std::thread first([&] {
    db().run_transaction([&](Connection& conn) {
      insert_setting(conn, "first");
      first_inside.set_value();
      release_first.get_future().wait();
    });
  });
  first_inside.get_future().wait();
  std::int64_t seen_by_second = -1;
  std::thread second([&] {
    db().run_transaction([&](Connection& conn) {
      // Set before anything else in the work, so it stays false for as long as the second writer
      // is waiting to begin.
      second_began = true;
      seen_by_second = count(conn, "runtime_settings");
      insert_setting(conn, "second");
    });
  });
  // Long enough for a second writer that does not wait to show itself, and far below the 30 second
  // busy timeout, so a waiting one has not given up.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(second_began) << "the second writer got past BEGIN IMMEDIATE while the first held the lock";
  release_first.set_value();
  first.join();
  second.join();
  EXPECT_TRUE(second_began);
  // The second transaction starts from the first one's commit: 0 would mean an older state, and -1
  // that its work did not run.
  EXPECT_EQ(seen_by_second, 1);
  EXPECT_EQ(settings_rows(), 2);
}

TEST_F(DatabaseTest, AHeldConnectionSyncsAsEachTransactionSaysAndStartsAfreshAfterAFailure) {
  HeldConnection held(db());
  // Runs one transaction with the given durability and returns the sync level in force inside it.
  const auto synchronous = [&](Durability durability) {
    return held.run_transaction(
        [&](Connection& conn) {
          // The count is taken before the insert, so the keys come out as k0, k1 and k2 and do not
          // collide. It is read through another connection, which WAL allows while this one holds
          // the write lock.
          insert_setting(conn, "k" + std::to_string(settings_rows()));
          return conn.query_value<std::int64_t>("PRAGMA synchronous");
        },
        durability);
  };
  // NORMAL (1) skips the commit's own sync; a synced transaction after it is FULL (2) again.
  EXPECT_EQ(synchronous(Durability::synced_with_next), 1);
  // The connection is still the same one, so a level left over from the previous transaction would
  // show here as 1.
  EXPECT_EQ(synchronous(Durability::synced), 2);
  EXPECT_EQ(synchronous(Durability::synced_with_next), 1);
  EXPECT_EQ(settings_rows(), 3);

  // A failed transaction leaves nothing behind, closes the connection and reaches the caller as
  // it is; the next one connects again.
  try {
    held.run_transaction([](Connection& conn) {
      insert_setting(conn, "late");
      // k0 was stored by the first call above, so this insert fails after "late" has already gone
      // in.
      insert_setting(conn, "k0");
    });
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.chain().find("UNIQUE constraint failed"), std::string::npos) << e.chain();
  }
  EXPECT_FALSE(held.open());
  EXPECT_EQ(settings_rows(), 3);
  // The count is still 3, so this call inserts k3 over a new connection, which again has the right
  // level.
  EXPECT_EQ(synchronous(Durability::synced), 2);
  EXPECT_TRUE(held.open());
  held.release();
  EXPECT_FALSE(held.open());
}

TEST_F(DatabaseTest, WhileAConnectionIsHeldOthersClosingLeaveTheLogUncheckpointed) {
  const std::filesystem::path wal = db().path().string() + "-wal";
  // The result is a size in bytes. A log that was removed counts as 0, since file_size would throw
  // for it.
  const auto log_frames = [&] { return std::filesystem::exists(wal) ? std::filesystem::file_size(wal) : 0; };
  // Without a held connection, the last connection to close checkpoints and removes the log.
  db().run_transaction([](Connection& conn) { insert_setting(conn, "a"); });
  EXPECT_EQ(log_frames(), 0u);

  HeldConnection held(db());
  held.run_transaction([](Connection& conn) { insert_setting(conn, "b"); }, Durability::synced_with_next);
  // The connection used here closes after its commit, but it is not the last one, so the log
  // stays.
  db().run_transaction([](Connection& conn) { insert_setting(conn, "c"); });
  EXPECT_GT(log_frames(), 0u);
  EXPECT_EQ(settings_rows(), 3);
}

TEST_F(DatabaseTest, AHeldConnectionsUnsyncedCommitsKeepTheLogBounded) {
  const std::filesystem::path wal = db().path().string() + "-wal";
  HeldConnection held(db());
  // Commits one after another, as a streamed answer's pieces come: the log stays within a
  // checkpoint's worth of pages (1000 of 4 KB) and a transaction, however many there are.
  std::uintmax_t largest = 0;
  for (int i = 0; i < 3000; ++i) {
    held.run_transaction([&](Connection& conn) { insert_setting(conn, "piece" + std::to_string(i)); },
                         Durability::synced_with_next);
    // Sampling every hundredth commit is enough: by default SQLite writes the log again from its
    // start after a checkpoint and does not shorten it, so the size still shows an earlier peak.
    if (i % 100 == 99) largest = std::max(largest, std::filesystem::file_size(wal));
  }
  // Every commit adds at least one page, so 3000 commits without a checkpoint would take at least
  // 3000 * 4096 = 12288000 bytes, well over this limit of 8192000.
  EXPECT_LT(largest, 2000u * 4096u);
  EXPECT_EQ(settings_rows(), 3000);
}

TEST_F(DatabaseTest, DiagnosticsOfAFreshDatabase) {
  CoreDiagnostics d = storage_->diagnostics();
  // The values are given by position, in the order of the keys listed below. The four zeros are
  // the journal head and the session, run and visual counts, so swapping two of those fields would
  // go unnoticed here.
  EXPECT_EQ(d, (CoreDiagnostics{db().path().string(), kLatestSchemaVersion, true, (tmp_ / "store").string(), 0, 0, 0, 0, false}));

  // An ordered_json keeps the order in which the keys were written; a plain json would sort them
  // and hide a change.
  nlohmann::ordered_json j = d;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"databasePath", "schemaVersion", "integrityOk", "contentStorePath",
                                            "journalHead", "sessionCount", "runCount", "visualCount",
                                            "migrationComplete"}));
  EXPECT_EQ(j.get<CoreDiagnostics>(), d);
}

TEST_F(DatabaseTest, MigrationFlagIsTrueOnlyForTheExactTextTrue) {
  struct Case {
    const char* value;
    bool complete;
  };
  // "true" comes first, so each false after it has to come from the new value and not from a row
  // that is missing. The quoted "true" is a JSON string, which shows that the stored text counts
  // and not a loose reading of it.
  for (Case c : {Case{"true", true}, Case{"false", false}, Case{"\"true\"", false}, Case{"True", false},
                 Case{"1", false}}) {
    db().run([&](Connection& conn) {
      // The cases share one database and one key: the first inserts the row, the later ones
      // overwrite it.
      conn.execute(
          "INSERT INTO runtime_settings(key, value_json, updated_at) VALUES ('migration_complete', ?1, 't') "
          "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json",
          c.value);
    });
    EXPECT_EQ(storage_->diagnostics().migration_complete, c.complete) << c.value;
  }
}

TEST_F(DatabaseTest, DiagnosticsCountRowsAndTheJournalHead) {
  db().run_transaction([](Connection& conn) {
    conn.execute_batch(R"sql(
      INSERT INTO sessions(id, title, target_json, status, created_at, updated_at) VALUES ('s', 't', '{}', 'idle', 't', 't');
      INSERT INTO runs(id, session_id, mode, status, created_at) VALUES ('r1', 's', 'm', 'x', 't'), ('r2', 's', 'm', 'x', 't');
      INSERT INTO events(event_id, source, kind, payload_json, created_at) VALUES ('e1', 'local', 'k', '{}', 't');
      INSERT INTO events(event_id, source, kind, payload_json, created_at) VALUES ('e2', 'local', 'k', '{}', 't');
      DELETE FROM events WHERE event_id = 'e2';
    )sql");
  });
  CoreDiagnostics d = storage_->diagnostics();
  EXPECT_EQ(d.session_count, 1);
  EXPECT_EQ(d.run_count, 2);
  EXPECT_EQ(d.visual_count, 0);
  // e2 took number 2 and was deleted, so the head goes by the rows that are there and not by the
  // last number given out.
  EXPECT_EQ(d.journal_head, 1);
}

// Several processes open the same fresh data root at once; every one of them must succeed.
TEST(StorageOpen, ConcurrentProcessesOpeningAFreshDataRootAllSucceed) {
  // A race does not show every time, so six processes compete in each of three fresh folders.
  for (int round = 0; round < 3; ++round) {
    test::TempDir tmp;
    std::vector<pid_t> children;
    for (int i = 0; i < 6; ++i) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int code = 0;
        try {
          Storage::open(tmp.path());
        } catch (const Error& e) {
          fprintf(stderr, "child open failed: %s\n", e.chain().c_str());
          code = 1;
        }
        // The child must not return into the test: it would go on with the parent's loop and run
        // the destructor of tmp on a folder that the others still use. The message above is not
        // lost, because stderr is unbuffered.
        _exit(code);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // WEXITSTATUS means something only for a process that exited, so WIFEXITED is asked first; a
      // child killed by a signal fails here too.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    Connection conn = connect(tmp / "orvex.sqlite3");
    // One row for each version: the processes that lost the race did not record a migration a
    // second time.
    EXPECT_EQ(count(conn, "schema_migrations"), kLatestSchemaVersion);
  }
}

}  // namespace
}  // namespace orvex::storage
