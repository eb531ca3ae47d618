#include "diagnostics/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>

#include "core/clock.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/report.h"
#include "core/time.h"
#include "core/worker_pool.h"
#include "diagnostics/explain.h"
#include "diagnostics/sidecar.h"
#include "diagnostics/victorialogs.h"
#include "instance/instance.h"

namespace orvex::diagnostics {

namespace {

std::string chain_of_current() { return to_error(std::current_exception()).chain(); }

// The warning a flush journals for the diagnostics the bus lost since the last one.
DiagnosticInput saturation_input(const BusSaturation& losses) {
  DiagnosticInput input =
      DiagnosticInput::make(Severity::warn, "diagnostics", "diagnostics.queue.saturated", "diagnostics_queue_saturated",
                            "dropped " + std::to_string(losses.dropped) + " diagnostic events under load");
  nlohmann::json by_pair = nlohmann::json::object();
  for (const auto& [key, count] : losses.by_severity_component) by_pair[key] = count;
  input.details = {{"dropped", losses.dropped}, {"by_severity_component", std::move(by_pair)}};
  return input;
}

// Writes `bytes` to a new file at `path`, created 0600 and never over an existing file.
// Returns false when the name is taken; throws on any other failure, leaving no file behind.
bool write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw Error(errno_text(errno));
  }
  // The umask may have narrowed the mode further; the bundle is the owner's, readable by them.
  (void)::fchmod(fd, 0600);
  std::size_t written = 0;
  int error = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    throw Error(errno_text(error));
  }
  return true;
}

}  // namespace

std::vector<std::int64_t> select_index_sequences(const std::vector<std::int64_t>& found,
                                                 std::optional<std::int64_t> cursor, std::size_t limit) {
  std::vector<std::int64_t> out;
  for (std::int64_t sequence : found) {
    if (out.size() >= limit) break;
    if (cursor && sequence >= *cursor) continue;
    out.push_back(sequence);
  }
  return out;
}

nlohmann::json result_object(std::string_view source, const BoundedRecords& bounded) {
  nlohmann::json events = nlohmann::json::array();
  for (const DiagnosticRecord& record : bounded.records) events.push_back(record.to_json());
  return {{"schema", "orvex.diagnostics-result.v1"},
          {"source", source},
          {"count", bounded.records.size()},
          {"truncated", bounded.truncated},
          {"cursor", bounded.records.empty() ? nlohmann::json(nullptr) : nlohmann::json(bounded.records.back().sequence)},
          {"groups", group_by_code(bounded.records)},
          {"events", std::move(events)}};
}

DiagnosticsService::DiagnosticsService(Token, storage::Database database, std::filesystem::path root,
                                       std::shared_ptr<LogIndex> index)
    : database_(std::move(database)),
      root_(std::move(root)),
      instance_(instance::name()),
      store_(database_),
      indexer_(root_, store_),
      index_(index ? std::move(index) : std::make_shared<VictoriaLogsSidecar>(SidecarConfig{root_})) {}

std::shared_ptr<DiagnosticsService> DiagnosticsService::create(storage::Database database, std::filesystem::path root,
                                                               std::shared_ptr<LogIndex> index) {
  return std::make_shared<DiagnosticsService>(Token{}, std::move(database), std::move(root), std::move(index));
}

bool DiagnosticsService::start(const std::shared_ptr<DiagnosticsService>& service) {
  if (!service || service->started_.exchange(true)) return false;
  // Files a killed process left half written (the index cursor, the log index's descriptor).
  remove_abandoned_temporaries(service->root_);
  std::weak_ptr<DiagnosticsService> weak = service;
  process_pool().spawn_blocking([weak](std::stop_token stop) { run_writer(weak, std::move(stop)); });
  process_pool().spawn_blocking([weak](std::stop_token stop) { run_index_loop(weak, std::move(stop)); });
  return true;
}

