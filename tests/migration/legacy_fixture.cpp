/*
 * Writes and reads SQLite files for the migration tests, opening a connection for each call. The
 * fixture opens a fresh application store and sets the legacy path beside it; make_legacy must
 * create that file before import_legacy can read it.
 */
#include "legacy_fixture.h"

#include <sqlite3.h>

namespace orvex::migration::testing {

// Opens the file directly instead of through storage::connect. Tests depend on this to put rows
// with missing parents into the application database.
void write_sql(const std::filesystem::path& file, std::string_view sql) {
  std::filesystem::create_directories(file.parent_path());
  storage::Connection conn =
      storage::Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  conn.execute_batch(sql);
}

// No row and a NULL value both give nullopt, so a caller cannot tell them apart.
std::optional<std::string> read_text(const std::filesystem::path& file, std::string_view sql) {
  storage::Connection conn = storage::Connection::open(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  storage::Statement stmt = conn.prepare(sql);
  if (!stmt.step() || stmt.is_null(0)) return std::nullopt;
  return stmt.column_text(0);
}

std::int64_t read_int(const std::filesystem::path& file, std::string_view sql) {
  storage::Connection conn = storage::Connection::open(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  return conn.query_value<std::int64_t>(sql);
}

// Members are built in declaration order: the temporary folder comes first because the other three
// lie in it.
LegacyTest::LegacyTest()
    : storage_(storage::Storage::open(tmp_ / "data")),
      legacy_dir_(tmp_ / "old-runtime"),
      legacy_db_(legacy_dir_ / "runtime.sqlite3") {}

// The schema uses plain CREATE TABLE, so a second call on the same file fails unless the file is
// removed first.
void LegacyTest::make_legacy(std::string_view rows) {
  write_sql(legacy_db_, std::string(kLegacySchema) + std::string(rows));
}

MigrationReceipt LegacyTest::import_legacy() const {
  storage::Connection destination = storage::connect(app_db());
  return migrate_legacy_database(destination, app_db(),
                                 LegacyMigrationOptions{legacy_db_, backups(), storage_.content_store_root});
}

}  // namespace orvex::migration::testing
