/*
 * Every reader checks a column's storage class through require before fetching the value, since
 * SQLite's own getters would convert a mismatch silently. The optional readers settle NULL
 * themselves and pass any other value to the plain reader of the same type, so the accepted
 * classes are stated once per type.
 */
#include "storage/columns.h"

#include <sqlite3.h>

namespace orvex::storage {
namespace {

const char* class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Throws the type error unless the column's class is one of the accepted ones.
void require(const Statement& stmt, int index, int accepted, int also = -1) {
  // Asked before the value is fetched: once a getter has converted a column, SQLite leaves its
  // reported type undefined.
  int type = stmt.column_type(index);
  // The default -1 for `also` matches no SQLite class, whose codes run from 1 to 5.
  if (type == accepted || type == also) return;
  throw Error::typed(SqliteError{SQLITE_MISMATCH, SQLITE_MISMATCH},
                     std::string("invalid column type ") + class_name(type) + " at index " + std::to_string(index));
}

}  // namespace

template <>
std::string strict_column<std::string>(const Statement& stmt, int index) {
  require(stmt, index, SQLITE_TEXT);
  return stmt.column_text(index);
}

template <>
std::int64_t strict_column<std::int64_t>(const Statement& stmt, int index) {
  require(stmt, index, SQLITE_INTEGER);
  return stmt.column_int64(index);
}

template <>
double strict_column<double>(const Statement& stmt, int index) {
  // A stored integer 3 reads as 3.0; integers beyond 2^53 may be rounded.
  require(stmt, index, SQLITE_FLOAT, SQLITE_INTEGER);
  return stmt.column_double(index);
}

template <>
std::optional<std::string> strict_column<std::optional<std::string>>(const Statement& stmt, int index) {
  if (stmt.is_null(index)) return std::nullopt;
  return strict_column<std::string>(stmt, index);
}

template <>
std::optional<std::int64_t> strict_column<std::optional<std::int64_t>>(const Statement& stmt, int index) {
  if (stmt.is_null(index)) return std::nullopt;
  return strict_column<std::int64_t>(stmt, index);
}

template <>
std::optional<double> strict_column<std::optional<double>>(const Statement& stmt, int index) {
  if (stmt.is_null(index)) return std::nullopt;
  return strict_column<double>(stmt, index);
}

}  // namespace orvex::storage
