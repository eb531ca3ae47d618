// Typed reads of the columns of a result row for the data store's row mappings: the storage
// layer's strict readers under the names the mappings use. Each read checks the value's storage
// class and fails with a column-type error instead of converting silently (SQLite would read the
// text "abc" as the number 0). JSON-valued columns are parsed as values: objects keep their keys
// sorted and a repeated key keeps its last value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/sqlite.h"

namespace orvex::data {

/// A TEXT value; NULL or any other storage class fails.
std::string text_column(const storage::Statement& row, int index);
/// A TEXT value or nullopt for NULL; any other storage class fails.
std::optional<std::string> optional_text_column(const storage::Statement& row, int index);
/// An INTEGER value; any other storage class fails.
std::int64_t integer_column(const storage::Statement& row, int index);
/// An INTEGER value or nullopt for NULL.
std::optional<std::int64_t> optional_integer_column(const storage::Statement& row, int index);
/// A REAL or INTEGER value as a double, or nullopt for NULL.
std::optional<double> optional_real_column(const storage::Statement& row, int index);
/// A TEXT value parsed with parse_json.
nlohmann::json read_json_column(const storage::Statement& row, int index);

/// Parses the whole text as one JSON value (white space around it allowed). A failure is a
/// conversion error of the text column at `index`, with the parser's message (and its line and
/// column) as the cause.
nlohmann::json parse_json(std::string text, int index);

}  // namespace orvex::data
