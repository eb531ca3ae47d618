// A thin RAII layer over the SQLite C API: a connection that owns its handle and statements
// that own theirs. Values reach SQL only as bound parameters; the one exception, executing a
// batch, takes fixed text written in this program.
//
// A Connection is used by one thread at a time (it is opened without SQLite's own mutex);
// move it, never share it. Every failure throws an orvex::Error whose link carries an
// SqliteError value with the result codes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.h"
#include "core/type_traits.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvex::storage {

/// The value carried by the error link of a failed SQLite call.
struct SqliteError {
  int code = 0;           ///< primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...)
  int extended_code = 0;  ///< extended result code
  int system_errno = 0;   ///< the operating system's errno behind a failure of the file, when kept
};

/// Bytes bound as a BLOB rather than as TEXT.
struct Blob {
  std::string_view bytes;
};

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  /// Binds `value` to the parameter at `index` (1-based). Integers, floating point, bool,
  /// text, Blob, nullptr, std::nullopt and std::optional of these are accepted.
  template <class T>
  Statement& bind(int index, const T& value) {
    using V = std::decay_t<T>;
    if constexpr (std::is_same_v<V, std::nullptr_t> || std::is_same_v<V, std::nullopt_t>) {
      bind_null(index);
    } else if constexpr (is_optional<V>::value) {
      if (value) {
        bind(index, *value);
      } else {
        bind_null(index);
      }
    } else if constexpr (std::is_same_v<V, bool>) {
      bind_int64(index, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<V>) {
      static_assert(sizeof(V) < 8 || std::is_signed_v<V>, "unsigned 64-bit values do not fit SQLite");
      bind_int64(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<V>) {
      bind_double(index, static_cast<double>(value));
    } else if constexpr (std::is_same_v<V, Blob>) {
      bind_blob(index, value.bytes);
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
      bind_text(index, std::string_view(value));
    } else {
      static_assert(dependent_false<V>, "no SQLite binding for this type");
    }
    return *this;
  }

  /// Binds every argument in order, from parameter 1.
  template <class... A>
  Statement& bind_all(const A&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  /// Advances to the next row. Returns true when a row is ready, false when the statement is done.
  bool step();

  /// Steps until done and returns the number of rows the statement changed.
  std::int64_t run();

  /// Makes the statement ready to run again (bindings are kept).
  void reset();

  int column_count() const;
  bool is_null(int column) const;
  /// SQLite's storage class of a column of the current row: SQLITE_INTEGER, SQLITE_FLOAT,
  /// SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL (for readers that must refuse a wrong type).
  int column_type(int column) const;

  /// Reads a column of the current row as T: an integer type, double, bool, std::string,
  /// or std::optional of one of these (NULL gives nullopt).
  template <class T>
  T column(int index) const {
    if constexpr (is_optional<T>::value) {
      if (is_null(index)) return std::nullopt;
      return column<typename T::value_type>(index);
    } else if constexpr (std::is_same_v<T, bool>) {
      return column_int64(index) != 0;
    } else if constexpr (std::is_integral_v<T>) {
      return static_cast<T>(column_int64(index));
    } else if constexpr (std::is_floating_point_v<T>) {
      return static_cast<T>(column_double(index));
    } else if constexpr (std::is_same_v<T, std::string>) {
      return column_text(index);
    } else {
      static_assert(dependent_false<T>, "no SQLite column reader for this type");
    }
  }

  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;
  /// The column's bytes as a BLOB (text columns give their bytes too).
  std::string column_blob(int index) const;

 private:
  void bind_null(int index);
  void bind_int64(int index, std::int64_t value);
  void bind_double(int index, double value);
  void bind_text(int index, std::string_view value);
  void bind_blob(int index, std::string_view value);
  void check(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  /// Opens the SQLite file at `path` with the given sqlite3_open_v2 flags. The path is always
  /// handed to SQLite as a file URI built from the absolute path, so no part of the name (a
  /// leading "file:", a '?' or a '#') can change how the file is opened.
  static Connection open(const std::filesystem::path& path, int flags);

  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Executes a batch of fixed SQL statements (no parameters).
  void execute_batch(std::string_view sql);

  /// Prepares one statement. Fails when `sql` holds more than one statement.
  Statement prepare(std::string_view sql);

  /// Runs one statement with `args` bound in order; returns the number of rows it changed.
  template <class... A>
  std::int64_t execute(std::string_view sql, const A&... args) {
    Statement stmt = prepare(sql);
    stmt.bind_all(args...);
    return stmt.run();
  }

  /// The first column of the first row as T, or nullopt when the query yields no row.
  template <class T, class... A>
  std::optional<T> query_optional(std::string_view sql, const A&... args) {
    Statement stmt = prepare(sql);
    stmt.bind_all(args...);
    if (!stmt.step()) return std::nullopt;
    return stmt.column<T>(0);
  }

  /// The first column of the first row as T; fails when the query yields no row.
  template <class T, class... A>
  T query_value(std::string_view sql, const A&... args) {
    std::optional<T> value = query_optional<T>(sql, args...);
    if (!value) throw_no_row(sql);
    return std::move(*value);
  }

  /// True while an explicit transaction is open on this connection.
  bool in_transaction() const;
  std::int64_t last_insert_rowid() const;

  /// The raw handle, for the rare call this wrapper does not cover. Ownership stays here.
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  [[noreturn]] static void throw_no_row(std::string_view sql);

  sqlite3* db_ = nullptr;
};

/// The error for a failed call on `db` with result code `rc`: SQLite's message, typed SqliteError.
/// A failure of the database file itself (cannot open, I/O, locking protocol, read-only, full,
/// corrupt) gets the file (`file`, else the connection's) and the system's reason as its cause.
Error sqlite_error(sqlite3* db, int rc, std::string_view file = {});

/// The text "file://" + the percent-encoded absolute form of `path`.
std::string file_uri(const std::filesystem::path& path);

}  // namespace orvex::storage
