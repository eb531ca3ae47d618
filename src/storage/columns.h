// Strict reading of result columns. SQLite converts freely between its storage classes; the
// readers here do not: a NULL where text is required, or text where an integer is required,
// fails the read with a type error, so that a damaged row is reported instead of read as a
// made-up value. A real column also accepts an integer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "storage/sqlite.h"

namespace orvex::storage {

/// Reads column `index` of the current row as T: std::string, std::int64_t, double, or
/// std::optional of one of these (NULL gives nullopt). A stored value of another class throws
/// an Error carrying SqliteError{SQLITE_MISMATCH}: "invalid column type Null at index 2".
template <class T>
T strict_column(const Statement& stmt, int index);

template <>
std::string strict_column<std::string>(const Statement& stmt, int index);
template <>
std::int64_t strict_column<std::int64_t>(const Statement& stmt, int index);
template <>
double strict_column<double>(const Statement& stmt, int index);
template <>
std::optional<std::string> strict_column<std::optional<std::string>>(const Statement& stmt, int index);
template <>
std::optional<std::int64_t> strict_column<std::optional<std::int64_t>>(const Statement& stmt, int index);
template <>
std::optional<double> strict_column<std::optional<double>>(const Statement& stmt, int index);

}  // namespace orvex::storage
