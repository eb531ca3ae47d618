#include "data/columns.h"

#include <sqlite3.h>

#include "core/error.h"
#include "core/json.h"

namespace orvex::data {

namespace {

// SQLite's storage classes.
enum ColumnType { integer = SQLITE_INTEGER, real = SQLITE_FLOAT, text = SQLITE_TEXT, blob = SQLITE_BLOB, null = SQLITE_NULL };

const char* type_name(int type) {
  switch (type) {
    case integer: return "Integer";
    case real: return "Real";
    case text: return "Text";
    case blob: return "Blob";
    default: return "Null";
  }
}

[[noreturn]] void invalid_type(int type, int index) {
  throw Error("invalid column type " + std::string(type_name(type)) + " at index " + std::to_string(index));
}

}  // namespace

std::string text_column(const storage::Statement& row, int index) {
  int type = row.column_type(index);
  if (type != text) invalid_type(type, index);
  return row.column_text(index);
}

std::optional<std::string> optional_text_column(const storage::Statement& row, int index) {
  if (row.column_type(index) == null) return std::nullopt;
  return text_column(row, index);
}

std::int64_t integer_column(const storage::Statement& row, int index) {
  int type = row.column_type(index);
  if (type != integer) invalid_type(type, index);
  return row.column_int64(index);
}

std::optional<std::int64_t> optional_integer_column(const storage::Statement& row, int index) {
  if (row.column_type(index) == null) return std::nullopt;
  return integer_column(row, index);
}

std::optional<double> optional_real_column(const storage::Statement& row, int index) {
  int type = row.column_type(index);
  if (type == null) return std::nullopt;
  if (type != real && type != integer) invalid_type(type, index);
  return row.column_double(index);
}

nlohmann::json json_column(const storage::Statement& row, int index) {
  return parse_json(text_column(row, index), index);
}

nlohmann::json parse_json(std::string text, int index) {
  try {
    return json::parse_value(text);
  } catch (Error& e) {
    throw std::move(e).context("conversion error from type Text at index " + std::to_string(index));
  }
}

}  // namespace orvex::data
