/*
 * Answers existence questions with small queries and repairs stored JSON by parsing it and falling
 * back when that fails. The reference guard relies on the id lookup, and the column check first
 * asks whether the table exists. Parent rows must be in the destination before a reference to them
 * is checked, because a row not yet there counts as missing.
 */
#include "migration/helpers.h"

#include <algorithm>
#include <array>

#include "core/error.h"
#include "core/json.h"
#include "migration/receipt.h"

namespace orvex::migration {

namespace {

// The lookup of each table the import checks references against. The statements are fixed
// text, so no table name ever reaches SQL from a caller.
struct IdLookup {
  std::string_view table;
  std::string_view sql;
};

// A table that importers start to check references against needs an entry here, and the array size
// raised with it; without one id_exists throws.
constexpr std::array<IdLookup, 7> kIdLookups = {{
    {"projects", "SELECT 1 FROM projects WHERE id=?1"},
    {"sessions", "SELECT 1 FROM sessions WHERE id=?1"},
    {"runs", "SELECT 1 FROM runs WHERE id=?1"},
    {"containers", "SELECT 1 FROM containers WHERE id=?1"},
    {"traces", "SELECT 1 FROM traces WHERE id=?1"},
    {"visuals", "SELECT 1 FROM visuals WHERE id=?1"},
    {"usage_records", "SELECT 1 FROM usage_records WHERE id=?1"},
}};

// The table name as a quoted SQL identifier: in double quotes, each double quote doubled.
std::string quoted_identifier(std::string_view name) {
  // For example, a"b becomes "a""b".
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

}  // namespace

bool table_exists(storage::Connection& conn, std::string_view name) {
  return conn.query_optional<std::int64_t>("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", name)
      .has_value();
}

bool table_has_columns(storage::Connection& conn, std::string_view table, const std::vector<std::string>& columns) {
  if (!table_exists(conn, table)) return false;
  storage::Statement stmt = conn.prepare("PRAGMA table_info(" + quoted_identifier(table) + ")");
  std::vector<std::string> names;
  while (stmt.step()) names.push_back(stmt.column_text(1));
  return std::all_of(columns.begin(), columns.end(), [&](const std::string& column) {
    return std::find(names.begin(), names.end(), column) != names.end();
  });
}

bool id_exists(storage::Connection& conn, std::string_view table, std::string_view id) {
  for (const IdLookup& lookup : kIdLookups) {
    if (lookup.table == table) return conn.query_optional<std::int64_t>(lookup.sql, id).has_value();
  }
  throw Error("no id lookup for table " + std::string(table));
}

std::optional<std::string> valid_fk(storage::Connection& destination, std::string_view table,
                                    const std::optional<std::string>& reference, std::string_view owner_table,
                                    std::string_view owner_id, std::string_view column, ImportState& state) {
  if (!reference) return std::nullopt;
  if (id_exists(destination, table, *reference)) return reference;
  state.warnings.push_back(std::string(owner_table) + " " + std::string(owner_id) + " has missing " +
                           std::string(column) + " " + *reference + "; imported as null");
  return std::nullopt;
}

std::string valid_json(const std::string& text, std::string_view fallback) {
  // Text that parses is passed on byte for byte, not reformatted, and a bare null or 0 counts as
  // valid too. Empty text is not JSON and gives the fallback.
  return json::try_parse_value(text) ? text : std::string(fallback);
}

std::string augment_metadata(std::string_view metadata, std::string_view key,
                             const std::optional<nlohmann::json>& value) {
  std::optional<nlohmann::json> parsed = json::try_parse_value(metadata);
  nlohmann::json object = parsed && parsed->is_object() ? std::move(*parsed) : nlohmann::json::object();
  // Replaces a value already stored under the key. With {"b":1}, key a and value "x" the result is
  // {"a":"x","b":1}; without a value the object keeps what it had.
  if (value) object[std::string(key)] = *value;
  return json::dump_compact(object);
}

}  // namespace orvex::migration
