// Local evaluation against our stand-in runtime module (tests/optimizers/fake_runtime), run by
// the real python3 through the interpreter that eval.toml names: the interpreter choice, the
// command line's failures, the readiness cache, the catalog and the algorithm entry, the event
// mapping, the paid-compute bounds, and whole runs through the family table (completed, failed,
// paused, cancelled and killed).
#include "optimizers/eval_recipes/cli.h"
#include "optimizers/eval_recipes/events.h"
#include "optimizers/eval_recipes/mapping.h"
#include "optimizers/eval_recipes/start.h"
#include "optimizers/eval_recipes/worker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <sstream>

#include "config/config_file.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "optimizers/eval_candidates/eval_candidates.h"
#include "optimizers/manager/manager.h"
#include "optimizers/runs/child_output.h"
#include "optimizers/runs/fold.h"
#include "optimizers/runs/recipe_start.h"
#include "optimizers/runs_fixture.h"
#include "scope/operations.h"
#include "session/persistence.h"
#include "support/approval_resolver.h"
#include "support/errors.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/small_disk.h"
#include "support/source_paths.h"

namespace orvex::optimizers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace eval_recipes;

constexpr auto kSlow = std::chrono::seconds(60);

// Whether the process that had `pid` when it started at `started` still runs, and not another that
// took its id since (ids come round within seconds on a machine that starts many processes).
bool still_running(pid_t pid, std::optional<std::uint64_t> started) {
  return process_running(pid) && process_start_ticks(pid) == started;
}

class EvalRecipesTest : public RunsTest {
 protected:
  EvalRecipesTest() {
    // The interpreter eval.toml names: python3 with our stand-in package on its path.
    fs::create_directories(roots_.root() / "bin");
    python_ = roots_.root() / "bin" / "python3";
    test::spit(python_, "#!/bin/sh\nPYTHONPATH='" + std::string(test::fake_optimizer_runtime()) + "' exec python3 \"$@\"\n");
    fs::permissions(python_, fs::perms::owner_all);
    fs::create_directories(config_path().parent_path());
    test::spit(config_path(), "[runtime]\npython = '" + python_.string() + "'\n");
    fs::create_directories(eval_home());
  }
  ~EvalRecipesTest() override {
    // Every worker has let go of its run before the service goes.
    for (const std::string& id : started_) {
      EXPECT_TRUE(test::eventually([&] { return !service_.has_local_recipe(id); }, kSlow)) << id;
    }
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(eval_home(), ignored)) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }

  // A free evaluation run `id` in `folder`, recorded as running, as a worker leaves it at a kill.
  void running_run_in(const std::string& id, const fs::path& folder) {
    OptimizerCreateRequest create;
    create.id = id;
    create.algorithm_id = "eval";
    create.open_visual = false;
    create.summary = json{{"recipeId", std::string(kFreeRecipeId)}, {"runDirectory", folder.string()}};
    service_.create_internal(create);
    service_.update_run(id, [](OptimizerRunRecord& run) { run.status = "running"; });
  }
  void scenario(const json& plan) { test::spit(eval_home() / "fake_eval_scenario.json", plan.dump()); }
  std::size_t calls(const std::string& name) {
    std::size_t n = 0;
    const std::string log = read_file_if_exists(eval_home() / "fake_eval_calls.log").value_or("");
    for (std::size_t at = log.find(name + "\n"); at != std::string::npos; at = log.find(name + "\n", at + 1)) ++n;
    return n;
  }

  // A staged set of `count` candidates, the first the baseline.
  std::string staged(std::size_t count) {
    session::SessionCreate conversation;
    conversation.id = "s1";
    conversation.title = "Evaluation";
    session::SessionService(storage_.database).create_or_update(conversation);
    const fs::path workspace = roots_.root() / "workspace";
    scope::provision(storage_.database, "s1", (fs::create_directories(workspace), workspace.string()));
    eval_candidates::EvalStageCandidatesRequest request{"s1", {}};
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = "p" + std::to_string(i) + ".py";
      test::spit(workspace / name, "class Policy: pass  # " + name + "\n");
      request.candidates.push_back({name, name, std::nullopt, std::nullopt, i == 0});
    }
    return eval_candidates::stage(storage_.database, request)["id"];
  }

  // The evaluation family with its own readiness cache and a short kill grace (unless a test
  // needs the runtime to end by itself, however busy the machine).
  void use_family(std::chrono::milliseconds kill_grace = std::chrono::milliseconds(100),
                  std::uint64_t output_bound = EvalSettings{}.output_bound,
                  const std::function<void(EvalSettings&)>& change = {}) {
    EvalSettings settings;
    settings.readiness = std::make_shared<PreflightCache>();
    settings.kill_grace = kill_grace;
    settings.tick = std::chrono::milliseconds(20);
    settings.output_bound = output_bound;
    if (change) change(settings);
    service_.use_recipe_families({family(settings)});
  }
  // A service as the next start of the application makes it, with the evaluation family.
  OptimizerService restarted() {
    OptimizerService next{storage_.database,
                          storage::EventJournal(storage_.database, session::ensure_placeholder_session), &visuals_,
                          channel_.first, manager_};
    EvalSettings settings;
    settings.readiness = std::make_shared<PreflightCache>();
    next.use_recipe_families({family(settings)});
    return next;
  }
  // The ids of the run's events that carry the runtime's lines, in order.
  std::vector<std::string> line_ids(const std::string& run_id) {
    std::vector<std::string> ids;
    for (const OptimizerEventEnvelope& e : events(run_id)) {
      if (e.event_id && e.event_id->find(":eval:") != std::string::npos) ids.push_back(*e.event_id);
    }
    return ids;
  }

  OptimizerRunRecord start_fixture(const std::string& set_id) {
    OptimizerRecipeRunRequest request;
    request.recipe_id = std::string(kFreeRecipeId);
    request.candidate_set_id = set_id;
    request.open_visual = false;
    OptimizerRunRecord run = service_.start_recipe(request).run;
    started_.push_back(run.id);
    return run;
  }
  bool ends(const std::string& run_id, const std::string& status) {
    return test::eventually([&] { return service_.get_run(run_id).status == status; }, kSlow);
  }
  std::vector<OptimizerEventEnvelope> events(const std::string& run_id) {
    std::vector<OptimizerEventEnvelope> all;
    for (std::uint64_t after = 0;;) {
      std::vector<OptimizerEventEnvelope> page = service_.events_after(run_id, after, 2000);
      if (page.empty()) return all;
      after = page.back().sequence_number;
      for (OptimizerEventEnvelope& e : page) all.push_back(std::move(e));
    }
  }
  // What a streaming runtime says it wrote into its output so far (WRITTEN), in order; a line it
  // is still writing is not yet there.
  std::vector<json> written(const std::string& run_id) {
    std::vector<json> lines;
    const std::string text = read_file_if_exists(eval_home() / "runs" / run_id / "WRITTEN").value_or("");
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(orvex::json::parse_value(text.substr(at, end - at)));
    }
    return lines;
  }
  fs::path python_;
  std::vector<std::string> started_;
};

TEST_F(EvalRecipesTest, TheInterpreterComesFromTheFirstPythonLine) {
  EXPECT_EQ(resolve_python(), python_);
  const struct {
    std::string config;
    std::string outcome;
  } cases[] = {
      {"python_bin=\"x\"\n", config_path().string() + " sets python = x but that interpreter does not exist"},
      {"python\npython = \"" + python_.string() + "\"\r\n", python_.string()},
      {"python = '/nowhere/python3'\n", config_path().string() + " sets python = /nowhere/python3 but that interpreter does not exist"},
      {"name = 1\n",
       "the local Optimizers runtime is not installed; install it under " +
           (roots_.root() / "runtime/optimizers/bin/python3").string() + " or set python = \"\u2026\" in " +
           config_path().string()},
  };
  for (const auto& c : cases) {
    test::spit(config_path(), c.config);
    const std::string got = test::error_message([&] { resolve_python(); });
    EXPECT_EQ(got == test::kNoError ? resolve_python().string() : got, c.outcome) << c.config;
  }

  // No interpreter: the five recipes, offline, each with its title.
  const std::vector<json> offline = recipe_catalog();
  ASSERT_EQ(offline.size(), 5u);
  EXPECT_EQ(offline[0]["title"], "Fixture policy eval \u00b7 smoke");
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(offline[i], json({{"id", kRecipeIds[i]}, {"title", kRecipeTitles[i]}, {"algorithmId", "eval"},
                                {"availability", "unavailable"},
                                {"availabilityReason", "the local Optimizers runtime is not installed"}}));
  }

  // Once the optimizer plugin has installed its runtime, its interpreter serves evaluation too.
  roots_.env().set("ORVEX_OPTIMIZER_FIXTURE_INSTALL", "1");
  manager::OptimizerManager::create()->install_version("0.2.14");
  const fs::path installed = manager::OptimizerManager::default_home() / "versions/0.2.14/runtime/bin/python";
  fs::copy_file(python_, installed);
  EXPECT_EQ(resolve_python(), installed);
  EXPECT_EQ(recipe_catalog().front()["availability"], "available");
  // The managed runtime's own folder still comes first.
  const fs::path managed = roots_.root() / "runtime/optimizers/bin/python3";
  fs::create_directories(managed.parent_path());
  fs::copy_file(python_, managed);
  EXPECT_EQ(resolve_python(), managed);
}

