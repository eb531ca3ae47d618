/*
 * Forwards each column read to the storage layer's strict reader, where the template argument
 * decides the accepted type and an optional one is what lets NULL through. JSON columns go through
 * the required text read first, so a NULL fails there and never reaches the parser.
 */
#include "data/columns.h"

#include "core/error.h"
#include "core/json.h"
#include "storage/columns.h"

namespace orvex::data {

std::string text_column(const storage::Statement& row, int index) {
  return storage::strict_column<std::string>(row, index);
}

std::optional<std::string> optional_text_column(const storage::Statement& row, int index) {
  return storage::strict_column<std::optional<std::string>>(row, index);
}

std::int64_t integer_column(const storage::Statement& row, int index) {
  return storage::strict_column<std::int64_t>(row, index);
}

std::optional<std::int64_t> optional_integer_column(const storage::Statement& row, int index) {
  return storage::strict_column<std::optional<std::int64_t>>(row, index);
}

std::optional<double> optional_real_column(const storage::Statement& row, int index) {
  return storage::strict_column<std::optional<double>>(row, index);
}

nlohmann::json read_json_column(const storage::Statement& row, int index) {
  return parse_json(text_column(row, index), index);
}

nlohmann::json parse_json(std::string text, int index) {
  try {
    return json::parse_value(text);
  } catch (Error& e) {
    // Adds the column position around the parser's own error, which stays the cause. Index 3, for
    // example, gives "conversion error from type Text at index 3".
    throw std::move(e).context("conversion error from type Text at index " + std::to_string(index));
  }
}

}  // namespace orvex::data
