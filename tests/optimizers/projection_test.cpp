// The run fold, cost settlement and the state-slice projection with its four families, as pure
// functions over a run and its events.
#include "optimizers/runs/projection.h"

#include <gtest/gtest.h>

#include "optimizers/runs/fold.h"

namespace orvex::optimizers {
namespace {

using nlohmann::json;

// Builds small runs and event lists in memory, then checks three things: how folding events
// changes a run, how usage deltas settle into a cost, and which state slices a run and its log
// project to. Events are written as short rows and turned into numbered envelopes, so the expected
// sequences and times follow from a row's position. Slice tests go through project, which replays
// the log in full and also feeds it event by event, and requires both ways to agree. The run made
// here has a fixed creation time and starts as queued unless told otherwise.
OptimizerRunRecord run_of(const std::string& algorithm, const std::string& status = "queued") {
  OptimizerRunRecord run;
  run.schema_version = "optimizer_run.v1";
  run.id = "r";
  run.algorithm_id = algorithm;
  run.status = status;
  run.source = "local";
  // With no events to take a time from, the slices are expected to report this value as their
  // updated_at.
  run.created_at = "2026-08-09T14:00:00+00:00";
  return run;
}

// One event in short form, filled by position. Leaving delta out gives an empty object, but
// writing {} for it to reach a later field gives a JSON null, since empty braces call json's
// default constructor. Rows with only a snapshot, item or error therefore also test a null delta.
struct Ev {
  std::string type;
  json delta = json::object();
  std::optional<json> snapshot{};
  std::optional<json> item{};
  std::optional<json> usage{};
  std::optional<json> error{};
  json raw = json::object();
};

// Turns rows into envelopes numbered from 1, with the time "t" plus the number, so an expected
// "t2" means the second row. Numbering starts over on each call.
std::vector<OptimizerEventEnvelope> events_of(const std::vector<Ev>& list) {
  std::vector<OptimizerEventEnvelope> out;
  std::uint64_t seq = 0;
  for (const Ev& ev : list) {
    OptimizerEventEnvelope e;
    e.schema_version = "optimizer_event.v1";
    e.event_type = ev.type;
    // Incremented before use, so 0 is left to mean the cursor of a run without events.
    e.sequence_number = ++seq;
    e.occurred_at = "t" + std::to_string(seq);
    e.optimizer_run_id = "r";
    // Matches none of the algorithms used for the runs, so the family slices the tests find must
    // have been chosen by the run's algorithm, not the event's.
    e.algorithm_id = "x";
    e.delta = ev.delta;
    e.snapshot = ev.snapshot;
    e.item = ev.item;
    e.usage_delta = ev.usage;
    e.error = ev.error;
    e.raw = ev.raw;
    out.push_back(std::move(e));
  }
  return out;
}

// Applies the rows in order to its own copy of the run and returns it. Passing the result back in
// continues the same run, though the new rows are numbered from 1 again.
OptimizerRunRecord folded(OptimizerRunRecord run, const std::vector<Ev>& list) {
  for (const auto& e : events_of(list)) apply_event_to_run(run, e);
  return run;
}

// Returns a copy of the data of the first slice with this id.
json data_of(const std::vector<OptimizerStateSlice>& slices, const std::string& id) {
  for (const auto& s : slices) {
    if (s.slice_id == id) return s.data;
  }
  // Records the failure without stopping the test. The null returned keeps the caller's comparison
  // going, and the test has failed even if null was what it expected.
  ADD_FAILURE() << "no slice " << id;
  return nullptr;
}

// Projects with the full replay and checks the incremental projection agrees on every slice but
// those of the whole log, which it leaves out.
std::vector<OptimizerStateSlice> project(const OptimizerRunRecord& run, const std::vector<Ev>& list) {
  // Both ways of projecting read this same list, so a difference between them cannot come from the
  // input.
  std::vector<OptimizerEventEnvelope> events = events_of(list);
  std::vector<OptimizerStateSlice> slices = project_from_events(run, events);
  Projection incremental;
  // Fed one at a time in log order, as an incremental reader would meet them.
  for (const auto& e : events) incremental.feed(e);
  std::vector<OptimizerStateSlice> kept = slices;
  // The slices of the whole log are removed from a copy, because callers still inspect the
  // timeline and logs in the full result.
  std::erase_if(kept, [](const OptimizerStateSlice& s) { return is_log_slice(s.slice_id); });
  // Compares whole slices in order, cursor and time included, so every test that calls project
  // also checks the incremental path. A new rule added to one path alone shows up here.
  EXPECT_EQ(incremental.slices(run), kept);
  return slices;
}

// Checks the run record itself, not its slices. Start and finish times must come from the event
// that caused the change.
TEST(RunFoldTest, StatusTimesSummaryAndError) {
  struct Case {
    std::string what;
    std::string status;
    std::vector<Ev> events;
    std::string expect_status;
    // Empty means the time must stay unset, which is how a row shows that an event neither started
    // nor ended the run.
    std::optional<std::string> started;
    std::optional<std::string> finished;
  };
  // In the first row the second start event leaves the time at "t1". Where snapshot and delta both
  // give a status the snapshot's wins, but a snapshot status of 1 is not text and the delta's "a"
  // is taken. In the row of ordinary events, the fourth one is a start, so the run has started at
  // "t4" although its delta says interrupted. A finish marked as left to the worker sets no finish
  // time, so the worker's failure after it gives "failed" at "t2"; only a JSON true counts as the
  // mark.
  const std::vector<Case> cases = {
      {"start", "queued", {{"optimizer.run.started"}, {"gepa.run.started"}}, "running", "t1", std::nullopt},
      // A run that ended keeps its ending and the time of it.
      {"finish after cancel", "queued", {{"run.cancelled"}, {"gepa.run.finished"}}, "cancelled", std::nullopt, "t1"},
      {"fail after complete", "running", {{"goex.run_finished"}, {"run.failed"}}, "completed", std::nullopt, "t1"},
      {"interrupted", "running", {{"optimizer.run.interrupted"}, {"gepa.run.finished", {{"status", "running"}}}},
       "interrupted", std::nullopt, "t1"},
      {"training paused is ignored", "running", {{"sft.training.paused", {{"status", "paused"}}}}, "running", std::nullopt, std::nullopt},
      {"training queued counts", "running", {{"sft.training.queued", {{"status", "queued"}}}}, "queued", std::nullopt, std::nullopt},
      {"start over a queued delta", "queued", {{"sft.training.started", {{"status", "queued"}}}}, "running", "t1", std::nullopt},
      {"snapshot status wins", "queued", {{"x", {{"status", "a"}}, json{{"status", "b"}}}}, "b", std::nullopt, std::nullopt},
      {"non-text snapshot status falls to delta", "queued", {{"x", {{"status", "a"}}, json{{"status", 1}}}}, "a", std::nullopt, std::nullopt},
      // Only an ending ends a run: an ordinary event whose state names an ending reports it.
      {"ordinary events naming endings", "running",
       {{"sft.model.materialized", {{"status", "completed"}}},
        {"goex.state.batch.updated", {}, json{{"status", "failed"}}},
        {"gepa.note", {{"status", "cancelled"}}},
        {"sft.training.started", {{"status", "interrupted"}}}},
       "running", "t4", std::nullopt},
      // So does a service's own word for an ending: the status keeps to the application's words.
      {"a service's words for an ending", "running",
       {{"goex.state.batch.updated", {}, json{{"status", "succeeded"}}}, {"sft.run.note", {{"status", "finished"}}}},
       "running", std::nullopt, std::nullopt},
      {"then the ending ends it", "running", {{"x", {{"status", "completed"}}}, {"optimizer.run.completed"}}, "completed",
       std::nullopt, "t2"},
      // A source's finish that the worker owning the run left to itself reports; the worker's own
      // ending, after it, ends the run, whichever it is.
      {"finish left to the worker", "running", {{"gepa.run.finished", {{"status", "completed"}}, json{{"status", "completed"}}, {}, {}, {}, json{{"endingLeftToWorker", true}}}},
       "running", std::nullopt, std::nullopt},
      {"then the worker's failure ends it", "running",
       {{"gepa.run.finished", {{"status", "completed"}}, {}, {}, {}, {}, json{{"endingLeftToWorker", true}}}, {"optimizer.run.failed"}},
       "failed", std::nullopt, "t2"},
      {"only true leaves it", "running", {{"gepa.run.finished", {}, {}, {}, {}, {}, json{{"endingLeftToWorker", "yes"}}}},
       "completed", std::nullopt, "t1"},
  };
  for (const Case& c : cases) {
    OptimizerRunRecord run = folded(run_of("gepa", c.status), c.events);
    EXPECT_EQ(run.status, c.expect_status) << c.what;
    EXPECT_EQ(run.started_at, c.started) << c.what;
    EXPECT_EQ(run.finished_at, c.finished) << c.what;
  }

  OptimizerRunRecord run = run_of("gepa");
  // A null summary must be turned into an object before the first score can be stored.
  run.summary = nullptr;
  // The snake-case score wins when both spellings are present: 0.8 is kept, under the camel-case
  // name.
  run = folded(run, {{"x", {}, json{{"best_score", 0.8}, {"bestScore", 0.1}}}});
  EXPECT_EQ(run.summary, (json{{"bestScore", 0.8}}));
  // Summaries are merged, not replaced: k joins the stored score, then the score becomes 2 with k
  // still there, and a summary of 5 is no object and changes nothing.
  run = folded(run, {{"x", {}, json{{"summary", {{"k", 1}}}}}, {"x", {}, json{{"bestScore", 2}}}, {"x", {{"summary", 5}}}});
  EXPECT_EQ(run.summary, (json{{"bestScore", 2}, {"k", 1}}));

  // The second event has no error and must not clear the first one's. Parentheses matter here, as
  // json{"boom"} would build an array of one string.
  run = folded(run, {{"x", {}, std::nullopt, std::nullopt, std::nullopt, json("boom")}, {"y"}});
  EXPECT_EQ(run.error, json("boom"));
}

// Feeds usage deltas in order and checks the settled cost, the completeness mark and the counters.
// A total is shown only while the reports add up to a full account.
TEST(CostSettlementTest, ReportsAndCounters) {
  struct Case {
    // Applied in order to one summary, since a later delta can withdraw a cost that an earlier one
    // had settled.
    std::vector<json> deltas;
    std::optional<double> cost;
    json complete;  // null: never written
    std::uint64_t prompt = 0;
    std::uint64_t completion = 0;
    std::uint64_t rollouts = 0;
    std::uint64_t wall = 0;
  };
  // Two good reports add up, 0.25 + 0.5 = 0.75. A cost given as text or below zero leaves no
  // total, and a good 1.0 after it does not bring one back. Tokens without a cost also withdraw
  // the total, as in the last row, where 1.0 is followed by 3 and 4 tokens. Rollouts and wall time
  // alone leave the mark unwritten; 2.5 and -1 are skipped, so rollouts stay at 2. The camel-case
  // completionTokens counts as unpriced usage but adds nothing to the counter.
  const std::vector<Case> cases = {
      {{{{"cost_usd", 0.25}, {"prompt_tokens", 100}}, {{"cost_usd", 0.5}}}, 0.75, true, 100},
      {{{{"costUsd", "0.25"}}, {{"cost_usd", 1.0}}}, std::nullopt, false},
      {{{{"cost_usd", -0.01}}}, std::nullopt, false},
      {{{{"cost_usd", 1}, {"costUsd", "x"}}}, 1.0, true},
      {{{{"completionTokens", 5}}}, std::nullopt, false},
      {{{{"rollouts", 2}}, {{"rollouts", 2.5}}, {{"rollouts", -1}}, {{"wall_time_ms", 1500}}}, std::nullopt, nullptr, 0, 0, 2, 1500},
      {{{{"cost_usd", 1.0}}, {{"prompt_tokens", 3}, {"completion_tokens", 4}}}, std::nullopt, false, 3, 4},
  };
  for (const Case& c : cases) {
    OptimizerUsageSummary usage;
    for (const json& d : c.deltas) {
      apply_reported_cost(usage, d);
      add_usage_counters(usage, d);
    }
    SCOPED_TRACE(json(c.deltas).dump());
    EXPECT_EQ(usage.cost_usd, c.cost);
    // Asks contains first so that a key never written compares as null, apart from a written
    // false.
    EXPECT_EQ(usage.extra.contains("costTelemetryComplete") ? usage.extra["costTelemetryComplete"] : json(nullptr), c.complete);
    EXPECT_EQ(usage.prompt_tokens, c.prompt);
    EXPECT_EQ(usage.completion_tokens, c.completion);
    EXPECT_EQ(usage.rollouts, c.rollouts);
    EXPECT_EQ(usage.wall_time_ms, c.wall);
  }
}

// Covers the slices that do not depend on the algorithm, first for an empty log and then for a
// short one whose values are partly unusable.
TEST(ProjectionTest, GenericSlices) {
  OptimizerRunRecord run = run_of("gepa");
  run.objective = "o";
  // The empty third value must be left out of the written binding, while the null metadata must be
  // written as null.
  run.execution_bindings.push_back(OptimizerExecutionBinding{"local_process", "r", std::nullopt, "starting", nullptr});
  std::vector<OptimizerStateSlice> none = project(run, {});
  // Six general slices and three of the gepa family. The checks on other algorithms at the end of
  // this test show the six alone.
  ASSERT_EQ(none.size(), 9u);
  for (const auto& s : none) {
    EXPECT_EQ(s.cursor_seq, 0u);
    EXPECT_EQ(s.updated_at, run.created_at);
    EXPECT_EQ(s.projection_schema_version, s.slice_id + ".v1");
  }
  // Compares the exact set of keys, so an added or dropped key fails. They are in alphabetical
  // order because nlohmann's default object type sorts its keys.
  std::vector<std::string> keys;
  json summary = data_of(none, "run.summary");
  for (const auto& [k, v] : summary.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"algorithmId", "capabilities", "cursorSeq", "finishedAt", "id", "objective",
                                            "source", "startedAt", "status", "summary"}));
  EXPECT_EQ(data_of(none, "run.execution"),
            (json{{"bindings", {{{"kind", "local_process"}, {"id", "r"}, {"status", "starting"}, {"metadata", nullptr}}}}}));

