// Event pages: optimizer sources that number their events themselves (hosted services, the local
// optimizer runtime, a fine-tuning process's output) deliver them in pages {"run_id", "events"}.
// A page must continue exactly where the caller's source cursor stands; its events are
// normalized, renumbered after the run's own cursor, keep their source number in "raw"
// ("sourceSequenceNumber") and are appended through the run store. The caller owns the cursor,
// which moves only after a successful append. remap_page_events is pure; ingest_event_page runs
// on its caller's thread and waits for the store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "optimizers/runs/models.h"

namespace orvex::optimizers {

/// What page ingestion needs of the run store. The optimizer service implements it.
class EventAppender {
 public:
  virtual ~EventAppender() = default;
  /// The run's record; fails with "optimizer run not found" for an unknown run.
  virtual OptimizerRunRecord get(const std::string& run_id) = 0;
  /// Appends the envelopes to the run in one transaction and returns the updated record.
  virtual OptimizerRunRecord append_events(const std::string& run_id, const std::vector<OptimizerEventEnvelope>& events) = 0;
};

/// The store as a source's events reach it while the one that writes the run's ending is at work
/// (its worker, or a refresh's pass for a run without one): the source's word that the run
/// completed only reports (leave_completion_to_worker), for the run is ended once it is known how
/// the source ended, after everything the source wrote before.
class WorkerOwnedAppender final : public EventAppender {
 public:
  explicit WorkerOwnedAppender(EventAppender& store) : store_(store) {}
  OptimizerRunRecord get(const std::string& run_id) override { return store_.get(run_id); }
  OptimizerRunRecord append_events(const std::string& run_id, const std::vector<OptimizerEventEnvelope>& events) override;

 private:
  EventAppender& store_;
};

/// The page's events renumbered after `base` (the run's cursor), checked to continue `after`
/// (the source cursor), with the page's last source number (`after` for an empty page).
/// Throws Error with the fixed texts: omitted sequence_number, sequence gap, dropped during
/// normalize, belongs to another run, has another algorithm_id.
std::pair<std::vector<OptimizerEventEnvelope>, std::uint64_t> remap_page_events(const std::vector<nlohmann::json>& events,
                                                                                std::string_view run_id,
                                                                                std::string_view algorithm_id,
                                                                                std::uint64_t base, std::uint64_t after);

/// Appends one page to the run and advances `cursor` to its last source number; returns the
/// number of events in the page. An empty page returns 0 without reading the run. Any failure
/// leaves `cursor` unchanged.
std::size_t ingest_event_page(EventAppender& service, const std::string& run_id, const nlohmann::json& page,
                              std::string_view algorithm_id, std::uint64_t& cursor);

}  // namespace orvex::optimizers
