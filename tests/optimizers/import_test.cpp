// OptimizerService::import_local on a real store: the run built from a feed and folded, its live
// visual and edges, importing a feed again, the hosted state batch of a ro-ro run, and what a
// failing import leaves behind.
#include "optimizers/runs_fixture.h"
#include "support/errors.h"
#include "support/fake_optimizer_services.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace orvex::optimizers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kGepaFeed =
    "{\"event_type\": \"gepa.run.started\"}\n"
    "{\"event_type\": \"gepa.rollout\", \"payload\": {\"prompt_tokens\": 100, \"completion_tokens\": 20, \"rollouts\": 2}}\n"
    "\n"
    "{\"event_type\": \"gepa.run.finished\"}\n";

const std::string kRoRoFeed = "{\"event_type\": \"theme.added\", \"theme\": \"doors\"}\n";

class ImportLocalTest : public RunsTest {
 protected:
  static OptimizerImportLocalRequest request(const fs::path& path, std::optional<bool> open_visual = std::nullopt) {
    OptimizerImportLocalRequest r;
    r.path = path.string();
    r.open_visual = open_visual;
    return r;
  }
  std::int64_t runs() { return *sql<std::int64_t>("SELECT COUNT(*) FROM optimizer_runs"); }
  std::int64_t events_of(const std::string& run, const std::string& type) {
    return *sql<std::int64_t>("SELECT COUNT(*) FROM optimizer_events WHERE optimizer_run_id = ?1 AND event_type = ?2",
                              run, type);
  }

  test::TempDir dir_;
};

// A feed cannot write what only the application writes: the keys of a prepared run that an
// event's snapshot carries never reach the run's summary or its summary slice, and the import's
// own bookkeeping stays, so the feed can be imported again.
TEST_F(ImportLocalTest, AFeedCannotSetTheApplicationsSummaryKeys) {
  const json forged = {{"recipeId", "gepa.banking77.smoke.v1"},
                       {"runDirectory", (dir_ / "forged").string()},
                       {"preparationDigest", "sha256:0"},
                       {"capabilitiesDigest", "sha256:1"},
                       {"recipeConfigDigest", "sha256:2"},
                       {"visualReadyReceipt", {{"visualId", "v"}}},
                       {"importedFrom", "/elsewhere"},
                       {"limits", {{"maxCostUsd", 0.01}, {"maxTotalRollouts", 1}}},
                       {"proposerModel", "gpt-5.6-luna"}};
  test::spit(dir_ / "forged.jsonl",
             json{{"schema_version", "optimizer_event.v1"}, {"sequence_number", 1}, {"type", "gepa.run.started"},
                  {"snapshot", {{"summary", forged}}}}.dump() + "\n");
  const OptimizerRunRecord run = service_.import_local(request(dir_ / "forged.jsonl", false)).run;
  const json expected = {{"importedFrom", fs::canonical(dir_ / "forged.jsonl").string()},
                         {"limits", forged["limits"]},
                         {"proposerModel", "gpt-5.6-luna"}};
  EXPECT_EQ(run.summary, expected);
  EXPECT_EQ(service_.get_state(run.id, "run.summary", std::nullopt).data["summary"], expected);
  EXPECT_EQ(service_.import_local(request(dir_ / "forged.jsonl", false)).run.summary, expected);
}

