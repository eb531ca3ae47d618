/*
 * Builds small SQLite files and plain byte files in a fresh temporary directory per test, then
 * checks how a legacy source is recognised, named, fingerprinted and copied. Detection looks at
 * tables and columns, identity depends on where the file really lies, and the state fingerprint
 * mixes path and bytes, so the tests vary one of these at a time and hold the others still. The
 * backup test also keeps a live writer open, because a database in WAL mode is more than its main
 * file.
 */
#include "migration/legacy_source.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/digest.h"
#include "legacy_fixture.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace orvex::migration {
namespace {

using testing::write_sql;

// The vectors are compared in order, so callers must list the tables in the order detection
// reports them, which is not alphabetical: projects comes before cursors.
std::vector<std::string> missing_table_warnings(std::initializer_list<const char*> tables) {
  std::vector<std::string> out;
  for (const char* t : tables) out.push_back(std::string("legacy database has no ") + t + " table; it will be skipped");
  return out;
}

TEST(LegacyDetection, PathsThatAreNotRegularFilesAreNotOpened) {
  test::TempDir tmp;
  std::filesystem::create_directories(tmp / "folder");
  std::filesystem::create_symlink(tmp / "gone", tmp / "broken");
  // The last path is a symlink whose target was never created. All three report that nothing
  // exists, even the folder, and carry no missing-table warnings, since those need an opened
  // database. The path comes back as it was given.
  for (const std::filesystem::path& path : {tmp / "folder", tmp / "missing.sqlite3", tmp / "broken"}) {
    LegacyDetection d = detect_legacy_database(path);
    EXPECT_EQ(d, (LegacyDetection{path.string(), false, false, {}, {}})) << path;
  }
}

TEST(LegacyDetection, RecognisesTheSessionsTableAndTheJournalColumns) {
  test::TempDir tmp;
  struct Case {
    std::string name;
    std::string sql;
    bool legacy;
    std::vector<std::string> tables;
    std::vector<std::string> warnings;
  };
  // AUTOINCREMENT makes SQLite create sqlite_sequence by itself, so it turns up in the first table
  // list. Renaming one column to seq is enough to lose recognition, yet the warnings stay the same
  // because they look at tables only. Names are matched with case: Sessions does not count as
  // sessions, so it is warned about, and it sorts ahead of events because capitals come first in
  // byte order.
  std::vector<Case> cases = {
      {"minimal",
       "CREATE TABLE sessions(id); CREATE TABLE events(id INTEGER PRIMARY KEY AUTOINCREMENT, event_kind, sequence);",
       true,
       {"events", "sessions", "sqlite_sequence"},
       missing_table_warnings({"projects", "runs", "cursors", "containers", "traces", "visuals", "usage_ledger"})},
      {"no sequence column",
       "CREATE TABLE sessions(id); CREATE TABLE events(event_kind, seq);",
       false,
       {"events", "sessions"},
       missing_table_warnings({"projects", "runs", "cursors", "containers", "traces", "visuals", "usage_ledger"})},
      {"capitalised sessions",
       "CREATE TABLE Sessions(id); CREATE TABLE events(event_kind, sequence); CREATE TABLE runs(id);",
       false,
       {"Sessions", "events", "runs"},
       missing_table_warnings({"projects", "sessions", "cursors", "containers", "traces", "visuals", "usage_ledger"})},
  };
  for (const Case& c : cases) {
    std::filesystem::path file = tmp / (c.name + ".sqlite3");
    write_sql(file, c.sql);
    LegacyDetection d = detect_legacy_database(file);
    EXPECT_TRUE(d.exists) << c.name;
    EXPECT_EQ(d.is_legacy_runtime, c.legacy) << c.name;
    EXPECT_EQ(d.tables, c.tables) << c.name;
    EXPECT_EQ(d.warnings, c.warnings) << c.name;
  }

  // An empty file is an empty database; a file of other bytes is an error, not a detection.
  test::spit(tmp / "empty.sqlite3", "");
  LegacyDetection empty = detect_legacy_database(tmp / "empty.sqlite3");
  EXPECT_TRUE(empty.exists);
  EXPECT_FALSE(empty.is_legacy_runtime);
  // With no tables at all, each of the nine expected ones gets its warning.
  EXPECT_EQ(empty.warnings.size(), 9u);
  test::spit(tmp / "notes.txt", "these are not the tables you are looking for, not even a header\n");
  EXPECT_EQ(test::error_message([&] { detect_legacy_database(tmp / "notes.txt"); }), "file is not a database");
}

TEST(LegacySource, IdentityNamesTheRealPlaceOfTheFile) {
  test::TempDir tmp;
  write_sql(tmp / "a" / "runtime.sqlite3", "CREATE TABLE t(x);");
  std::filesystem::create_symlink(tmp / "a", tmp / "link");
  std::string identity = source_identity(tmp / "a" / "runtime.sqlite3");
  EXPECT_TRUE(is_sha256_hex(identity));
  // A symlinked parent and dot segments both resolve to the same real path, so one file cannot
  // pass for two sources.
  EXPECT_EQ(source_identity(tmp / "link" / "runtime.sqlite3"), identity);
  EXPECT_EQ(source_identity(tmp / "a" / "." / ".." / "a" / "runtime.sqlite3"), identity);

  // Equal bytes at another path give another identity, which shows that content plays no part in
  // it. A missing file has no real path to resolve and is an error.
  std::filesystem::copy_file(tmp / "a" / "runtime.sqlite3", tmp / "copy.sqlite3");
  EXPECT_NE(source_identity(tmp / "copy.sqlite3"), identity);
  EXPECT_EQ(test::error_message([&] { source_identity(tmp / "missing.sqlite3"); }),
            "canonicalize " + (tmp / "missing.sqlite3").string());
}

TEST(LegacySource, StateFingerprintFollowsTheDatabaseAndItsLogOnly) {
  test::TempDir tmp;
  std::filesystem::path db = tmp / "runtime.sqlite3";
  test::spit(db, "database bytes");
  std::string base = fingerprint_legacy_state(db);
  // The hash runs over the path followed directly by the file's bytes, with no separator. Once a
  // log exists, its own path and bytes are appended in the same way, so the order of the parts
  // matters.
  EXPECT_EQ(base, sha256_prefixed(db.string() + "database bytes"));

  // The shared memory file is only SQLite's index of the log and can change without any data
  // changing, so it must not alter the fingerprint.
  test::spit(db.string() + "-shm", "shared memory");
  EXPECT_EQ(fingerprint_legacy_state(db), base);
  test::spit(db.string() + "-wal", "log");
  std::string with_log = fingerprint_legacy_state(db);
  EXPECT_EQ(with_log, sha256_prefixed(db.string() + "database bytes" + db.string() + "-wal" + "log"));
  test::spit(db.string() + "-wal", "log2");
  EXPECT_NE(fingerprint_legacy_state(db), with_log);

  // The same bytes elsewhere are another state, but the same file content.
  test::spit(tmp / "other.sqlite3", "database bytes");
  EXPECT_NE(fingerprint_legacy_state(tmp / "other.sqlite3"), base);
  // fingerprint_file leaves the path out, so it can compare copies. The two also differ on a
  // missing file: the state fingerprint still returns a value, while fingerprint_file throws.
  EXPECT_EQ(fingerprint_file(tmp / "other.sqlite3"), fingerprint_file(db));
  EXPECT_EQ(fingerprint_legacy_state(tmp / "none.sqlite3"), sha256_prefixed(""));
  EXPECT_EQ(test::error_message([&] { fingerprint_file(tmp / "none.sqlite3"); }),
            "read " + (tmp / "none.sqlite3").string() + " for fingerprint");
}

TEST(LegacySource, BackupIsAConsistentCopyUnderAStampedName) {
  test::TempDir tmp;
  std::filesystem::path db = tmp / "runtime.sqlite3";
  write_sql(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);");
  // A writer that keeps its connection open leaves its rows in the log, not the database file.
  storage::Connection writer = storage::connect(db);
  // The writer has to stay open until the backup is done. Closing the last connection would move
  // the log into the database file, and a plain file copy would then pass this test too.
  writer.execute("INSERT INTO t VALUES (3)");

  // Choosing the name does not need the directory, which is created only afterwards. A matching
  // name looks like legacy_abc-20250101T000000.000Z.sqlite3.
  std::filesystem::path backup = unique_backup_path(tmp / "backups", "legacy_abc");
  EXPECT_TRUE(std::regex_match(backup.filename().string(),
                               std::regex(R"(legacy_abc-\d{8}T\d{6}\.\d{3}Z\.sqlite3)")))
      << backup;
  std::filesystem::create_directories(tmp / "backups");
  storage::Connection reader = open_read_only(db);
  consistent_backup(reader, backup);
  // Two rows come from the setup and the third from the open writer's log. The mode lets only the
  // owner read or write the copy.
  EXPECT_EQ(testing::read_int(backup, "SELECT COUNT(*) FROM t"), 3);
  EXPECT_EQ(test::mode_of(backup), 0600u);

  // SQLite refuses to write over a copy that is already there.
  EXPECT_EQ(test::error_message([&] { consistent_backup(reader, backup); }),
            "back up legacy database to " + backup.string());
}

// Matching is exact: a capital letter or a trailing blank is enough to turn a known source into
// local, as is an unknown or empty one.
TEST(LegacySource, NormalizeSourceKeepsOnlyTheKnownForeignSources) {
  for (const char* kept : {"remote", "vantel", "codex", "system", "mlx", "visual"}) {
    EXPECT_EQ(normalize_source(kept), kept);
  }
  for (const char* local : {"local", "report", "", "Remote", "codex "}) {
    EXPECT_EQ(normalize_source(local), "local") << local;
  }
}

}  // namespace
}  // namespace orvex::migration
