// DiagnosticsService: the one object through which the application reports, stores and reads its
// own diagnostics. Every area that meets a failure, and the page, hands a DiagnosticInput to
// emit, which validates it into a DiagnosticEvent and offers it to the bounded bus without
// waiting for the database. Background tasks started once by start do the slow work: the
// journal writer drains the bus into the event journal, the indexer feeds the local log index.
//
// The reads (query, explain, bundle) first flush what still waits in the bus, so that they see
// everything emitted before them, then ask the log index for matching journal sequences when it
// is ready and search the journal otherwise; the journal is the authority. status reports the
// whole pipeline and never fails.
//
// One service per application, made by CoreRuntime and shared through a shared pointer for the
// life of the application; every operation is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/bus.h"
#include "diagnostics/event.h"
#include "diagnostics/indexer.h"
#include "diagnostics/log_index.h"
#include "diagnostics/query.h"
#include "diagnostics/record.h"
#include "diagnostics/store.h"
#include "storage/database.h"

namespace orvex::diagnostics {

/// The writer waits at most this long for the bus's signal before it flushes anyway.
inline constexpr std::chrono::milliseconds kWriterWake{250};
/// The most diagnostics journaled in one transaction.
inline constexpr std::size_t kWriteBatch = 256;
/// The pause of a background task after a failure.
inline constexpr std::chrono::seconds kFailurePause{15};
/// The indexer's first wait after start, its poll while the index is starting, its pause once
/// it has caught up with the journal, and the interval of the journal trim.
inline constexpr std::chrono::seconds kIndexerFirstWait{3};
inline constexpr std::chrono::seconds kIndexStartingPoll{2};
inline constexpr std::chrono::seconds kIndexIdlePause{2};
inline constexpr std::chrono::seconds kTrimInterval{3600};
/// How long a search waits for the log index before it searches the journal instead.
inline constexpr std::chrono::seconds kIndexSearchTimeout{5};
/// An explanation is built from at most this many diagnostics (or the query's limit when larger).
inline constexpr std::size_t kExplainMinRecords = 100;
/// The folder of bundle files in the diagnostics folder.
inline constexpr std::string_view kBundlesDir = "bundles";

/// Diagnostics found by a search, newest first, and where: "victorialogs" (the log index named
/// them) or "journal".
struct SearchResult {
  std::vector<DiagnosticRecord> records;
  std::string source;
};

/// Of the sequences the log index found (newest first, distinct), those below `cursor` (all
/// without one), at most `limit`, in the same order.
std::vector<std::int64_t> select_index_sequences(const std::vector<std::int64_t>& found,
                                                 std::optional<std::int64_t> cursor, std::size_t limit);

/// The answer object of a query ("orvex.diagnostics-result.v1") over bounded records: "schema",
/// "source", "count", "truncated", "cursor" (the oldest record's sequence, null when none),
/// "groups" and "events".
nlohmann::json result_object(std::string_view source, const BoundedRecords& bounded);

/// The service's running counts. They start at 0 and only grow.
struct ServiceCounters {
  std::atomic<std::uint64_t> persisted{0};       ///< events written to the journal
  std::atomic<std::uint64_t> rejected{0};        ///< inputs refused by validation in emit
  std::atomic<std::uint64_t> write_failures{0};  ///< batches lost to a failed journal write
  std::atomic<std::uint64_t> indexed{0};         ///< events sent to the log index
  std::atomic<std::uint64_t> index_failures{0};  ///< failed indexing passes
};

class DiagnosticsService {
 public:
  /// The service of `database` with its folder `root` (the folder "diagnostics" in the data
  /// root): an empty bus, the counters at 0, not started, and the development instance name of
  /// this process read once. Starts nothing and touches neither the folder nor the database.
  /// `index` is the log index the reads ask first and the indexer feeds; without one the
  /// service makes its own VictoriaLogsSidecar over `root` (2 GiB, 7 days, a free port).
  static std::shared_ptr<DiagnosticsService> create(storage::Database database, std::filesystem::path root,
                                                    std::shared_ptr<LogIndex> index = nullptr);

  DiagnosticsService(const DiagnosticsService&) = delete;
  DiagnosticsService& operator=(const DiagnosticsService&) = delete;

  /// Starts the background tasks, each holding `service`, the first time it is called on that
  /// service; every later call, from any thread, does nothing. Returns whether this call
  /// started them. Both the bootstrap task and the page-load hook call it; the first wins.
  /// First it removes the temporary files that a killed process left in the diagnostics
  /// folder. The tasks are the journal writer and the indexer: after kIndexerFirstWait the indexer
  /// runs index_step again and again, pausing as it answers, and trims the journal's
  /// diagnostics every kTrimInterval (the first trim one interval after start).
  static bool start(const std::shared_ptr<DiagnosticsService>& service);