TEST_F(ImportLocalTest, AWorkspaceFolderBecomesAFoldedRunWithItsVisual) {
  test::spit(dir_ / "ws" / "runs" / "run-a" / "artifacts" / "events.jsonl", kGepaFeed);
  test::spit(dir_ / "ws" / "runs" / "run-b" / "artifacts" / "events.optimizer.jsonl", kGepaFeed);
  const std::string feed = (fs::canonical(dir_ / "ws") / "runs/run-b/artifacts/events.optimizer.jsonl").string();

  // A create naming a local path imports it, whatever its source says.
  OptimizerCreateRequest create;
  create.local_path = (dir_ / "ws").string();
  create.source = "cloud";
  create.session_ref = "s-1";
  RunOutcome out = service_.create(create);

  EXPECT_EQ(out.run.id, "run-b");
  EXPECT_EQ(out.run.algorithm_id, "gepa");
  EXPECT_EQ(out.run.source, "local");
  EXPECT_EQ(out.run.status, "completed");
  EXPECT_EQ(out.run.cursor_seq, 3u);  // three events; the feed's blank line is no event
  EXPECT_EQ(out.run.usage.prompt_tokens, 100u);
  EXPECT_EQ(out.run.usage.rollouts, 2u);
  EXPECT_EQ(out.run.session_ref, "s-1");
  EXPECT_EQ(out.run.objective, "imported from " + feed);
  EXPECT_EQ(out.run.summary, (json{{"importedFrom", feed}}));
  ASSERT_EQ(out.run.input_refs.size(), 1u);
  EXPECT_EQ(out.run.input_refs[0].kind, "local_path");
  EXPECT_EQ(out.run.input_refs[0].id, feed);
  EXPECT_EQ(out.run.input_refs[0].role, "event_feed");
  EXPECT_EQ(out.run.input_refs[0].title, "Local optimizer workspace");
  EXPECT_EQ(out.run.capabilities, OptimizerCapabilities::for_algorithm("gepa"));
  ASSERT_EQ(out.run.visual_refs.size(), 1u);
  ASSERT_TRUE(out.event);
  EXPECT_EQ(out.event->kind, "optimizer.run.updated");  // the append's, though a visual was opened
  EXPECT_EQ(service_.get_run("run-b"), out.run);
  EXPECT_EQ(count("SELECT COUNT(*) FROM optimizer_relationships WHERE from_id = ?1 AND edge = 'started_from'", "run-b"), 1);
  EXPECT_EQ(journaled("visual.show").size(), 1u);
}

TEST_F(ImportLocalTest, FailingImportsLeaveNoRun) {
  struct Case {
    std::string file;  // written under the folder "ws"
    std::string feed;
    fs::path typed;    // what the caller names
    std::string message;
  };
  const fs::path ws = dir_ / "ws";
  fs::create_directories(ws);
  const std::vector<Case> cases = {
      {"feed.jsonl", "[1]\n7\n\"text\"\n", ws / ".." / "ws" / "feed.jsonl",
       "no normalizable events found at " + (ws / ".." / "ws" / "feed.jsonl").string()},
      // The events of one feed may not name two runs.
      {"events.jsonl", "{\"event_type\": \"a\", \"run_id\": \"one\"}\n{\"event_type\": \"b\", \"run_id\": \"two\"}\n", ws,
       "event optimizer_run_id mismatch"},
      {"events.jsonl", "{\"event_type\": \"a\", \"run_id\": \"one\"}\n{\"event_type\": \"b\"}\n", ws,
       "event optimizer_run_id mismatch"},
      {"feed.jsonl", "\n\n", ws / "feed.jsonl", "local optimizer event feed is empty: " + (fs::canonical(ws) / "feed.jsonl").string()},
      // The run id a feed names follows the one rule of run ids.
      {"feed.jsonl", "{\"event_type\": \"a\", \"run_id\": \"..\"}\n", ws / "feed.jsonl", "invalid optimizer run id"},
      {"feed.jsonl", "{\"event_type\": \"a\", \"run_id\": \"a/b\"}\n", ws / "feed.jsonl", "invalid optimizer run id"},
      {"feed.jsonl", "{\"event_type\": \"a\", \"run_id\": \"x\\u202e\"}\n", ws / "feed.jsonl", "invalid optimizer run id"},
      {"feed.jsonl", "{\"event_type\": \"a\", \"run_id\": \"" + std::string(100000, 'r') + "\"}\n", ws / "feed.jsonl",
       "invalid optimizer run id"},
  };
  for (const Case& c : cases) {
    test::spit(ws / c.file, c.feed);
    EXPECT_EQ(test::error_message([&] { service_.import_local(request(c.typed)); }), c.message) << c.feed.substr(0, 80);
    EXPECT_EQ(runs(), 0) << c.feed.substr(0, 80);
    fs::remove(ws / c.file);
  }
}

