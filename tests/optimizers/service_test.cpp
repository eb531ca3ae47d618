// The run store and event store on a real database in a temporary data root: appends (storage,
// fold, cursor, journal, broadcast after COMMIT), persisting, event reads and slice serving.
#include "optimizers/runs/service.h"

#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/json.h"
#include "optimizers/runs/cancel_switch.h"
#include "optimizers/runs/fold.h"
#include "optimizers/runs/projection.h"
#include "optimizers/runs/store.h"
#include "storage/storage.h"
#include "support/errors.h"
#include "support/roots.h"

namespace orvex::optimizers {

// Slices show as their JSON in failure messages.
void PrintTo(const OptimizerStateSlice& slice, std::ostream* out) { *out << slice.serialize(); }

namespace {

using nlohmann::json;

OptimizerEventEnvelope envelope(const std::string& run, std::uint64_t seq, const std::string& type, json delta = json::object()) {
  OptimizerEventEnvelope e;
  e.schema_version = "optimizer_event.v1";
  e.event_type = type;
  e.sequence_number = seq;
  e.occurred_at = "2026-08-09T15:00:" + std::to_string(10 + seq % 50) + "Z";
  e.optimizer_run_id = run;
  e.algorithm_id = "gepa";
  e.delta = std::move(delta);
  e.raw = json::object();
  return e;
}

class OptimizerServiceTest : public ::testing::Test {
 protected:
  OptimizerServiceTest()
      : storage_(storage::Storage::open(roots_.root())),
        channel_(storage::EventBroadcast::create(64)),
        service_(storage_.database, storage::EventJournal(storage_.database), nullptr, channel_.first, nullptr) {}

  OptimizerRunRecord new_run(const std::string& id, const std::string& algorithm = "gepa") {
    OptimizerRunRecord run;
    run.schema_version = "optimizer_run.v1";
    run.id = id;
    run.algorithm_id = algorithm;
    run.status = "queued";
    run.source = "local";
    run.created_at = "2026-08-09T14:00:00+00:00";
    run.capabilities = OptimizerCapabilities::for_algorithm(algorithm);
    run.summary = json::object();
    return service_.persist_run(run);
  }

  template <class T>
  std::optional<T> sql(const std::string& query, const std::string& arg) {
    return storage_.database.run([&](storage::Connection& c) { return c.query_optional<T>(query, arg); });
  }
  std::int64_t count(const std::string& query, const std::string& arg) { return *sql<std::int64_t>(query, arg); }

  // The slices a fresh replay of the stored log gives at `cursor`.
  std::vector<OptimizerStateSlice> replay(const std::string& run_id, std::uint64_t cursor) {
    return storage_.database.run([&](storage::Connection& c) {
      return project_from_events(load_run(c, run_id), load_events_upto(c, run_id, cursor));
    });
  }