TEST_F(EvalRecipesTest, CommandLineFailuresBecomeOfflineEntriesAndUnavailableAlgorithms) {
  // Unknown ids, ids of other types and entries without id are dropped; the rest keep order and keys.
  scenario({{"recipes", {{{"id", "eval.craftax.llm-policy.smoke.v1"}, {"extra", 1}}, {{"id", "eval.other"}}, {{"id", 3}},
                         {{"title", "x"}}, {{"id", "eval.fixture.policy-smoke.v1 "}}, {{"id", "eval.fixture.policy-smoke.v1"}}}}});
  EXPECT_EQ(recipe_catalog(), (std::vector<json>{{{"id", "eval.craftax.llm-policy.smoke.v1"}, {"extra", 1}},
                                                 {{"id", "eval.fixture.policy-smoke.v1"}}}));
  scenario({{"recipes", "none"}});
  EXPECT_TRUE(recipe_catalog().empty());

  // The readiness report decides the algorithm entry; each case gets a fresh cache.
  const struct {
    json plan;
    std::string availability;
    std::string reason_start;
  } cases[] = {
      {{{"doctor", {{"ready", true}}}}, "available", ""},
      {{{"doctor", {{"ready", "yes"}}}}, "unavailable", "no eval target image is pinned yet"},
      {{{"doctor", {{"ready", false}}}},
       "unavailable",
       "eval_cli_not_ready: valid readiness report from exit status: 0; stdout=\"{\\\"ready\\\": false}\\n\"; stderr=\"\""},
      {{{"doctor", {{"ready", true}}}, {"doctor_exit", 3}}, "unavailable",
       "eval_cli_non_zero_exit: status=exit status: 3; stdout=\"{\\\"ready\\\": true}\\n\"; stderr=\"\""},
  };
  for (const auto& c : cases) {
    scenario(c.plan);
    PreflightCache cache;
    const json entry = algorithm_entry(&cache);
    EXPECT_EQ(entry["availability"], c.availability) << c.plan;
    if (c.availability == "available") {
      EXPECT_EQ(entry, json({{"id", "eval"}, {"title", "Eval"}, {"source", "local"},
                             {"description", "Score staged policy candidates against a pinned evaluation container, locally"},
                             {"availability", "available"}, {"availabilityReason", nullptr}}));
    } else {
      EXPECT_EQ(entry["availabilityReason"], c.reason_start) << c.plan;
    }
  }
  // The not-ready text also takes the catalog offline.
  scenario({{"recipes_document", {{"ready", false}}}});
  const std::vector<json> offline = recipe_catalog();
  ASSERT_EQ(offline.size(), 5u);
  EXPECT_TRUE(std::string(offline[4]["availabilityReason"]).starts_with("eval_cli_not_ready: ")) << offline[4];

  // Output that is not one JSON document.
  EXPECT_EQ(test::error_message([&] { run_cli(python_, {"unknown", "--home", eval_home().string(), "--json"}); }),
            "eval_cli_unparseable_stdout: status=exit status: 64; parse=" +
                test::error_message([] { orvex::json::parse_value(""); }) +
                "; stdout=\"\"; stderr=\"unknown command unknown\\n\"");

  // An interpreter that works without end stops at its CPU budget, one that only waits at the
  // backstop on the clock.
  using std::chrono::milliseconds;
  const fs::path busy = roots_.root() / "bin" / "busy";
  const fs::path idle = roots_.root() / "bin" / "idle";
  test::spit(busy, "#!/bin/sh\nwhile :; do :; done\n");
  test::spit(idle, "#!/bin/sh\nexec sleep 600\n");
  for (const fs::path& program : {busy, idle}) fs::permissions(program, fs::perms::owner_all);
  const std::vector<std::string> doctor{"doctor", "--home", eval_home().string(), "--json"};
  EXPECT_EQ(test::error_message([&] { run_cli(busy, doctor, WorkLimit{milliseconds(200), std::chrono::minutes(10)}); }),
            "the local eval CLI used 200 ms of CPU time without answering");
  EXPECT_EQ(test::error_message([&] { run_cli(idle, doctor, WorkLimit{std::chrono::minutes(10), milliseconds(200)}); }),
            "the local eval CLI did not answer within 200 ms");

  // Bounding counts characters, not bytes.
  const std::string exact(2000, 'x');
  EXPECT_EQ(bounded_cli_text(exact), exact);
  EXPECT_EQ(bounded_cli_text(exact + "\xc3\xa9"), exact + "\u2026 (truncated)");
  EXPECT_EQ(bounded_cli_text("a\xff"), "a\ufffd");
}

TEST_F(EvalRecipesTest, TheReadinessReportIsKeptTwentySecondsFailuresToo) {
  ManualClock clock;
  PreflightCache cache(clock);
  scenario({{"doctor", {{"ready", true}}}, {"doctor_exit", 3}});
  const std::string failure = cache.check().failure;
  EXPECT_TRUE(failure.starts_with("eval_cli_non_zero_exit")) << failure;
  clock.advance(std::chrono::seconds(5));
  scenario({{"doctor", {{"ready", true}}}});
  EXPECT_EQ(cache.check().failure, failure);
  EXPECT_EQ(calls("doctor"), 1u);
  clock.advance(std::chrono::seconds(15));
  EXPECT_EQ(cache.check().report, json({{"ready", true}}));
  EXPECT_EQ(calls("doctor"), 2u);
}