void DiagnosticsService::run_index_loop(const std::weak_ptr<DiagnosticsService>& weak, std::stop_token stop) {
  const Clock& clock = SystemClock::instance();
  if (!clock.sleep_for(kIndexerFirstWait, stop)) return;
  auto last_trim = clock.steady_now();
  while (!stop.stop_requested()) {
    std::chrono::milliseconds pause{0};
    {
      std::shared_ptr<DiagnosticsService> service = weak.lock();
      if (!service) return;
      if (clock.steady_now() - last_trim >= kTrimInterval) {
        last_trim = clock.steady_now();
        service->trim_journal();
      }
      pause = service->index_step(stop);
    }
    if (pause.count() > 0 && !clock.sleep_for(pause, stop)) return;
  }
}

std::chrono::milliseconds DiagnosticsService::index_step(std::stop_token stop) {
  const IndexStatus current = index_->status();
  switch (current.state) {
    case IndexState::starting:
      return kIndexStartingPoll;
    case IndexState::stopped:
      if (index_->start().state != IndexState::ready) return kFailurePause;
      break;
    case IndexState::degraded: {
      // A process that started and then died, or never answered, is a crash: it is restarted
      // within the restart budget like one that died while ready. Once the budget is spent the
      // index stays degraded until it is cleared or stopped (an explicit restart), instead of
      // being started afresh, with a fresh budget, every cycle. Starts that spawned nothing
      // (no program, switched off) are simply tried again.
      const std::string& reason = current.reason;
      IndexStatus reached;
      if (reason == "restart_budget_exhausted") return kFailurePause;
      if (reason == "process_exited_before_ready" || reason == "readiness_timeout" || reason.starts_with("client_failed")) {
        reached = index_->restart_with_backoff(stop);
      } else {
        reached = index_->start();
      }
      if (reached.state != IndexState::ready) return kFailurePause;
      break;
    }
    case IndexState::ready:
      if (index_->exited() && index_->restart_with_backoff(stop).state != IndexState::ready) return kFailurePause;
      break;
  }
  std::optional<std::string> url = index_->url();
  if (!url) return kFailurePause;
  std::optional<VictoriaLogsClient> client;
  try {
    client.emplace(*url);
  } catch (...) {
    return kFailurePause;
  }
  try {
    const IndexPass pass = indexer_.index_once(*client);
    counters_.indexed.fetch_add(pass.delivered, std::memory_order_relaxed);
    return pass.lag == 0 ? std::chrono::milliseconds(kIndexIdlePause) : std::chrono::milliseconds(0);
  } catch (...) {
    counters_.index_failures.fetch_add(1, std::memory_order_relaxed);
    report("diagnostics indexing failed: " + chain_of_current());
    return kFailurePause;
  }
}

void DiagnosticsService::trim_journal() noexcept {
  try {
    const std::int64_t removed = store_.trim(kJournalMaxAge, kJournalMaxRows, time::now());
    if (removed > 0) report("trimmed " + std::to_string(removed) + " stale diagnostics");
  } catch (...) {
    report("diagnostics trim failed: " + chain_of_current());
  }
}

void DiagnosticsService::run_writer(const std::weak_ptr<DiagnosticsService>& weak, std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::shared_ptr<DiagnosticsService> service = weak.lock();
    if (!service) return;
    service->bus_.wait_for_work(kWriterWake);
    try {
      service->flush();
      continue;
    } catch (...) {
      report("diagnostics writer failed: " + chain_of_current());
    }
    service.reset();
    SystemClock::instance().sleep_for(kFailurePause, stop);
  }
}

EnqueueOutcome DiagnosticsService::emit(DiagnosticInput input) noexcept {
  try {
    if (!input.correlation.instance_id && instance_) input.correlation.instance_id = instance_;
    DiagnosticEvent event;
    try {
      event = validate(std::move(input));
    } catch (const Error&) {
      counters_.rejected.fetch_add(1, std::memory_order_relaxed);
      return EnqueueOutcome::Dropped;
    }
    return bus_.enqueue(std::move(event));
  } catch (...) {
    // Only memory can run out here; the diagnostic is lost rather than the caller failed.
    return EnqueueOutcome::Dropped;
  }
}

