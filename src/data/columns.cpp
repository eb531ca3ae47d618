#include "data/columns.h"

#include "core/error.h"
#include "core/json.h"

namespace orvex::data {

namespace {

using storage::ColumnType;

const char* type_name(ColumnType type) {
  switch (type) {
    case ColumnType::integer: return "Integer";
    case ColumnType::real: return "Real";
    case ColumnType::text: return "Text";
    case ColumnType::blob: return "Blob";
    case ColumnType::null: return "Null";
  }
  return "Null";
}

[[noreturn]] void invalid_type(ColumnType type, int index) {
  throw Error("invalid column type " + std::string(type_name(type)) + " at index " + std::to_string(index));
}

}  // namespace

std::string text_column(const storage::Statement& row, int index) {
  ColumnType type = row.column_type(index);
  if (type != ColumnType::text) invalid_type(type, index);
  return row.column_text(index);
}

std::optional<std::string> optional_text_column(const storage::Statement& row, int index) {
  if (row.column_type(index) == ColumnType::null) return std::nullopt;
  return text_column(row, index);
}

std::int64_t integer_column(const storage::Statement& row, int index) {
  ColumnType type = row.column_type(index);
  if (type != ColumnType::integer) invalid_type(type, index);
  return row.column_int64(index);
}

std::optional<std::int64_t> optional_integer_column(const storage::Statement& row, int index) {
  if (row.column_type(index) == ColumnType::null) return std::nullopt;
  return integer_column(row, index);
}

std::optional<double> optional_real_column(const storage::Statement& row, int index) {
  ColumnType type = row.column_type(index);
  if (type == ColumnType::null) return std::nullopt;
  if (type != ColumnType::real && type != ColumnType::integer) invalid_type(type, index);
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
