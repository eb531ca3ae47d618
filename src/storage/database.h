// The application's one SQLite database. A Database handle holds only the path of the file:
// there is no pool and no long-lived connection. Every operation opens its own connection,
// configured by connect(), on the thread that runs it, uses it and closes it.
//
// run() and run_transaction() hand the work to a blocking worker thread and wait for it;
// with_conn() runs the work on the calling thread. A Database is a small value, safe to copy
// and to use from any number of threads at once; SQLite serializes the writers.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "storage/sqlite.h"

namespace orvex::storage {

/// Opens one configured connection: read-write, created when missing, without SQLite's
/// mutex, foreign keys enforced and a busy timeout of 30,000 ms. Fails with the context
/// "open sqlite {path}" when the file cannot be opened.
Connection connect(const std::filesystem::path& path);

/// How a transaction's COMMIT reaches the disk.
enum class Durability {
  /// Synced to the disk before COMMIT returns.
  synced,
  /// Written to the write-ahead log without a sync of its own: a crash of the application loses
  /// nothing (the log is written before COMMIT returns), and the next synced commit of any writer
  /// makes it durable together with everything before it. Only a crash of the machine before
  /// that can drop it (with the unsynced commits after it, never a synced one before it). For
  /// writes nobody waits on and that can be had again, such as an agent's streamed output.
  synced_with_next,
};

namespace detail {
enum class JobMode { plain, transaction, transaction_synced_with_next };
/// Runs `work` on a blocking worker with a fresh connection and waits for it (see Database).
void run_database_job(const std::filesystem::path& path, JobMode mode,
                      const std::function<void(Connection&)>& work);
/// Runs `work` in a transaction on `held` (connected first when empty) on the calling thread;
/// a failure closes the connection (see HeldConnection).
void run_held_transaction(const std::filesystem::path& path, std::optional<Connection>& held, JobMode mode,
                          const std::function<void(Connection&)>& work);

/// Calls `work(conn)` and keeps its value, so that the value can be handed across a job.
template <class F>
class ResultSlot {
 public:
  using T = std::invoke_result_t<F&, Connection&>;
  void call(F& work, Connection& conn) {
    if constexpr (std::is_void_v<T>) {
      work(conn);
    } else {
      value_.emplace(work(conn));
    }
  }
  T take() {
    if constexpr (!std::is_void_v<T>) return std::move(*value_);
  }

 private:
  struct Empty {};
  std::conditional_t<std::is_void_v<T>, Empty, std::optional<T>> value_;
};
}  // namespace detail

class Database {
 public:
  /// Creates the file's folder when missing ("create db dir {parent}"), connects, sets WAL
  /// journal mode, brings the schema up to date, closes the connection and returns the handle.
  static Database open(const std::filesystem::path& path);

  /// A handle for an existing, already migrated database file. Touches nothing.
  explicit Database(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  /// Runs `work(Connection&)` on a fresh connection on a blocking worker, outside any explicit
  /// transaction, and returns its value. An orvex::Error thrown by the work reaches the caller
  /// as it is; any other exception means the work ended abnormally and reaches the caller with
  /// the context "database worker join".
  template <class F>
  auto run(F&& work) const {
    return dispatch(detail::JobMode::plain, std::forward<F>(work));
  }

  /// As run(), inside "BEGIN IMMEDIATE" ... "COMMIT", synced as `durability` says. Any failure of the work rolls the
  /// transaction back; a failed BEGIN gains "begin immediate sqlite transaction", a failed
  /// COMMIT "commit sqlite transaction" (and rolls back, discarding the work's value).
  template <class F>
  auto run_transaction(F&& work, Durability durability = Durability::synced) const {
    return dispatch(durability == Durability::synced ? detail::JobMode::transaction
                                                     : detail::JobMode::transaction_synced_with_next,
                    std::forward<F>(work));
  }

  /// Connects and runs `work(Connection&)` on the calling thread; for short operations only.
  template <class F>
  auto with_conn(F&& work) const {
    Connection conn = connect(path_);
    return work(conn);
  }

  /// Whether the first row of "PRAGMA integrity_check" is exactly "ok".
  bool integrity_ok() const;

 private:
  template <class F>
  auto dispatch(detail::JobMode mode, F&& work) const {
    using Work = std::remove_reference_t<F>;
    detail::ResultSlot<Work> slot;
    detail::run_database_job(path_, mode, [&](Connection& conn) { slot.call(work, conn); });
    return slot.take();
  }

  std::filesystem::path path_;
};

/// One connection an owner keeps open for a series of short transactions on its own thread, for
/// a writer that commits many times a second (an agent's event pump): each transaction runs on
/// the calling thread without connecting again or waiting for a worker, and while the file stays
/// open, closing the other connections does not checkpoint the whole write-ahead log each time.
/// Its commits checkpoint the log once it holds 1000 pages, so that a long run of unsynced
/// commits keeps the log small and the next synced commit fast. It is made on first use and
/// closed by release(), by the destructor, and after any failed transaction (the next one
/// connects afresh).
///
/// Thread safety: none; one thread at a time (its owner's).
class HeldConnection {
 public:
  explicit HeldConnection(Database database) : database_(std::move(database)) {}
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;

  const Database& database() const { return database_; }

  /// As Database::run_transaction, on the held connection and the calling thread.
  template <class F>
  auto run_transaction(F&& work, Durability durability = Durability::synced) {
    using Work = std::remove_reference_t<F>;
    detail::ResultSlot<Work> slot;
    detail::run_held_transaction(database_.path(), conn_,
                                 durability == Durability::synced ? detail::JobMode::transaction
                                                                  : detail::JobMode::transaction_synced_with_next,
                                 [&](Connection& conn) { slot.call(work, conn); });
    return slot.take();
  }

  /// Whether a connection is open now.
  bool open() const { return conn_.has_value(); }

  /// Closes the connection, if one is open.
  void release() noexcept { conn_.reset(); }

 private:
  Database database_;
  std::optional<Connection> conn_;
};

}  // namespace orvex::storage
