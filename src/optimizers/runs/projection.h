// The state-slice projection: a run and its stored events, in ascending sequence order, become
// the run's state slices (six "run." slices, then the family of its algorithm: GEPA, Ro-Ro,
// fine-tuning or evaluation). A Projection holds the accumulators of every family and is fed one
// event at a time, so the event store keeps one per run and folds new events forward instead of
// replaying the log; project_from_events is the full replay that reads at past cursors use.
// Both give the same slices for the same run and events. The slices that list the whole log
// (is_log_slice: the timeline, the logs, the evaluation's trials) are not kept in a Projection,
// which would then hold the log again in memory and outgrow any bound on a long run: they are
// made from the events when they are asked for. Not thread-safe: one owner at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "optimizers/runs/models.h"

namespace orvex::optimizers {

class Projection {
 public:
  /// Folds one event in (events must come in ascending sequence order).
  void feed(const OptimizerEventEnvelope& event);

  /// The sequence number of the last event fed; 0 before any.
  std::uint64_t cursor() const { return cursor_; }
  std::size_t event_count() const { return count_; }
  /// About how many bytes of memory the projection holds (kept up to date as events are fed).
  std::size_t footprint() const { return sizeof(Projection) + bytes_; }

  /// Every slice of the run as of the events fed but the log slices (only those named in `only`,
  /// when given), in projection order. `stored` is the run's stored record: the projected run
  /// starts from it (usage zeroed, finishedAt cleared) and has the fed events folded in.
  std::vector<OptimizerStateSlice> slices(const OptimizerRunRecord& stored,
                                          const std::optional<std::vector<std::string>>& only = std::nullopt) const;
  /// The one slice with this id, or nothing when the run's projection has no such slice (a log
  /// slice among them).
  std::optional<OptimizerStateSlice> slice(const OptimizerRunRecord& stored, std::string_view slice_id) const;

  /// The slices for a projected run computed elsewhere (the full replay folds a copy itself);
  /// with `log`, the events fed, the log slices too.
  std::vector<OptimizerStateSlice> slices_for(const OptimizerRunRecord& stored, const OptimizerRunRecord& projected,
                                              const std::optional<std::vector<std::string>>& only = std::nullopt,
                                              const std::vector<OptimizerEventEnvelope>* log = nullptr) const;

 private:
  // What the fed events do to the stored run's status, whatever that status is: the result for
  // a run that was "queued", and for any other that has not ended (nothing: unchanged). An
  // ended run keeps its status.
  struct StatusEffect {
    std::string if_queued = "queued";
    std::optional<std::string> otherwise;
  };

  OptimizerRunRecord projected_run(const OptimizerRunRecord& stored) const;
  std::optional<nlohmann::json> slice_data(const OptimizerRunRecord& stored, const OptimizerRunRecord& projected,
                                           std::string_view slice_id) const;
  void feed_families(const OptimizerEventEnvelope& event);
  /// Moves trial `id` to `state` (see eval_trial_states_), keeping the counts.
  void set_trial_state(const std::string& id, std::uint8_t state);

  std::uint64_t cursor_ = 0;
  std::optional<std::string> updated_at_;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;

  // The projected run's folded fields.
  StatusEffect status_;
  std::optional<std::string> first_start_;
  std::optional<std::string> finish_;
  std::optional<nlohmann::json> summary_;         // set once a snapshot replaced the summary
  std::optional<nlohmann::json> pending_best_;    // best score to put into the stored summary

  // Generic slices.
  std::vector<nlohmann::json> artifacts_;
  OptimizerUsageSummary usage_;

  // GEPA.
  std::map<std::string, nlohmann::json> gepa_candidates_;
  nlohmann::json gepa_frontier_ = nlohmann::json::array();
  std::vector<nlohmann::json> gepa_reflections_;

  // Ro-Ro.
  nlohmann::json roro_board_ = {{"phase", "idle"}, {"tick", 0}};
  nlohmann::json roro_themes_ = nlohmann::json::array();
  nlohmann::json roro_candidates_ = {{"candidates", nlohmann::json::array()}};
  nlohmann::json roro_frontier_ = {{"candidate_frontier", nlohmann::json::array()}};
  nlohmann::json roro_data_engine_ = {{"rollout_evidence", nlohmann::json::object()}};
  nlohmann::json roro_agents_ = nlohmann::json::object();

  // Fine-tuning.
  nlohmann::json sft_curves_ = {{"steps", nlohmann::json::array()},
                                {"epochs", nlohmann::json::array()},
                                {"trainLoss", nlohmann::json::array()},
                                {"validationLoss", nlohmann::json::array()},
                                {"learningRate", nlohmann::json::array()}};
  std::vector<nlohmann::json> sft_checkpoints_;
  std::vector<nlohmann::json> sft_evaluations_;
  nlohmann::json sft_dataset_ = {{"splits", nlohmann::json::object()}};
  nlohmann::json sft_compute_ = {{"provider", nullptr}};
  nlohmann::json sft_examples_ = nlohmann::json::array();

  // Evaluation.
  nlohmann::json eval_runtime_ = {
      {"parallelism", nullptr}, {"globalCapacity", nullptr}, {"cancelling", false}, {"plannedTrials", 0}};
  // Each trial's state: 0 queued, 1 running, 2 evaluated, 3 any other; and how many are in the
  // first three.
  std::map<std::string, std::uint8_t, std::less<>> eval_trial_states_;
  std::int64_t eval_counts_[3] = {0, 0, 0};
  std::map<std::string, nlohmann::json> eval_scorecard_;
  nlohmann::json eval_evidence_ = {{"manifestDigest", nullptr}, {"candidateSetId", nullptr}, {"seedLedger", nullptr},
                                   {"selection", nullptr},      {"evidenceDir", nullptr},    {"artifacts", nlohmann::json::array()}};
  std::optional<nlohmann::json> eval_evidence_dir_;
  bool eval_cancelling_ = false;
};

/// Whether the slice lists the whole log: "run.timeline", "run.logs" and "eval.trials".
bool is_log_slice(std::string_view slice_id);

/// The full replay: every slice of `run` from `events` (ascending), the log slices among them,
/// the projected run made by folding the events into a copy of the stored run.
std::vector<OptimizerStateSlice> project_from_events(const OptimizerRunRecord& run,
                                                     const std::vector<OptimizerEventEnvelope>& events);

/// Appends `value` to the curve `name` of a curves object (nothing for an absent or null value,
/// or when the member is not an array).
void push_curve(nlohmann::json& curves, std::string_view name, const nlohmann::json* value);

}  // namespace orvex::optimizers
