// One worker event ("eval.worker-event.v1") into at most one run event of algorithm "eval".
// Pure: no files, no state, no failure; unknown kinds and missing required keys drop the event.
#include "core/json_members.h"
#include "core/time.h"
#include "optimizers/eval_recipes/mapping.h"

namespace orvex::optimizers::eval_recipes {

using nlohmann::json;

namespace {

using orvex::json::member;

// The fallback stands in only when member finds nothing. A value that is found is copied whatever
// its type, so the result carries no promise about its shape.
json copied(const json& object, std::string_view key, json fallback = nullptr) {
  const json* value = member(object, key);
  return value ? *value : fallback;
}

// A value of another type counts as missing: for {"label": 7} the result is the fallback. get is
// reached for strings alone, so a mistyped field cannot make it throw.
std::string text(const json& object, std::string_view key, std::string fallback = "") {
  const json* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : fallback;
}

// Anything but an integer of zero or more reads as 0: a missing member does, and so do -3, 2.0 and
// "5". An integer stored as signed is compared with zero before it is converted, since -1 would
// otherwise wrap to a huge count.
std::uint64_t non_negative(const json* value) {
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  return 0;
}

// A key the trial lacks is stored as null, so the item has the same keys for any trial. Candidate,
// stage, seed and scenario come from the nested "key" object, not from the trial itself, and "raw"
// keeps the trial as it was told.
json trial_item(const json& t) {
  const json key = copied(t, "key");
  return json{{"kind", "trial"},
              {"id", copied(t, "trial_id")},
              {"status", copied(t, "status")},
              {"benchmarkStatus", copied(t, "benchmark_status")},
              {"valid", copied(t, "valid")},
              {"candidateId", copied(key, "candidate_id")},
              {"stage", copied(key, "stage")},
              {"seed", copied(key, "seed")},
              {"scenario", copied(key, "scenario")},
              {"metrics", copied(t, "metrics")},
              {"gates", copied(t, "gates")},
              {"missingGates", copied(t, "missing_gates")},
              {"missingArtifacts", copied(t, "missing_artifacts")},
              {"artifacts", copied(t, "artifacts")},
              {"evidenceDir", copied(t, "evidence_dir")},
              {"raw", t}};
}

// "trials" is used twice: it is copied whole, and its nested "budget_exhausted" is lifted out as
// budgetExhaustedTrials. As in trial_item, what the scorecard lacks becomes null.
json candidate_item(const json& s) {
  return json{{"kind", "candidate"},
              {"id", copied(s, "candidate_id")},
              {"label", copied(s, "label")},
              {"stage", copied(s, "stage")},
              {"isBaseline", copied(s, "is_baseline")},
              {"trials", copied(s, "trials")},
              {"metrics", copied(s, "metrics")},
              {"gateFailures", copied(s, "gate_failures")},
              {"pairedLift", copied(s, "paired_lift")},
              {"pairedTrials", copied(s, "paired_trials")},
              {"eliminatedAt", copied(s, "eliminated_at")},
              {"eliminationReason", copied(s, "elimination_reason")},
              {"costUsd", copied(s, "cost_usd")},
              {"policyStepFraction", copied(s, "policy_step_fraction")},
              {"budgetExhaustedTrials", copied(copied(s, "trials"), "budget_exhausted")},
              {"raw", s}};
}

}  // namespace

std::uint64_t worker_seq(const json& event) { return non_negative(member(event, "seq")); }

// The kind picks one branch, and the parts that branch does not set stay empty. The keys whose
// absence drops the event are "trial_id" for a trial event, "trial" for a trial's ending,
// "scorecard" for a score and "selection" for a selection; other gaps are filled with null or a
// default, or left out.
std::optional<CanonicalEvent> canonicalize(const json& event) {
  const json* kind_value = member(event, "event");
  if (kind_value == nullptr || !kind_value->is_string()) return std::nullopt;
  const std::string kind = kind_value->get<std::string>();
  CanonicalEvent out;
  // The worker's kind is the run event's type too, unless the run's own ending replaces it below.
  // The level likewise holds until a branch changes it.
  out.type = kind;
  out.level = "info";

  if (kind == "eval.run.planned") {
    const json* candidates = member(event, "candidates");
    // A "candidates" that is missing or no array counts as 0 here. With 12 planned trials and an
    // array of two, the message is "Planned 12 trials across 2 candidates".
    const std::size_t count = candidates && candidates->is_array() ? candidates->size() : 0;
    out.delta["message"] = "Planned " + std::to_string(non_negative(member(event, "planned_trials"))) +
                           " trials across " + std::to_string(count) + " candidates";
    json snapshot = json::object();
    // Keys the event lacks are left out of the snapshot rather than set to null, so a reader can
    // tell an absent value from a null one.
    for (const char* key : {"candidates", "candidate_set_id", "parallelism", "global_capacity", "planned_trials",
                            "manifest_digest", "recipe_id"}) {
      if (const json* value = member(event, key)) snapshot[key] = *value;
    }
    out.snapshot = std::move(snapshot);
  } else if (kind == "eval.seed_ledger.sealed") {
    out.delta["message"] = "Sealed the seed ledger";
    out.snapshot = json{{"seedLedger", copied(event, "ledger", json::object())}};
  } else if (kind == "eval.trial.queued" || kind == "eval.trial.started") {
    for (const char* key : {"trial_id", "candidate_id", "seed", "scenario", "stage"}) {
      if (const json* value = member(event, key)) out.delta[key] = *value;
    }
  } else if (kind == "eval.trial.event") {
    const json* trial_id = member(event, "trial_id");
    if (trial_id == nullptr) return std::nullopt;
    const json container = copied(event, "container_event", json::object());
    out.level = "debug";
    // container is const, and the const operator[] of the JSON library requires the key to exist,
    // so member is asked first. The value is copied as it stands, so the message need not be a
    // string.
    out.delta = json{{"message", member(container, "event") ? container["event"] : json("container event")},
                     {"trial_id", *trial_id},
                     {"containerEvent", container}};
  } else if (kind == "eval.trial.terminal") {
    const json* trial = member(event, "trial");
    if (trial == nullptr) return std::nullopt;
    const std::string status = text(*trial, "status");
    out.item = trial_item(*trial);
    out.delta["message"] = "Trial " + text(*trial, "trial_id") + " " + status;
    // Any status but "evaluated" raises the level to a warning, a missing one or one that is no
    // string included, since text turns those into "".
    out.level = status == "evaluated" ? "info" : "warn";
    const json usage = copied(*trial, "usage");
    // Usage is reported only for what the trial measured. A null cost is left out: {"rollouts": 3,
    // "cost_usd": null} becomes {"rollouts": 3}. When nothing remains, usage_delta stays unset
    // instead of holding an empty object.
    json usage_delta = json::object();
    if (const json* rollouts = member(usage, "rollouts")) usage_delta["rollouts"] = *rollouts;
    if (const json* cost = member(usage, "cost_usd"); cost && !cost->is_null()) usage_delta["cost_usd"] = *cost;
    if (const json* wall = member(usage, "wall_time_ms")) usage_delta["wall_time_ms"] = *wall;
    if (!usage_delta.empty()) out.usage_delta = std::move(usage_delta);
  } else if (kind == "eval.trial.evidence_incomplete") {
    out.level = "warn";
    out.delta = json{{"message", "Trial " + text(event, "trial_id") + " did not write every promised artifact"},
                     {"missingArtifacts", copied(event, "missing_artifacts", json::array())}};
  } else if (kind == "eval.candidate.scored") {
    const json* scorecard = member(event, "scorecard");
    if (scorecard == nullptr) return std::nullopt;
    out.item = candidate_item(*scorecard);
    out.delta = json{{"candidate_id", copied(*scorecard, "candidate_id")}};
  } else if (kind == "eval.candidate.eliminated") {
    out.level = "warn";
    out.delta = json{{"candidate_id", copied(event, "candidate_id")},
                     {"message", text(event, "label") + " eliminated: " + text(event, "reason")}};
  } else if (kind == "eval.selection.completed") {
    const json* selection = member(event, "selection");
    if (selection == nullptr) return std::nullopt;
    out.snapshot = json{{"selection", *selection}};
    out.delta = json{{"message", text(*selection, "reason", "selection completed")}};
  } else if (kind == "eval.run.terminal") {
    // An ending without a string status reads as completed. Only "failed" and "cancelled" have
    // types of their own below; the delta keeps the status word itself.
    const std::string status = text(event, "status", "completed");
    out.delta = json{{"status", status},
                     {"selectionStatus", copied(event, "selection_status")},
                     {"winnerId", copied(event, "winner_id")}};
    // Unlike the two values above, which become null when missing, the evidence folder is present
    // only when the worker named one.
    if (const json* evidence = member(event, "evidence_dir")) out.delta["evidenceDir"] = *evidence;
    if (status == "failed") {
      out.type = "optimizer.run.failed";
      out.level = "error";
    } else if (status == "cancelled") {
      out.type = "optimizer.run.cancelled";
    } else {
      out.type = "optimizer.run.completed";
    }
  } else {
    return std::nullopt;
  }
  return out;
}

// References come from the "artifacts" array inside the event's "trial" object; an event without
// that array yields an empty list.
std::vector<json> artifact_refs(const json& event) {
  std::vector<json> refs;
  const json* trial_object = member(event, "trial");
  const json* artifacts = trial_object ? member(*trial_object, "artifacts") : nullptr;
  if (artifacts == nullptr || !artifacts->is_array()) return refs;
  const std::string trial = text(event, "trial_id", "trial");
  for (const json& a : *artifacts) {
    const json* declared = member(a, "declared");
    // Only the JSON boolean true passes; a missing value, 1 or the string "true" leaves the
    // artifact out.
    if (declared == nullptr || *declared != json(true)) continue;
    const std::string role = text(a, "role", "artifact");
    // "kind" copies the role with its own type, while the title needs a string and says "artifact"
    // for anything else. The path doubles as the id, so two entries with the same path share an
    // id.
    refs.push_back(json{{"kind", copied(a, "role", "artifact")},
                        {"id", copied(a, "path")},
                        {"path", copied(a, "path")},
                        {"digest", copied(a, "digest")},
                        {"bytes", copied(a, "bytes")},
                        {"title", role + " \u00b7 " + trial}});
  }
  return refs;
}

// event is taken by value because it ends up inside the envelope. Nothing is returned when
// canonicalize drops the event.
std::optional<OptimizerEventEnvelope> envelope_for(const std::string& run_id, std::uint64_t sequence,
                                                   std::uint64_t worker_sequence, json event) {
  std::optional<CanonicalEvent> canonical = canonicalize(event);
  if (!canonical) return std::nullopt;
  OptimizerEventEnvelope envelope =
      OptimizerEventEnvelope::make(run_id, sequence, "eval", text(event, "occurred_at", time::now_rfc3339()));
  // The id is built from the worker's number, not from the run's sequence: in run "r1", worker
  // number 7 stored at sequence 41 is "r1:eval:7". The same line read again thus gets the same id
  // wherever it is numbered, which lets a later take-in recognise it.
  envelope.event_id = run_id + ":eval:" + std::to_string(worker_sequence);
  envelope.event_type = canonical->type;
  envelope.level = canonical->level;
  envelope.item = canonical->item;
  envelope.delta = canonical->delta;
  envelope.snapshot = canonical->snapshot;
  envelope.usage_delta = canonical->usage_delta;
  envelope.artifact_refs = artifact_refs(event);
  if (const json* error = member(event, "error"); error && !error->is_null()) envelope.error = *error;
  // The move comes last: the type, time, references and error above are read from event, and error
  // points into it.
  envelope.raw = std::move(event);
  return envelope;
}

}  // namespace orvex::optimizers::eval_recipes
