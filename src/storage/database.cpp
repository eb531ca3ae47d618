#include "storage/database.h"

#include <sqlite3.h>

#include <exception>
#include <system_error>
#include <thread>

#include "core/files.h"
#include "core/worker_pool.h"
#include "storage/migrations.h"

namespace orvex::storage {

Connection connect(const std::filesystem::path& path) {
  Connection conn;
  try {
    conn = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  } catch (Error& e) {
    throw std::move(e).context("open sqlite " + path.string());
  }
  conn.execute_batch("PRAGMA foreign_keys=ON; PRAGMA busy_timeout=30000;");
  return conn;
}

namespace {

void rollback_quietly(Connection& conn) {
  if (!conn.in_transaction()) return;
  try {
    conn.execute_batch("ROLLBACK");
  } catch (const Error&) {
    // The connection is closed next, which ends the transaction anyway.
  }
}

void run_in_transaction(Connection& conn, const std::function<void(Connection&)>& work) {
  try {
    conn.execute_batch("BEGIN IMMEDIATE");
  } catch (Error& e) {
    throw std::move(e).context("begin immediate sqlite transaction");
  }
  try {
    work(conn);
  } catch (...) {
    rollback_quietly(conn);
    throw;
  }
  try {
    conn.execute_batch("COMMIT");
  } catch (Error& e) {
    rollback_quietly(conn);
    throw std::move(e).context("commit sqlite transaction");
  }
}

// The blocking worker: a task thread of the process pool, waited for before returning. A caller
// that already runs on a task thread (a page command, a turn) runs the job inline, so that one
// command never holds two threads.
void run_on_blocking_worker(const std::function<void()>& job) {
  if (on_task_thread()) {
    job();
    return;
  }
  try {
    process_pool().spawn_blocking([&job] { job(); }).get();
  } catch (const std::system_error& e) {
    throw Error(e.what()).context("database worker join");
  }
}

}  // namespace

namespace detail {

void run_database_job(const std::filesystem::path& path, JobMode mode,
                      const std::function<void(Connection&)>& work) {
  std::exception_ptr failure;
  bool abnormal = false;
  run_on_blocking_worker([&] {
    try {
      Connection conn = connect(path);
      if (mode == JobMode::transaction) {
        run_in_transaction(conn, work);
      } else {
        work(conn);
      }
    } catch (const Error&) {
      failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();
      abnormal = true;
    }
  });
  if (!failure) return;
  if (abnormal) throw to_error(failure).context("database worker join");
  std::rethrow_exception(failure);
}

}  // namespace detail

Database Database::open(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    with_context("create db dir " + parent.string(), [&] { create_private_folders(parent); });
  }
  // The journal holds users' conversations: the file is the owner's alone whatever the umask,
  // and SQLite gives its -wal and -shm files the database file's mode.
  with_context("open sqlite " + path.string(), [&] {
    ensure_private_file(path);
    for (const char* suffix : {"-wal", "-shm"}) {
      std::filesystem::path companion = path.string() + suffix;
      std::error_code ec;
      if (std::filesystem::exists(companion, ec)) ensure_private_file(companion);
    }
  });
  Connection conn = connect(path);
  conn.execute_batch("PRAGMA journal_mode=WAL;");
  apply_migrations(conn);
  return Database(path);
}

bool Database::integrity_ok() const {
  return with_conn([](Connection& conn) {
    return conn.query_optional<std::string>("PRAGMA integrity_check") == std::optional<std::string>("ok");
  });
}

}  // namespace orvex::storage