  // The camel-case promptTokens and the negative rollouts must add nothing to the counters, yet
  // the tokens came without a cost, so the telemetry is marked incomplete. The second item is
  // text, not an object, and so has no item id.
  std::vector<Ev> list = {{"unknown.type", {{"message", "hi"}}, std::nullopt, json{{"id", 7}}, json{{"promptTokens", 5}, {"rollouts", -1}}},
                          {"run.completed", {}, std::nullopt, json("not an object")}};
  // A stored finish time that must not show up in the summary slice: the expected value is "t2",
  // the time of the completing event.
  run.finished_at = "stored";
  std::vector<OptimizerStateSlice> slices = project(run, list);
  EXPECT_EQ(slices[0].cursor_seq, 2u);
  EXPECT_EQ(slices[0].updated_at, "t2");
  EXPECT_EQ(data_of(slices, "run.timeline")["events"][0], (json{{"sequence", 1}, {"type", "unknown.type"}, {"occurredAt", "t1"}, {"level", nullptr}, {"itemId", 7}}));
  EXPECT_EQ(data_of(slices, "run.timeline")["events"][1]["itemId"], nullptr);
  EXPECT_EQ(data_of(slices, "run.logs")["entries"][0]["message"], "hi");
  json usage = data_of(slices, "run.usage");
  EXPECT_EQ(usage["promptTokens"], 0);
  EXPECT_EQ(usage["rollouts"], 0);
  EXPECT_EQ(usage["extra"]["costTelemetryComplete"], false);
  // The run record still says queued, so this status comes from the events.
  EXPECT_EQ(data_of(slices, "run.summary")["status"], "completed");
  EXPECT_EQ(data_of(slices, "run.summary")["finishedAt"], "t2");
  // A past cursor: the finish time comes only from the events seen.
  EXPECT_EQ(data_of(project(run, {list[0]}), "run.summary")["finishedAt"], nullptr);
  // A finish its worker left to itself ends nothing in the slices either, and the worker's ending
  // after it is the run's end.
  std::vector<Ev> left = {{"gepa.run.finished", {{"status", "completed"}}, {}, {}, {}, {}, json{{"endingLeftToWorker", true}}},
                          {"optimizer.run.failed"}};
  // One unchanged run serves the four checks below: project takes it by const reference, and the
  // status and finish time expected there come from the replay.
  const OptimizerRunRecord running = run_of("gepa", "running");
  EXPECT_EQ(data_of(project(running, {left[0]}), "run.summary")["status"], "running");
  EXPECT_EQ(data_of(project(running, {left[0]}), "run.summary")["finishedAt"], nullptr);
  EXPECT_EQ(data_of(project(running, left), "run.summary")["status"], "failed");
  EXPECT_EQ(data_of(project(running, left), "run.summary")["finishedAt"], "t2");