  /// One cycle of the indexer: brings the log index up (a start from "stopped" or after a start
  /// that spawned nothing, nothing while "starting", a restart within the budget when the
  /// process ended or never answered, nothing once the budget is spent), then runs one
  /// index pass, counting its diagnostics in `indexed` or its failure in `index_failures`
  /// (printed). Returns the pause before the next cycle: kIndexStartingPoll while the index
  /// starts, kFailurePause after a failure or without a ready index, kIndexIdlePause once the
  /// journal is caught up, none while it is not. `stop` cuts a restart's pause short.
  std::chrono::milliseconds index_step(std::stop_token stop = {});

  /// Deletes the journal's diagnostics older than 30 days and beyond the newest 200000,
  /// printing how many went (or why it failed). Never fails.
  void trim_journal() noexcept;

  /// Reports one diagnostic: fills a missing instance id with this process's instance name,
  /// validates the input and queues the event. An input that fails validation is counted in
  /// `rejected` and dropped without a word to the caller (the answer is Dropped). Never
  /// fails and never waits for anything but the bus's lock.
  EnqueueOutcome emit(DiagnosticInput input) noexcept;

  /// Whether start has run.
  bool started() const { return started_.load(); }

  /// Drains the bus into the journal, at most kWriteBatch diagnostics per transaction, until it
  /// is empty, counting each committed batch in `persisted`; then journals one
  /// "diagnostics.queue.saturated" warning when the bus lost diagnostics since the last flush.
  /// Returns how many diagnostics it journaled. A failed batch is thrown and counted in
  /// `write_failures`; its diagnostics are lost, and the bus's saturation report waits for a
  /// later flush. A saturation warning that cannot be journaled is dropped with its counts.
  std::uint64_t flush();

  /// flush for a read that must see what was emitted before it. Never fails: a failure is
  /// written to standard error (a lost batch counted by flush), and the read goes on.
  void flush_before_read() noexcept;

  /// The status object ("orvex.diagnostics-status.v1"). Never fails: a source that cannot be
  /// read gives its neutral value.
  nlohmann::json status() const;

  /// The diagnostics matching `query`, newest first, at most its limit: from the log index when
  /// it is ready (the sequences it names, loaded from the journal), else from the journal. An
  /// index that fails or takes longer than kIndexSearchTimeout is reported on standard error
  /// and the journal answers. Throws only when the journal search fails. Does not flush.
  SearchResult search(const DiagnosticQuery& query) const;

  /// Flushes, searches, bounds the records (bound_response) and answers the result object.
  nlohmann::json query(const DiagnosticQuery& query);

  /// The explanation of the failures around the ids a query object names (see explain.h): the
  /// diagnostics found by each id, then by each id those carry (one hop further), newest first,
  /// at most max(limit, 100). Throws the parse error, "diagnostics explain requires at least one
  /// correlation identity", or a search error.
  nlohmann::json explain(const nlohmann::json& request);

  /// Writes the status and the result of a query object to a new file
  /// "bundles/diagnostics-bundle-{%Y%m%dT%H%M%SZ}.json" (mode 0600 from its creation; "-2",
  /// "-3" ... before ".json" when the name is taken) and answers its receipt
  /// ("orvex.diagnostics-bundle-receipt.v1"). Nothing is sent anywhere.
  nlohmann::json bundle(const nlohmann::json& request);

  /// Clears the log index (its process, data and cursor; the journal is untouched) and answers
  /// {"cleared": true, "authoritative_events_retained": diagnostics the journal holds}.
  nlohmann::json clear_index();

  DiagnosticBus& bus() { return bus_; }
  const DiagnosticBus& bus() const { return bus_; }
  const ServiceCounters& counters() const { return counters_; }
  const DiagnosticStore& store() const { return store_; }
  const Indexer& indexer() const { return indexer_; }
  /// The log index (never null).
  const std::shared_ptr<LogIndex>& log_index() const { return index_; }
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
  DiagnosticsService(Token, storage::Database database, std::filesystem::path root, std::shared_ptr<LogIndex> index);

 private:
  // The journal writer: waits for the bus's signal or kWriterWake, flushes, and pauses
  // kFailurePause after a failed flush. Holds the service only while it works, so that it ends
  // once the service is gone.
  static void run_writer(const std::weak_ptr<DiagnosticsService>& service, std::stop_token stop);
  // The indexer task: index_step and its pause, the hourly trim. Holds the service only while
  // it works, as the writer does.
  static void run_index_loop(const std::weak_ptr<DiagnosticsService>& service, std::stop_token stop);
  // Asks the log index at `url` and loads what it names; throws any failure.
  std::vector<DiagnosticRecord> search_index(const std::string& url, const DiagnosticQuery& query) const;

  storage::Database database_;
  std::filesystem::path root_;
  std::optional<std::string> instance_;
  DiagnosticStore store_;
  Indexer indexer_;
  std::shared_ptr<LogIndex> index_;
  DiagnosticBus bus_;
  ServiceCounters counters_;
  std::atomic<bool> started_{false};
};

}  // namespace orvex::diagnostics
