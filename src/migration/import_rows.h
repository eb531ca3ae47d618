// The row procedure every importer follows: read a legacy table strictly, one row at a time, and
// count each written row as imported (its id recorded) or existing. Internal to the importers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sqlite.h"

namespace orvex::migration {

struct ImportState;

namespace rows {

/// Strict column readers: a NULL where a value is required, a value of another storage class
/// or text that is not UTF-8 throws the read error. A real column also accepts an integer.
std::string text(const storage::Statement& row, int index);
std::optional<std::string> optional_text(const storage::Statement& row, int index);
std::int64_t integer(const storage::Statement& row, int index);
std::optional<std::int64_t> optional_integer(const storage::Statement& row, int index);
std::optional<double> optional_real(const storage::Statement& row, int index);

/// When `source` has `table`, prepares `query` on it and calls `visit` with each row in order
/// (adding one to the table's found counter first); when it has none, does nothing.
void for_each_row(storage::Connection& source, std::string_view table, std::string_view query, ImportState& state,
                  const std::function<void(const storage::Statement&)>& visit);

/// Runs the bound `insert` once and counts the row under `key`: imported with `id` when it
/// changed a row, existing when a row with the same key was already there.
bool insert_counted(storage::Statement& insert, ImportState& state, const std::string& key, std::string id);

}  // namespace rows
}  // namespace orvex::migration
