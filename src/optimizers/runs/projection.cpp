/*
 * Folds a run's events into running state and turns that state into JSON state slices.
 * Projection::feed takes one event, updates what all runs share (cursor, status effect, summary,
 * usage, artifacts) and then hands it to feed_families, which picks an accumulator by event type.
 * Reads leave the projection as it is: they lay the folded fields over the caller's stored record,
 * and slice_data builds the JSON per slice id. project_from_events runs the same feed but also
 * folds its own copy of the run and passes the events on, so that the log slices can be made. Code
 * that grows an accumulator also has to adjust bytes_, which footprint reports.
 */
#include "optimizers/runs/projection.h"

#include <algorithm>

#include "core/json_members.h"
#include "optimizers/runs/controls.h"
#include "optimizers/runs/fold.h"

namespace orvex::optimizers {

namespace {

using nlohmann::json;

using orvex::json::member;

// Lets callers look up a key in an optional snapshot without testing it first: an absent object
// gives nullptr, so one null check covers both cases.
const json* member(const std::optional<json>& object, std::string_view key) {
  return object ? member(*object, key) : nullptr;
}

// Only a JSON string counts; nothing is converted. An id sent as the number 7 gives nullopt, not
// "7", and callers treat it as having no id.
std::optional<std::string> text(const json* value) {
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

// An absent value becomes an explicit null, so the key still appears in the output and readers see
// the same shape for every entry.
json copy_or_null(const json* value) { return value ? *value : json(nullptr); }
json copy_or_null(const std::optional<json>& value) { return value ? *value : json(nullptr); }

// Copies every member of `from` (when it is an object) into `into`.
void merge_members(json& into, const json& from) {
  // The merge is shallow and the last writer wins: a key already in `into` is overwritten, and a
  // nested object is replaced whole, not merged.
  if (!from.is_object()) return;
  for (const auto& [key, value] : from.items()) into[key] = value;
}

// Parentheses matter here: they convert the vector to a JSON array of its items, while braces
// could wrap that array in another one. An empty vector gives [].
json list(const std::vector<json>& items) { return json(items); }

// About what a value costs in memory: its node and what it holds on the heap (containers' nodes
// and buffers, long strings).
std::size_t held_bytes(const json& value) {
  // The node is counted here and every child counts its own in the recursion. With a 16-byte json,
  // {"a":1} comes to 16 + 48 for the object, then 48 + 16 for its one member, 128 in all. Keys and
  // strings of up to 15 characters are taken to fit inside the string object, so a 16-character
  // key adds 17.
  std::size_t bytes = sizeof(json);
  switch (value.type()) {
    case json::value_t::object:
      bytes += 48;
      for (const auto& [key, member] : value.items()) {
        bytes += 48 + (key.size() > 15 ? key.size() + 1 : 0) + held_bytes(member);
      }
      break;
    case json::value_t::array:
      bytes += 24;
      for (const json& element : value) bytes += held_bytes(element);
      break;
    case json::value_t::string:
      bytes += 32 + (value.get_ref<const std::string&>().size() > 15 ? value.get_ref<const std::string&>().size() + 1 : 0);
      break;
    default:
      break;
  }
  return bytes;
}

// Adds to `bytes` what `value` grew by while the object lives.
class Growth {
 public:
  // Keeps references, so both the counter and the value must outlive the object. Two of these
  // alive on the same value, or on a value and its parent, would count the change twice. Each one
  // walks the whole value on construction and again on destruction.
  Growth(std::size_t& bytes, const json& value) : bytes_(bytes), value_(value), before_(held_bytes(value)) {}
  ~Growth() {
    const std::size_t after = held_bytes(value_);
    // The sizes are unsigned, so the smaller is always taken from the larger and a shrink stops at
    // zero instead of wrapping. With 100 bytes counted, a value going from 80 to 50 leaves 70.
    bytes_ = after >= before_ ? bytes_ + (after - before_) : bytes_ - std::min(bytes_, before_ - after);
  }
  // A copy would run the destructor a second time and add the same change twice.
  Growth(const Growth&) = delete;
  Growth& operator=(const Growth&) = delete;

 private:
  std::size_t& bytes_;
  const json& value_;
  std::size_t before_;
};

// The values come out in key order, not in the order they arrived, and the keys are dropped. With
// string keys "10" comes before "9".
template <class Map>
json values_of(const Map& map) {
  json out = json::array();
  for (const auto& [key, value] : map) out.push_back(value);
  return out;
}

// Works on its own copy of the summary. A summary that is not an object cannot hold the score, so
// it is replaced by an object with bestScore alone.
json with_best_score(json summary, const json& best) {
  if (summary.is_object()) {
    summary["bestScore"] = best;
    return summary;
  }
  return json{{"bestScore", best}};
}

// The status steps of the fold for one event, on a known status.
std::string fold_status(std::string status, const OptimizerEventEnvelope& e) {
  apply_status_steps(status, e);
  return status;
}

// When the run ended, as the slices at `cursor` show it: at the run's own cursor an ended run's
// stored time (a cancel or a broken cap ends a run without an event, before the worker's own
// ending event comes in), else the first ending among the events.
std::optional<std::string> finish_time(const OptimizerRunRecord& stored, std::uint64_t cursor,
                                       const std::optional<std::string>& first_ending) {
  // The stored time counts only when the projection stands at the stored cursor. For a run stored
  // at cursor 90, a replay up to 40 must not show an end that came later, so it falls back to the
  // first ending among its own events, or to nothing.
  if (cursor == stored.cursor_seq && is_finished_status(stored.status) && stored.finished_at) return stored.finished_at;
  return first_ending;
}

// True when the event settles the status without knowing the earlier one. feed asks this while the
// effect on a run that was not queued is still unknown.
bool sets_status_whatever_it_was(const OptimizerEventEnvelope& e) {
  return ends_run(e) || own_status(e).has_value();
}

// The identity comes from the stored run, and the projection schema version is built from the
// slice id: "run.usage" gives "run.usage.v1".
OptimizerStateSlice make_slice(const OptimizerRunRecord& run, std::string_view id, std::uint64_t cursor,
                               const std::string& updated_at, json data) {
  OptimizerStateSlice s;
  s.schema_version = std::string(kSliceSchema);
  s.projection_schema_version = std::string(id) + ".v1";
  s.run_id = run.id;
  s.algorithm_id = run.algorithm_id;
  s.slice_id = std::string(id);
  s.cursor_seq = cursor;
  s.updated_at = updated_at;
  s.data = std::move(data);
  return s;
}

// The trial an evaluation trial event is about ("eval.trial.queued", "eval.trial.started" by
// their delta's "trial_id", "eval.trial.terminal" by its item's "id"), if any.
std::optional<std::string> trial_of(const OptimizerEventEnvelope& e) {
  // A terminal event without an item, or with an id that is not a string, gives nullopt.
  // trial_state relies on this, because it reads the item of a terminal event unchecked.
  if (e.event_type == "eval.trial.queued" || e.event_type == "eval.trial.started") return text(member(e.delta, "trial_id"));
  if (e.event_type == "eval.trial.terminal" && e.item) return text(member(*e.item, "id"));
  return std::nullopt;
}

// Also the length of eval_counts_: states below it index that array, and this one has no counter
// of its own.
constexpr std::uint8_t kOtherTrial = 3;

// The state a trial event leaves its trial in: 0 queued, 1 running, 2 evaluated, else kOtherTrial.
std::uint8_t trial_state(const OptimizerEventEnvelope& e) {
  // Call it only for an event for which trial_of gave an id; any type other than the two tested
  // here is read as terminal.
  if (e.event_type == "eval.trial.queued") return 0;
  if (e.event_type == "eval.trial.started") return 1;
  // A missing status or one that is not a string lands in kOtherTrial too, and so ends up in the
  // "failed" figure of eval.runtime.
  return text(member(*e.item, "status")) == "evaluated" ? 2 : kOtherTrial;
}

// The evaluation's trials as the trial events of `log` leave them: a queued or started trial's
// keys merged into its record, a finished trial's record its item.
json trial_records(const std::vector<OptimizerEventEnvelope>& log) {
  // Keyed by trial id, so the list is sorted by id and each trial appears once however many events
  // it has.
  std::map<std::string, json> trials;
  for (const OptimizerEventEnvelope& e : log) {
    const std::optional<std::string> id = trial_of(e);
    if (!id) continue;
    if (e.event_type == "eval.trial.terminal") {
      // The item replaces the record whole: keys merged from the queued and started events stay
      // only if the item carries them too.
      trials[*id] = *e.item;
      continue;
    }
    // An existing record is kept, so a started event adds to what the queued one left. Queued with
    // seed 7 and then started without a seed gives the id, seed 7 and status "running".
    json& record = trials.try_emplace(*id, json{{"id", *id}}).first->second;
    for (std::string_view key : {"candidate_id", "seed", "scenario", "stage"}) {
      if (const json* v = member(e.delta, key)) record[std::string(key)] = *v;
    }
    // Terminal events have already left the loop, so the state here is either 0 or 1.
    record["status"] = trial_state(e) == 1 ? "running" : "queued";
  }
  return json{{"trials", values_of(trials)}};
}

// A log slice's data from the events it lists.
json log_slice_data(std::string_view id, const std::vector<OptimizerEventEnvelope>& log) {
  // The trials slice folds many events into one record per trial; the other log slices give one
  // entry per event, in log order.
  if (id == "eval.trials") return trial_records(log);
  json entries = json::array();
  for (const OptimizerEventEnvelope& e : log) {
    if (id == "run.timeline") {
      const json* item_id = e.item ? member(*e.item, "id") : nullptr;
      entries.push_back(json{{"sequence", e.sequence_number},
                             {"type", e.event_type},
                             {"occurredAt", e.occurred_at},
                             {"level", e.level ? json(*e.level) : json(nullptr)},
                             {"itemId", copy_or_null(item_id)}});
    } else {
      entries.push_back(json{{"sequence", e.sequence_number},
                             {"type", e.event_type},
                             {"occurredAt", e.occurred_at},
                             {"message", copy_or_null(member(e.delta, "message"))},
                             {"raw", e.raw}});
    }
  }
  return json{{id == "run.timeline" ? "events" : "entries", std::move(entries)}};
}

}  // namespace

void push_curve(nlohmann::json& curves, std::string_view name, const nlohmann::json* value) {
  // Skipped values leave no gap, so the curves can differ in length and an index in one need not
  // match the same index in another. A metrics event with a step but no validation loss lengthens
  // "steps" only.
  if (!value || value->is_null()) return;
  // Indexing creates a missing member as null, which the next line turns into an array. A member
  // that already holds something else is left alone.
  json& curve = curves[std::string(name)];
  if (curve.is_null()) curve = json::array();
  if (curve.is_array()) curve.push_back(*value);
}

// --- feeding ------------------------------------------------------------------------------------

void Projection::feed(const OptimizerEventEnvelope& e) {
  // The order of events is not checked: cursor and update time are simply those of the latest
  // call, so an older event would move both back. They are set before feed_families, which returns
  // early for some events.
  cursor_ = e.sequence_number;
  updated_at_ = e.occurred_at;
  ++count_;

  // What the fold does to the projected run, kept as its effect on any stored run.
  status_.if_queued = fold_status(status_.if_queued, e);
  // The stored status is not known while feeding, so two outcomes are tracked. Until an event
  // settles the status by itself, this one stays empty and projected_run keeps the stored status;
  // from then on each event is folded onto the known result.
  if (status_.otherwise) {
    status_.otherwise = fold_status(*status_.otherwise, e);
  } else if (sets_status_whatever_it_was(e)) {
    // Any status but "queued" and "cancelled" ends the same way here; "\x01" stands for it.
    status_.otherwise = fold_status("\x01", e);
  }
  // Only the first start is kept, and projected_run uses it only when the stored record has no
  // start time.
  if (is_start_type(e.event_type) && !first_start_) first_start_ = e.occurred_at;
  // The run ends at its first ending; later ones change nothing.
  if (ends_run(e) && !finish_) finish_ = e.occurred_at;
  if (e.snapshot && e.snapshot->is_object() && !e.snapshot->empty()) {
    // Both sizes are taken off before either value is replaced or moved from, and the new sizes
    // are added at the end of the block. An early return in between would leave bytes_ too low.
    if (summary_) bytes_ -= std::min(bytes_, held_bytes(*summary_));
    if (pending_best_) bytes_ -= std::min(bytes_, held_bytes(*pending_best_));
    // A new summary replaces the old one whole and drops the waiting best score, which was meant
    // for the stored summary. A snapshot with only best_score 0.5 leaves 0.5 pending; a later one
    // with a summary and no score clears it; a third with only 0.7 writes bestScore 0.7 into that
    // summary.
    if (const json* summary = member(*e.snapshot, "summary")) {
      summary_ = *summary;
      pending_best_.reset();
    }
    const json* best = member(*e.snapshot, "best_score");
    if (!best) best = member(*e.snapshot, "bestScore");
    if (best) {
      if (summary_) {
        summary_ = with_best_score(std::move(*summary_), *best);
      } else {
        pending_best_ = *best;
      }
    }
    if (summary_) bytes_ += held_bytes(*summary_);
    if (pending_best_) bytes_ += held_bytes(*pending_best_);
  }

  // Generic slices (the timeline and the logs are made from the log when asked for).
  for (const json& artifact : e.artifact_refs) bytes_ += held_bytes(artifact);
  artifacts_.insert(artifacts_.end(), e.artifact_refs.begin(), e.artifact_refs.end());
  if (e.usage_delta) {
    apply_reported_cost(usage_, *e.usage_delta);
    add_usage_counters(usage_, *e.usage_delta);
  }
  feed_families(e);
}

void Projection::set_trial_state(const std::string& id, std::uint8_t state) {
  // A new trial starts in the uncounted state, so the step below takes nothing from a counter for
  // it. One trial going from queued to running to evaluated moves the counts from {1,0,0} to
  // {0,1,0} to {0,0,1}, and a repeated event for the same state changes nothing.
  auto [it, fresh] = eval_trial_states_.try_emplace(id, kOtherTrial);
  if (fresh) bytes_ += 64 + id.size();
  if (it->second < kOtherTrial) --eval_counts_[it->second];
  it->second = state;
  if (state < kOtherTrial) ++eval_counts_[state];
}

void Projection::feed_families(const OptimizerEventEnvelope& e) {
  const std::string& t = e.event_type;
  const json& delta = e.delta;
  const std::optional<json>& snapshot = e.snapshot;
  const std::optional<json>& item = e.item;

  // Read by the evaluation family's closing step, whatever the type.
  if (const json* dir = member(delta, "evidenceDir")) eval_evidence_dir_ = *dir;
  // Never cleared again: once a cancel event has been fed, eval.runtime reports cancelling for
  // good.
  if (t == "optimizer.run.cancelled") eval_cancelling_ = true;

  // GEPA.
  if (t == "candidate.registered" || t == "candidate.evaluated" || t == "candidate.minibatch_evaluated" ||
      t == "candidate.full_train_evaluated" || t == "candidate.accepted" || t == "candidate.rejected" ||
      t == "gepa.candidate.updated") {
    // The delta's id wins over the item's. An event with neither as a string is dropped, since
    // there is no record to put it in.
    std::optional<std::string> id = text(member(delta, "candidate_id"));
    if (!id && item) id = text(member(*item, "id"));
    if (!id) return;
    auto [it, fresh] = gepa_candidates_.try_emplace(*id, json{{"id", nullptr}});
    json& record = it->second;
    if (fresh) bytes_ += 64 + id->size();
    Growth growth(bytes_, record);
    // Later merges overwrite earlier ones, so on a shared key the snapshot beats the delta and the
    // delta beats the item. Keys that this event does not mention keep their value from earlier
    // events.
    record["sequence"] = e.sequence_number;
    if (item) merge_members(record, *item);
    merge_members(record, delta);
    if (snapshot) merge_members(record, *snapshot);
  } else if (t == "frontier.updated" || t == "frontier.snapshot" || t == "gepa.frontier.updated") {
    // Updates the size when it goes out of scope, which also covers the early return below.
    Growth growth(bytes_, gepa_frontier_);
    const json* cells = member(snapshot, "cells");
    if (!cells) cells = member(delta, "cells");
    if (cells && cells->is_array()) {
      gepa_frontier_ = *cells;
      return;
    }
    // One source is chosen for the whole cell, so values from the snapshot and the delta are not
    // mixed. Without a string best_candidate_id the frontier stays as it was.
    const json& source = member(snapshot, "best_candidate_id") ? *snapshot : delta;
    if (auto best = text(member(source, "best_candidate_id"))) {
      // Without a list of cells the frontier becomes this single cell, and keys the source lacks
      // are left out. Best candidate "c2" at sequence 9 with generation 4 gives candidateId,
      // sequence and generation only.
      json cell = {{"candidateId", *best}, {"sequence", e.sequence_number}};
      static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
          {"best_train_reward", "trainReward"}, {"candidate_count", "candidateCount"},
          {"changed_candidate_id", "changedCandidateId"}, {"coverage", "coverage"},
          {"coverage_semantics", "coverageSemantics"},     {"generation", "generation"}};
      for (const auto& [from, to] : kPairs) {
        if (const json* v = member(source, from)) cell[std::string(to)] = *v;
      }
      gepa_frontier_ = json::array({std::move(cell)});
    }
  } else if (t == "gepa.reflection" || t == "proposer.completed") {
    gepa_reflections_.push_back(json{{"sequence", e.sequence_number},
                                     {"occurredAt", e.occurred_at},
                                     {"delta", delta},
                                     {"snapshot", copy_or_null(snapshot)}});
    bytes_ += held_bytes(gepa_reflections_.back());
  }
  // Ro-Ro.
  else if (t == "goex.tick_transition" || t == "goex.board.updated" || t == "ro-ro.board.updated") {
    Growth growth(bytes_, roro_board_);
    // A replacement, not a merge, even when only a delta is at hand: board keys missing from it
    // are gone.
    roro_board_ = snapshot ? *snapshot : delta;
  } else if (t == "goex.theme.updated" || t == "ro-ro.theme.updated") {
    roro_themes_.push_back(json{{"sequence", e.sequence_number}, {"delta", delta}, {"snapshot", copy_or_null(snapshot)}});
    bytes_ += held_bytes(roro_themes_.back());
  } else if (t == "goex.state.batch.updated") {
    // Each guard watches a different value, so nothing is counted twice. If the event has no
    // usable slices, all six measure no change.
    Growth board(bytes_, roro_board_), themes(bytes_, roro_themes_), candidates(bytes_, roro_candidates_),
        frontier(bytes_, roro_frontier_), engine(bytes_, roro_data_engine_), agents(bytes_, roro_agents_);
    const json* slices = member(snapshot, "slices");
    if (!slices || !slices->is_object()) return;
    // Accepts an entry with or without a wrapper: {"data":{"tick":3}} and {"tick":3} both give
    // {"tick":3}. A slice missing from the batch gives nullptr, and its accumulator keeps the last
    // value.
    auto value_of = [&](std::string_view name) -> const json* {
      const json* entry = member(*slices, name);
      if (!entry) return nullptr;
      const json* data = member(*entry, "data");
      return data ? data : entry;
    };
    if (const json* v = value_of("board")) roro_board_ = *v;
    if (const json* v = value_of("themes")) {
      const json* themes = member(*v, "themes");
      // Takes the list from a "themes" member or from the value itself, else an empty list. The
      // result has to be an array, because the theme events above append to it with push_back,
      // which throws on an object or a string.
      roro_themes_ = themes && themes->is_array() ? *themes : v->is_array() ? *v : json::array();
    }
    if (const json* v = value_of("candidates")) roro_candidates_ = *v;
    if (const json* v = value_of("frontier")) roro_frontier_ = *v;
    if (const json* v = value_of("data-engine")) roro_data_engine_ = *v;
    if (const json* v = value_of("agents")) roro_agents_ = *v;
  }
  // Fine-tuning.
  else if (t == "sft.training.metrics" || t == "sft.step.metrics") {
    auto either = [&](std::string_view snake, std::string_view camel) {
      const json* v = member(delta, snake);
      return v ? v : member(delta, camel);
    };
    // Counts the same five values that are pushed below and skips null as push_curve does. A curve
    // added to one list must be added to the other, or the byte count drifts.
    for (const json* value : {member(delta, "step"), member(delta, "epoch"), either("train_loss", "trainLoss"),
                              either("validation_loss", "validationLoss"), either("learning_rate", "learningRate")}) {
      if (value && !value->is_null()) bytes_ += held_bytes(*value);
    }
    push_curve(sft_curves_, "steps", member(delta, "step"));
    push_curve(sft_curves_, "epochs", member(delta, "epoch"));
    push_curve(sft_curves_, "trainLoss", either("train_loss", "trainLoss"));
    push_curve(sft_curves_, "validationLoss", either("validation_loss", "validationLoss"));
    push_curve(sft_curves_, "learningRate", either("learning_rate", "learningRate"));
  } else if (t == "sft.checkpoint.created" || t == "sft.checkpoint.ready" || t == "sft.checkpoint.promoted") {
    if (!item) return;
    const std::string id = text(member(*item, "id")).value_or("");
    bool matched = false;
    // An entry with no string id matches nothing, so checkpoints without one are appended each
    // time. The loop does not stop at a match: all entries with the id are updated.
    for (json& entry : sft_checkpoints_) {
      if (text(member(entry, "id")) != id) continue;
      matched = true;
      if (t == "sft.checkpoint.promoted") {
        entry["status"] = "promoted";
        // contains is asked first because indexing a missing "raw" would add it to the entry as
        // null.
        if (json* raw = entry.contains("raw") ? &entry["raw"] : nullptr; raw && raw->is_object()) (*raw)["promoted"] = true;
      } else {
        // For a known checkpoint only the status, and "ready" on a ready event, are taken over;
        // the item's other fields are not copied.
        const json* status = member(*item, "status");
        entry["status"] = status ? *status : json("ready");
        if (t == "sft.checkpoint.ready") entry["ready"] = true;
      }
    }
    // The first event seen for a checkpoint stores its item as it came, whichever of the three
    // types it is, so a status set by the loop above appears only from the second event on.
    if (!matched) {
      sft_checkpoints_.push_back(*item);
      bytes_ += held_bytes(*item);
    }
  } else if (t == "sft.checkpoint_eval.completed" || t == "sft.checkpoint_evaluation.allocated" ||
             t == "sft.checkpoint_evaluation.completed" || t == "sft.heldout_eval.completed") {
    // Role and measurementOnly are lifted out of the delta with defaults, so readers find both on
    // every entry.
    const json* role = member(delta, "role");
    const json* measurement_only = member(delta, "measurementOnly");
    sft_evaluations_.push_back(json{{"sequence", e.sequence_number},
                                    {"delta", delta},
                                    {"snapshot", copy_or_null(snapshot)},
                                    {"item", copy_or_null(item)},
                                    {"role", role ? *role : json("selection")},
                                    {"measurementOnly", measurement_only ? *measurement_only : json(false)}});
    bytes_ += held_bytes(sft_evaluations_.back());
  } else if (t == "sft.dataset.validated") {
    Growth growth(bytes_, sft_dataset_);
    sft_dataset_ = snapshot ? *snapshot : delta;
  } else if (t == "sft.compute.updated") {
    Growth growth(bytes_, sft_compute_);
    sft_compute_ = snapshot ? *snapshot : delta;
  } else if (t == "sft.examples.updated") {
    Growth growth(bytes_, sft_examples_);
    const json* examples = member(snapshot, "examples");
    // A usable list replaces the old one whole; an absent one or a value that is not an array
    // keeps the last list.
    if (examples && examples->is_array()) sft_examples_ = *examples;
  } else if (t == "sft.model.materialized") {
    // Joins the artifacts that feed took from the event's own references, so the model shows up in
    // run.artifacts.
    if (item) {
      artifacts_.push_back(*item);
      bytes_ += held_bytes(*item);
    }
  }
  // Evaluation.
  else if (t == "eval.run.planned") {
    // Only keys present in the snapshot are written, under their camelCase names. A plan that
    // names just a parallelism of 4 leaves plannedTrials at its initial 0.
    if (!snapshot) return;
    Growth runtime(bytes_, eval_runtime_), evidence(bytes_, eval_evidence_);
    static constexpr std::pair<std::string_view, std::string_view> kRuntime[] = {
        {"parallelism", "parallelism"}, {"global_capacity", "globalCapacity"}, {"planned_trials", "plannedTrials"}};
    static constexpr std::pair<std::string_view, std::string_view> kEvidence[] = {
        {"manifest_digest", "manifestDigest"}, {"candidate_set_id", "candidateSetId"}, {"candidates", "candidates"}};
    for (const auto& [from, to] : kRuntime) {
      if (const json* v = member(*snapshot, from)) eval_runtime_[std::string(to)] = *v;
    }
    for (const auto& [from, to] : kEvidence) {
      if (const json* v = member(*snapshot, from)) eval_evidence_[std::string(to)] = *v;
    }
  } else if (const std::optional<std::string> trial = trial_of(e)) {
    set_trial_state(*trial, trial_state(e));
  } else if (t == "eval.candidate.scored") {
    if (!item) return;
    // The stage is part of the key, so a candidate scored in two stages has two entries, while a
    // second score in the same stage replaces the first.
    const std::string key = text(member(*item, "stage")).value_or("") + ":" + text(member(*item, "id")).value_or("");
    auto [it, fresh] = eval_scorecard_.try_emplace(key);
    if (fresh) bytes_ += 64 + key.size();
    Growth growth(bytes_, it->second);
    it->second = *item;
  } else if (t == "eval.seed_ledger.sealed") {
    Growth growth(bytes_, eval_evidence_);
    if (const json* v = member(snapshot, "seedLedger")) eval_evidence_["seedLedger"] = *v;
  } else if (t == "eval.selection.completed") {
    Growth growth(bytes_, eval_evidence_);
    if (const json* v = member(snapshot, "selection")) eval_evidence_["selection"] = *v;
  }
}

// --- slices ---------------------------------------------------------------------------------------

OptimizerRunRecord Projection::projected_run(const OptimizerRunRecord& stored) const {
  OptimizerRunRecord run = stored;
  run.usage = OptimizerUsageSummary{};
  // A queued run takes the result folded from "queued". Any other run that has not ended changes
  // only if some event settled its status.
  if (stored.status == "queued") {
    run.status = status_.if_queued;
  } else if (is_finished_status(stored.status)) {
    // An ended run keeps its status.
  } else if (status_.otherwise) {
    run.status = *status_.otherwise;
  }
  if (!run.started_at) run.started_at = first_start_;
  run.finished_at = finish_time(stored, cursor_, finish_);
  // At most one of the two is set, as feed clears the pending score when a summary arrives and
  // afterwards writes scores straight into that summary. With neither, the stored summary stands.
  if (summary_) {
    run.summary = guarded_summary(stored.summary, *summary_);
  } else if (pending_best_) {
    run.summary = with_best_score(stored.summary, *pending_best_);
  }
  run.cursor_seq = cursor_;
  return run;
}

// Gives nullopt for an id that is unknown, belongs to another algorithm's family or names a log
// slice; callers then leave the slice out.
std::optional<nlohmann::json> Projection::slice_data(const OptimizerRunRecord& stored, const OptimizerRunRecord& projected,
                                                     std::string_view id) const {
  if (id == "run.summary") {
    json capabilities;
    to_json(capabilities, projected.capabilities);
    return json{{"id", projected.id},
                {"algorithmId", projected.algorithm_id},
                {"status", projected.status},
                {"objective", projected.objective ? json(*projected.objective) : json(nullptr)},
                {"source", projected.source},
                {"capabilities", std::move(capabilities)},
                {"summary", projected.summary},
                {"startedAt", projected.started_at ? json(*projected.started_at) : json(nullptr)},
                {"finishedAt", projected.finished_at ? json(*projected.finished_at) : json(nullptr)},
                {"cursorSeq", cursor_}};
  }
  if (id == "run.usage") {
    json usage;
    to_json(usage, usage_);
    return usage;
  }
  if (id == "run.artifacts") return json{{"artifacts", list(artifacts_)}};
  if (id == "run.execution") {
    json bindings = json::array();
    for (const auto& b : projected.execution_bindings) {
      json one;
      to_json(one, b);
      bindings.push_back(std::move(one));
    }
    return json{{"bindings", std::move(bindings)}};
  }
  // feed_families fills accumulators by event type without looking at the algorithm, so this is
  // where a run is held to the slices of its own family.
  const std::string& family = stored.algorithm_id;
  if (family == "gepa") {
    if (id == "gepa.candidates") return json{{"candidates", values_of(gepa_candidates_)}};
    if (id == "gepa.frontier") return json{{"cells", gepa_frontier_}};
    if (id == "gepa.reflections") return json{{"entries", list(gepa_reflections_)}};
  } else if (family == "ro-ro") {
    if (id == "ro-ro.board") return roro_board_;
    if (id == "ro-ro.themes") return json{{"themes", roro_themes_}};
    if (id == "ro-ro.candidates") return roro_candidates_;
    if (id == "ro-ro.frontier") return roro_frontier_;
    if (id == "ro-ro.data_engine") return roro_data_engine_;
    if (id == "ro-ro.agents") return roro_agents_;
  } else if (family == "sft") {
    if (id == "sft.training_curves") return sft_curves_;
    if (id == "sft.checkpoints") return json{{"checkpoints", list(sft_checkpoints_)}};
    if (id == "sft.checkpoint_evaluations") return json{{"evaluations", list(sft_evaluations_)}};
    if (id == "sft.dataset") return sft_dataset_;
    if (id == "sft.compute") return sft_compute_;
    if (id == "sft.examples") return json{{"examples", sft_examples_}};
  } else if (family == "eval") {
    if (id == "eval.runtime") {
      // Counted as the trials changed, so a read costs the same at any length of the run.
      const auto queued = static_cast<std::uint64_t>(eval_counts_[0]);
      const auto running = static_cast<std::uint64_t>(eval_counts_[1]);
      const auto evaluated = static_cast<std::uint64_t>(eval_counts_[2]);
      json runtime = eval_runtime_;
      runtime["queued"] = queued;
      runtime["running"] = running;
      runtime["evaluated"] = evaluated;
      // Every trial not in the three counters, so it also takes in terminal states other than
      // "evaluated". Of 10 trials with 3 queued, 2 running and 4 evaluated, 1 is left. The
      // counters cannot exceed the number of trials, so the unsigned subtraction does not wrap.
      runtime["failed"] = eval_trial_states_.size() - queued - running - evaluated;
      runtime["leasesHeld"] = running;
      runtime["cancelling"] = eval_cancelling_;
      return runtime;
    }
    if (id == "eval.scorecard") return json{{"candidates", values_of(eval_scorecard_)}};
    if (id == "eval.evidence") {
      // Worked on as a copy, because reading must not change the accumulator; the directory and
      // the artifacts are kept elsewhere and replace their placeholders here.
      json evidence = eval_evidence_;
      if (eval_evidence_dir_) evidence["evidenceDir"] = *eval_evidence_dir_;
      evidence["artifacts"] = list(artifacts_);
      return evidence;
    }
  }
  return std::nullopt;
}

std::vector<OptimizerStateSlice> Projection::slices_for(const OptimizerRunRecord& stored,
                                                        const OptimizerRunRecord& projected,
                                                        const std::optional<std::vector<std::string>>& only,
                                                        const std::vector<OptimizerEventEnvelope>* log) const {
  // Before the first event there is no event time, so the run's creation time stands in.
  const std::string updated_at = updated_at_.value_or(stored.created_at);
  std::vector<OptimizerStateSlice> out;
  for (const std::string& id : slice_ids(stored.algorithm_id)) {
    // A slice nobody asked for is not made: the log slices hold every event of the run.
    if (only && std::find(only->begin(), only->end(), id) == only->end()) continue;
    // Without the log these slices are left out rather than returned empty, so a caller that asks
    // for one by name gets no entry for it.
    if (is_log_slice(id)) {
      if (log) out.push_back(make_slice(stored, id, cursor_, updated_at, log_slice_data(id, *log)));
    } else if (auto data = slice_data(stored, projected, id)) {
      out.push_back(make_slice(stored, id, cursor_, updated_at, std::move(*data)));
    }
  }
  return out;
}

std::vector<OptimizerStateSlice> Projection::slices(const OptimizerRunRecord& stored,
                                                    const std::optional<std::vector<std::string>>& only) const {
  return slices_for(stored, projected_run(stored), only);
}

std::optional<OptimizerStateSlice> Projection::slice(const OptimizerRunRecord& stored, std::string_view slice_id) const {
  // Checking the id first avoids copying the run for an unknown slice. A log slice passes this
  // check but has no case in slice_data, so it ends as nullopt below.
  const std::vector<std::string> ids = slice_ids(stored.algorithm_id);
  if (std::find(ids.begin(), ids.end(), slice_id) == ids.end()) return std::nullopt;
  auto data = slice_data(stored, projected_run(stored), slice_id);
  if (!data) return std::nullopt;
  return make_slice(stored, slice_id, cursor_, updated_at_.value_or(stored.created_at), std::move(*data));
}

std::vector<OptimizerStateSlice> project_from_events(const OptimizerRunRecord& run,
                                                     const std::vector<OptimizerEventEnvelope>& events) {
  Projection projection;
  OptimizerRunRecord projected = run;
  // The stored record may already include these events, so usage and end time are cleared before
  // the fold; otherwise the usage would be added on top of the stored totals.
  projected.usage = OptimizerUsageSummary{};
  projected.finished_at.reset();
  // The run ends at its first ending, whatever status the stored record starts the replay from.
  std::optional<std::string> finish;
  for (const auto& event : events) {
    projection.feed(event);
    apply_event_to_run(projected, event);
    if (ends_run(event) && !finish) finish = event.occurred_at;
  }
  // Overrides whatever end time the fold left, with the same rule projected_run uses, so the
  // replay and the incremental path agree.
  projected.finished_at = finish_time(run, projection.cursor(), finish);
  projected.cursor_seq = projection.cursor();
  return projection.slices_for(run, projected, std::nullopt, &events);
}

// Must agree with log_slice_data, where an id it does not name gets the layout of the log entries,
// and with slice_data, which has no case for these ids.
bool is_log_slice(std::string_view slice_id) {
  return slice_id == "run.timeline" || slice_id == "run.logs" || slice_id == "eval.trials";
}

}  // namespace orvex::optimizers