std::uint64_t DiagnosticsService::flush() {
  std::uint64_t total = 0;
  for (;;) {
    std::vector<DiagnosticEvent> batch = bus_.drain(kWriteBatch);
    if (batch.empty()) break;
    const std::size_t count = batch.size();
    try {
      store_.append_batch(std::move(batch));
    } catch (...) {
      // The batch is off the bus and not in the journal: a failed write, not a drop under load
      // (the bus was not full), so it is counted as such and the saturation report stays as it is.
      counters_.write_failures.fetch_add(1, std::memory_order_relaxed);
      throw;
    }
    // Counted once committed: batches of this flush journaled before a failure are in the journal.
    total += count;
    counters_.persisted.fetch_add(count, std::memory_order_relaxed);
  }

  if (std::optional<BusSaturation> losses = bus_.take_saturation()) {
    DiagnosticEvent warning;
    try {
      warning = validate(saturation_input(*losses));
    } catch (...) {
      bus_.add_losses(*losses);
      throw;
    }
    try {
      store_.append_batch({std::move(warning)});
    } catch (...) {
      // Dropped with its counts: queued again it would be reported on every later flush while
      // the journal keeps failing, and double counted once it recovers.
    }
  }
  return total;
}

void DiagnosticsService::flush_before_read() noexcept {
  try {
    flush();
  } catch (...) {
    // A lost batch was counted as a write failure where it was lost.
    report("diagnostics could not be persisted: " + chain_of_current());
  }
}

nlohmann::json DiagnosticsService::status() const {
  const IndexStatus index = index_->status();
  JournalSummary summary;
  try {
    summary = store_.summary();
  } catch (...) {
    summary = JournalSummary{};
  }
  std::optional<std::string> url = index_->url();
  std::int64_t head = 0;
  try {
    head = store_.head_sequence();
  } catch (...) {
    head = 0;
  }
  const std::int64_t lag = std::max<std::int64_t>(0, head - indexer_.load_cursor());

  nlohmann::json out = nlohmann::json::object();
  out["schema"] = "orvex.diagnostics-status.v1";
  out["state"] = index_state_text(index.state);
  out["reason"] = index.state == IndexState::degraded ? nlohmann::json(index.reason) : nlohmann::json(nullptr);
  out["local_only"] = true;
  out["index_url"] = json::or_null(url);
  out["instance"] = json::or_null(instance_);
  out["data_dir"] = root_.string();
  out["retention_days"] = kIndexRetentionDays;
  out["journal_retention_days"] = kJournalMaxAge.count() / 86400;
  out["journal_max_rows"] = kJournalMaxRows;
  out["quota_bytes"] = kIndexQuotaBytes;
  out["index_bytes"] = index_size_bytes(root_);
  out["index_lag"] = lag;
  out["queue"] = {{"depth", bus_.depth()}, {"capacity", DiagnosticBus::capacity()}, {"enqueued", bus_.enqueued()}};
  out["stored_events"] = summary.count;
  out["oldest_event"] = json::or_null(summary.oldest);
  out["persisted"] = counters_.persisted.load(std::memory_order_relaxed);
  out["rejected"] = counters_.rejected.load(std::memory_order_relaxed);
  out["write_failures"] = counters_.write_failures.load(std::memory_order_relaxed);
  out["indexed"] = counters_.indexed.load(std::memory_order_relaxed);
  out["index_failures"] = counters_.index_failures.load(std::memory_order_relaxed);
  return out;
}

std::vector<DiagnosticRecord> DiagnosticsService::search_index(const std::string& url,
                                                               const DiagnosticQuery& query) const {
  // The index is asked on a thread of its own so that a stalled answer costs this read only
  // the time limit; the thread ends with the index client's own time limit.
  std::shared_ptr<LogIndex> index = index_;
  const std::size_t max = query.limit * 4;
  const time::Instant now = time::now();
  Task<std::vector<std::int64_t>> asked = process_pool().spawn_blocking(
      [index, url, query, max, now] { return index->search_sequences(url, query, max, now); });
  if (!asked.wait_for(kIndexSearchTimeout)) {
    throw Error("diagnostics index query timed out")
        .caused_by(Error("no answer within " + std::to_string(kIndexSearchTimeout.count()) + " seconds"));
  }
  std::vector<std::int64_t> selected = select_index_sequences(asked.get(), query.cursor, query.limit);
  if (selected.empty()) return {};
  return store_.load_by_sequences(selected);
}