  // The family is matched on the exact id. "GEPA" and "go_ex" are not normalized here, so they get
  // the general slices alone.
  EXPECT_EQ(project(run_of("GEPA"), list).size(), 6u);
  EXPECT_EQ(project(run_of("go_ex"), {}).size(), 6u);
}

TEST(ProjectionTest, GepaFamily) {
  // The second evaluation of c2 sets its score to 0.4, while the sequence becomes 2. The accepted
  // candidate keeps the numeric id 7, and its snapshot's 99 stands where the event's own 3 would;
  // the rejection after it leaves the entry as it was. It is listed ahead of c2, so the order is
  // not that of arrival.
  std::vector<OptimizerStateSlice> slices = project(
      run_of("gepa"),
      {{"candidate.evaluated", {{"candidate_id", "c2"}, {"score", 0.1}}},
       {"candidate.evaluated", {{"candidate_id", "c2"}, {"score", 0.4}, {"extra", 1}}},
       {"candidate.accepted", {{"candidate_id", 7}}, json{{"sequence", 99}}, json{{"id", "c10"}}},
       {"candidate.rejected", {{"candidate_id", 7}}},
       {"frontier.updated", {{"best_candidate_id", "c2"}, {"best_train_reward", 0.8}, {"coverage", 3}}},
       {"gepa.reflection", {{"note", "n"}}}});
  EXPECT_EQ(data_of(slices, "gepa.candidates"),
            (json{{"candidates",
                   {{{"candidate_id", 7}, {"id", "c10"}, {"sequence", 99}},
                    {{"candidate_id", "c2"}, {"extra", 1}, {"id", nullptr}, {"score", 0.4}, {"sequence", 2}}}}}));
  // The event has no cells, so one is built from the best candidate, with best_train_reward
  // renamed to trainReward, the event's sequence 5, and the other values carried along.
  EXPECT_EQ(data_of(slices, "gepa.frontier"),
            (json{{"cells", {{{"candidateId", "c2"}, {"sequence", 5}, {"trainReward", 0.8}, {"coverage", 3}}}}}));
  EXPECT_EQ(data_of(slices, "gepa.reflections"),
            (json{{"entries", {{{"sequence", 6}, {"occurredAt", "t6"}, {"delta", {{"note", "n"}}}, {"snapshot", nullptr}}}}}));

  // An empty cells array is a real value and clears the cell built from the earlier event.
  EXPECT_EQ(data_of(project(run_of("gepa"), {{"frontier.updated", {{"best_candidate_id", "c3"}}}, {"frontier.updated", {{"cells", json::array()}}}}),
                    "gepa.frontier"),
            (json{{"cells", json::array()}}));
  // The snapshot's cells decide once present: 5 is no array and gives an empty list, and the
  // delta's array is not used instead.
  EXPECT_EQ(data_of(project(run_of("gepa"), {{"frontier.updated", {{"cells", {1}}}, json{{"cells", 5}}}}), "gepa.frontier"),
            (json{{"cells", json::array()}}));
}

