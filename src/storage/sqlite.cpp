/*
 * Wraps SQLite handles so that each is released once, and turns failed result codes into typed
 * Errors. Connection::open builds a handle from a percent-encoded URI, prepare yields a Statement
 * that borrows the connection's handle for error texts and change counts, and step, run and the
 * column readers carry the results out. Failures with a SQLite code pass through describe, which
 * adds the file, the system's reason and, when room is short, the full disk. It reads state kept
 * on the connection, so it must run before another call there.
 */
#include "storage/sqlite.h"

#include <sqlite3.h>

#include "storage/disk_room.h"

#include <cctype>
#include <system_error>

namespace orvex::storage {

namespace {

// Failures that concern the database file itself, where the library's text ("unable to open
// database file", "locking protocol", "database or disk is full") says neither which file
// nor why.
bool concerns_the_file(int primary) {
  switch (primary) {
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_PROTOCOL:
    case SQLITE_READONLY:
    case SQLITE_FULL:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_PERM:
    case SQLITE_NOLFS:
      return true;
    default:
      return false;
  }
}

// The library's error with, for a failure of the database file, the file and the operating
// system's reason (when the library kept one) as its cause.
Error describe(sqlite3* db, int rc, std::string message, std::string_view file) {
  // Without a handle there is no stored state to ask, so rc serves as the extended code too. The
  // low byte is the primary code: SQLITE_IOERR_READ is 266, and 266 & 0xff gives 10, SQLITE_IOERR.
  int extended = db ? sqlite3_extended_errcode(db) : rc;
  // The errno is asked for only when the file is concerned; for other codes SQLite may still hold
  // one from an earlier, unrelated failure.
  const int system = db != nullptr && concerns_the_file(rc & 0xff) ? sqlite3_system_errno(db) : 0;
  Error error = Error::typed(SqliteError{rc & 0xff, extended, system}, std::move(message));
  if (db == nullptr || !concerns_the_file(rc & 0xff)) return error;
  std::string cause(file);
  if (cause.empty()) {
    const char* name = sqlite3_db_filename(db, "main");
    cause = name != nullptr && *name != '\0' ? name : "";
  }
  // Taken before the placeholder text below replaces an empty name: an in-memory or temporary
  // database has no file, so its folder stays empty and the disk check is skipped.
  const std::filesystem::path folder = std::filesystem::path(cause).parent_path();
  if (cause.empty()) cause = "the database file";
  if (system != 0) {
    cause += ": " + std::system_category().message(system) + " (os error " + std::to_string(system) + ")";
  }
  Error described = std::move(error).caused_by(Error(std::move(cause)));
  // A store that lacks room on its disk says which disk is full, so whoever reads the failure
  // knows where (a database's own page limit is no full disk).
  if (lacks_room(described) && !folder.empty()) {
    if (const std::optional<DiskRoom> room = disk_room(folder); room && room->free < room_margin(*room)) {
      described.caused_by(Error(full_disk_words(folder, false)));
    }
  }
  return described;
}

}  // namespace

Error sqlite_error(sqlite3* db, int rc, std::string_view file) {
  return describe(db, rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), file);
}

std::string file_uri(const std::filesystem::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string absolute = std::filesystem::absolute(path).string();
  std::string uri = "file://";
  // The unsigned type matters: a negative char would be invalid for isalnum and would index hex
  // out of range.
  for (unsigned char c : absolute) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 0xf];
    }
  }
  return uri;
}

// ---- Statement ----

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far must be finalized before its pointer is overwritten, or it would
    // leak. The exchanges leave the source null, so its destructor does nothing.
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

void Statement::check(int rc) const {
  if (rc != SQLITE_OK) throw sqlite_error(db_, rc);
}

void Statement::bind_null(int index) { check(sqlite3_bind_null(stmt_, index)); }
void Statement::bind_int64(int index, std::int64_t value) { check(sqlite3_bind_int64(stmt_, index, value)); }
void Statement::bind_double(int index, double value) { check(sqlite3_bind_double(stmt_, index, value)); }

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not outlive it. A
// view whose data pointer is null binds SQL NULL, whereas "" binds empty text.
void Statement::bind_text(int index, std::string_view value) {
  check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::bind_blob(int index, std::string_view value) {
  check(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw sqlite_error(db_, rc);
}

// Discards any rows produced. The count is the connection's, set by its latest INSERT, UPDATE or
// DELETE; a SELECT leaves the earlier value standing.
std::int64_t Statement::run() {
  while (step()) {
  }
  return sqlite3_changes64(db_);
}

void Statement::reset() {
  // The error of the last step was already reported by step(); reset only rewinds.
  sqlite3_reset(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }
std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }
double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const {
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  // Asked after the text call, which may convert the value to UTF-8 and so change its length.
  // Using the size keeps embedded NUL bytes; the copy outlives the next step, which invalidates
  // the pointer.
  int size = sqlite3_column_bytes(stmt_, index);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size)) : std::string();
}

// NULL and a zero-length blob both give an empty string; is_null tells them apart.
std::string Statement::column_blob(int index) const {
  const void* bytes = sqlite3_column_blob(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  return bytes ? std::string(static_cast<const char*>(bytes), static_cast<size_t>(size)) : std::string();
}

// ---- Connection ----

Connection Connection::open(const std::filesystem::path& path, int flags) {
  std::string uri;
  try {
    uri = file_uri(path);
  } catch (const std::exception& e) {
    // Filesystem failures while making the path absolute leave as Error, like the rest of this
    // layer.
    throw Error(e.what());
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &db, flags | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. The message and errno live on
    // it, so the error is built before the handle is closed.
    Error error = sqlite_error(db, rc, path.string());
    sqlite3_close(db);
    throw error;
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::~Connection() {
  // With close_v2, a handle that still has unfinalized statements lingers until the last of them
  // is finalized.
  if (db_) sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs NUL-terminated text, which a string_view does not promise. Statements run
  // before a failing one stay in effect unless the batch or its caller opened a transaction.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string what = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw describe(db_, rc, std::move(what), {});
  }
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) throw sqlite_error(db_, rc);
  // Ownership is taken before the checks below, so a throw there still finalizes the statement.
  Statement statement(db_, stmt);
  // Only whitespace and semicolons may follow the first statement: "SELECT 1; " passes, "SELECT 1;
  // SELECT 2" throws at the second S, and so does a trailing comment.
  for (const char* end = sql.data() + sql.size(); tail && tail < end; ++tail) {
    if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') {
      throw Error("a prepared statement must hold exactly one SQL statement");
    }
  }
  // SQLite reports success with a null statement for blank text.
  if (!stmt) throw Error("empty SQL statement");
  return statement;
}

// SQLite turns autocommit off between BEGIN and its COMMIT or ROLLBACK. An empty or moved-from
// connection answers false.
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

void Connection::throw_no_row(std::string_view sql) {
  throw Error("query returned no rows: " + std::string(sql));
}

}  // namespace orvex::storage