TEST(EvalEventMapping, WorkerEventsBecomeRunEvents) {
  const struct {
    json event;
    std::optional<std::string> type;
    std::string level;
    json delta;
  } cases[] = {
      {{{"event", "eval.run.planned"}, {"planned_trials", 12}, {"candidates", {1, 2, 3}}},
       "eval.run.planned", "info", {{"message", "Planned 12 trials across 3 candidates"}}},
      {{{"event", "eval.run.planned"}, {"planned_trials", 2.5}}, "eval.run.planned", "info",
       {{"message", "Planned 0 trials across 0 candidates"}}},
      {{{"event", "eval.run.terminal"}}, "optimizer.run.completed", "info",
       {{"status", "completed"}, {"selectionStatus", nullptr}, {"winnerId", nullptr}}},
      {{{"event", "eval.run.terminal"}, {"status", "FAILED"}, {"evidence_dir", "/e"}}, "optimizer.run.completed", "info",
       {{"status", "FAILED"}, {"selectionStatus", nullptr}, {"winnerId", nullptr}, {"evidenceDir", "/e"}}},
      {{{"event", "eval.run.terminal"}, {"status", "failed"}}, "optimizer.run.failed", "error",
       {{"status", "failed"}, {"selectionStatus", nullptr}, {"winnerId", nullptr}}},
      {{{"event", "eval.trial.terminal"}, {"trial", {{"trial_id", "t1"}}}}, "eval.trial.terminal", "warn",
       {{"message", "Trial t1 "}}},
      {{{"event", "eval.trial.event"}, {"trial_id", "t1"}}, "eval.trial.event", "debug",
       {{"message", "container event"}, {"trial_id", "t1"}, {"containerEvent", json::object()}}},
      {{{"event", "eval.trial.event"}}, std::nullopt, "", nullptr},
      {{{"event", "eval.candidate.scored"}}, std::nullopt, "", nullptr},
      {{{"event", "eval.candidate.eliminated"}, {"label", "b"}, {"reason", "slow"}}, "eval.candidate.eliminated", "warn",
       {{"candidate_id", nullptr}, {"message", "b eliminated: slow"}}},
      {{{"event", "eval.selection.completed"}, {"selection", json::object()}}, "eval.selection.completed", "info",
       {{"message", "selection completed"}}},
      {{{"event", "eval.unknown"}}, std::nullopt, "", nullptr},
      {{{"event", 7}}, std::nullopt, "", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<OptimizerEventEnvelope> envelope = envelope_for("r", 4, worker_seq(c.event), c.event);
    ASSERT_EQ(envelope.has_value(), c.type.has_value()) << c.event;
    if (!envelope) continue;
    EXPECT_EQ(envelope->event_type, *c.type) << c.event;
    EXPECT_EQ(envelope->level, c.level) << c.event;
    EXPECT_EQ(envelope->delta, c.delta) << c.event;
    EXPECT_EQ(envelope->event_id, "r:eval:0");
    EXPECT_EQ(envelope->raw, c.event);
  }

  const json planned{{"event", "eval.run.planned"}, {"planned_trials", 12}, {"candidates", {1, 2, 3}}, {"seq", 9}};
  EXPECT_EQ(envelope_for("r", 1, worker_seq(planned), planned)->snapshot,
            json({{"candidates", {1, 2, 3}}, {"planned_trials", 12}}));
  EXPECT_EQ(envelope_for("r", 1, worker_seq(planned), planned)->event_id, "r:eval:9");

  const json trial{{"event", "eval.trial.terminal"},
                   {"trial_id", "t9"},
                   {"error", {{"code", 1}}},
                   {"occurred_at", "2026-01-01T00:00:00Z"},
                   {"trial",
                    {{"trial_id", "t9"},
                     {"status", "evaluated"},
                     {"key", {{"candidate_id", "c1"}, {"seed", 3}}},
                     {"usage", {{"rollouts", nullptr}, {"cost_usd", nullptr}}},
                     {"artifacts",
                      {{{"declared", true}, {"path", "a.txt"}}, {{"declared", "true"}, {"path", "b.txt"}},
                       {{"declared", true}, {"role", "log"}, {"path", "c.txt"}, {"bytes", 5}}}}}}};
  const OptimizerEventEnvelope mapped = *envelope_for("r", 2, 0, trial);
  EXPECT_EQ(mapped.level, "info");
  EXPECT_EQ(mapped.occurred_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(mapped.error, json({{"code", 1}}));
  EXPECT_EQ(mapped.usage_delta, json({{"rollouts", nullptr}}));
  EXPECT_EQ((*mapped.item)["candidateId"], "c1");
  EXPECT_EQ((*mapped.item)["scenario"], nullptr);
  EXPECT_EQ(mapped.artifact_refs,
            (std::vector<json>{{{"kind", "artifact"}, {"id", "a.txt"}, {"path", "a.txt"}, {"digest", nullptr},
                                {"bytes", nullptr}, {"title", "artifact \u00b7 t9"}},
                               {{"kind", "log"}, {"id", "c.txt"}, {"path", "c.txt"}, {"digest", nullptr},
                                {"bytes", 5}, {"title", "log \u00b7 t9"}}}));
  // An empty artifact list is left out of the written event.
  EXPECT_FALSE(json::parse(envelope_for("r", 1, 0, planned)->serialize()).contains("artifactRefs"));
}

TEST_F(EvalRecipesTest, PaidComputeBoundsAreBudgetTimesTrialsTimesCandidates) {
  const std::string set = staged(3);
  const json paid{{"models", {"m"}}, {"budget", {{"max_usd", 0.5}}}, {"limits", {{"trials", 4}}}};
  EXPECT_EQ(paid_compute_bounds(paid, set), std::make_pair(6.0, std::uint64_t{12}));
  EXPECT_EQ(requested_cap(paid_compute_bounds(paid, set)), json({{"maxCostUsdMicros", 6000000}, {"maxRollouts", 12}}));
  EXPECT_EQ(paid_compute_bounds({{"models", {"m"}}, {"budget", {{"maxUsd", 0.5}}}, {"limits", {{"trials", 4}}}}, " " + set),
            std::make_pair(6.0, std::uint64_t{12}));
  EXPECT_EQ(paid_compute_bounds({{"limits", {{"trials", 4}}}}, set), std::make_pair(0.0, std::uint64_t{12}));
  const struct {
    json entry;
    std::optional<std::string> set;
    std::string message;
  } refusals[] = {
      {{{"models", {"m"}}, {"budget", {{"max_usd", 0}}}, {"limits", {{"trials", 4}}}}, set, "eval recipe is missing budget.max_usd"},
      {{{"models", {"m"}}, {"limits", {{"trials", 4}}}}, set, "eval recipe is missing budget.max_usd"},
      {{{"limits", {{"trials", 2.5}}}}, set, "eval recipe is missing limits.trials"},
      {{{"limits", {{"trials", 4.0}}}}, set, "eval recipe is missing limits.trials"},
      {{{"limits", {{"trials", 0}}}}, set, "eval recipe is missing limits.trials"},
      {{{"limits", {{"trials", std::numeric_limits<std::uint64_t>::max()}}}}, set, "eval trial count overflow"},
      {paid, std::string("   "), "paid eval recipes require a staged candidate_set_id"},
      {paid, std::nullopt, "paid eval recipes require a staged candidate_set_id"},
      {paid, std::string("a/b"), "invalid candidate set id"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(test::error_message([&] { paid_compute_bounds(r.entry, r.set); }), r.message) << r.entry;
  }
}

TEST_F(EvalRecipesTest, StartsAreRefusedBeforeAnythingIsWritten) {
  use_family();
  OptimizerRecipeRunRequest request;
  request.recipe_id = std::string(kFreeRecipeId);
  EXPECT_EQ(test::error_message([&] { service_.start_recipe(request); }), "eval recipes require a staged candidate_set_id");
  EXPECT_FALSE(fs::exists(eval_home() / "workers"));

  const std::string set = staged(2);
  request.candidate_set_id = set;
  const struct {
    std::string recipe;
    json plan;
    std::string message;
  } cases[] = {
      {"eval.playfold.craftax-code-policy.confirm.v1", json::object(),
       "eval recipe eval.playfold.craftax-code-policy.confirm.v1 is unavailable: target image is not pinned"},
      {std::string(kFreeRecipeId), {{"recipes", json::array()}},
       "eval recipe eval.fixture.policy-smoke.v1 is not in the local catalog"},
      {std::string(kFreeRecipeId), {{"recipes", {{{"id", kFreeRecipeId}, {"availability", "unavailable"}}}}},
       "eval recipe eval.fixture.policy-smoke.v1 is unavailable: target image is not pinned"},
  };
  for (const auto& c : cases) {
    scenario(c.plan);
    request.recipe_id = c.recipe;
    EXPECT_EQ(test::error_message([&] { service_.start_recipe(request); }), c.message) << c.recipe;
  }
  // A fresh family, so the readiness report is read again.
  scenario({{"doctor", {{"ready", true}, {"containerRuntimeAvailable", false}}}});
  use_family();
  request.recipe_id = std::string(kFreeRecipeId);
  EXPECT_EQ(test::error_message([&] { service_.start_recipe(request); }),
            "no OCI runtime is available for eval trials; install docker or change it in the eval home's runtime.toml");
  EXPECT_FALSE(fs::exists(eval_home() / "workers"));
  EXPECT_TRUE(service_.list(OptimizerQuery{}).empty());
}

// The shared recipe start: a paid recipe asks for the paid compute of its bounds and for its
// credential (never for the optimizer runtime), then starts; the fixture recipe asks nothing.
// The module's children get the approved credential and none of the application's secrets.
TEST_F(EvalRecipesTest, PaidRecipesStartAfterApprovalAndOnlyTheirCredentialReachesTheWorker) {
  use_family();
  roots_.env().set("OPENAI_API_KEY", "sk-application-secret");
  roots_.env().set("ORVEX_SERVICE_TOKEN", "application-token");
  roots_.env().set("EVAL_JUDGE_API_KEY", "judge-key");
  const json credentials = {"EVAL_JUDGE_API_KEY"};
  scenario({{"recipes",
             {{{"id", kFreeRecipeId}, {"algorithmId", "eval"}, {"availability", "available"},
               {"limits", {{"trials", 2}}}, {"credentialInputs", credentials}},
              {{"id", "eval.craftax.code-policy.smoke.v1"}, {"algorithmId", "eval"}, {"task", "craftax"},
               {"availability", "available"}, {"models", {"gpt-test"}}, {"budget", {{"max_usd", 0.5}}},
               {"limits", {{"trials", 4}}}, {"credentialInputs", credentials}}}},
            {"report_env", {"OPENAI_API_KEY", "ORVEX_SERVICE_TOKEN", "EVAL_JUDGE_API_KEY"}}});
  std::ofstream(roots_.config_path()) << "[desktop.permissions]\napproval_policy = \"untrusted\"\n";
  session::SessionPersistence journal{session::PersistenceRuntime{storage_.database, channel_.first, nullptr}};
  approvals::ApprovalBroker broker(journal);
  session::AppPage page(nullptr);
  const storage::CommittedEvents events = channel_.first;
  test::ApprovalResolver resolver(broker, [this] { return journaled("approval.requested"); }, "once");
  auto env_seen = [&](const std::string& command) {
    return json::parse(test::slurp(eval_home() / ("fake_eval_env_" + command + ".json")));
  };

  OptimizerRecipeRunRequest request;
  request.recipe_id = "eval.craftax.code-policy.smoke.v1";
  request.session_ref = "s1";
  request.candidate_set_id = staged(3);
  request.open_visual = false;
  const OptimizerRunRecord run = start_optimizer_recipe(page, broker, service_, events, request);
  started_.push_back(run.id);
  const std::vector<json> asked = resolver.asked();
  ASSERT_EQ(asked.size(), 2u);  // the runtime is not installed, and still not asked for
  EXPECT_EQ(asked[0]["kind"], "paid_compute");
  EXPECT_EQ(asked[0]["requestedCap"], json({{"maxCostUsdMicros", 6000000}, {"maxRollouts", 12}}));
  EXPECT_EQ(asked[0]["credentialNames"], credentials);
  EXPECT_EQ(asked[1]["kind"], "credential_access");
  EXPECT_EQ(asked[1]["provider"], "EVAL_JUDGE_API_KEY");
  EXPECT_EQ(run.usage.extra["paidComputeApproval"],
            json({{"approvalId", asked[0]["approvalId"]},
                  {"cap", {{"maxCostUsdMicros", 6000000}, {"maxRollouts", 12}}},
                  {"receiptViolation", false}}));
  ASSERT_TRUE(ends(run.id, "completed"));
  const json none = {{"OPENAI_API_KEY", nullptr}, {"ORVEX_SERVICE_TOKEN", nullptr}, {"EVAL_JUDGE_API_KEY", nullptr}};
  json approved = none;
  approved["EVAL_JUDGE_API_KEY"] = "judge-key";
  EXPECT_EQ(env_seen("worker"), approved);
  EXPECT_EQ(env_seen("doctor"), none);
  EXPECT_EQ(env_seen("recipes"), none);

  // The fixture starts unasked, so its worker gets no credential either.
  request.recipe_id = std::string(kFreeRecipeId);
  const OptimizerRunRecord fixture = start_optimizer_recipe(page, broker, service_, events, request);
  started_.push_back(fixture.id);
  ASSERT_TRUE(ends(fixture.id, "completed"));
  EXPECT_EQ(resolver.asked().size(), 2u);
  EXPECT_FALSE(fixture.usage.extra.contains("paidComputeApproval"));
  EXPECT_EQ(env_seen("worker"), none);

  // Bounds that cannot be had refuse the start before anything is asked.
  request.recipe_id = "eval.craftax.code-policy.smoke.v1";
  request.candidate_set_id = " ";
  EXPECT_EQ(test::error_message([&] { start_optimizer_recipe(page, broker, service_, events, request); }),
            "paid eval recipes require a staged candidate_set_id");
  EXPECT_EQ(resolver.asked().size(), 2u);
}

TEST_F(EvalRecipesTest, AFixtureRunCompletesWithItsTrialsCounted) {
  use_family();
  const std::string set = staged(2);
  const OptimizerRunRecord run = start_fixture(set);
  EXPECT_TRUE(run.id.starts_with("opt_eval_"));
  EXPECT_EQ(run.id.size(), 21u);
  EXPECT_EQ(run.objective, "Fixture policy smoke \u00b7 score 2 staged policies");
  EXPECT_EQ(run.summary["candidateCount"], 2);
  EXPECT_EQ(run.summary["globalMaxConcurrentTrials"], 2);

  const json manifest = orvex::json::parse_value(test::slurp(eval_home() / "workers" / (run.id + ".json")));
  EXPECT_EQ(manifest, json({{"candidate_set_path", eval_candidates::manifest_path(set).string()},
                            {"home", eval_home().string()},
                            {"recipe_id", kFreeRecipeId},
                            {"run_id", run.id},
                            {"schema_version", "eval.worker-manifest.v1"},
                            {"session_ref", nullptr}}));

  ASSERT_TRUE(ends(run.id, "completed"));
  const json runtime = service_.get_state(run.id, "eval.runtime", std::nullopt).data;
  EXPECT_EQ(runtime["plannedTrials"], 4);
  EXPECT_EQ(runtime["evaluated"], 3);
  EXPECT_EQ(runtime["failed"], 1);
  const std::vector<OptimizerEventEnvelope> log = events(run.id);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().event_type, "optimizer.run.started");
  EXPECT_EQ(log.back().event_type, "optimizer.run.completed");
  // Every output line is kept beside the run.
  EXPECT_NE(test::slurp(eval_home() / "runs" / run.id / "worker.stdout.log").find("eval.selection.completed"),
            std::string::npos);
}

TEST_F(EvalRecipesTest, AFailedWorkerEndsTheRunWithItsErrorLog) {
  use_family();
  scenario({{"worker", "fail"}});
  const OptimizerRunRecord run = start_fixture(staged(1));
  ASSERT_TRUE(ends(run.id, "failed"));
  ASSERT_TRUE(test::eventually([&] { return events(run.id).back().event_type == "optimizer.recipe.diagnostic"; }, kSlow));
  const OptimizerEventEnvelope diagnostic = events(run.id).back();
  const std::string log = (eval_home() / "runs" / run.id / "worker.stderr.log").string();
  // The failure is the reason; what the runtime said on its error stream stands beside it.
  EXPECT_EQ(diagnostic.error, json({{"message", "eval worker exited with exit status: 2; see " + log},
                                    {"stderrTail", "fake eval worker broke\n"},
                                    {"logPath", log}}));
  EXPECT_EQ(service_.get_run(run.id).error, diagnostic.error);
  EXPECT_EQ(diagnostic.event_id, run.id + ":diagnostic");
  // The events the worker printed before it broke were kept.
  EXPECT_EQ(events(run.id)[1].event_type, "eval.run.planned");
}

// A worker that exits 0 is taken at its word when it told how the run ended, or never told a
// plan; one that planned its trials and left after some of them, without its ending, failed the
// run, and the reason says how far it got. Nobody ever sees such a run failed without that reason.
TEST_F(EvalRecipesTest, AWorkerThatLeavesWithoutItsEndingFailsTheRun) {
  use_family();
  const struct {
    std::string name;
    json scenario;
    std::string reason;  // empty: the run completes
  } cases[] = {
      {"left after 2 of 4", {{"worker", "leave"}, {"leave_after", 2}},
       "the evaluation worker exited without reporting an ending after 2 of 4 trials"},
      {"left before any trial", {{"worker", "leave"}, {"leave_after", 0}},
       "the evaluation worker exited without reporting an ending after 0 of 4 trials"},
      {"told no plan", {{"worker", "quiet"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario(c.scenario);
    const OptimizerRunRecord run = start_fixture(staged(2));
    ASSERT_TRUE(test::eventually([&] { return !service_.has_local_recipe(run.id); }, kSlow));
    const OptimizerRunRecord ended = service_.get_run(run.id);
    const std::vector<OptimizerEventEnvelope> log = events(run.id);
    ASSERT_FALSE(log.empty());
    if (c.reason.empty()) {
      EXPECT_EQ(ended.status, "completed");
      EXPECT_EQ(log.back().event_type, "optimizer.run.completed");
      continue;
    }
    EXPECT_EQ(ended.status, "failed");
    ASSERT_TRUE(ended.error);
    EXPECT_EQ((*ended.error)["message"], c.reason);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2].event_type, "optimizer.run.failed");
    EXPECT_EQ(log.back().event_type, "optimizer.recipe.diagnostic");
    std::optional<json> first_failed;
    for (const storage::AppEvent& update : journaled("optimizer.run.updated")) {
      if (update.payload["optimizerRunId"] == run.id && update.payload["status"] == "failed") {
        first_failed = update.payload["cursorSeq"];
        break;
      }
    }
    EXPECT_EQ(first_failed, json(log.back().sequence_number));
  }
}

// The runtime's word that the run completed is not the run's ending: a process that fails after
// it (an exit code other than 0, a kill) fails the run, with a reason that says both, and nobody
// is ever told the run completed.
TEST_F(EvalRecipesTest, AWorkerThatFailsAfterReportingCompletionFailsTheRun) {
  use_family();
  const struct {
    std::string then;
    std::string reason;
  } cases[] = {
      {"exit1", "the evaluation worker reported completion, then exited with exit status: 1"},
      {"kill", "the evaluation worker reported completion, then exited with signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.then);
    scenario({{"after_ending", c.then}});
    const OptimizerRunRecord run = start_fixture(staged(1));
    ASSERT_TRUE(test::eventually([&] { return !service_.has_local_recipe(run.id); }, kSlow));
    const OptimizerRunRecord ended = service_.get_run(run.id);
    EXPECT_EQ(ended.status, "failed");
    ASSERT_TRUE(ended.error);
    EXPECT_EQ((*ended.error)["message"], c.reason);
    const std::vector<OptimizerEventEnvelope> log = events(run.id);
    ASSERT_GE(log.size(), 3u);
    // The runtime's own ending line is kept, as the report it was, before the failure.
    const OptimizerEventEnvelope& told = log[log.size() - 3];
    EXPECT_EQ(told.event_type, "optimizer.run.completed");
    EXPECT_EQ(told.delta["status"], "completed");
    EXPECT_EQ(told.raw[std::string(kEndingLeftToWorkerKey)], true);
    EXPECT_EQ(log[log.size() - 2].event_type, "optimizer.run.failed");
    EXPECT_EQ(log.back().event_type, "optimizer.recipe.diagnostic");
    for (const storage::AppEvent& update : journaled("optimizer.run.updated")) {
      if (update.payload["optimizerRunId"] == run.id) {
        EXPECT_NE(update.payload["status"], "completed");
      }
    }
  }
}

// Candidate code that left the runtime's group and started a session of its own is ended before
// the run's ending is stored, at a cancel and at a completion; the application goes on (the
// second run starts after the first).
TEST_F(EvalRecipesTest, CandidateCodeInASessionOfItsOwnEndsBeforeTheEnding) {
  use_family();
  const struct {
    std::string worker;
    bool cancel;
    std::string status;
  } cases[] = {
      {"hold", true, "cancelled"},
      {"complete", false, "completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.worker);
    scenario({{"worker", c.worker}, {"trial_child", true}, {"trial_session", true}});
    const OptimizerRunRecord run = start_fixture(staged(1));
    const fs::path folder = eval_home() / "runs" / run.id;
    ASSERT_TRUE(test::eventually([&] { return fs::exists(folder / "TRIAL_PID"); }, kSlow));
    const pid_t trial = std::stoi(test::slurp(folder / "TRIAL_PID"));
  const std::optional<std::uint64_t> trial_started = process_start_ticks(trial);
    if (c.cancel) {
      ASSERT_TRUE(ends(run.id, "running"));
      EXPECT_EQ(service_.cancel(run.id).run.status, "cancelled");
    }
    // The run's ending is stored only once nothing carrying the run's mark runs.
    ASSERT_TRUE(test::eventually([&] { return service_.holds_ending(run.id); }, kSlow));
    EXPECT_FALSE(still_running(trial, trial_started));
    EXPECT_EQ(service_.get_run(run.id).status, c.status);
  }
}

TEST_F(EvalRecipesTest, PauseHoldsTheRuntimeAndCancelIsForcedAfterTheGrace) {
  use_family();
  scenario({{"worker", "hold"}});
  const OptimizerRunRecord run = start_fixture(staged(1));
  const fs::path folder = eval_home() / "runs" / run.id;
  ASSERT_TRUE(ends(run.id, "running"));
  ASSERT_TRUE(test::eventually([&] { return events(run.id).size() >= 3; }, kSlow));  // started, planned, sealed

  EXPECT_EQ(service_.pause(run.id).run.status, "paused");
  EXPECT_TRUE(fs::exists(folder / "PAUSE"));
  test::spit(folder / "RELEASE", "");
  ASSERT_TRUE(test::eventually([&] { return fs::exists(folder / "HELD"); }, kSlow));
  EXPECT_EQ(service_.get_run(run.id).status, "paused");  // the runtime holds while PAUSE exists
  EXPECT_EQ(service_.resume(run.id).run.status, "running");
  EXPECT_FALSE(fs::exists(folder / "PAUSE"));
  ASSERT_TRUE(ends(run.id, "completed"));
  set_paused(run.id, false);  // never paused any more: still fine
  // Markers go only into a run's own folder.
  for (const std::string id : {"..", ".", "a/b", "", "ü"}) {
    EXPECT_EQ(test::error_message([&] { set_paused(id, true); }), "invalid optimizer run id") << id;
  }

  // A runtime that ignores CANCEL is killed after the grace; the run ends cancelled.
  scenario({{"worker", "ignore_cancel"}});
  const OptimizerRunRecord stubborn = start_fixture(staged(1));
  ASSERT_TRUE(test::eventually([&] { return fs::exists(eval_home() / "runs" / stubborn.id / "PID"); }, kSlow));
  ASSERT_TRUE(test::eventually([&] { return events(stubborn.id).size() >= 3; }, kSlow));
  EXPECT_EQ(service_.cancel(stubborn.id).run.status, "cancelled");
  ASSERT_TRUE(test::eventually([&] { return fs::exists(eval_home() / "runs" / stubborn.id / "CANCEL"); }, kSlow));
  const pid_t pid = std::stoi(test::slurp(eval_home() / "runs" / stubborn.id / "PID"));
  EXPECT_TRUE(test::eventually([&] { return !process_running(pid); }, kSlow));
  EXPECT_EQ(service_.get_run(stubborn.id).status, "cancelled");
}

// A runtime that obeys the cancel writes its last lines and its own ending, then exits: every
// line reaches the saved output and the run's events, its ending kept as a report, and the run
// ends once, "cancelled", last, its cancel journaled. So it goes whichever comes first: the cancel
// stored, or the runtime's ending read by the worker while another writer holds the store and
// the cancel waits to be stored.
TEST_F(EvalRecipesTest, ACancelledRuntimesLastLinesAreKept) {
  use_family(kSlow);
  for (const bool store_held : {false, true}) {
    SCOPED_TRACE(store_held ? "the ending read before the cancel is stored" : "the cancel stored first");
    // With the store held, the ending alone: the worker reads it in one batch before its own
    // write waits for the store too.
    const int lines = store_held ? 0 : 50;
    scenario({{"worker", "hold"}, {"cancel_lines", lines}});
    const OptimizerRunRecord run = start_fixture(staged(1));
    const fs::path saved = eval_home() / "runs" / run.id / "worker.stdout.log";
    ASSERT_TRUE(test::eventually([&] { return events(run.id).size() >= 3; }, kSlow));  // started, planned, sealed
    std::optional<storage::Connection> writer;
    if (store_held) {
      writer.emplace(storage::connect(storage_.database.path()));
      writer->execute_batch("BEGIN IMMEDIATE");
    }
    std::future<RunOutcome> cancelling = std::async(std::launch::async, [&] { return service_.cancel(run.id); });
    const auto saved_lines = [&] {
      const std::string text = fs::exists(saved) ? test::slurp(saved) : std::string();
      return std::count(text.begin(), text.end(), '\n');
    };
    if (store_held) {
      EXPECT_TRUE(test::eventually([&] { return saved_lines() == 3; }, kSlow));
      writer->execute_batch("COMMIT");
    }
    const RunOutcome cancelled = cancelling.get();
    EXPECT_EQ(cancelled.run.status, "cancelled");
    ASSERT_TRUE(cancelled.event);
    EXPECT_EQ(cancelled.event->kind, "optimizer.run.cancel");
    ASSERT_TRUE(test::eventually([&] { return !service_.has_local_recipe(run.id); }, kSlow));

    EXPECT_EQ(saved_lines(), 2 + lines + 1);
    std::vector<std::string> types;
    for (const OptimizerEventEnvelope& e : events(run.id)) types.push_back(e.event_type);
    std::vector<std::string> expected = {"optimizer.run.started", "eval.run.planned", "eval.seed_ledger.sealed"};
    expected.insert(expected.end(), lines, "eval.trial.evidence_incomplete");
    expected.push_back("eval.run.terminal");
    expected.push_back("optimizer.run.cancelled");
    ASSERT_EQ(types, expected);
    EXPECT_EQ(events(run.id)[3 + lines].delta["status"], "cancelled");  // the runtime's own words
    EXPECT_EQ(service_.get_run(run.id).status, "cancelled");
  }
}

// Every ending of the runtime ends what it started in its group, and no ending waits on a
// process that keeps the output open: a forced cancel (which also records its cancelled event),
// a runtime that exits leaving a trial behind.
TEST_F(EvalRecipesTest, EndingsTakeTheWholeProcessGroup) {
  use_family();
  struct Case {
    json plan;
    bool cancel;
    std::string status;
  } cases[] = {
      {{{"worker", "ignore_cancel"}, {"trial_child", true}}, true, "cancelled"},
      {{{"worker", "linger"}}, false, "completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan.dump());
    scenario(c.plan);
    const OptimizerRunRecord run = start_fixture(staged(1));
    const fs::path folder = eval_home() / "runs" / run.id;
    ASSERT_TRUE(test::eventually([&] { return fs::exists(folder / "TRIAL_PID"); }, kSlow));
    const pid_t trial = std::stoi(test::slurp(folder / "TRIAL_PID"));
  const std::optional<std::uint64_t> trial_started = process_start_ticks(trial);
    if (c.cancel) {
      ASSERT_TRUE(test::eventually([&] { return events(run.id).size() >= 3; }, kSlow));
      service_.cancel(run.id);
    }
    ASSERT_TRUE(test::eventually([&] { return !service_.has_local_recipe(run.id); }, kSlow));
    EXPECT_EQ(service_.get_run(run.id).status, c.status);
    EXPECT_TRUE(test::eventually([&] { return !still_running(trial, trial_started); }, kSlow));
    std::size_t cancelled = 0;
    for (const OptimizerEventEnvelope& e : events(run.id)) cancelled += e.event_type == "optimizer.run.cancelled";
    EXPECT_EQ(cancelled, c.cancel ? 1u : 0u);
  }
}

// The application's stop ends a live run's runtime with its group at once and records the run
// as interrupted by the application; no worker starts afterwards.
TEST_F(EvalRecipesTest, TheApplicationsStopInterruptsTheRunAndEndsItsProcesses) {
  use_family();
  scenario({{"worker", "hold"}, {"trial_child", true}});
  const OptimizerRunRecord run = start_fixture(staged(1));
  const fs::path folder = eval_home() / "runs" / run.id;
  ASSERT_TRUE(test::eventually([&] { return fs::exists(folder / "TRIAL_PID"); }, kSlow));
  const pid_t worker = std::stoi(test::slurp(folder / "PID"));
  const pid_t trial = std::stoi(test::slurp(folder / "TRIAL_PID"));
  const std::optional<std::uint64_t> trial_started = process_start_ticks(trial);
  EXPECT_TRUE(service_.has_live_worker(run.id));

  EXPECT_TRUE(service_.stop_workers(kSlow).empty());
  const OptimizerRunRecord stopped = service_.get_run(run.id);
  EXPECT_EQ(stopped.status, "interrupted");
  EXPECT_EQ((*stopped.error)["reason"], "application_exit");
  EXPECT_EQ(events(run.id).back().event_type, "optimizer.run.interrupted");
  EXPECT_TRUE(test::eventually([&] { return !process_running(worker) && !still_running(trial, trial_started); }, kSlow));
  EXPECT_FALSE(service_.has_live_worker(run.id));
  const std::string set = staged(1);
  EXPECT_EQ(test::error_message([&] { start_fixture(set); }), "the application is stopping");
  EXPECT_EQ(count("SELECT COUNT(*) FROM optimizer_runs WHERE id <> ?1", run.id), 0);
}

// A runtime that writes fast is taken in at its own pace, and the application's stop keeps every
// line it wrote before the stop: stored in order, once, with the spend it reported.
TEST_F(EvalRecipesTest, TheApplicationsStopKeepsEveryLineAFastRuntimeWrote) {
  use_family();
  scenario({{"worker", "stream"}, {"interval_ms", 2}});
  const OptimizerRunRecord run = start_fixture(staged(1));
  const fs::path folder = eval_home() / "runs" / run.id;
  // Three seconds of its output.
  ASSERT_TRUE(test::eventually([&] { return written(run.id).size() >= 1500; }, kSlow));
  const pid_t runtime = std::stoi(test::slurp(folder / "PID"));
  EXPECT_TRUE(service_.stop_workers(kSlow).empty());
  ASSERT_TRUE(test::eventually([&] { return !process_running(runtime); }, kSlow));

  const std::vector<json> lines = written(run.id);
  std::vector<std::string> told, stored;
  double spent = 0;
  for (const json& line : lines) {
    told.push_back(run.id + ":eval:" + std::to_string(line["seq"].get<std::uint64_t>()));
    if (line.contains("trial")) spent += line["trial"]["usage"]["cost_usd"].get<double>();
  }
  const std::vector<OptimizerEventEnvelope> log = events(run.id);
  for (const OptimizerEventEnvelope& e : log) {
    if (e.event_id && e.event_id->find(":eval:") != std::string::npos) stored.push_back(*e.event_id);
  }
  EXPECT_EQ(stored, told);
  EXPECT_EQ(log.back().event_type, "optimizer.run.interrupted");
  const OptimizerRunRecord ended = service_.get_run(run.id);
  EXPECT_EQ(ended.status, "interrupted");
  EXPECT_EQ(ended.usage.cost_usd, spent);
  EXPECT_EQ(ended.usage.extra["costTelemetryComplete"], true);
  // The saved output holds every line; the runtime's own file is gone.
  const std::string saved = test::slurp(folder / "worker.stdout.log");
  EXPECT_EQ(static_cast<std::size_t>(std::count(saved.begin(), saved.end(), '\n')), lines.size());
  EXPECT_FALSE(fs::exists(folder / "worker.stdout.raw"));
}

TEST_F(EvalRecipesTest, CatchUpAppendsOnlyWhatTheRunLacks) {
  const OptimizerRunRecord run = plain("r1", "eval");
  const auto line = [](int seq, const std::string& kind) {
    return json{{"schema_version", "eval.worker-event.v1"}, {"seq", seq}, {"event", kind}}.dump();
  };
  LiveIngest live(service_, run.id, 0);
  live.push("hello");
  live.push(R"({"schema_version": "other", "event": "eval.trial.queued"})");
  EXPECT_EQ(live.count(), 0u);
  live.push(line(1, "eval.trial.queued"));
  EXPECT_EQ(live.count(), 1u);

  const fs::path saved = roots_.root() / "worker.stdout.log";
  test::spit(saved, line(1, "eval.trial.queued") + "\nnoise\n" + line(2, "eval.trial.started") + "\r\n");
  ingest_stdout(service_, run.id, saved);
  std::vector<OptimizerEventEnvelope> log = events(run.id);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].event_id, "r1:eval:2");
  EXPECT_EQ(log[1].sequence_number, 2u);
  ingest_stdout(service_, run.id, saved);
  EXPECT_EQ(events(run.id).size(), 2u);

  // An ending for a run that already ended appends nothing; "failed" carries the log's tail.
  OptimizerRunRecord ended = service_.get_run("r1");
  ended.summary = json{{"runDirectory", roots_.root().string()}};
  service_.persist_run(ended);
  // A key the worker printed is redacted before the tail is cut.
  roots_.env().set("EVAL_PROVIDER_API_KEY", "sk-eval-secret-123456");
  test::spit(roots_.root() / "worker.stderr.log",
             std::string(6000, 'e') + " key=sk-eval-secret-123456\n" + std::string(3000, 'z'));
  append_terminal(service_, "r1", "failed", "it broke");
  log = events(run.id);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2].event_type, "optimizer.run.failed");
  EXPECT_EQ((*log[3].error)["stderrTail"], std::string(984, 'e') + " key=[redacted]\n" + std::string(3000, 'z'));
  append_terminal(service_, "r1", "completed", "");
  EXPECT_EQ(events(run.id).size(), 4u);

  // Lines that could not be taken in are told on the run once, and its spend stops counting as
  // complete.
  plain("r2", "eval");
  LiveIngest paid(service_, "r2", 0);
  paid.push(json{{"schema_version", "eval.worker-event.v1"}, {"seq", 1}, {"event", "eval.trial.terminal"},
                 {"trial", {{"trial_id", "t1"}, {"status", "evaluated"}, {"usage", {{"cost_usd", 0.25}}}}}}.dump());
  EXPECT_EQ(service_.get_run("r2").usage.extra["costTelemetryComplete"], true);
  append_output_incomplete(service_, "r2", 3);
  append_output_incomplete(service_, "r2", 3);
  log = events("r2");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].event_type, "eval.output.incomplete");
  EXPECT_EQ(log[1].delta["lines"], 3);
  const OptimizerRunRecord incomplete = service_.get_run("r2");
  EXPECT_EQ(incomplete.usage.extra["costTelemetryComplete"], false);
  EXPECT_EQ(incomplete.usage.cost_usd, std::nullopt);
}

