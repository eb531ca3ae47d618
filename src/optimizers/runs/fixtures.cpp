/*
 * Builds three canned optimizer runs, each a queued run record paired with a numbered event list
 * that carries it to completion. Each builder fills its record through fixture_record, then
 * appends events through a local add lambda, which calls evt and returns a pointer for attaching a
 * snapshot or artifact. Status, usage totals and later summaries are not written into the record;
 * they come from applying the events in order with the run fold. Nothing is shared between calls,
 * and for one builder only the session reference can differ from call to call.
 */
#include "optimizers/runs/fixtures.h"

#include "core/error.h"

namespace orvex::optimizers {

using nlohmann::json;

namespace {

// Describes the run as it stands before its first event: "queued", with an empty summary and no
// usage, start or end time filled in. The events supply those, so values set here would be counted
// or shown ahead of them.
OptimizerRunRecord fixture_record(const std::string& id, const std::string& algorithm, const std::string& version,
                                  const std::string& objective, const std::string& created_at,
                                  std::optional<std::string> session_ref) {
  OptimizerRunRecord run;
  run.schema_version = std::string(kRunSchema);
  run.id = id;
  run.algorithm_id = algorithm;
  run.algorithm_version = version;
  run.status = "queued";
  run.source = "local";
  run.objective = objective;
  run.session_ref = std::move(session_ref);
  run.created_at = created_at;
  run.capabilities = OptimizerCapabilities::for_algorithm(algorithm);
  run.summary = json::object();
  return run;
}

}  // namespace

// Turns null, arrays and scalars into {}, so an event built by evt has an object as its delta
// whatever the caller passes.
json map_from(const json& value) { return value.is_object() ? value : json::object(); }

// The raw payload is taken by value and moved in, so callers can hand over a temporary without a
// copy.
json item(const std::string& kind, const std::string& id, const std::string& status, json raw) {
  return json{{"id", id}, {"kind", kind}, {"raw", std::move(raw)}, {"status", status}, {"type", kind}};
}

// Every key is written even when zero. The fold treats tokens without a cost as an unknown cost,
// so usage(0, 0, 0, 0, 0.0) reports a known cost of zero rather than a missing one. The counts
// stay unsigned integers because the fold ignores counts given as floats.
json usage(std::uint64_t prompt_tokens, std::uint64_t completion_tokens, std::uint64_t rollouts,
           std::uint64_t wall_time_ms, double cost_usd) {
  return json{{"completion_tokens", completion_tokens},
              {"cost_usd", cost_usd},
              {"prompt_tokens", prompt_tokens},
              {"rollouts", rollouts},
              {"wall_time_ms", wall_time_ms}};
}

// The sequence number also forms the event id, so it must be unique within a run: number 3 of the
// GEPA run becomes "opt_gepa_fixture:3". Snapshot, artifact references and error are left for the
// caller to set. The empty raw part holds no marker that would keep an ending event from ending
// the run.
OptimizerEventEnvelope evt(const std::string& type, std::uint64_t seq, const std::string& algorithm_id,
                           const std::string& run_id, const std::string& occurred_at, const json& delta,
                           std::optional<json> item_value, std::optional<json> usage_delta) {
  OptimizerEventEnvelope e;
  e.schema_version = std::string(kEventSchema);
  e.event_id = run_id + ":" + std::to_string(seq);
  e.event_type = type;
  e.sequence_number = seq;
  e.occurred_at = occurred_at;
  e.optimizer_run_id = run_id;
  e.algorithm_id = algorithm_id;
  e.level = "info";
  e.item = std::move(item_value);
  e.delta = map_from(delta);
  e.usage_delta = std::move(usage_delta);
  e.raw = json::object();
  return e;
}

// Tells a fine-tuning run from dataset validation through two checkpoints, a promotion and a
// held-out evaluation to a finished model, in 19 events.
FixtureRun sft_fixture(std::optional<std::string> session_ref) {
  const std::string id = "opt_sft_fixture";
  const std::string a = "sft";
  OptimizerRunRecord run = fixture_record(id, a, "0.1.0", "craftax gpt-oss-20b \u00b7 fixture curves",
                                          "2026-08-09T15:20:00Z", std::move(session_ref));
  // The same summary goes into the record and into the first event's snapshot, so folding that
  // event leaves the summary as it was.
  const json base_summary = {{"adapter", "lora_r16"}, {"backend", "fake"}, {"baseModel", "openai/gpt-oss-20b"}};
  run.summary = base_summary;
  const std::string t = "2026-08-09T15:";
  std::vector<OptimizerEventEnvelope> events;
  // The number is the list size plus one, taken before the append, so events count 1, 2, 3 without
  // gaps. The time argument is minutes and seconds within hour 15: "20:01" gives
  // "2026-08-09T15:20:01Z".
  const auto add = [&](const std::string& type, const std::string& at, const json& delta,
                       std::optional<json> it = std::nullopt, std::optional<json> use = std::nullopt) {
    events.push_back(evt(type, events.size() + 1, a, id, t + at + "Z", delta, std::move(it), std::move(use)));
    // The pointer is good only until the next append, which may move the vector's storage; use it
    // in the same statement and do not keep it.
    return &events.back();
  };
  add("optimizer.run.created", "20:01", {{"status", "starting"}})->snapshot = json{{"summary", base_summary}};
  add("sft.dataset.validation_started", "20:03", {{"status", "validating_dataset"}});
  // This snapshot has neither "summary" nor a best score, so the fold leaves the run's summary
  // alone.
  add("sft.dataset.validated", "20:05", json::object())->snapshot =
      json{{"format", "chat_jsonl"},
           {"rejected", 42},
           {"splits",
            {{"heldout", {{"count", 1000}, {"digest", "sha256:heldout"}}},
             {"selection", {{"count", 1000}, {"digest", "sha256:selection"}}},
             {"train", {{"count", 8000}, {"digest", "sha256:train"}}}}}};
  add("sft.training.queued", "20:08", {{"status", "queued"}});
  add("sft.training.started", "20:10", {{"status", "running"}}, std::nullopt, usage(0, 0, 0, 1000, 0.2));
  add("sft.compute.updated", "20:12", json::object())->snapshot = json{
      {"gpu", "A100-40G"}, {"provider", "fake"}, {"spendUsd", 0.2}, {"tokensPerSec", 4100}, {"utilization", 0.72}};
  // The metrics travel in the delta, while the snapshot repeats epoch and step under "summary",
  // the only one of the two places from which the fold updates the run's summary.
  add("sft.step.metrics", "20:30",
      {{"epoch", 1}, {"learning_rate", 0.0002}, {"step", 50}, {"train_loss", 1.8}, {"validation_loss", 1.6}},
      std::nullopt, usage(0, 0, 0, 20000, 1.0))
      ->snapshot = json{{"summary", {{"epoch", 1}, {"step", 50}}}};
  // The checkpoint id ties this event to its evaluation, whose item names "ckpt_50" under
  // "checkpointId"; change both together.
  add("sft.checkpoint.created", "21:00", json::object(),
      item("checkpoint", "ckpt_50", "created", {{"digest", "sha256:ckpt50"}, {"promoted", false}, {"step", 50}}));
  add("sft.checkpoint_eval.completed", "21:20",
      {{"accuracy", 0.81}, {"metric", "macro_f1"}, {"role", "selection"}, {"score", 0.74}, {"split", "selection"}},
      item("evaluation", "eval_ckpt_50", "completed", {{"checkpointId", "ckpt_50"}}), usage(0, 0, 0, 10000, 0.5));
  // The fold takes no status from a pause or resume of training, so a folded run still reads
  // "running" between these two events.
  add("sft.training.paused", "21:30", {{"status", "paused"}});
  add("sft.training.resumed", "21:40", {{"status", "running"}});
  add("sft.step.metrics", "22:00",
      {{"epoch", 2}, {"learning_rate", 0.00015}, {"step", 100}, {"train_loss", 1.1}, {"validation_loss", 1.05}},
      std::nullopt, usage(0, 0, 0, 40000, 1.4))
      ->snapshot = json{{"summary", {{"epoch", 2}, {"step", 100}}}};
  add("sft.checkpoint.created", "22:10", json::object(),
      item("checkpoint", "ckpt_100", "created", {{"digest", "sha256:ckpt100"}, {"promoted", false}, {"step", 100}}));
  add("sft.checkpoint_eval.completed", "22:30",
      {{"accuracy", 0.88}, {"metric", "macro_f1"}, {"role", "selection"}, {"score", 0.81}, {"split", "selection"}},
      item("evaluation", "eval_ckpt_100", "completed", {{"checkpointId", "ckpt_100"}}), usage(0, 0, 0, 10000, 0.5));
  // The choice follows the selection scores: 0.81 for ckpt_100 against 0.74 for ckpt_50. The
  // checkpoint item returns under its old id with status "promoted".
  add("sft.checkpoint.promoted", "22:40", {{"checkpointId", "ckpt_100"}},
      item("checkpoint", "ckpt_100", "promoted", {{"digest", "sha256:ckpt100"}, {"promoted", true}, {"step", 100}}))
      ->snapshot = json{{"summary", {{"promotedCheckpointId", "ckpt_100"}}}};
  // Comes after the promotion and is marked measurementOnly: the 0.79 on the held-out split
  // reports on the chosen checkpoint and plays no part in choosing it.
  add("sft.heldout_eval.completed", "23:10",
      {{"accuracy", 0.86},
       {"measurementOnly", true},
       {"metric", "macro_f1"},
       {"role", "heldout"},
       {"score", 0.79},
       {"split", "heldout"}},
      item("evaluation", "eval_heldout_ckpt_100", "completed", {{"checkpointId", "ckpt_100"}}),
      usage(0, 0, 0, 12000, 0.6));
  add("sft.examples.updated", "23:20", json::object())->snapshot =
      json{{"examples",
            {{{"baseline", "walk toward wood"},
              {"id", "ex_1"},
              {"improved", true},
              {"intent", "craft_table"},
              {"selected", "gather wood, then craft table"}},
             {{"baseline", "keep exploring"},
              {"id", "ex_2"},
              {"improved", true},
              {"intent", "survive_night"},
              {"selected", "return to shelter before nightfall"}}}}};
  // The status here speaks of the model. The fold does not let it end the run, because this is not
  // an ending type; the next event does that.
  add("sft.model.materialized", "23:40", {{"status", "completed"}},
      item("artifact", "model_ckpt_100", "ready",
           {{"adapter", "lora_r16"},
            {"baseModel", "openai/gpt-oss-20b"},
            {"checkpointId", "ckpt_100"},
            {"digest", "sha256:model100"}}))
      ->artifact_refs = {json{{"digest", "sha256:model100"}, {"id", "model_ckpt_100"}, {"kind", "model"}}};
  // Ends the run and adds the last usage. Over all events the deltas come to 170000 ms of wall
  // time and a cost of about 5.0.
  add("optimizer.run.completed", "24:00", {{"status", "completed"}}, std::nullopt, usage(0, 0, 0, 77000, 0.8));
  return {std::move(run), std::move(events)};
}

// Tells a prompt optimization run in which a seed candidate scores 0.71 and one mutation of it
// reaches 0.82. The usage deltas add up to 4800 prompt tokens, 1600 completion tokens, 24 rollouts
// and a cost of about 0.83.
FixtureRun gepa_fixture(std::optional<std::string> session_ref) {
  const std::string id = "opt_gepa_fixture";
  const std::string a = "gepa";
  OptimizerRunRecord run = fixture_record(id, a, "1.0.0", "banking77 prompt \u00b7 maximize macro-F1",
                                          "2026-08-09T15:00:00Z", std::move(session_ref));
  OptimizerResourceRef dataset;
  dataset.kind = "dataset";
  dataset.id = "banking77@pinned";
  dataset.digest = "sha256:banking77demo";
  dataset.role = "train";
  dataset.title = "Banking77";
  dataset.metadata = json::object();
  run.input_refs = {dataset};
  const std::string t = "2026-08-09T15:";
  std::vector<OptimizerEventEnvelope> events;
  // Works as in sft_fixture: numbers start at 1, and the returned pointer must be used before the
  // next append.
  const auto add = [&](const std::string& type, const std::string& at, const json& delta,
                       std::optional<json> it = std::nullopt, std::optional<json> use = std::nullopt) {
    events.push_back(evt(type, events.size() + 1, a, id, t + at + "Z", delta, std::move(it), std::move(use)));
    return &events.back();
  };
  add("gepa.run.started", "00:01", {{"status", "running"}}, std::nullopt, usage(0, 0, 0, 0, 0.0));
  add("proposer.started", "00:05", {{"generation", 1}});
  add("candidate.evaluated", "00:20", {{"rank", 2}, {"train_reward", 0.71}},
      item("candidate", "cand_seed", "evaluated", {{"parentId", nullptr}}), usage(800, 200, 8, 15000, 0.12));
  // Acceptance carries no usage delta. Its item repeats the cost 0.12 and the 8 rollouts for
  // display, but the evaluation event before it already added them, and a second delta would count
  // them twice.
  add("candidate.accepted", "00:25", {{"reason", "seed"}, {"train_reward", 0.71}},
      item("candidate", "cand_seed", "accepted", {{"costUsd", 0.12}, {"rollouts", 8}, {"score", 0.71}}));
  add("proposer.completed", "01:00",
      {{"generation", 1}, {"message", "mutate instruction clarity"}, {"proposal_count", 2}}, std::nullopt,
      usage(2400, 900, 0, 35000, 0.4));
  // The delta of 0.11 is this candidate's 0.82 less its parent's 0.71; keep the three numbers in
  // step when changing one.
  add("candidate.full_train_evaluated", "01:40", {{"best_train_reward", 0.82}, {"train_reward", 0.82}},
      item("candidate", "cand_m1", "evaluated",
           {{"costUsd", 0.31}, {"delta", 0.11}, {"parentId", "cand_seed"}, {"rollouts", 16}, {"score", 0.82}}),
      usage(1600, 500, 16, 40000, 0.31));
  add("candidate.accepted", "01:42", {{"reason", "dominates parent"}, {"train_reward", 0.82}},
      item("candidate", "cand_m1", "accepted",
           {{"costUsd", 0.31}, {"parentId", "cand_seed"}, {"rank", 1}, {"rollouts", 16}, {"score", 0.82}}));
  // The cells repeat the cost, rollouts and score of both candidates from the events above, so
  // these values must agree with them.
  add("frontier.updated", "01:43", json::object())->snapshot =
      json{{"bestScore", 0.82},
           {"cells",
            {{{"candidateId", "cand_seed"}, {"costUsd", 0.12}, {"quality", 0.71}, {"rollouts", 8}},
             {{"accent", true}, {"candidateId", "cand_m1"}, {"costUsd", 0.31}, {"quality", 0.82}, {"rollouts", 16}}}},
           {"status", "running"},
           {"summary", {{"bestScore", 0.82}, {"iteration", 1}}}};
  add("gepa.reflection", "01:50", {{"message", "Clarify fee vs balance intents; keep short system preamble."}});
  // The fold replaces the summary instead of merging it, so "iteration" is given again here; left
  // out, it would vanish from the finished run.
  add("gepa.run.finished", "02:10", {{"status", "completed"}})->snapshot =
      json{{"bestScore", 0.82},
           {"status", "completed"},
           {"summary", {{"accepted", 2}, {"bestScore", 0.82}, {"iteration", 1}}}};
  return {std::move(run), std::move(events)};
}

// Tells a short exploration run bound to a local slot, in four events whose usage adds up to 16
// rollouts and a cost of about 1.7.
FixtureRun goex_fixture(std::optional<std::string> session_ref) {
  const std::string id = "opt_goex_fixture";
  const std::string a = "ro-ro";
  OptimizerRunRecord run = fixture_record(id, a, "0.9.0", "craftax themes \u00b7 saturate near-misses",
                                          "2026-08-09T15:10:00Z", std::move(session_ref));
  OptimizerExecutionBinding slot;
  slot.kind = "local_slot";
  slot.id = "local-mac-01";
  slot.label = "local-mac-01";
  slot.status = "leased";
  slot.metadata = json{{"leaseId", "lease_demo"}};
  run.execution_bindings = {slot};
  const std::string t = "2026-08-09T15:";
  std::vector<OptimizerEventEnvelope> events;
  // Unlike the lambdas of the other two builders, the fourth argument here is the usage, since no
  // event of this run has an item.
  const auto add = [&](const std::string& type, const std::string& at, const json& delta,
                       std::optional<json> use = std::nullopt) {
    events.push_back(evt(type, events.size() + 1, a, id, t + at + "Z", delta, std::nullopt, std::move(use)));
    return &events.back();
  };
  add("optimizer.run.created", "10:01", {{"status", "starting"}});
  // The delta is empty, so the fold reads "running" from the snapshot, moving the run on from
  // "starting".
  add("ro-ro.board.updated", "10:05", json::object(), usage(0, 0, 4, 5000, 0.5))->snapshot =
      json{{"phase", "explore"}, {"status", "running"}, {"tick", 3}};
  add("ro-ro.theme.updated", "10:20", {{"saturation", 0.4}, {"theme", "wood"}}, usage(0, 0, 12, 20000, 1.2));
  add("optimizer.run.completed", "12:00", {{"status", "completed"}});
  return {std::move(run), std::move(events)};
}

// The exploration run answers to its fixture name and to its algorithm id "ro-ro". The session
// reference can be moved in each branch because only one of them runs.
FixtureRun fixture_by_name(const std::string& name, std::optional<std::string> session_ref) {
  if (name == "sft" || name == "sft_events") return sft_fixture(std::move(session_ref));
  if (name == "gepa" || name == "gepa_events") return gepa_fixture(std::move(session_ref));
  if (name == "goex" || name == "ro-ro" || name == "goex_events") return goex_fixture(std::move(session_ref));
  throw Error("unknown optimizer fixture: " + name);
}

}  // namespace orvex::optimizers
