#include "storage/database.h"

#include <sqlite3.h>

#include <chrono>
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
      if (mode == JobMode::transaction_synced_with_next) {
        // In write-ahead-log mode, NORMAL skips the sync at COMMIT and leaves it to the next
        // FULL commit; the setting belongs to this connection alone.
        conn.execute_batch("PRAGMA synchronous=NORMAL");
        run_in_transaction(conn, work);
      } else if (mode == JobMode::transaction) {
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

void run_held_transaction(const std::filesystem::path& path, std::optional<Connection>& held, JobMode mode,
                          const std::function<void(Connection&)>& work) {
  try {
    if (!held) {
      held.emplace(connect(path));
      // This connection's commits checkpoint the log once it holds 1000 pages, as SQLite's own
      // default does: left to the connections that come and go, the log grew by every page that
      // a stream of unsynced commits wrote (some 30 KB a streamed piece, a gigabyte for a long
      // answer), and the next synced commit elsewhere (the turn's end) waited seconds for all of it.
      held->execute_batch("PRAGMA wal_autocheckpoint=1000");
    }
    // The setting belongs to this connection and stays until changed, so each transaction
    // states its own.
    held->execute_batch(mode == JobMode::transaction_synced_with_next ? "PRAGMA synchronous=NORMAL"
                                                                      : "PRAGMA synchronous=FULL");
    run_in_transaction(*held, work);
  } catch (...) {
    held.reset();
    throw;
  }
}

}  // namespace detail

Database Database::open(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    with_context("create db dir " + parent.string(), [&] { create_private_folders(parent); });
  }
  Connection conn = connect(path);
  // The journal holds users' conversations: the file is the owner's alone whatever the umask,
  // before anything is written to it (SQLite gives the -wal and -shm files it makes later the
  // database file's mode; ones left from before are narrowed too).
  for (const char* suffix : {"", "-wal", "-shm"}) restrict_to_owner(path.string() + suffix);
  // Processes opening a fresh data root at once can meet in SQLite's deadlock avoidance (while
  // the file switches to WAL), which answers "database is locked" at once instead of waiting
  // out the busy timeout; each step below is safe to repeat, so the opener tries again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    try {
      conn.execute_batch("PRAGMA journal_mode=WAL;");
      apply_migrations(conn);
      break;
    } catch (const Error& e) {
      const SqliteError* code = e.find<SqliteError>();
      if (code == nullptr || code->code != SQLITE_BUSY || std::chrono::steady_clock::now() > deadline) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Database(path);
}

bool Database::integrity_ok() const {
  return with_conn([](Connection& conn) {
    return conn.query_optional<std::string>("PRAGMA integrity_check") == std::optional<std::string>("ok");
  });
}

}  // namespace orvex::storage