// A run longer than a page of stored events: catching up its saved output after 2,100 stored
// lines takes in only the lines after them, numbered on from the run's cursor without a gap.
TEST_F(EvalRecipesTest, CatchUpOfALongRunLeavesNoGap) {
  const OptimizerRunRecord run = plain("long", "eval");
  const fs::path saved = roots_.root() / "worker.stdout.log";
  std::string lines;
  const auto save_up_to = [&](int last) {
    for (int seq = 1 + static_cast<int>(std::count(lines.begin(), lines.end(), '\n')); seq <= last; ++seq) {
      lines += json{{"schema_version", "eval.worker-event.v1"}, {"seq", seq}, {"event", "eval.trial.queued"},
                    {"trial_id", seq}}.dump() + "\n";
    }
    test::spit(saved, lines);
  };
  save_up_to(2100);
  ingest_stdout(service_, run.id, saved);
  save_up_to(2105);
  ingest_stdout(service_, run.id, saved);

  std::vector<OptimizerEventEnvelope> stored = service_.events_after(run.id, 0, 2000);
  for (const OptimizerEventEnvelope& event : service_.events_after(run.id, 2000, 2000)) stored.push_back(event);
  ASSERT_EQ(stored.size(), 2105u);
  for (std::size_t n = 1; n <= stored.size(); ++n) {
    ASSERT_EQ(stored[n - 1].sequence_number, n);
    ASSERT_EQ(stored[n - 1].event_id, "long:eval:" + std::to_string(n));
  }
  EXPECT_EQ(service_.get_run(run.id).cursor_seq, 2105u);
}