TEST(ProjectionTest, RoRoFamily) {
  std::vector<OptimizerStateSlice> idle = project(run_of("ro-ro"), {});
  // ASSERT, because the loop below indexes up to the twelfth slice.
  ASSERT_EQ(idle.size(), 12u);
  const std::vector<json> initial = {json{{"phase", "idle"}, {"tick", 0}}, json{{"themes", json::array()}},
                                     json{{"candidates", json::array()}}, json{{"candidate_frontier", json::array()}},
                                     json{{"rollout_evidence", json::object()}}, json::object()};
  // The first six slices are the general ones, so the family starts at index 6. The check relies
  // on the order in which the slices are returned.
  for (std::size_t i = 0; i < initial.size(); ++i) EXPECT_EQ(idle[6 + i].data, initial[i]) << idle[6 + i].slice_id;

  // The batch snapshot updates several slices at once, wrapped in data or not, and its
  // "data-engine" goes to the slice named with an underscore. Its board replaces the earlier one,
  // giving tick 7, and its themes value of 5 is no array, so the list ends up empty although a
  // theme came before.
  std::vector<OptimizerStateSlice> slices = project(
      run_of("ro-ro"),
      {{"goex.board.updated", {{"tick", 3}}, json::object()},
       {"ro-ro.theme.updated", {{"theme", "a"}}},
       {"goex.state.batch.updated", {}, json{{"slices", {{"board", {{"data", {{"tick", 7}}}}}, {"data-engine", {{"x", 1}}}, {"themes", {{"data", {{"themes", 5}}}}}}}}}});
  EXPECT_EQ(data_of(slices, "ro-ro.board"), (json{{"tick", 7}}));
  EXPECT_EQ(data_of(slices, "ro-ro.data_engine"), (json{{"x", 1}}));
  EXPECT_EQ(data_of(slices, "ro-ro.themes"), (json{{"themes", json::array()}}));
  // An empty snapshot object still counts as a snapshot, so the delta's tick of 3 is not used.
  EXPECT_EQ(data_of(project(run_of("ro-ro"), {{"goex.board.updated", {{"tick", 3}}, json::object()}}), "ro-ro.board"), json::object());
}

