// DiagnosticsService: the one object through which the application reports, stores and reads its
// own diagnostics. Every area that meets a failure, and the page, hands a DiagnosticInput to
// emit, which validates it into a DiagnosticEvent and offers it to the bounded bus without
// waiting for the database. Background tasks started once by start do the slow work: the
// journal writer drains the bus into the event journal, the indexer feeds the local log index.
//
// One service per application, made by CoreRuntime and shared through a shared pointer for the
// life of the application; emit, start and the counters are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "diagnostics/bus.h"
#include "diagnostics/event.h"
#include "storage/database.h"

namespace orvex::diagnostics {

/// The writer waits at most this long for the bus's signal before it flushes anyway.
inline constexpr std::chrono::milliseconds kWriterWake{250};

/// The service's running counts. They start at 0 and only grow.
struct ServiceCounters {
  std::atomic<std::uint64_t> persisted{0};       ///< events written to the journal
  std::atomic<std::uint64_t> rejected{0};        ///< inputs refused by validation in emit
  std::atomic<std::uint64_t> write_failures{0};  ///< flushes before a read that failed
  std::atomic<std::uint64_t> indexed{0};         ///< events sent to the log index
  std::atomic<std::uint64_t> index_failures{0};  ///< failed indexing passes
};

class DiagnosticsService {
 public:
  /// The service of `database` with its folder `root` (the folder "diagnostics" in the data
  /// root): an empty bus, the counters at 0, not started, and the development instance name of
  /// this process read once. Starts nothing and touches neither the folder nor the database.
  static std::shared_ptr<DiagnosticsService> create(storage::Database database, std::filesystem::path root);

  DiagnosticsService(const DiagnosticsService&) = delete;
  DiagnosticsService& operator=(const DiagnosticsService&) = delete;

  /// Starts the background tasks, each holding `service`, the first time it is called on that
  /// service; every later call, from any thread, does nothing. Returns whether this call
  /// started them. Both the bootstrap task and the page-load hook call it; the first wins.
  static bool start(const std::shared_ptr<DiagnosticsService>& service);

  /// Reports one diagnostic: fills a missing instance id with this process's instance name,
  /// validates the input and queues the event. An input that fails validation is counted in
  /// `rejected` and dropped without a word to the caller (the answer is Dropped). Never
  /// fails and never waits for anything but the bus's lock.
  EnqueueOutcome emit(DiagnosticInput input) noexcept;

  /// Whether start has run.
  bool started() const { return started_.load(); }

  DiagnosticBus& bus() { return bus_; }
  const DiagnosticBus& bus() const { return bus_; }
  const ServiceCounters& counters() const { return counters_; }
  /// The diagnostics folder ("data_dir" in the status).
  const std::filesystem::path& root() const { return root_; }
  /// The development instance name, absent for the default instance.
  const std::optional<std::string>& instance() const { return instance_; }
  /// The database whose event journal holds the diagnostics.
  const storage::Database& database() const { return database_; }

 private:
  struct Token {};

 public:
  /// Use create(); public only for make_shared.
  DiagnosticsService(Token, storage::Database database, std::filesystem::path root);

 private:
  storage::Database database_;
  std::filesystem::path root_;
  std::optional<std::string> instance_;
  DiagnosticBus bus_;
  ServiceCounters counters_;
  std::atomic<bool> started_{false};
};

}  // namespace orvex::diagnostics