// A runtime that writes far faster than its output can be stored is stopped once more than the
// bound waits to be taken in: the run fails saying so, its processes are gone, nothing taken in is
// lost (every line of the saved output is stored, in order, once), and what still waited is told,
// so the run's spend no longer counts as complete; the runtime's own file goes.
TEST_F(EvalRecipesTest, ARuntimeThatFloodsItsOutputIsStoppedAtTheBoundAndLosesNothing) {
  use_family(std::chrono::minutes(10), 1u << 20);
  scenario({{"worker", "flood"}, {"flood_line_bytes", 65536}});
  const OptimizerRunRecord run = start_fixture(staged(1));
  const fs::path folder = eval_home() / "runs" / run.id;
  ASSERT_TRUE(ends(run.id, "failed"));
  ASSERT_TRUE(test::eventually([&] { return !service_.has_local_recipe(run.id); }, kSlow));
  EXPECT_FALSE(process_running(std::stoi(test::slurp(folder / "PID"))));
  const OptimizerRunRecord failed = service_.get_run(run.id);
  EXPECT_NE((*failed.error)["message"].get<std::string>().find("faster than it could be stored (at most 1 MiB may wait); "
                                                               "its processes were stopped"),
            std::string::npos)
      << failed.error->dump();

  std::size_t saved_events = 0;
  std::istringstream saved(test::slurp(folder / "worker.stdout.log"));
  for (std::string line; std::getline(saved, line);) saved_events += orvex::json::try_parse_value(line).has_value();
  const std::vector<std::string> ids = line_ids(run.id);
  ASSERT_GT(ids.size(), 2u);
  ASSERT_EQ(ids.size(), saved_events);
  for (std::size_t n = 0; n < ids.size(); ++n) ASSERT_EQ(ids[n], run.id + ":eval:" + std::to_string(n + 1));
  const std::optional<OptimizerEventEnvelope> told = service_.last_event_of_type(run.id, "eval.output.incomplete");
  ASSERT_TRUE(told);
  EXPECT_GT(told->delta["lines"].get<std::size_t>(), 0u);
  EXPECT_EQ(failed.usage.extra["costTelemetryComplete"], false);
  EXPECT_FALSE(fs::exists(folder / "worker.stdout.raw"));
}