TEST(ProjectionTest, FineTuningFamily) {
  // The three events for ckpt_50 must end in one entry, while "other" is first seen when already
  // ready. The heldout evaluation has neither delta nor item, to show the defaults.
  std::vector<OptimizerStateSlice> slices = project(
      run_of("sft"),
      {{"sft.step.metrics", {{"step", 1}, {"train_loss", 0.5}}},
       {"sft.training.metrics", {{"step", 2}, {"epoch", nullptr}, {"train_loss", nullptr}, {"trainLoss", 0.4}, {"learningRate", 0.1}}},
       {"sft.checkpoint.created", {}, std::nullopt, json{{"id", "ckpt_50"}, {"status", "created"}, {"raw", json::object()}}},
       {"sft.checkpoint.ready", {}, std::nullopt, json{{"id", "ckpt_50"}}},
       {"sft.checkpoint.promoted", {}, std::nullopt, json{{"id", "ckpt_50"}}},
       {"sft.checkpoint.ready", {}, std::nullopt, json{{"id", "other"}}},
       {"sft.heldout_eval.completed"},
       {"sft.dataset.validated", {{"rows", 1}}, json{{"rows", 2}}},
       {"sft.examples.updated", {}, json{{"examples", 3}}},
       {"sft.model.materialized", {}, std::nullopt, json{{"model", "m"}}}});
  // The series are collected separately and need not have equal lengths, so an index in one does
  // not point to the same step in another. At step 2 the null train_loss blocks the camel-case
  // 0.4, while learningRate is read because its snake-case form is absent.
  EXPECT_EQ(data_of(slices, "sft.training_curves"),
            (json{{"steps", {1, 2}}, {"epochs", json::array()}, {"trainLoss", {0.5}}, {"validationLoss", json::array()}, {"learningRate", {0.1}}}));
  // Later events add to the stored checkpoint: ready becomes true, the status becomes promoted,
  // and raw gains a promoted flag. The first event for "other" stores its item as it is, without a
  // ready flag.
  EXPECT_EQ(data_of(slices, "sft.checkpoints"),
            (json{{"checkpoints",
                   {{{"id", "ckpt_50"}, {"status", "promoted"}, {"ready", true}, {"raw", {{"promoted", true}}}}, {{"id", "other"}}}}}));
  // With nothing named in the event, the role defaults to selection and measurementOnly to false.
  // The sequence 7 is the event's place in the list.
  EXPECT_EQ(data_of(slices, "sft.checkpoint_evaluations")["evaluations"][0],
            (json{{"sequence", 7}, {"delta", json::object()}, {"snapshot", nullptr}, {"item", nullptr}, {"role", "selection"}, {"measurementOnly", false}}));
  // The snapshot's rows win over the delta's.
  EXPECT_EQ(data_of(slices, "sft.dataset"), (json{{"rows", 2}}));
  // The value 3 is no array, so the slice keeps an empty list.
  EXPECT_EQ(data_of(slices, "sft.examples"), (json{{"examples", json::array()}}));
  EXPECT_EQ(data_of(slices, "sft.compute"), (json{{"provider", nullptr}}));
  EXPECT_EQ(data_of(slices, "run.artifacts"), (json{{"artifacts", {{{"model", "m"}}}}}));
}