SearchResult DiagnosticsService::search(const DiagnosticQuery& query) const {
  if (index_->status().state == IndexState::ready) {
    if (std::optional<std::string> url = index_->url()) {
      try {
        return SearchResult{search_index(*url, query), "victorialogs"};
      } catch (...) {
        report("diagnostics index query failed: " + chain_of_current());
      }
    }
  }
  return SearchResult{store_.search(query, time::now()), "journal"};
}

nlohmann::json DiagnosticsService::query(const DiagnosticQuery& query) {
  flush_before_read();
  SearchResult found = search(query);
  return result_object(found.source, bound_response(std::move(found.records), query.limit));
}

nlohmann::json DiagnosticsService::explain(const nlohmann::json& request) {
  const DiagnosticQuery query = query::parse(request);
  flush_before_read();
  IdentitySet identities = IdentitySet::from_correlation(query.correlation);
  if (identities.empty()) throw Error("diagnostics explain requires at least one correlation identity");

  // Round one searches by the ids asked for; when the diagnostics found carry further ids,
  // round two searches by every id known by then. There is no third round.
  std::map<std::int64_t, DiagnosticRecord> merged;
  std::vector<std::pair<std::string, std::string>> pending = identities.pairs();
  for (int hop = 0; hop < 2; ++hop) {
    std::vector<DiagnosticRecord> found;
    for (const auto& [name, value] : pending) {
      DiagnosticQuery one = query;
      one.correlation = Correlation{};
      one.correlation.set(name, value);
      SearchResult result = search(one);
      std::move(result.records.begin(), result.records.end(), std::back_inserter(found));
    }
    const std::size_t added = identities.absorb(found);
    for (DiagnosticRecord& record : found) merged.insert_or_assign(record.sequence, std::move(record));
    if (added == 0) break;
    pending = identities.pairs();
  }

  std::vector<DiagnosticRecord> records;
  const std::size_t keep = std::max(query.limit, kExplainMinRecords);
  for (auto it = merged.rbegin(); it != merged.rend() && records.size() < keep; ++it) {
    records.push_back(std::move(it->second));
  }
  return explain::build(records, identities);
}

nlohmann::json DiagnosticsService::bundle(const nlohmann::json& request) {
  const DiagnosticQuery query = query::parse(request);
  flush_before_read();
  SearchResult found = search(query);
  nlohmann::json result = result_object(found.source, bound_response(std::move(found.records), query.limit));

  const std::filesystem::path folder = root_ / kBundlesDir;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw Error("create diagnostics bundle directory").caused_by(Error(ec.message()));

  const std::string stamp = time::compact_stamp(time::now());
  nlohmann::json document = {{"schema", "orvex.diagnostics-bundle.v1"},
                             {"generated_at", time::now_rfc3339()},
                             {"local_only", true},
                             {"status", status()},
                             {"result", std::move(result)}};
  const std::string text = json::dump_pretty(document);

  // Bundles of the same second get "-2", "-3" ... so that none replaces another.
  std::filesystem::path path;
  for (int attempt = 1;; ++attempt) {
    std::string name = "diagnostics-bundle-" + stamp + (attempt > 1 ? "-" + std::to_string(attempt) : "") + ".json";
    path = folder / name;
    try {
      if (write_new_private_file(path, text)) break;
    } catch (const Error& e) {
      throw Error("write diagnostics bundle " + path.string()).caused_by(e);
    }
  }

  std::uintmax_t bytes = std::filesystem::file_size(path, ec);
  if (ec) bytes = 0;
  const nlohmann::json& events = document["result"]["count"];
  return {{"schema", "orvex.diagnostics-bundle-receipt.v1"},
          {"path", path.string()},
          {"bytes", bytes},
          {"events", events.is_number() ? events : nlohmann::json(nullptr)},
          {"uploaded", false}};
}

nlohmann::json DiagnosticsService::clear_index() {
  index_->clear();
  std::int64_t retained = 0;
  try {
    retained = store_.summary().count;
  } catch (...) {
    retained = 0;
  }
  return {{"cleared", true}, {"authoritative_events_retained", retained}};
}

}  // namespace orvex::diagnostics