// A full store: nothing of the run can be written. Cancel still ends the runtime's processes (at
// once when even CANCEL cannot be written), and says that only the cancel's record failed; the
// page hears that the run's events cannot be stored. The runtime's own file and the keys it was
// started with stay; once the store takes writes again, a cancel is recorded and the next start
// takes in every line the runtime wrote, with the cancelled ending last.
TEST_F(EvalRecipesTest, CancelEndsTheRuntimeWhateverTheStoreCanWrite) {
  use_family(std::chrono::minutes(10));
  roots_.env().set("EVAL_PROVIDER_API_KEY", "sk-eval-started-with-0001");
  scenario({{"worker", "stream"}, {"interval_ms", 5}, {"ignores_cancel", true},
            {"leak", {"736b2d6576616c2d737461727465642d776974682d30303031"}}});
  auto page = channel_.first.subscribe();
  const OptimizerRunRecord run = start_fixture(staged(1));
  const fs::path folder = eval_home() / "runs" / run.id;
  ASSERT_TRUE(test::eventually([&] { return line_ids(run.id).size() >= 20; }, kSlow));
  ASSERT_TRUE(test::eventually([&] { return fs::exists(folder / "PID"); }, kSlow));
  const pid_t runtime = std::stoi(test::slurp(folder / "PID"));
  EXPECT_EQ(recall_run_keys(run.id), child_secret_values());

  storage_.database.run([](storage::Connection& c) {
    c.execute_batch(
        "CREATE TRIGGER full_runs BEFORE UPDATE ON optimizer_runs BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"
        "CREATE TRIGGER full_events BEFORE INSERT ON optimizer_events BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  });
  // Lines come that cannot be stored.
  const std::size_t before = written(run.id).size();
  ASSERT_TRUE(test::eventually([&] { return written(run.id).size() >= before + 20; }, kSlow));
  fs::create_directory(folder / "CANCEL");  // where the stamp would go: no room for it
  EXPECT_EQ(test::error_message([&] { service_.cancel(run.id); }),
            "the run's processes were stopped, but its cancel could not be stored");
  EXPECT_TRUE(test::eventually([&] { return !process_running(runtime); }, kSlow));
  ASSERT_TRUE(test::eventually([&] { return !service_.has_local_recipe(run.id); }, kSlow));
  bool told = false;
  for (;;) {
    Recv<storage::AppEvent> event = page.try_recv();
    if (event.status() == RecvStatus::lagged) continue;
    if (!event) break;
    told = told || (event->kind == "optimizer.run.store_failed" && event->payload["optimizerRunId"] == run.id &&
                    event->payload["message"].get<std::string>().find("database or disk is full") != std::string::npos);
  }
  EXPECT_TRUE(told);
  EXPECT_TRUE(fs::exists(folder / "worker.stdout.raw"));
  EXPECT_EQ(service_.get_run(run.id).status, "running");

  storage_.database.run([](storage::Connection& c) { c.execute_batch("DROP TRIGGER full_runs; DROP TRIGGER full_events;"); });
  EXPECT_EQ(service_.cancel(run.id).run.status, "cancelled");
  // The key is replaced before the next start, which must still take the old one out.
  roots_.env().set("EVAL_PROVIDER_API_KEY", "sk-eval-replaced-key-0002");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the next start comes later
  OptimizerService next = restarted();
  EXPECT_EQ(next.settle_unfinished_runs(), std::vector<std::string>{run.id});
  // Every line the runtime wrote, in order, once.
  std::vector<std::string> wrote;
  for (const json& line : written(run.id)) wrote.push_back(run.id + ":eval:" + std::to_string(line["seq"].get<std::uint64_t>()));
  EXPECT_EQ(line_ids(run.id), wrote);
  EXPECT_EQ(events(run.id).back().event_type, "optimizer.run.cancelled");
  EXPECT_EQ(service_.get_run(run.id).status, "cancelled");
  EXPECT_FALSE(fs::exists(folder / "worker.stdout.raw"));
  // (WRITTEN is the stand-in's own record of what it wrote.)
  EXPECT_EQ(test::files_holding(roots_.root(), "sk-eval-started-with-0001", {folder / "WRITTEN"}), std::vector<std::string>{});
  EXPECT_TRUE(recall_run_keys(run.id).empty());
  // Settled once: the next start finds nothing left of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(restarted().settle_unfinished_runs().empty());
}

// The application was killed within a cancel's grace, after the runtime had written more than
// the worker had read, and the key the run was started with was replaced before the next start:
// that start takes in every line the runtime wrote, in order, ends the run with its cancelled
// ending last, removes the runtime's own file, and the old key is nowhere in the run's folder, the
// database or the secret store.
TEST_F(EvalRecipesTest, ACancelledRunAKilledApplicationLeftIsSettledWithTheKeysItStartedWith) {
  const std::string id = "opt_eval_cancel_killed";
  const fs::path folder = eval_home() / "runs" / id;
  running_run_in(id, folder);
  const std::string old_key = "sk-eval-old-0123456789";
  remember_run_keys(id, {old_key});  // as the worker did at its start
  std::string raw, saved;
  LiveIngest live(service_, id, service_.get_run(id).cursor_seq);
  for (int n = 1; n <= 10; ++n) {
    json line = {{"schema_version", "eval.worker-event.v1"}, {"seq", n}, {"event", "eval.trial.terminal"},
                 {"trial_id", "t" + std::to_string(n)},
                 {"trial", {{"trial_id", "t" + std::to_string(n)}, {"status", "evaluated"}, {"usage", {{"cost_usd", 0.001}}}}}};
    if (n > 4) line["error"] = {{"message", "refused " + old_key}, {old_key, 1}};
    raw += line.dump() + "\n";
    if (n <= 4) {
      saved += line.dump() + "\n";
      live.push(line.dump());
    }
  }
  test::spit(folder / "worker.stdout.raw", raw);
  test::spit(folder / "worker.stdout.log", saved);
  test::spit(folder / "CANCEL", "2026-01-01T00:00:00Z");
  service_.command(id, "cancel", "cancelled");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the next start comes later

  OptimizerService next = restarted();
  EXPECT_EQ(next.settle_unfinished_runs(), std::vector<std::string>{id});
  std::vector<std::string> ids;
  for (int n = 1; n <= 10; ++n) ids.push_back(id + ":eval:" + std::to_string(n));
  EXPECT_EQ(line_ids(id), ids);
  EXPECT_EQ(events(id).back().event_type, "optimizer.run.cancelled");
  const OptimizerRunRecord run = service_.get_run(id);
  EXPECT_EQ(run.status, "cancelled");
  EXPECT_DOUBLE_EQ(*run.usage.cost_usd, 0.01);
  EXPECT_FALSE(fs::exists(folder / "worker.stdout.raw"));
  const std::string whole = test::slurp(folder / "worker.stdout.log");
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 10);
  EXPECT_EQ(test::files_holding(roots_.root(), old_key), std::vector<std::string>{});
  EXPECT_TRUE(recall_run_keys(id).empty());
}

// A line the runtime wrote with a byte that is not UTF-8 is taken in with U+FFFD in its place, its
// spend counted; a line that names the worker schema but cannot be read is told, and the run's
// spend is no longer complete. A runtime that moves its output's offset back overwrites nothing,
// and one that cuts its output while it runs loses none of what it writes afterwards.
TEST_F(EvalRecipesTest, EveryLineIsTakenInOrToldWhateverTheRuntimeDoesToIt) {
  use_family();
  const std::string bad = json{{"schema_version", "eval.worker-event.v1"}, {"seq", 100}, {"event", "eval.trial.terminal"},
                               {"trial_id", "t_bad"},
                               {"trial", {{"trial_id", "t_bad"}, {"status", "evaluated"}, {"usage", {{"cost_usd", 0.25}}}}}}
                              .dump();
  std::string with_bad_byte = bad;
  with_bad_byte.insert(with_bad_byte.find("t_bad") + 1, "\xff");
  const auto hex = [](const std::string& text) {
    std::string out;
    for (unsigned char c : text) out += fmt::format("{:02x}", c);
    return out;
  };
  scenario({{"print_hex", {hex(with_bad_byte), hex(R"({"schema_version": "eval.worker-event.v1", "seq": 101, "event": )")}}});
  OptimizerRunRecord run = start_fixture(staged(1));
  ASSERT_TRUE(ends(run.id, "completed"));
  ASSERT_TRUE(test::eventually([&] { return !service_.has_local_recipe(run.id); }, kSlow));
  const std::vector<OptimizerEventEnvelope> log = events(run.id);
  const auto found = std::find_if(log.begin(), log.end(), [&](const OptimizerEventEnvelope& e) { return e.event_id == run.id + ":eval:100"; });
  ASSERT_NE(found, log.end());
  EXPECT_EQ((*found->item)["id"], "t\xef\xbf\xbd_bad");
  const auto incomplete = std::find_if(log.begin(), log.end(), [](const OptimizerEventEnvelope& e) { return e.event_type == "eval.output.incomplete"; });
  ASSERT_NE(incomplete, log.end());
  EXPECT_EQ(incomplete->delta["lines"], 1);
  run = service_.get_run(run.id);
  EXPECT_EQ(run.usage.extra["costTelemetryComplete"], false);

  // Back to the start of its output after 50 lines, or its output cut to nothing then (a
  // runtime rotating its own log), then 150 more: all 200 kept, in order, the spend complete.
  // A runtime that cuts lines nobody read yet loses them: each is stored or told.
  struct Move {
    const char* name;
    json plan;
  };
  const Move moves[] = {{"seek back", {{"seek_back_after", 50}}},
                        {"cut", {{"truncate_after", 50}}},
                        {"cut unread", {{"truncate_after", 50}, {"truncate_when_saved", 25}, {"interval_ms", 0.1}}}};
  for (const Move& move : moves) {
    SCOPED_TRACE(move.name);
    json plan = {{"worker", "stream"}, {"interval_ms", 1}, {"stream_trials", 200}};
    plan.update(move.plan);
    scenario(plan);
    const OptimizerRunRecord moving = start_fixture(staged(1));
    ASSERT_TRUE(test::eventually([&] { return !service_.has_local_recipe(moving.id); }, kSlow));
    std::vector<std::string> told;
    for (const json& line : written(moving.id)) told.push_back(moving.id + ":eval:" + std::to_string(line["seq"].get<std::uint64_t>()));
    EXPECT_EQ(told.size(), 203u);  // plan, trials, selection, ending
    const OptimizerRunRecord ended = service_.get_run(moving.id);
    if (move.plan.contains("truncate_when_saved")) {
      const std::vector<std::string> stored = line_ids(moving.id);
      const std::optional<OptimizerEventEnvelope> incomplete = service_.last_event_of_type(moving.id, "eval.output.incomplete");
      EXPECT_EQ(stored.size() + (incomplete ? incomplete->delta["lines"].get<std::size_t>() : 0), told.size());
      EXPECT_EQ(ended.usage.extra["costTelemetryComplete"], stored.size() == told.size());
      continue;
    }
    EXPECT_EQ(ended.status, "completed");
    EXPECT_EQ(line_ids(moving.id), told);
    EXPECT_EQ(ended.usage.extra["costTelemetryComplete"], true);
    const std::string saved = test::slurp(eval_home() / "runs" / moving.id / "worker.stdout.log");
    EXPECT_EQ(static_cast<std::size_t>(std::count(saved.begin(), saved.end(), '\n')), told.size());
  }
}

// While a run's worker lives it alone reads the runtime's output and writes the run's ending: a
// refresh and a start-up settling made again and again while the runtime writes its last lines and
// exits neither end the run nor take in a line of their own; every line is stored once, in order,
// the spend complete, and the worker's ending is the last event.
TEST_F(EvalRecipesTest, RefreshesAndSettlingsRacingTheWorkerAtItsLastLinesLoseNothing) {
  use_family();
  scenario({{"worker", "stream"}, {"interval_ms", 1}, {"stream_trials", 1500}});
  const OptimizerRunRecord run = start_fixture(staged(1));
  std::atomic<bool> done = false;
  std::atomic<std::size_t> passes = 0;
  std::thread racer([&] {
    while (!done) {
      service_.refresh(run.id);
      EXPECT_TRUE(service_.settle_unfinished_runs().empty());
      ++passes;
    }
  });
  const bool ended = ends(run.id, "completed") && test::eventually([&] { return !service_.has_local_recipe(run.id); }, kSlow);
  done = true;
  racer.join();
  ASSERT_TRUE(ended);
  EXPECT_GT(passes.load(), 0u);
  std::vector<std::string> told;
  double spent = 0;
  for (const json& line : written(run.id)) {
    told.push_back(run.id + ":eval:" + std::to_string(line["seq"].get<std::uint64_t>()));
    if (line.contains("trial")) spent += line["trial"]["usage"]["cost_usd"].get<double>();
  }
  EXPECT_EQ(told.size(), 1503u);
  EXPECT_EQ(line_ids(run.id), told);
  const std::vector<OptimizerEventEnvelope> log = events(run.id);
  EXPECT_EQ(log.back().event_type, "optimizer.run.completed");
  EXPECT_EQ(log.back().event_id, run.id + ":host:" + std::to_string(log.back().sequence_number));
  const OptimizerRunRecord finished = service_.get_run(run.id);
  EXPECT_NEAR(*finished.usage.cost_usd, spent, 1e-9);
  EXPECT_EQ(finished.usage.extra["costTelemetryComplete"], true);
}

// What the run's processes put in place of the runtime's own file (a link to a file elsewhere) is
// not read at the next start: none of it reaches the run or its saved output, the link goes and
// the file it named stays as it was.
TEST_F(EvalRecipesTest, TheNextStartReadsNoOutputThroughALink) {
  const std::string id = "opt_eval_linked";
  const fs::path folder = eval_home() / "runs" / id;
  running_run_in(id, folder);
  const fs::path elsewhere = roots_.root() / "elsewhere.txt";
  const std::string outside = json{{"schema_version", "eval.worker-event.v1"}, {"seq", 1}, {"event", "eval.trial.queued"},
                                   {"trial_id", "from elsewhere"}}.dump() + "\nprivate words\n";
  test::spit(elsewhere, outside);
  fs::create_directories(folder);
  test::spit(folder / "worker.stdout.log", "");
  fs::create_symlink(elsewhere, folder / "worker.stdout.raw");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the next start comes later

  EXPECT_EQ(restarted().settle_unfinished_runs(), std::vector<std::string>{id});
  EXPECT_TRUE(line_ids(id).empty());
  EXPECT_EQ(service_.get_run(id).status, "interrupted");
  EXPECT_EQ(test::slurp(folder / "worker.stdout.log"), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "worker.stdout.raw")));
  EXPECT_EQ(test::slurp(elsewhere), outside);
}