  test::TempRoots roots_;
  storage::Storage storage_;
  std::pair<storage::EventBroadcast::Sender, storage::EventBroadcast::Receiver> channel_;
  OptimizerService service_;
};

TEST_F(OptimizerServiceTest, AppendStoresFoldsJournalsAndSendsAfterCommit) {
  new_run("r1");
  storage::EventBroadcast::Receiver listener = channel_.first.subscribe();
  // The listener reads the store as soon as the event arrives: it must already see the append.
  std::optional<std::int64_t> rows_seen;
  std::thread reader([&] {
    auto got = listener.recv();
    if (got) rows_seen = count("SELECT COUNT(*) FROM optimizer_events WHERE optimizer_run_id = ?1", "r1");
  });
  AppendOutcome out = service_.append("r1", {envelope("r1", 5, "gepa.run.started")});
  reader.join();
  EXPECT_EQ(rows_seen, 1);

  EXPECT_EQ(out.run.cursor_seq, 5u);
  EXPECT_EQ(out.run.status, "running");
  EXPECT_EQ(service_.get_run("r1"), out.run);
  EXPECT_EQ(sql<std::int64_t>("SELECT sequence_number FROM optimizer_events WHERE optimizer_run_id = ?1", "r1"), 5);
  EXPECT_EQ(sql<std::int64_t>("SELECT cursor_seq FROM optimizer_event_cursors WHERE optimizer_run_id = ?1", "r1"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = ?1", "optimizer.run.updated"), 1);
  EXPECT_EQ(out.event.kind, "optimizer.run.updated");
  EXPECT_EQ(out.event.source, storage::EventSource::System);
  EXPECT_EQ(out.event.payload, (json{{"optimizerRunId", "r1"}, {"status", "running"}, {"cursorSeq", 5}}));
  auto sent = channel_.second.try_recv();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, out.event);
}

TEST_F(OptimizerServiceTest, EmptyBatchesMismatchesAndReplays) {
  new_run("r1");
  OptimizerRunRecord first = service_.append("r1", {envelope("r1", 1, "a"), envelope("r1", 2, "b")}).run;

  AppendOutcome empty = service_.append("r1", {});
  EXPECT_EQ(empty.event.payload, (json{{"optimizerRunId", "r1"}, {"status", "queued"}, {"cursorSeq", 2}}));
  EXPECT_TRUE(channel_.second.try_recv());
  EXPECT_TRUE(channel_.second.try_recv());

  EXPECT_EQ(test::error_message([&] {
              service_.append("r1", {envelope("r1", 3, "a"), envelope("r1", 4, "b"), envelope("other", 5, "c")});
            }),
            "event optimizer_run_id mismatch");
  EXPECT_EQ(count("SELECT COUNT(*) FROM optimizer_events WHERE optimizer_run_id = ?1", "r1"), 2);
  EXPECT_FALSE(channel_.second.try_recv());

  // The same batch again changes nothing but the journal.
  EXPECT_EQ(service_.append("r1", {envelope("r1", 1, "a"), envelope("r1", 2, "b")}).run, first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM optimizer_events WHERE optimizer_run_id = ?1", "r1"), 2);

  EXPECT_EQ(test::error_message([&] { service_.append("missing", {}); }), "optimizer run not found");
  OptimizerEventEnvelope huge = envelope("r1", 9223372036854775808ULL, "a");
  EXPECT_EQ(test::error_message([&] { service_.append("r1", {huge}); }), "optimizer sequence number out of range");
}

// However a producer numbered its events (from a cursor another append has since moved, or out
// of order), none is dropped unsaid: an event the run holds (by its id, else by its number) is
// not stored twice, and gives back the number it was given, so the events after it leave no
// hole; a new event with an id at a taken number is stored and folded after the cursor; one
// without an id at a taken number cannot be told from a repeat and fails its batch, and one
// without an id keeps its number, which is what it is known by.
TEST_F(OptimizerServiceTest, AnAppendPlacesEveryNewEventAboveTheCursor) {
  using Added = std::vector<std::pair<std::uint64_t, std::string>>;  // (number, id) in order
  const struct {
    std::string name;
    std::vector<std::pair<std::uint64_t, std::optional<std::string>>> batch;  // (number, id)
    Added added;
    std::string error;
  } cases[] = {
      {"a taken number, a new id", {{2, "late"}}, {{4, "late"}}, ""},
      {"out of order", {{5, "first"}, {4, "second"}}, {{5, "first"}, {6, "second"}}, ""},
      {"a held id above the cursor", {{9, "b"}}, {}, ""},
      {"a held number without an id", {{3, std::nullopt}}, {}, ""},
      {"a page read again: held, then new", {{4, "a"}, {5, "b"}, {6, "c"}}, {{4, "c"}}, ""},
      {"held among new ones", {{4, "c"}, {5, "b"}, {6, "d"}, {7, "a"}, {8, "e"}}, {{4, "c"}, {5, "d"}, {6, "e"}}, ""},
      {"held, then one without an id", {{4, "b"}, {5, std::nullopt}}, {{5, ""}}, ""},
      {"a taken number without an id",
       {{4, "new"}, {2, std::nullopt}},
       {},
       "optimizer event 2 of type `x` has no id and is numbered at or below the run's cursor 4"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = "run" + std::to_string(++n);
    new_run(run);
    // Stored: 1 "a", 2 "b", 3 without an id (stored as "{run}:3").
    std::vector<OptimizerEventEnvelope> base{envelope(run, 1, "x"), envelope(run, 2, "x"), envelope(run, 3, "x")};
    base[0].event_id = "a";
    base[1].event_id = "b";
    service_.append(run, base);
    std::vector<OptimizerEventEnvelope> batch;
    for (const auto& [seq, id] : c.batch) {
      batch.push_back(envelope(run, seq, "x", json{{"status", "running"}}));
      batch.back().event_id = id;
      batch.back().usage_delta = json{{"rollouts", 1}};
    }
    if (!c.error.empty()) {
      EXPECT_EQ(test::error_message([&] { service_.append(run, batch); }), c.error);
    } else {
      service_.append(run, batch);
    }
    Added added;
    for (const OptimizerEventEnvelope& e : service_.events_after(run, 3, std::nullopt)) {
      added.emplace_back(e.sequence_number, e.event_id.value_or(""));
    }
    EXPECT_EQ(added, c.added);
    // What is stored is folded: the run stands at its last event with its usage counted.
    const OptimizerRunRecord stored = service_.get_run(run);
    EXPECT_EQ(stored.cursor_seq, c.added.empty() ? 3u : c.added.back().first);
    EXPECT_EQ(stored.usage.rollouts, c.added.size());
    EXPECT_EQ(stored.status, c.added.empty() ? "queued" : "running");
  }
}

TEST_F(OptimizerServiceTest, AnEventThatIsNotStoredIsNotFolded) {
  new_run("r1");
  OptimizerEventEnvelope first = envelope("r1", 1, "a");
  first.event_id = "dup";
  first.usage_delta = json{{"rollouts", 2}};
  service_.append("r1", {first});
  OptimizerEventEnvelope again = first;
  again.sequence_number = 2;
  OptimizerRunRecord run = service_.append("r1", {again}).run;
  EXPECT_EQ(run.usage.rollouts, 2u);
  EXPECT_EQ(run.cursor_seq, 1u);
  EXPECT_EQ(service_.get_state("r1", "run.usage", std::nullopt).data["rollouts"], 2);
  EXPECT_TRUE(service_.has_event_id("r1", "dup"));
  EXPECT_TRUE(service_.append("r1", {envelope("r1", 3, "b")}).run.cursor_seq == 3);
  EXPECT_TRUE(service_.has_event_id("r1", "r1:3"));
  EXPECT_FALSE(service_.has_event_id("nobody", "r1:3"));
}

// Services number their events per run: the same ids in two runs are two runs' events, each
// stored and folded, however many.
TEST_F(OptimizerServiceTest, TwoRunsWithTheSameEventIdsKeepAllTheirEvents) {
  for (const std::string run : {"a", "b"}) {
    new_run(run);
    std::vector<OptimizerEventEnvelope> batch;
    for (std::uint64_t seq = 1; seq <= 5; ++seq) {
      OptimizerEventEnvelope e = envelope(run, seq, "rollout");
      e.event_id = "evt-" + std::to_string(seq);
      e.usage_delta = json{{"rollouts", 1}};
      batch.push_back(std::move(e));
    }
    OptimizerRunRecord stored = service_.append(run, batch).run;
    EXPECT_EQ(stored.cursor_seq, 5u) << run;
    EXPECT_EQ(stored.usage.rollouts, 5u) << run;
    EXPECT_EQ(service_.events_after(run, 0, std::nullopt).size(), 5u) << run;
    EXPECT_TRUE(service_.has_event_id(run, "evt-3")) << run;
  }
}

// A run that ended keeps its status and the time it ended, whatever is appended or written
// after: a later terminal event, a status in an event's own state, a worker's update.
TEST_F(OptimizerServiceTest, AnEndedRunKeepsItsEnding) {
  struct Case {
    const char* ending;
    const char* status;
  } cases[] = {{"optimizer.run.cancelled", "cancelled"},
               {"optimizer.run.failed", "failed"},
               {"optimizer.run.completed", "completed"},
               {"optimizer.run.interrupted", "interrupted"}};
  for (const Case& c : cases) {
    const std::string id = std::string("ended-") + c.status;
    new_run(id);
    service_.append(id, {envelope(id, 1, "optimizer.run.started"), envelope(id, 2, c.ending)});
    const OptimizerRunRecord ended = service_.get_run(id);
    ASSERT_EQ(ended.status, c.status);
    OptimizerRunRecord after = service_
                                   .append(id, {envelope(id, 3, "optimizer.run.completed"),
                                                envelope(id, 4, "optimizer.run.failed"),
                                                envelope(id, 5, "sft.training.started", {{"status", "running"}})})
                                   .run;
    EXPECT_EQ(after.status, c.status);
    EXPECT_EQ(after.finished_at, ended.finished_at);
    after = service_.update_run(id, [](OptimizerRunRecord& run) {
      run.status = "completed";
      run.finished_at = "2030-01-01T00:00:00+00:00";
    });
    EXPECT_EQ(after.status, c.status);
    EXPECT_EQ(after.finished_at, ended.finished_at);
    EXPECT_EQ(service_.get_state(id, "run.summary", std::nullopt), replay(id, 5)[0]) << c.status;
  }
}

// A run's ending is its last event: what comes with the ending in its batch (a failure's
// diagnostic) is stored, a later batch is not, whoever writes it, and the append counts it. A
// cancel that set the status, or a source's word that the run completed left to its worker, is
// no ending yet: the worker's last lines still come in before its own ending.
TEST_F(OptimizerServiceTest, NothingIsStoredAfterARunsEnding) {
  new_run("r");
  AppendOutcome outcome = service_.append("r", {envelope("r", 1, "optimizer.run.started"),
                                                envelope("r", 2, "optimizer.run.failed"),
                                                envelope("r", 3, "optimizer.recipe.diagnostic")});
  EXPECT_EQ(outcome.run.cursor_seq, 3u);
  EXPECT_EQ(outcome.after_ending, 0u);
  outcome = service_.append("r", {envelope("r", 4, "gepa.note"), envelope("r", 5, "optimizer.run.completed")});
  EXPECT_EQ(outcome.after_ending, 2u);
  EXPECT_EQ(outcome.run.cursor_seq, 3u);
  EXPECT_EQ(service_.events_after("r", 0, 2000).size(), 3u);
  EXPECT_TRUE(service_.holds_ending("r"));
  // Nor is what the application fetched of the run's state late, or a second ending.
  outcome = service_.append("r", {envelope("r", 4, "goex.state.batch.updated")});
  EXPECT_EQ(outcome.after_ending, 1u);
  EXPECT_EQ(service_.append("r", {envelope("r", 4, "optimizer.run.completed")}).after_ending, 1u);
  EXPECT_EQ(service_.get_run("r").cursor_seq, 3u);
  EXPECT_EQ(service_.get_run("r").status, "failed");

  new_run("w");
  auto [sender, receiver] = make_cancel_switch();
  service_.register_local_recipe("w", std::move(sender));
  service_.append("w", {envelope("w", 1, "optimizer.run.started")});
  EXPECT_EQ(service_.cancel("w").run.status, "cancelled");
  OptimizerEventEnvelope told = envelope("w", 2, "optimizer.run.completed");
  leave_completion_to_worker(told);
  outcome = service_.append("w", {told, envelope("w", 3, "gepa.note")});
  EXPECT_EQ(outcome.after_ending, 0u);
  EXPECT_EQ(outcome.run.cursor_seq, 3u);
  EXPECT_FALSE(service_.holds_ending("w"));
  EXPECT_EQ(service_.append("w", {envelope("w", 4, "optimizer.run.cancelled")}).run.cursor_seq, 4u);
  EXPECT_EQ(service_.append("w", {envelope("w", 5, "gepa.note")}).after_ending, 1u);
  EXPECT_EQ(service_.get_run("w").cursor_seq, 4u);
}

// A run ends only by its ending (an event, a cancel, a broken cap): an ordinary event that says
// "completed" leaves it running and cancellable while its worker lives, and whatever ended it,
// the stored run and its summary slice show one finish time.
TEST_F(OptimizerServiceTest, ARunEndsOnlyByItsEndingAndShowsOneFinishTime) {
  new_run("w");
  auto [sender, receiver] = make_cancel_switch();
  service_.register_local_recipe("w", std::move(sender));
  OptimizerEventEnvelope done = envelope("w", 2, "sft.model.materialized", {{"status", "completed"}});
  OptimizerEventEnvelope later = envelope("w", 3, "gepa.rollout");
  later.usage_delta = json{{"rollouts", 2}};
  OptimizerRunRecord run = service_.append("w", {envelope("w", 1, "optimizer.run.started"), done, later}).run;
  EXPECT_EQ(run.status, "running");
  EXPECT_FALSE(run.finished_at);
  EXPECT_EQ(run.usage.rollouts, 2u);  // later events still count
  run = service_.cancel("w").run;
  EXPECT_TRUE(receiver.cancelled());
  EXPECT_EQ(run.status, "cancelled");
  ASSERT_TRUE(run.finished_at);
  // The worker's own ending comes in afterwards, at its own time.
  run = service_.append("w", {envelope("w", 4, "optimizer.run.cancelled")}).run;

  new_run("capped");
  OptimizerRunRecord capped = service_.get_run("capped");
  capped.usage.extra["paidComputeApproval"] = {{"approvalId", "a"}, {"cap", {{"maxRollouts", 1}}}};
  service_.persist_run(capped);
  OptimizerEventEnvelope over = envelope("capped", 1, "gepa.rollout");
  over.usage_delta = json{{"rollouts", 2}};
  service_.append("capped", {over});

  new_run("ended");
  service_.append("ended", {envelope("ended", 1, "x", {{"status", "failed"}}), envelope("ended", 2, "optimizer.run.failed")});
  for (const std::string id : {"w", "capped", "ended"}) {
    const OptimizerRunRecord stored = service_.get_run(id);
    ASSERT_TRUE(stored.finished_at) << id;
    const json summary = service_.get_state(id, "run.summary", std::nullopt).data;
    EXPECT_EQ(summary["finishedAt"], *stored.finished_at) << id;
    EXPECT_EQ(summary["status"], stored.status) << id;
    EXPECT_EQ(replay(id, stored.cursor_seq)[0].data, summary) << id;
  }
  EXPECT_EQ(service_.get_run("ended").finished_at, envelope("ended", 2, "x").occurred_at);
}

TEST_F(OptimizerServiceTest, PersistKeepsTheFirstCreationTimeAndSendsNothing) {
  OptimizerRunRecord run = new_run("r1");
  run.objective = "o";
  service_.persist_run(run);
  run.created_at = "2030-01-01T00:00:00+00:00";
  run.objective.reset();
  EXPECT_EQ(service_.persist_run(run), run);
  EXPECT_EQ(service_.get_run("r1"), run);
  EXPECT_EQ(sql<std::string>("SELECT created_at FROM optimizer_runs WHERE id = ?1", "r1"), "2026-08-09T14:00:00+00:00");
  EXPECT_EQ(count("SELECT COUNT(*) FROM optimizer_runs WHERE id = ?1 AND objective IS NULL", "r1"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind LIKE ?1", "optimizer%"), 0);
  EXPECT_FALSE(channel_.second.try_recv());
  EXPECT_EQ(test::error_message([&] { service_.get_run("missing"); }), "optimizer run not found");
}

TEST_F(OptimizerServiceTest, EventReadsPageTheLog) {
  new_run("r1");
  std::vector<OptimizerEventEnvelope> batch;
  for (std::uint64_t s = 1; s <= 2100; ++s) batch.push_back(envelope("r1", s, "t"));
  service_.append("r1", batch);
  struct Case {
    std::uint64_t after;
    std::optional<std::int64_t> limit;
    std::size_t count;
  };
  for (const Case& c : std::vector<Case>{{0, std::nullopt, 500}, {0, 0, 1}, {0, -5, 1}, {0, 5000, 2000}, {2095, 10, 5}, {2100, std::nullopt, 0}}) {
    auto page = service_.events_after("r1", c.after, c.limit);
    ASSERT_EQ(page.size(), c.count) << c.after;
    if (!page.empty()) {
      EXPECT_EQ(page.front().sequence_number, c.after + 1);
    }
  }
  EXPECT_TRUE(service_.events_after("nobody", 0, std::nullopt).empty());
}

TEST_F(OptimizerServiceTest, ServesSlicesFromTheProjectionOrByReplay) {
  new_run("g");
  service_.append("g", {envelope("g", 1, "candidate.evaluated", {{"candidate_id", "c1"}, {"score", 0.5}})});
  OptimizerStateSlice cached = service_.get_state("g", "gepa.candidates", std::nullopt);
  EXPECT_EQ(cached.data, (json{{"candidates", {{{"candidate_id", "c1"}, {"id", nullptr}, {"score", 0.5}, {"sequence", 1}}}}}));
  EXPECT_EQ(service_.get_state("g", "gepa.candidates", 1), cached);

  // The stored log loses its event behind the service's back: the read at the cursor still
  // answers from the projection, the read at a given cursor replays what is stored.
  storage_.database.run([](storage::Connection& c) { c.execute("DELETE FROM optimizer_events WHERE optimizer_run_id = ?1", "g"); });
  EXPECT_EQ(service_.get_state("g", "gepa.candidates", std::nullopt), cached);
  EXPECT_EQ(service_.get_state("g", "gepa.candidates", 1).data, (json{{"candidates", json::array()}}));

  EXPECT_EQ(test::error_message([&] { service_.get_state("g", "sft.dataset", std::nullopt); }), "state slice not found: sft.dataset");
  EXPECT_EQ(test::error_message([&] { service_.get_state("g", "sft.dataset", 0); }), "state slice not found: sft.dataset");
  for (auto read : std::vector<std::function<void()>>{
           [&] { service_.get_state("nobody", "run.summary", std::nullopt); },
           [&] { service_.get_state_batch("nobody", std::nullopt, std::nullopt); },
           [&] { service_.project_slices("nobody", 0, std::nullopt); }}) {
    EXPECT_EQ(test::error_message(read), "optimizer run not found");
  }

  auto ids = [](const std::vector<OptimizerStateSlice>& slices) {
    std::vector<std::string> out;
    for (const auto& s : slices) out.push_back(s.slice_id);
    return out;
  };
  EXPECT_EQ(ids(service_.get_state_batch("g", std::vector<std::string>{"gepa.frontier", "run.summary", "run.summary", "nope"}, std::nullopt)),
            (std::vector<std::string>{"run.summary", "gepa.frontier"}));
  EXPECT_TRUE(service_.get_state_batch("g", std::vector<std::string>{}, std::nullopt).empty());
  EXPECT_EQ(service_.get_state_batch("g", std::nullopt, 0).size(), 9u);
}

// A long evaluation whose every line is a finished trial with its whole record: the projection
// kept for its slices holds what they sum up, not the log again, so it stays in memory (a read
// of the view's slices never replays the log) however long the run grows, and the slices of the
// whole log are still served, from the log.
TEST_F(OptimizerServiceTest, ALongRunsProjectionHoldsNoCopyOfItsLog) {
  new_run("e", "eval");
  constexpr std::uint64_t kTrials = 3000;
  const std::string padding(400, 'x');
  std::vector<OptimizerEventEnvelope> batch;
  for (std::uint64_t seq = 1; seq <= kTrials; ++seq) {
    const std::string id = "trial_" + std::to_string(seq);
    OptimizerEventEnvelope e = envelope("e", seq, "eval.trial.terminal", {{"message", "Trial " + id + " evaluated"}});
    e.item = json{{"id", id}, {"status", seq % 3 ? "evaluated" : "failed"}, {"raw", {{"trial_id", id}, {"notes", padding}}}};
    e.raw = json{{"seq", seq}, {"trial", *e.item}};
    batch.push_back(std::move(e));
    if (batch.size() == 500) service_.append("e", std::exchange(batch, {}));
  }
  // The bound holds far less than the log (about 3000 × 1 KB here).
  service_.limit_projection_cache(256 << 10);
  const json runtime = service_.get_state("e", "eval.runtime", std::nullopt).data;
  EXPECT_EQ(runtime["evaluated"], 2000);
  EXPECT_EQ(runtime["failed"], 1000);
  EXPECT_GT(service_.projection_cache_bytes(), 0u) << "the run's projection was not kept";
  EXPECT_LE(service_.projection_cache_bytes(), std::size_t{256 << 10});

  const std::vector<OptimizerStateSlice> logs =
      service_.get_state_batch("e", std::vector<std::string>{"run.logs", "eval.trials", "eval.runtime"}, std::nullopt);
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0].slice_id, "run.logs");
  EXPECT_EQ(logs[0].data["entries"].size(), kTrials);
  EXPECT_EQ(logs[0].data["entries"][kTrials - 1]["raw"]["seq"], kTrials);
  EXPECT_EQ(logs[2].slice_id, "eval.trials");
  EXPECT_EQ(logs[2].data["trials"].size(), kTrials);
  EXPECT_EQ(service_.get_state("e", "run.timeline", std::nullopt).data["events"].size(), kTrials);
  std::vector<OptimizerStateSlice> replayed = replay("e", kTrials);
  std::erase_if(replayed, [](const OptimizerStateSlice& s) {
    return s.slice_id != "run.logs" && s.slice_id != "eval.trials" && s.slice_id != "eval.runtime";
  });
  EXPECT_EQ(logs, replayed);
}

TEST_F(OptimizerServiceTest, SettlesCostsAndMarksPaidComputeCaps) {
  OptimizerRunRecord run = new_run("r1");
  auto with_usage = [](std::uint64_t seq, json usage) {
    OptimizerEventEnvelope e = envelope("r1", seq, "runtime.job.completed");
    e.usage_delta = std::move(usage);
    return e;
  };
  run = service_.append("r1", {with_usage(1, {{"cost_usd", 0.25}, {"prompt_tokens", 100}})}).run;
  EXPECT_EQ(run.usage.cost_usd, 0.25);
  EXPECT_EQ(run.usage.extra["costTelemetryComplete"], true);
  EXPECT_EQ(run.usage.prompt_tokens, 100u);
  run = service_.append("r1", {with_usage(2, {{"cost_usd", 0.5}})}).run;
  EXPECT_EQ(run.usage.cost_usd, 0.75);
  EXPECT_EQ(service_.get_state("r1", "run.usage", std::nullopt).data["costUsd"], 0.75);

  struct Cap {
    json cap;
    json usage;
    json reason;  // null: no mark
  };
  const std::vector<Cap> caps = {
      {{{"maxRollouts", 10}}, {{"rollouts", 10}}, nullptr},
      {{{"maxRollouts", 10}}, {{"rollouts", 11}}, "rollout_cap_exceeded"},
      {{{"maxCostUsdMicros", 2000000}}, {{"cost_usd", 2.0}}, nullptr},
      {{{"maxCostUsdMicros", 2000000}}, {{"cost_usd", 2.01}}, "cost_cap_exceeded"},
      {{{"maxRollouts", 10}, {"maxCostUsdMicros", 2000000}}, {{"rollouts", 11}, {"cost_usd", 2.01}}, "rollout_cap_exceeded"},
      {{{"maxRollouts", 10.5}, {"maxCostUsdMicros", "1"}}, {{"rollouts", 11}, {"cost_usd", 2.01}}, nullptr},
      {{{"maxCostUsdMicros", 1}}, {{"prompt_tokens", 5}}, nullptr},
  };
  for (const Cap& c : caps) {
    OptimizerRunRecord capped = run;
    capped.usage = OptimizerUsageSummary{};
    capped.usage.extra["paidComputeApproval"] = {{"approvalId", "a"}, {"cap", c.cap}};
    OptimizerEventEnvelope e = envelope("r1", 1, "t");
    e.usage_delta = c.usage;
    apply_event_to_run(capped, e);
    const json& receipt = capped.usage.extra["paidComputeApproval"];
    SCOPED_TRACE(c.usage.dump());
    if (c.reason.is_null()) {
      EXPECT_FALSE(receipt.contains("violationReason"));
    } else {
      EXPECT_EQ(receipt["violationReason"], c.reason);
      EXPECT_EQ(receipt["receiptViolation"], true);
    }
  }
}


// Random batches (duplicates, gaps, stale and foreign events, unknown types, every family) with
// the stored run changed between them: every slice served at the run's cursor, and at past
// cursors, is what a full replay of the stored log gives, and the run's usage is the usage slice.
TEST_F(OptimizerServiceTest, ServedSlicesAlwaysEqualAFullReplay) {
  std::mt19937 random(20261217);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::vector<std::string> types = {
      "candidate.evaluated", "candidate.accepted", "gepa.candidate.updated", "frontier.updated", "gepa.reflection",
      "goex.board.updated", "ro-ro.theme.updated", "goex.state.batch.updated", "sft.step.metrics",
      "sft.checkpoint.created", "sft.checkpoint.ready", "sft.checkpoint.promoted", "sft.heldout_eval.completed",
      "sft.dataset.validated", "sft.model.materialized", "eval.run.planned", "eval.trial.queued", "eval.trial.started",
      "eval.trial.terminal", "eval.candidate.scored", "eval.selection.completed", "optimizer.run.started",
      "optimizer.run.completed", "run.failed", "run.cancelled", "sft.training.paused", "mystery.type"};
  const std::vector<std::string> statuses = {"queued", "running", "paused", "cancelled", "completed", "failed"};
  auto value = [&]() -> json {
    switch (pick(6)) {
      case 0: return "c" + std::to_string(pick(4));
      case 1: return static_cast<int>(pick(5));
      case 2: return 0.25 * static_cast<double>(pick(8));
      case 3: return nullptr;
      case 4: return json{{"data", {{"tick", pick(9)}}}};
      default: return statuses[pick(statuses.size())];
    }
  };
  auto object = [&]() {
    static const std::vector<std::string> keys = {
        "candidate_id", "status", "best_candidate_id", "cells", "step", "train_loss", "trial_id", "id", "stage",
        "summary", "best_score", "evidenceDir", "message", "slices", "board", "themes", "examples", "selection",
        "planned_trials", "role"};
    json o = json::object();
    for (std::size_t n = pick(4); n > 0; --n) o[keys[pick(keys.size())]] = value();
    if (pick(6) == 0) {
      json themes = {{"themes", json::array({value()})}};
      o["slices"] = {{"board", value()}, {"themes", {{"data", themes}}}};
    }
    return o;
  };

  for (const std::string algorithm : {"gepa", "ro-ro", "sft", "eval", "other"}) {
    SCOPED_TRACE(algorithm);
    const std::string run_id = "run-" + algorithm;
    new_run(run_id, algorithm);
    std::uint64_t next = 1;
    for (int step = 0; step < 40; ++step) {
      OptimizerRunRecord stored = service_.get_run(run_id);
      next = std::max(next, stored.cursor_seq);
      if (pick(6) == 0) {
        // A control or another writer replaces the stored run between appends.
        stored.status = statuses[pick(statuses.size())];
        stored.summary = pick(2) ? json(value()) : json(object());
        if (pick(3) == 0) stored.started_at = "s" + std::to_string(step);
        service_.persist_run(stored);
      }
      std::vector<OptimizerEventEnvelope> batch, lates;
      for (std::size_t n = pick(5); n > 0; --n) {
        const bool late = pick(5) == 0;
        std::uint64_t seq = late ? 1 + pick(next) : (next += 1 + pick(3));
        OptimizerEventEnvelope e = envelope(run_id, seq, types[pick(types.size())], object());
        // A late event has an id, by which it is stored after the cursor (one without would fail),
        // and comes last: the numbers it takes there are not the batch's own.
        if (late) e.event_id = "late-" + std::to_string(step) + "-" + std::to_string(n);
        if (pick(3) == 0) e.snapshot = object();
        if (pick(3) == 0) e.item = pick(4) ? json(object()) : value();
        if (pick(4) == 0) e.usage_delta = json{{"rollouts", pick(3)}, {"cost_usd", 0.5}, {"prompt_tokens", pick(9)}};
        if (pick(8) == 0) e.event_id = "shared-id";  // only its first copy is ever stored
        if (pick(10) == 0) e.artifact_refs.push_back(value());
        (late ? lates : batch).push_back(std::move(e));
      }
      for (OptimizerEventEnvelope& e : lates) batch.push_back(std::move(e));
      if (pick(15) == 0) {
        batch.push_back(envelope("someone-else", next + 1, "x"));
        EXPECT_EQ(test::error_message([&] { service_.append(run_id, batch); }), "event optimizer_run_id mismatch");
      } else {
        service_.append(run_id, batch);
      }

      OptimizerRunRecord run = service_.get_run(run_id);
      std::vector<OptimizerStateSlice> expected = replay(run_id, run.cursor_seq);
      std::vector<OptimizerStateSlice> served = service_.get_state_batch(run_id, std::nullopt, std::nullopt);
      ASSERT_EQ(served.size(), expected.size());
      for (std::size_t i = 0; i < served.size(); ++i) {
        ASSERT_EQ(served[i].serialize(), expected[i].serialize()) << "step " << step;
      }
      // The slices the projection kept in memory serves (all but those of the whole log).
      std::vector<std::string> kept_ids;
      std::vector<OptimizerStateSlice> kept = expected;
      std::erase_if(kept, [](const OptimizerStateSlice& s) { return is_log_slice(s.slice_id); });
      for (const OptimizerStateSlice& s : kept) kept_ids.push_back(s.slice_id);
      EXPECT_EQ(service_.get_state_batch(run_id, kept_ids, std::nullopt), kept) << "step " << step;
      const OptimizerStateSlice& one = expected[pick(expected.size())];
      EXPECT_EQ(service_.get_state(run_id, one.slice_id, std::nullopt), one);
      json usage;
      to_json(usage, run.usage);
      EXPECT_EQ(expected[2].data, usage) << "step " << step;
      const std::uint64_t past = pick(static_cast<std::size_t>(run.cursor_seq) + 1);
      EXPECT_EQ(service_.get_state_batch(run_id, std::nullopt, past), replay(run_id, past));
    }
  }

  // Two writers at once on one run, each numbering its own events: every event is kept. And more
  // runs than projections kept in memory.
  new_run("busy", "gepa");
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (std::uint64_t i = 1; i <= 40; ++i) {
        OptimizerEventEnvelope e = envelope("busy", i, "candidate.evaluated", {{"candidate_id", "c" + std::to_string(i % 3)}});
        e.event_id = "w" + std::to_string(w) + "-" + std::to_string(i);
        service_.append("busy", {e});
        service_.get_state("busy", "gepa.candidates", std::nullopt);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(service_.event_ids("busy").size(), 80u);
  // The projections kept stay within their byte bound, which here holds a few runs.
  service_.limit_projection_cache(64 << 10);
  for (std::size_t i = 0; i < 40; ++i) {
    const std::string id = "many-" + std::to_string(i);
    new_run(id, "sft");
    std::vector<OptimizerEventEnvelope> batch;
    for (std::uint64_t seq = 1; seq <= 20; ++seq) batch.push_back(envelope(id, seq, "sft.step.metrics", {{"step", seq}}));
    service_.append(id, batch);
    service_.get_state(id, "sft.training_curves", std::nullopt);
    service_.append(id, {envelope(id, 21, "sft.step.metrics", {{"step", 21}})});
    ASSERT_LE(service_.projection_cache_bytes(), std::size_t{64 << 10}) << id;
  }
  EXPECT_GT(service_.projection_cache_bytes(), 0u);
  for (const std::string id : {"busy", "many-0", "run-gepa"}) {
    OptimizerRunRecord run = service_.get_run(id);
    EXPECT_EQ(service_.get_state_batch(id, std::nullopt, std::nullopt), replay(id, run.cursor_seq)) << id;
  }
}

}  // namespace
}  // namespace orvex::optimizers