TEST_F(ImportLocalTest, ImportingAgainStartsTheRunOverFromItsFeed) {
  test::spit(dir_ / "feed.jsonl", kGepaFeed);
  OptimizerRunRecord first = service_.import_local(request(dir_ / "feed.jsonl")).run;
  OptimizerRunRecord again = service_.import_local(request(dir_ / "feed.jsonl")).run;
  EXPECT_EQ(again.id, "feed");
  EXPECT_EQ(again.status, first.status);
  EXPECT_EQ(again.cursor_seq, first.cursor_seq);
  EXPECT_EQ(again.usage, first.usage);
  EXPECT_EQ(again.visual_refs, first.visual_refs);  // the same visual, not a second one
  EXPECT_EQ(count("SELECT COUNT(*) FROM optimizer_events WHERE optimizer_run_id = ?1", "feed"), 3);

  // A feed that grew is read afresh.
  test::spit(dir_ / "feed.jsonl", kGepaFeed + "{\"event_type\": \"gepa.rollout\", \"payload\": {\"rollouts\": 5}}\n");
  EXPECT_EQ(service_.import_local(request(dir_ / "feed.jsonl", false)).run.usage.rollouts, 7u);

  // A run that was not imported is never replaced by an import.
  OptimizerRunRecord taken = plain("taken");
  test::spit(dir_ / "taken.jsonl", kGepaFeed);
  EXPECT_EQ(test::error_message([&] { service_.import_local(request(dir_ / "taken.jsonl")); }),
            "optimizer run `taken` already exists");
  EXPECT_EQ(service_.get_run("taken"), taken);
}

// The live visual reads a history without holes; a blank line in the feed leaves none.
TEST_F(ImportLocalTest, AFeedWithBlankLinesIsNumberedWithoutHoles) {
  test::spit(dir_ / "gaps.jsonl", "\n{\"event_type\": \"a\"}\n\n\n{\"event_type\": \"b\"}\n  \n{\"event_type\": \"c\"}\n");
  OptimizerRunRecord run = service_.import_local(request(dir_ / "gaps.jsonl", false)).run;
  std::vector<std::uint64_t> numbers;
  for (const OptimizerEventEnvelope& e : service_.events_after("gaps", 0, std::nullopt)) numbers.push_back(e.sequence_number);
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(run.cursor_seq, 3u);
}

// An imported run is known by the feed it came from: another workspace's folder of the same
// name does not replace it, and a feed whose events carry a summary can be imported again.
TEST_F(ImportLocalTest, ImportedRunsAreKnownByTheirSource) {
  const std::string summarized =
      json{{"schema_version", "optimizer_event.v1"}, {"sequence_number", 1}, {"algorithm_id", "gepa"},
           {"type", "gepa.run.started"}, {"occurred_at", "2026-01-01T00:00:01Z"}, {"delta", json::object()},
           {"snapshot", {{"summary", {{"note", "mine"}}}}}}
          .dump() +
      "\n";
  test::spit(dir_ / "one" / "exp" / "events.jsonl", summarized);
  test::spit(dir_ / "two" / "exp" / "events.jsonl", kGepaFeed);
  OptimizerRunRecord first = service_.import_local(request(dir_ / "one" / "exp", false)).run;
  EXPECT_EQ(first.id, "exp");
  EXPECT_EQ(first.summary["note"], "mine");
  EXPECT_EQ(service_.import_local(request(dir_ / "one" / "exp", false)).run.cursor_seq, 1u);

  const std::string message = test::error_message([&] { service_.import_local(request(dir_ / "two" / "exp", false)); });
  EXPECT_EQ(message, "optimizer run `exp` already exists, imported from " +
                         (fs::canonical(dir_ / "one" / "exp") / "events.jsonl").string());
  EXPECT_EQ(service_.get_run("exp").summary["note"], "mine");
  EXPECT_EQ(count("SELECT COUNT(*) FROM optimizer_events WHERE optimizer_run_id = ?1", "exp"), 1);
}