// What the runtime wrote and the worker took in (stored and saved) goes back to the disk as the
// run goes: the runtime's own file holds little more than what waits, however much was written.
// Past the size the settings name, the run is told once; when they say so, it is ended there,
// failing with the reason, and every line taken in is stored, in order.
TEST_F(EvalRecipesTest, TheOutputTakenInIsGivenBackAndALargeOneToldOrEnded) {
  use_family(std::chrono::minutes(10), EvalSettings{}.output_bound,
             [](EvalSettings& settings) { settings.give_back_step = 64 << 10; });
  fs::create_directories(config::config_path().parent_path());
  test::spit(config::config_path(), "[optimizers.eval]\noutput_notice_mib = 1\n");
  scenario({{"worker", "stream"}, {"interval_ms", 0.2}, {"hold_after", 6000}});
  const OptimizerRunRecord run = start_fixture(staged(1));
  const fs::path raw = eval_home() / "runs" / run.id / "worker.stdout.raw";
  const auto sizes = [&] {
    struct stat info {};
    if (::stat(raw.c_str(), &info) != 0) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
    return std::pair<std::uint64_t, std::uint64_t>{static_cast<std::uint64_t>(info.st_size),
                                                   static_cast<std::uint64_t>(info.st_blocks) * 512};
  };
  // Once it holds after 6,000 lines (1.6 MiB), what waits is taken in and its room given back.
  ASSERT_TRUE(test::eventually([&] { return written(run.id).size() >= 6000; }, kSlow));
  EXPECT_TRUE(test::eventually([&] { return sizes().second < (256u << 10); }, kSlow))
      << sizes().first << " bytes written, " << sizes().second << " held on the disk";
  const std::optional<OptimizerEventEnvelope> large = service_.last_event_of_type(run.id, "eval.output.large");
  ASSERT_TRUE(large);
  EXPECT_GT(large->delta["bytes"].get<std::uint64_t>(), 1u << 20);
  EXPECT_EQ(large->delta["ended"], false);
  service_.cancel(run.id);
  ASSERT_TRUE(ends(run.id, "cancelled"));
  ASSERT_TRUE(test::eventually([&] { return !service_.has_local_recipe(run.id); }, kSlow));
  std::vector<std::string> told;
  for (const json& line : written(run.id)) told.push_back(run.id + ":eval:" + std::to_string(line["seq"].get<std::uint64_t>()));
  EXPECT_EQ(line_ids(run.id), told);
  const std::string saved = test::slurp(eval_home() / "runs" / run.id / "worker.stdout.log");
  EXPECT_EQ(static_cast<std::size_t>(std::count(saved.begin(), saved.end(), '\n')), told.size());

  test::spit(config::config_path(), "[optimizers.eval]\noutput_notice_mib = 1\nend_runs_past_notice = true\n");
  const OptimizerRunRecord ended = start_fixture(staged(1));
  ASSERT_TRUE(ends(ended.id, "failed"));
  ASSERT_TRUE(test::eventually([&] { return !service_.has_local_recipe(ended.id); }, kSlow));
  EXPECT_FALSE(process_running(std::stoi(test::slurp(eval_home() / "runs" / ended.id / "PID"))));
  const std::string message = (*service_.get_run(ended.id).error)["message"];
  EXPECT_TRUE(message.starts_with("the evaluation runtime wrote more than 1 MiB of output, the most the settings allow"))
      << message;
  told.clear();
  for (const json& line : written(ended.id)) told.push_back(ended.id + ":eval:" + std::to_string(line["seq"].get<std::uint64_t>()));
  EXPECT_EQ(line_ids(ended.id), told);
  EXPECT_EQ(service_.last_event_of_type(ended.id, "eval.output.large")->delta["ended"], true);
}

