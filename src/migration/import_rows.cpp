/*
 * Drives the row loop that the importers share. An importer hands for_each_row a query and a
 * visitor; the visitor reads its columns through the strict readers, binds an insert and ends in
 * insert_counted. The counters in ImportState tie the two ends together: found goes up before the
 * visit, imported or existing after the insert. Nothing here catches an error, so one bad column
 * leaves the loop and reaches the caller.
 */
#include "migration/import_rows.h"

#include <sqlite3.h>

#include "core/error.h"
#include "core/text.h"
#include "migration/helpers.h"
#include "migration/receipt.h"
#include "storage/columns.h"

namespace orvex::migration::rows {

namespace {

// SQLite does not verify that stored TEXT is valid UTF-8, so it is checked here and reported with
// the same kind of typed error as a database failure.
void require_utf8(const std::string& value, int index) {
  if (!is_valid_utf8(value)) {
    throw Error::typed(storage::SqliteError{SQLITE_MISMATCH, SQLITE_MISMATCH},
                       "invalid UTF-8 text at index " + std::to_string(index));
  }
}

}  // namespace

std::string text(const storage::Statement& row, int index) {
  std::string value = storage::strict_column<std::string>(row, index);
  require_utf8(value, index);
  return value;
}

std::optional<std::string> optional_text(const storage::Statement& row, int index) {
  // NULL has to be tested first because text() refuses it. An empty string is a value and comes
  // back as "", not as nullopt.
  if (row.is_null(index)) return std::nullopt;
  return text(row, index);
}

std::int64_t integer(const storage::Statement& row, int index) {
  return storage::strict_column<std::int64_t>(row, index);
}

std::optional<std::int64_t> optional_integer(const storage::Statement& row, int index) {
  return storage::strict_column<std::optional<std::int64_t>>(row, index);
}

std::optional<double> optional_real(const storage::Statement& row, int index) {
  return storage::strict_column<std::optional<double>>(row, index);
}

void for_each_row(storage::Connection& source, std::string_view table, std::string_view query, ImportState& state,
                  const std::function<void(const storage::Statement&)>& visit) {
  // Must come before prepare, which fails on a query that names a missing table.
  if (!table_exists(source, table)) return;
  storage::Statement stmt = source.prepare(query);
  EntityCount& count = state.count(std::string(table));
  while (stmt.step()) {
    // A row that cannot be read ends the whole import, whose counts are then dropped, so the
    // row may count as found before its columns are read.
    count.found += 1;
    // The visitor gets the live statement, so it must copy what it needs before the next step()
    // replaces the row.
    visit(stmt);
  }
}

bool insert_counted(storage::Statement& insert, ImportState& state, const std::string& key, std::string id) {
  // Zero changes means OR IGNORE skipped the row. The reset must follow each run, since SQLite
  // refuses new bindings on a statement that has been stepped and not reset.
  std::int64_t changed = insert.run();
  insert.reset();
  if (changed > 0) {
    state.imported(key, std::move(id));
    return true;
  }
  state.count(key).existing += 1;
  return false;
}

}  // namespace orvex::migration::rows