// A folder whose canonical events name their run imports as the file itself does.
TEST_F(ImportLocalTest, AFolderOfCanonicalEventsNamingTheirRunImports) {
  std::string feed;
  for (int n = 1; n <= 3; ++n) {
    feed += json{{"schema_version", "optimizer_event.v1"}, {"event_id", "e" + std::to_string(n)},
                 {"sequence_number", n},                 {"optimizer_run_id", "named-run"},
                 {"algorithm_id", "gepa"},               {"type", n == 3 ? "optimizer.run.completed" : "gepa.step"},
                 {"occurred_at", "2026-01-01T00:00:0" + std::to_string(n) + "Z"}, {"delta", json::object()}}
                .dump() +
            "\n";
  }
  test::spit(dir_ / "workspace" / "events.jsonl", feed);
  OptimizerRunRecord run = service_.import_local(request(dir_ / "workspace", false)).run;
  EXPECT_EQ(run.id, "named-run");
  EXPECT_EQ(run.status, "completed");
  EXPECT_EQ(run.cursor_seq, 3u);
}

TEST_F(ImportLocalTest, ARoRoFeedGetsOneStateBatchWhenTheServiceAnswers) {
  test::FakeExplorationService exploration;
  exploration.set_state_batch("vask-1", json{{"slices", {{"board", {{"cells", 2}}}}}, {"run", "dropped"}});
  test::spit(dir_ / "vask-1" / "artifacts" / "events.jsonl", kRoRoFeed);
  test::spit(dir_ / "vask-2" / "artifacts" / "events.jsonl", kRoRoFeed);
  roots_.env().set("ORVEX_OPTIMIZERS_BETA_URL", exploration.base_url());
  roots_.env().set("OPTIMIZERS_BETA_SERVICE_TOKEN", test::FakeExplorationService::kToken);

  OptimizerRunRecord run = service_.import_local(request(dir_ / "vask-1", false)).run;
  EXPECT_EQ(run.algorithm_id, "ro-ro");
  EXPECT_EQ(events_of("vask-1", "goex.state.batch.updated"), 1);
  std::vector<OptimizerEventEnvelope> stored = service_.events_after("vask-1", 1, std::nullopt);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].snapshot, (json{{"slices", {{"board", {{"cells", 2}}}}}, {"status", "succeeded"}}));
  EXPECT_EQ(run, service_.get_run("vask-1"));
  EXPECT_EQ(run.cursor_seq, 2u);
  test::RecordedRequest asked = exploration.server().requests().back();
  EXPECT_EQ(asked.target, "/v1/runs/vask-1/state/batch?slices=board,themes,candidates,frontier,data-engine,agents");
  EXPECT_EQ(asked.header("authorization"), std::string("Bearer ") + test::FakeExplorationService::kToken);

  // A finished feed ends the run with the service's own ending; the state batch the application
  // fetched after it is its own record and is stored too.
  exploration.set_state_batch("vask-3", json{{"slices", {{"board", {{"cells", 5}}}}}});
  test::spit(dir_ / "vask-3" / "artifacts" / "events.jsonl", kRoRoFeed + "{\"event_type\": \"goex.run_finished\"}\n");
  run = service_.import_local(request(dir_ / "vask-3", false)).run;
  EXPECT_EQ(run.status, "completed");
  std::vector<std::string> types;
  for (const OptimizerEventEnvelope& e : service_.events_after("vask-3", 0, std::nullopt)) types.push_back(e.event_type);
  EXPECT_EQ(types, (std::vector<std::string>{"ro-ro.theme.added", "goex.run_finished", "goex.state.batch.updated"}));
  EXPECT_EQ(run.cursor_seq, 3u);

  // A service that does not answer, or none configured, leaves the run without a state batch.
  roots_.env().set("ORVEX_OPTIMIZERS_BETA_URL", "http://127.0.0.1:1");
  EXPECT_EQ(service_.import_local(request(dir_ / "vask-2", false)).run.cursor_seq, 1u);
  roots_.env().unset("OPTIMIZERS_BETA_SERVICE_TOKEN");
  EXPECT_EQ(service_.import_local(request(dir_ / "vask-2", false)).run.cursor_seq, 1u);
  EXPECT_EQ(events_of("vask-2", "goex.state.batch.updated"), 0);
}

}  // namespace
}  // namespace orvex::optimizers