// A disk without room for the output that waits (here: a margin no disk has): the run ends at
// once naming the full disk, its processes gone, the output that could not be stored given up
// (its file gone, so its room comes back) and told, the run's spend no longer complete.
TEST_F(EvalRecipesTest, ARunWhoseOutputTheDiskHasNoRoomForEndsNamingTheFullDisk) {
  use_family(std::chrono::minutes(10), EvalSettings{}.output_bound,
             [](EvalSettings& settings) { settings.room_margin = std::uint64_t{1} << 62; });
  scenario({{"worker", "stream"}, {"interval_ms", 1}});
  const OptimizerRunRecord run = start_fixture(staged(1));
  const fs::path folder = eval_home() / "runs" / run.id;
  ASSERT_TRUE(ends(run.id, "failed"));
  ASSERT_TRUE(test::eventually([&] { return !service_.has_local_recipe(run.id); }, kSlow));
  EXPECT_FALSE(process_running(std::stoi(test::slurp(folder / "PID"))));
  const OptimizerRunRecord failed = service_.get_run(run.id);
  const std::string message = (*failed.error)["message"];
  EXPECT_TRUE(message.starts_with("the disk holding " + roots_.root().string() + " is nearly full (")) << message;
  EXPECT_NE(message.find("the evaluation runtime's output could not be stored, so its processes were stopped and "),
            std::string::npos)
      << message;
  EXPECT_TRUE(service_.last_event_of_type(run.id, "eval.output.incomplete"));
  EXPECT_EQ(failed.usage.extra["costTelemetryComplete"], false);
  EXPECT_FALSE(fs::exists(folder / "worker.stdout.raw"));
  EXPECT_TRUE(recall_run_keys(run.id).empty());
}

// A disk that reports no size (a ramfs: statvfs gives 0 blocks) is no full disk: an evaluation
// there completes with its output whole.
TEST_F(EvalRecipesTest, AnEvaluationOnADiskThatReportsNoSizeCompletes) {
  if (!test::small_disk_root()) ORVEX_END_WITH_THE_CHILDS_RUN(test::run_on_sizeless_disk());
  struct statvfs disk {};
  ASSERT_TRUE(::statvfs(roots_.root().c_str(), &disk) == 0 && disk.f_blocks == 0) << "the disk reports a size";
  // A runtime that writes faster than a line at a time is taken in: output waits at every look.
  scenario({{"worker", "stream"}, {"stream_trials", 400}, {"interval_ms", 1}, {"line_bytes", 8192}});
  const OptimizerRunRecord run = start_fixture(staged(2));
  ASSERT_TRUE(ends(run.id, "completed")) << service_.get_run(run.id).error.value_or(json()).dump();
  EXPECT_FALSE(service_.last_event_of_type(run.id, "eval.output.incomplete"));
  EXPECT_FALSE(line_ids(run.id).empty());
}

// The next start after the application went in the middle of a run whose output was partly given
// back: what is left is taken in from where the record beside it says, and the saved output is
// made whole, its lines before that point kept as they were; where the runtime cut its file after
// the record was written, the file is read from its start, after the whole saved output.
TEST_F(EvalRecipesTest, TheNextStartTakesInOutputPartlyGivenBackFromWhereItsRecordSays) {
  const auto line = [](int n) {
    return json{{"schema_version", "eval.worker-event.v1"}, {"seq", n}, {"event", "eval.trial.queued"},
                {"trial_id", "t" + std::to_string(n)}, {"padding", std::string(1000, 'p')}}
        .dump();
  };
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut after the record" : "as recorded");
    const std::string id = cut ? "opt_eval_given_back_cut" : "opt_eval_given_back";
    const fs::path folder = eval_home() / "runs" / id;
    running_run_in(id, folder);
    std::string raw, saved;
    LiveIngest live(service_, id, service_.get_run(id).cursor_seq);
    for (int n = 1; n <= 6; ++n) {
      raw += line(n) + "\n";
      saved += line(n) + "\n";
      live.push(line(n));
    }
    const std::uint64_t offset = raw.size();
    const std::string fingerprint = raw.substr(offset - 64);
    for (int n = 7; n <= 10; ++n) raw += line(n) + "\n";
    if (cut) raw = raw.substr(offset);  // the runtime cut its file, then wrote lines 7 to 10
    test::spit(folder / "worker.stdout.raw", raw);
    if (!cut) {
      const UniqueFd fd(::open((folder / "worker.stdout.raw").c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_EQ(::fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096), 0);
    }
    test::spit(folder / "worker.stdout.log", saved);
    write_output_start(folder, {offset, 6, fingerprint});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the next start comes later

    EXPECT_EQ(restarted().settle_unfinished_runs(), std::vector<std::string>{id});
    std::vector<std::string> ids;
    std::string whole;
    for (int n = 1; n <= 10; ++n) {
      ids.push_back(id + ":eval:" + std::to_string(n));
      whole += line(n) + "\n";
    }
    EXPECT_EQ(line_ids(id), ids);
    EXPECT_FALSE(service_.last_event_of_type(id, "eval.output.incomplete"));
    EXPECT_TRUE(test::slurp(folder / "worker.stdout.log") == whole) << "the saved output is not the whole output";
    EXPECT_EQ(test::names_in(folder), std::vector<std::string>{"worker.stdout.log"});
  }
}

// A start record that does not match what lies beside it (damaged: its count of saved lines off
// either way, not JSON at all, its fingerprint changed) may not leave the saved output short or
// with lines twice: the next start's saved output holds every stored line once, in order.
TEST_F(EvalRecipesTest, ADamagedStartRecordLeavesTheSavedOutputWhole) {
  const auto line = [](int n) {
    return json{{"schema_version", "eval.worker-event.v1"}, {"seq", n}, {"event", "eval.trial.queued"},
                {"trial_id", "t" + std::to_string(n)}, {"padding", std::string(1000, 'p')}}
        .dump();
  };
  const struct {
    std::string name;
    std::uint64_t saved_lines;  // the true count is 6, and the saved output holds 2 more
    bool garbled;
    bool other_fingerprint;
  } damages[] = {
      {"a count too small", 3, false, false},
      {"a count too large", 8, false, false},
      {"no JSON", 6, true, false},
      {"another fingerprint", 6, false, true},
  };
  int round = 0;
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    const std::string id = "opt_eval_damaged_" + std::to_string(round++);
    const fs::path folder = eval_home() / "runs" / id;
    running_run_in(id, folder);
    std::string raw, saved, whole;
    LiveIngest live(service_, id, service_.get_run(id).cursor_seq);
    for (int n = 1; n <= 6; ++n) {
      raw += line(n) + "\n";
      saved += line(n) + "\n";
      live.push(line(n));
    }
    const std::uint64_t offset = raw.size();
    std::string fingerprint = raw.substr(offset - 64);
    if (damage.other_fingerprint) fingerprint[10] = 'x';
    for (int n = 7; n <= 10; ++n) raw += line(n) + "\n";
    for (int n = 1; n <= 10; ++n) whole += line(n) + "\n";
    // The worker saved two lines more after it wrote the record.
    saved += line(7) + "\n" + line(8) + "\n";
    test::spit(folder / "worker.stdout.raw", raw);
    {
      const UniqueFd fd(::open((folder / "worker.stdout.raw").c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_EQ(::fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096), 0);
    }
    test::spit(folder / "worker.stdout.log", saved);
    write_output_start(folder, {offset, damage.saved_lines, fingerprint});
    if (damage.garbled) test::spit(folder / "worker.stdout.raw.start", "{\"offset\": 65");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the next start comes later

    EXPECT_EQ(restarted().settle_unfinished_runs(), std::vector<std::string>{id});
    std::vector<std::string> ids;
    for (int n = 1; n <= 10; ++n) ids.push_back(id + ":eval:" + std::to_string(n));
    EXPECT_EQ(line_ids(id), ids);
    const std::string now = test::slurp(folder / "worker.stdout.log");
    EXPECT_TRUE(now == whole) << "the saved output holds " << std::count(now.begin(), now.end(), '\n')
                              << " lines, not the 10 stored";
    EXPECT_EQ(test::names_in(folder), std::vector<std::string>{"worker.stdout.log"});
  }
}

}  // namespace
}  // namespace orvex::optimizers