TEST(ProjectionTest, EvaluationFamily) {
  // Before any event the counts are 0, while the two limits are null, which keeps "not known"
  // apart from a limit of zero.
  EXPECT_EQ(data_of(project(run_of("eval"), {}), "eval.runtime"),
            (json{{"cancelling", false}, {"evaluated", 0}, {"failed", 0}, {"globalCapacity", nullptr}, {"leasesHeld", 0},
                  {"parallelism", nullptr}, {"plannedTrials", 0}, {"queued", 0}, {"running", 0}}));
  // Follows t1 from queued to started, leaves t2 queued, and lets t3 be known only from the item
  // of its terminal event. One trial id is a number, to show that it is not counted.
  std::vector<OptimizerStateSlice> slices = project(
      run_of("eval"),
      {{"eval.run.planned", {}, json{{"parallelism", 2}, {"planned_trials", 3}, {"candidate_set_id", "cs"}}},
       {"eval.trial.queued", {{"trial_id", "t1"}, {"seed", 1}}},
       {"eval.trial.started", {{"trial_id", "t1"}, {"evidenceDir", "/a"}}},
       {"eval.trial.queued", {{"trial_id", "t2"}}},
       {"eval.trial.queued", {{"trial_id", 3}}},
       {"eval.trial.terminal", {{"evidenceDir", nullptr}}, std::nullopt, json{{"id", "t3"}, {"status", "lost"}}},
       {"eval.candidate.scored", {}, std::nullopt, json{{"id", "c1"}, {"stage", "confirm"}}},
       {"eval.candidate.scored", {}, std::nullopt, json{{"id", "c1"}}},
       {"eval.seed_ledger.sealed", {}, json{{"seed_ledger", 1}}},
       {"optimizer.run.cancelled"}});
  // One trial runs and holds the one lease, one is queued, and the lost one counts as failed. The
  // two scored candidates do not add to evaluated, and the cancelled run turns cancelling true.
  EXPECT_EQ(data_of(slices, "eval.runtime"),
            (json{{"cancelling", true}, {"evaluated", 0}, {"failed", 1}, {"globalCapacity", nullptr}, {"leasesHeld", 1},
                  {"parallelism", 2}, {"plannedTrials", 3}, {"queued", 1}, {"running", 1}}));
  // Starting t1 keeps the seed from its queued event. The evidence folder is left out of the
  // trial's entry.
  EXPECT_EQ(data_of(slices, "eval.trials")["trials"][0], (json{{"id", "t1"}, {"seed", 1}, {"status", "running"}}));
  json scorecard = data_of(slices, "eval.scorecard")["candidates"];
  // Entries are told apart by id and stage together, so c1 appears twice. The one without a stage
  // comes first although it arrived later.
  EXPECT_EQ(scorecard, (json{{{"id", "c1"}}, {{"id", "c1"}, {"stage", "confirm"}}}));
  json evidence = data_of(slices, "eval.evidence");
  // The terminal event's null is the last value given, so the earlier "/a" must not remain.
  EXPECT_EQ(evidence["evidenceDir"], nullptr);
  EXPECT_EQ(evidence["candidateSetId"], "cs");
  // A ledger of 1 is not passed on. As evidence is not const, a key that is missing would read as
  // null here too.
  EXPECT_EQ(evidence["seedLedger"], nullptr);
}

}  // namespace
}  // namespace orvex::optimizers
