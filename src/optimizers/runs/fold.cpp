/*
 * Applies one optimizer event to a run record in place. apply_event_to_run drives the work: it
 * settles times and status, adds usage, checks the paid-compute caps, then updates summary and
 * error. Status passes through own_status and ends_run, which keep ordinary events from ending a
 * run. Nothing here detects repeated or misplaced events, so the caller must apply each event once
 * and in order, or usage is counted twice.
 */
#include "optimizers/runs/fold.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "core/json.h"
#include "core/json_members.h"
#include "optimizers/runs/controls.h"

namespace orvex::optimizers {

namespace {

using nlohmann::json;

using orvex::json::member;

// Accepts integers only: 5 passes, while -1, 5.0 and "5" give none. The unsigned test comes first
// because a value above the signed range would turn negative if read as signed.
std::optional<std::uint64_t> non_negative_integer(const json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// Compares against the room left, since adding first could wrap around. With 3 left below the
// maximum, an amount of 5 sets the counter to the maximum.
void add_held(std::uint64_t& counter, std::uint64_t amount) {
  counter = amount > std::numeric_limits<std::uint64_t>::max() - counter ? std::numeric_limits<std::uint64_t>::max()
                                                                         : counter + amount;
}

// Whether a fine-tuning training event may set the run's status from its own state.
bool status_from_event_allowed(std::string_view type) {
  if (!type.starts_with("sft.training.")) return true;
  return type == "sft.training.started" || type == "sft.training.queued";
}

// A null object gives none, which lets own_status pass an absent snapshot straight in.
std::optional<std::string> text_member(const json* object, std::string_view key) {
  if (!object) return std::nullopt;
  const json* value = member(*object, key);
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

}  // namespace

bool is_application_summary_key(std::string_view key) {
  for (std::string_view owned : kApplicationSummaryKeys) {
    if (owned == key) return true;
  }
  return false;
}

// Replaces instead of merging: current {"recipeId": "r", "step": 50} with incoming {"recipeId":
// "x", "epoch": 2} gives {"recipeId": "r", "epoch": 2}. The old step is gone and the application's
// member survives.
json guarded_summary(const json& current, const json& incoming) {
  json kept = json::object();
  if (current.is_object()) {
    for (auto it = current.begin(); it != current.end(); ++it) {
      if (is_application_summary_key(it.key())) kept[it.key()] = it.value();
    }
  }
  if (!incoming.is_object()) return kept.empty() ? incoming : current;
  json summary = json::object();
  for (auto it = incoming.begin(); it != incoming.end(); ++it) {
    if (!is_application_summary_key(it.key())) summary[it.key()] = it.value();
  }
  summary.update(kept);
  return summary;
}

// Incompleteness is permanent: after costs 0.12 and 0.31 the total is about 0.43, but one token
// report without a cost clears it, and later valid costs do not bring it back.
void apply_reported_cost(OptimizerUsageSummary& usage, const nlohmann::json& delta) {
  const json* cost = member(delta, "cost_usd");
  if (!cost) cost = member(delta, "costUsd");
  bool token_report = false;
  for (std::string_view key : {"prompt_tokens", "promptTokens", "completion_tokens", "completionTokens"}) {
    token_report = token_report || member(delta, key) != nullptr;
  }
  if (!usage.extra.is_object()) usage.extra = json::object();
  if (!cost) {
    // A delta with neither cost nor tokens, such as rollouts alone, says nothing about cost and
    // leaves the total as it is.
    if (!token_report) return;
    usage.extra["costTelemetryComplete"] = false;
    usage.cost_usd.reset();
    return;
  }
  const json* flag = member(usage.extra, "costTelemetryComplete");
  const bool prior = flag && flag->is_boolean() ? flag->get<bool>() : true;
  // The number test must come first, because reading a non-number as a double throws. Negative,
  // infinite and NaN costs count as unusable.
  const bool usable = cost->is_number() && std::isfinite(cost->get<double>()) && cost->get<double>() >= 0;
  const bool complete = usable && prior;
  usage.extra["costTelemetryComplete"] = complete;
  if (complete) {
    usage.cost_usd = usage.cost_usd.value_or(0.0) + cost->get<double>();
  } else {
    usage.cost_usd.reset();
  }
}

void add_usage_counters(OptimizerUsageSummary& usage, const nlohmann::json& delta) {
  if (auto v = non_negative_integer(member(delta, "prompt_tokens"))) add_held(usage.prompt_tokens, *v);
  if (auto v = non_negative_integer(member(delta, "completion_tokens"))) add_held(usage.completion_tokens, *v);
  if (auto v = non_negative_integer(member(delta, "rollouts"))) add_held(usage.rollouts, *v);
  if (auto v = non_negative_integer(member(delta, "wall_time_ms"))) add_held(usage.wall_time_ms, *v);
}

// A cap that is absent, null or not a non-negative integer sets no bound, and an unknown cost
// cannot breach the cost cap.
void check_paid_compute_caps(OptimizerUsageSummary& usage) {
  const json* approval = member(usage.extra, "paidComputeApproval");
  if (!approval) return;
  auto rollout_cap = non_negative_integer(orvex::json::lookup(*approval, "/cap/maxRollouts"));
  auto cost_cap = non_negative_integer(orvex::json::lookup(*approval, "/cap/maxCostUsdMicros"));
  const bool rollout_breach = rollout_cap && usage.rollouts > *rollout_cap;
  // The cap is in millionths of a dollar and may be reached but not passed: a cost of 5.0 against
  // a cap of 5000000 is no breach.
  const bool cost_breach = cost_cap && usage.cost_usd && *usage.cost_usd * 1000000.0 > static_cast<double>(*cost_cap);
  if (!rollout_breach && !cost_breach) return;
  if (!approval->is_object()) return;
  json& marks = usage.extra["paidComputeApproval"];
  marks["receiptViolation"] = true;
  marks["violationReason"] = rollout_breach ? "rollout_cap_exceeded" : "cost_cap_exceeded";
}

std::optional<std::string> paid_compute_violation(const OptimizerRunRecord& run) {
  const json* approval = member(run.usage.extra, "paidComputeApproval");
  if (!approval || !approval->is_object()) return std::nullopt;
  const json* mark = member(*approval, "receiptViolation");
  if (!mark || *mark != true) return std::nullopt;
  const json* reason = member(*approval, "violationReason");
  return reason && reason->is_string() ? reason->get<std::string>() : std::string("cap exceeded");
}

bool names_an_ending(std::string_view status) {
  return is_finished_status(status) || status == "succeeded" || status == "finished";
}

// Matches by suffix, so "proposer.started" and "sft.checkpoint.created" count as starts too. That
// does little on a run under way, as a start only fills an empty start time and lifts "queued".
bool is_start_type(std::string_view type) { return type.ends_with(".started") || type.ends_with(".created"); }

bool is_ending_type(std::string_view type) {
  return std::find(std::begin(kEndingTypes), std::end(kEndingTypes), type) != std::end(kEndingTypes);
}

bool is_completion_type(std::string_view type) {
  return type == "run.completed" || type == "optimizer.run.completed" || type == "gepa.run.finished" ||
         type == "goex.run_finished";
}

bool ends_run(const OptimizerEventEnvelope& event) {
  if (!is_ending_type(event.event_type)) return false;
  const json* left = member(event.raw, kEndingLeftToWorkerKey);
  return !(left && *left == true);
}

// The type stays unchanged, but afterwards ends_run is false and own_status ignores a "completed"
// in the event's state, so the run stays open.
void leave_completion_to_worker(OptimizerEventEnvelope& event) {
  if (!is_completion_type(event.event_type)) return;
  if (!event.raw.is_object()) event.raw = json::object();
  event.raw[std::string(kEndingLeftToWorkerKey)] = true;
}

// The delta is read only when the snapshot has no text status. If the snapshot's status is an
// ending that may not be used, the delta is not tried instead.
std::optional<std::string> own_status(const OptimizerEventEnvelope& event) {
  const std::string& type = event.event_type;
  if (!status_from_event_allowed(type)) return std::nullopt;
  std::optional<std::string> own = text_member(event.snapshot ? &*event.snapshot : nullptr, "status");
  if (!own) own = text_member(&event.delta, "status");
  // A run ends only by an ending event: an ordinary event whose state reads "completed" or
  // "failed" (a fixture's last model, a state batch of a failed hosted run), or a service's own
  // word for an ending ("succeeded", "finished"), reports, it does not end the run.
  if (own && names_an_ending(*own) && !ends_run(event)) return std::nullopt;
  return own;
}

void apply_status_steps(std::string& status, const OptimizerEventEnvelope& event) {
  // A run that ended keeps its ending, whatever comes after it.
  if (is_finished_status(status)) return;
  const std::string& type = event.event_type;
  if (std::optional<std::string> own = own_status(event)) status = std::move(*own);
  // Only "queued" is lifted. A creation event whose own state says "starting" has already changed
  // the status above, and that word stays.
  if (is_start_type(type) && status == "queued") status = "running";
  if (!ends_run(event)) return;
  if (type == "run.failed" || type == "optimizer.run.failed") {
    status = "failed";
  } else if (is_completion_type(type)) {
    // The event's own state was applied above, so a completion event that reports "cancelled"
    // leaves the run cancelled.
    if (status != "cancelled") status = "completed";
  } else if (type == "run.cancelled" || type == "optimizer.run.cancelled") {
    status = "cancelled";
  } else if (type == "optimizer.run.interrupted") {
    status = "interrupted";
  }
}

void apply_event_to_run(OptimizerRunRecord& run, const OptimizerEventEnvelope& event) {
  const std::string& type = event.event_type;
  // 1.-3. The event's own state, start markers and terminal events, on a run that has not ended:
  // an ended run keeps its status and the time it ended.
  if (is_start_type(type) && !run.started_at) run.started_at = event.occurred_at;
  // Tested before the status steps, so the event that ends the run can still record its time,
  // while a later ending cannot move it.
  if (!is_finished_status(run.status)) {
    apply_status_steps(run.status, event);
    if (ends_run(event)) run.finished_at = event.occurred_at;
  }
  // 4. and 5. Usage and the paid-compute caps.
  if (event.usage_delta) {
    // Outside the check for an ended run, so usage that arrives late still counts towards totals
    // and caps.
    apply_reported_cost(run.usage, *event.usage_delta);
    add_usage_counters(run.usage, *event.usage_delta);
  }
  // Runs after the counters so that this event's own usage is measured against the caps.
  check_paid_compute_caps(run.usage);
  // 6. Summary and best score, from a non-empty snapshot only.
  if (event.snapshot && event.snapshot->is_object() && !event.snapshot->empty()) {
    const json& snapshot = *event.snapshot;
    // The summary goes in before the best score, because replacing it afterwards would drop a
    // "bestScore" just written.
    if (const json* summary = member(snapshot, "summary")) run.summary = guarded_summary(run.summary, *summary);
    const json* best = member(snapshot, "best_score");
    if (!best) best = member(snapshot, "bestScore");
    if (best) {
      if (run.summary.is_object()) {
        run.summary["bestScore"] = *best;
      } else {
        run.summary = json{{"bestScore", *best}};
      }
    }
  }
  // 7. Error: the last one carried stays.
  if (event.error) run.error = *event.error;
}

}  // namespace orvex::optimizers
