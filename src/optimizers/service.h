// OptimizerService: the one store of optimizer runs. It writes runs whole (persist_run), appends
// normalized events once each and folds them into the run in one immediate transaction that also
// journals "optimizer.run.updated" (sent on the runtime's broadcast only after COMMIT), reads a
// run's event log, and serves its state slices.
//
// Slices at a run's current cursor come from a per-run projection kept in memory and folded
// forward by each append after its commit, so an append costs the same at any length of the log;
// a projection that is missing or behind the run is rebuilt once from the stored events. Slices
// at a given cursor are replayed from the log.
//
// The service is a small handle over shared state: copies share the runs' projections and may be
// used from any number of threads; every database operation opens its own connection. It keeps a
// pointer to the visual registry, which must outlive it (the runtime owns both).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "optimizers/ingest.h"
#include "optimizers/models.h"
#include "storage/app_event.h"
#include "storage/committed_events.h"
#include "storage/database.h"
#include "storage/journal.h"

namespace orvex::registry {
class VisualRegistry;
}
namespace orvex::plugins {
class OptimizerManager;
}
namespace orvex::diagnostics {
class DiagnosticsService;
}

namespace orvex::optimizers {

/// What an append returns: the run as written and the event journaled for it.
struct AppendOutcome {
  OptimizerRunRecord run;
  storage::AppEvent event;
};

class OptimizerService : public EventAppender {
 public:
  /// How many runs keep their projection in memory; the least recently used goes first.
  static constexpr std::size_t kCachedProjections = 32;

  OptimizerService(storage::Database database, storage::EventJournal journal, registry::VisualRegistry* visuals,
                   storage::CommittedEvents events, std::shared_ptr<plugins::OptimizerManager> manager);

  /// Fills the diagnostics slot once; later calls change nothing and return false.
  bool attach_diagnostics(std::shared_ptr<diagnostics::DiagnosticsService> service) const;
  /// The diagnostics service, once attached.
  std::shared_ptr<diagnostics::DiagnosticsService> diagnostics() const;
  /// The optimizer runtime manager shared with the application (may be null without one).
  const std::shared_ptr<plugins::OptimizerManager>& manager() const;
  registry::VisualRegistry* visuals() const;

  /// Writes the record whole in its own transaction and returns it unchanged. Journals nothing.
  OptimizerRunRecord persist_run(OptimizerRunRecord run) const;

  /// The stored run; fails with "optimizer run not found".
  OptimizerRunRecord get(const std::string& run_id) override;
  OptimizerRunRecord get_run(const std::string& run_id) const;

  /// Appends the envelopes (ascending) to the run in one immediate transaction: an envelope of
  /// another run fails the whole batch with "event optimizer_run_id mismatch"; one at or below
  /// the run's cursor is skipped; one whose event id or sequence is already stored is dropped and
  /// not folded. Each stored envelope is folded into the run and moves its cursor; the run row and
  /// the cursor row are written and "optimizer.run.updated" {"optimizerRunId", "status",
  /// "cursorSeq"} journaled, also for a batch that adds nothing. After COMMIT the event is sent
  /// on the broadcast.
  AppendOutcome append(const std::string& run_id, const std::vector<OptimizerEventEnvelope>& events) const;
  OptimizerRunRecord append_events(const std::string& run_id,
                                   const std::vector<OptimizerEventEnvelope>& events) override;

  /// The stored envelopes above `after_seq`, ascending: at most 500, or `limit` held to 1..2000.
  std::vector<OptimizerEventEnvelope> events_after(const std::string& run_id, std::uint64_t after_seq,
                                                   std::optional<std::int64_t> limit) const;
  /// Whether the run holds a stored event with this id.
  bool has_event_id(const std::string& run_id, const std::string& event_id) const;

  /// The run's slices replayed from its stored events up to `cursor` (only `slice_id` when
  /// given). Fails with "optimizer run not found".
  std::vector<OptimizerStateSlice> project_slices(const std::string& run_id, std::uint64_t cursor,
                                                  const std::optional<std::string>& slice_id) const;
  /// One slice: at `at_seq` replayed from the log, else at the run's cursor from its projection.
  /// Fails with "state slice not found: {id}" when the run has no such slice.
  OptimizerStateSlice get_state(const std::string& run_id, const std::string& slice_id,
                                std::optional<std::uint64_t> at_seq) const;
  /// The slices whose id is in `slice_ids` (all without a list), in projection order.
  std::vector<OptimizerStateSlice> get_state_batch(const std::string& run_id,
                                                   const std::optional<std::vector<std::string>>& slice_ids,
                                                   std::optional<std::uint64_t> at_seq) const;

 private:
  struct Shared;

  /// Runs `use` on the run's projection at exactly `run.cursor_seq`, building it when needed.
  template <class F>
  auto with_projection(const OptimizerRunRecord& run, F&& use) const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace orvex::optimizers
