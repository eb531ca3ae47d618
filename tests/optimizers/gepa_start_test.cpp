// GEPA recipe runs end to end: the page's recipe start with its approvals, the run prepared over
// a fake cookbook, the stand-in runtime installed and started for real, `gepa run` launched by
// the worker, its events mirrored from the runtime's event route, and the run closed once. Also
// the paid-compute cap of a recipe's limits.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <string_view>
#include <thread>

#include <toml++/toml.h>

#include "approvals/broker.h"
#include "core/clock.h"
#include "core/digest.h"
#include "optimizers/commands.h"
#include "optimizers/eval_candidates/eval_candidates.h"
#include "optimizers/eval_recipes/cli.h"
#include "optimizers/eval_recipes/start.h"
#include "optimizers/eval_recipes/worker.h"
#include "optimizers/manager/manager.h"
#include "optimizers/manager/runtime.h"
#include "optimizers/recipes/config.h"
#include "optimizers/recipes/family.h"
#include "optimizers/recipes/prepare.h"
#include "optimizers/recipes/prepared.h"
#include "optimizers/recipes/recovery.h"
#include "optimizers/recipes/worker.h"
#include "optimizers/routes.h"
#include "core/process_records.h"
#include "optimizers/runs/recipe_start.h"
#include "optimizers/runs/run_processes.h"
#include "plugins/registry.h"
#include "plugins/service.h"
#include "scope/operations.h"
#include "runs_fixture.h"
#include "session/app_page.h"
#include "session/persistence.h"
#include "support/approval_resolver.h"
#include "support/command_harness.h"
#include "support/errors.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/recording_diagnostics.h"
#include "support/route_harness.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace orvex::optimizers::recipes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kBase = "[run]\n[container]\n[dataset]\n[taskset]\n[gepa]\n[cache]\n[proposer]\n[policy]\n";

// The messages of the diagnostics `recorded` holds with `code`, in the order they were told.
std::vector<std::string> told(test::RecordingDiagnostics& recorded, std::string_view code) {
  std::vector<std::string> messages;
  for (const diagnostics::DiagnosticEvent& d : recorded.events()) {
    if (d.code == code) messages.push_back(d.message);
  }
  return messages;
}

test::TempDir& work_folder() {
  static test::TempDir work;
  return work;
}

// The stand-in runtime's wheel of version 0.2.14, built once per test program.
const fs::path& wheelhouse() {
  static const fs::path index = [] {
    const fs::path folder = work_folder() / "index";
    RunOutput wheel = run_to_completion(
        {"python3", std::string(test::fake_optimizer_runtime()) + "/build_wheel.py", folder.string(), "0.2.14"}, {},
        std::chrono::seconds(120));
    EXPECT_TRUE(wheel.status.success()) << wheel.err;
    return folder;
  }();
  return index;
}

// What a live installation of the stand-in runtime needs (fake uv, the wheelhouse).
void live_install_environment(test::ScopedEnv& env) {
  env.set("ORVEX_OPTIMIZER_UV_PATH", test::fake_uv_program());
  env.set("FAKE_UV_WHEELHOUSE", wheelhouse().string());
  env.set("FAKE_UV_LOG", (work_folder() / "uv.log").string());
  env.set("ORVEX_OPTIMIZER_LIVE_INSTALL", "1");
  env.unset("ORVEX_OPTIMIZER_FIXTURE_INSTALL");
}

// One live installation of the stand-in runtime, made once per test program; each test copies it
// into its own home.
const fs::path& installed_home() {
  static const fs::path home = [] {
    test::ScopedEnv env;
    live_install_environment(env);
    manager::OptimizerManager::with_home(work_folder() / "home")->install_version("0.2.14");
    return work_folder() / "home";
  }();
  return home;
}

bool terminal(const std::string& status) {
  return status == "completed" || status == "failed" || status == "cancelled";
}

class GepaStartTest : public RunsTest {
 protected:
  GepaStartTest() {
    for (const char* name : {"ORVEX_GEPA_SECRET_ENV_FILE", "ORVEX_BANKING77_SECRET_ENV_FILE", "ORVEX_OPTIMIZER_API_KEY",
                             "ORVEX_OPTIMIZER_FIXTURE_INSTALL"}) {
      roots_.env().unset(name);
    }
    roots_.env().set("OPENAI_API_KEY", "sk-test-gepa-0123456789");
    roots_.env().set("ORVEX_OPTIMIZER_UV_PATH", test::fake_uv_program());
    fs::create_directories(dir_ / "codex");
    test::spit(dir_ / "codex/auth.json", R"({"fake": true})");
    roots_.env().set("ORVEX_OPTIMIZER_CODEX_HOME", (dir_ / "codex").string());
    for (const char* name : {"banking77_container", "crafter_container"}) {
      const fs::path root = dir_ / "cookbooks" / name;
      fs::create_directories(root);
      for (const char* file : {"orvex_service_app.py", "crafter_text_env.py", "uv.lock"}) test::spit(root / file, "#\n");
      test::spit(root / "gepa.toml", kBase);
    }
    roots_.env().set("ORVEX_BANKING77_GEPA_COOKBOOK_ROOT", (dir_ / "cookbooks/banking77_container").string());
    roots_.env().set("ORVEX_CRAFTAX_GEPA_COOKBOOK_ROOT", (dir_ / "cookbooks/crafter_container").string());
    set_worker_timings({});
  }
  ~GepaStartTest() override {
    if (manager_) manager_->stop_runtime();
    set_worker_timings({});
  }

  /// Starts the installed stand-in runtime; `scenario` steers its service and `gepa run`.
  void start_runtime(const json& scenario = json::object(), const std::string& name = "optimizers") {
    if (manager_) manager_->stop_runtime();
    home_ = roots_.root() / name;
    fs::copy(installed_home(), home_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::create_directories(home_ / "runtime");
    test::spit(home_ / "runtime/fake-scenario.json", scenario.dump());
    manager_ = manager::OptimizerManager::with_home(home_);
    ASSERT_EQ(manager_->start_runtime().phase, "ready");
  }
  OptimizerService service() {
    return OptimizerService{storage_.database,
                            storage::EventJournal(storage_.database, session::ensure_placeholder_session), &visuals_,
                            channel_.first, manager_};
  }
  /// An approval broker journaling into this test's store.
  std::shared_ptr<approvals::ApprovalBroker> make_broker() {
    return std::make_shared<approvals::ApprovalBroker>(
        session::SessionPersistence{session::PersistenceRuntime{storage_.database, channel_.first, nullptr}});
  }
  /// The runtime started and `policy` in force, with no worker tick while a run lives: a paid start's
  /// service.
  OptimizerService ready_service(const std::string& policy) {
    start_runtime();
    set_policy(policy);
    set_worker_timings({std::chrono::seconds(600), std::chrono::seconds(90)});
    return service();
  }
  void set_policy(const std::string& policy) {
    std::ofstream(roots_.config_path()) << "[desktop.permissions]\napproval_policy = \"" << policy << "\"\n";
  }

  /// A run of `recipe` prepared for the worker (its folder, configuration, record and pin).
  PreparedRecipeRun prepared_run(OptimizerService& service, const std::string& recipe) {
    OptimizerRecipeRunRequest request;
    request.recipe_id = recipe;
    request.open_visual = false;
    return materialize_prepared_run(service, request, "starting", manager_pin(service));
  }

  /// A Banking77 smoke run prepared and handed to a worker of the service's, its switch
  /// registered, as a start does.
  PreparedRecipeRun spawned_smoke_run(OptimizerService& service) {
    PreparedRecipeRun prepared = prepared_run(service, "gepa.banking77.smoke.v1");
    auto [sender, receiver] = make_cancel_switch();
    service.register_local_recipe(prepared.record.id, std::move(sender));
    spawn_recipe_worker(service, prepared.record.id, prepared.cookbook, prepared.config_file, prepared.run_directory,
                        manager_, std::move(receiver));
    return prepared;
  }

  /// A spawned smoke run (spawned_smoke_run) once its worker has ended it and let go of it.
  PreparedRecipeRun ended_smoke_run(OptimizerService& service) {
    PreparedRecipeRun prepared = spawned_smoke_run(service);
    // The task has ended the run once it lets go of the run's switch.
    EXPECT_TRUE(test::eventually([&] { return !service.has_local_recipe(prepared.record.id); }, std::chrono::seconds(60)));
    return prepared;
  }

  /// A Banking77 smoke run prepared and worked by the recipe worker on this thread, ticking every
  /// 50 ms, until the worker returns.
  PreparedRecipeRun worked_smoke_run(OptimizerService& service) {
    set_worker_timings({std::chrono::milliseconds(50), std::chrono::seconds(90)});
    PreparedRecipeRun prepared = prepared_run(service, "gepa.banking77.smoke.v1");
    auto [sender, receiver] = make_cancel_switch();
    run_recipe_worker(service, prepared.record.id, prepared.cookbook, prepared.config_file, prepared.run_directory,
                      manager_, std::move(receiver));
    return prepared;
  }

  /// The run as stored once it is finished.
  OptimizerRunRecord finished(OptimizerService& service, const std::string& id) {
    EXPECT_TRUE(test::eventually([&] { return terminal(service.get(id).status); }, std::chrono::seconds(60)));
    // The task releases the run's switch last.
    return service.get(id);
  }
  std::vector<std::string> types(OptimizerService& service, const std::string& id) {
    std::vector<std::string> out;
    for (const OptimizerEventEnvelope& e : service.events_after(id, 0, 2000)) out.push_back(e.event_type);
    return out;
  }

  test::TempDir dir_;
  fs::path home_ = roots_.root() / "optimizers";
  std::shared_ptr<manager::OptimizerManager> manager_;
};

using Resolver = test::ApprovalResolver;

TEST(RecipePaidComputeCap, FromLimits) {
  struct Case {
    json limits;
    std::optional<std::uint64_t> micros;
    std::optional<std::uint64_t> rollouts;
  } cases[] = {
      {{{"maxCostUsd", 2.45}, {"maxTotalRollouts", 240}}, 2450000, 240},
      {{{"maxCostUsd", "3"}, {"costCeilingUsd", 3}, {"maxTotalRollouts", 10}}, std::nullopt, 10},
      {{{"costCeilingUsd", 3}}, 3000000, std::nullopt},
      {{{"maxTotalRollouts", 5.5}, {"maxSearchRollouts", 4}}, std::nullopt, 4},
      {{{"maxTotalRollouts", -1}, {"maxTotalEnvironmentRollouts", 7}}, std::nullopt, 7},
      {{{"maxCostUsd", 0}, {"maxTotalRollouts", 0}}, std::nullopt, 0},
      {{{"maxCostUsd", 0.0000004}}, 0, std::nullopt},  // rounds to a present, unenforceable 0
      {{{"maxCostUsd", 0.0000005}}, 1, std::nullopt},
      {{{"maxCostUsd", 1e30}}, std::numeric_limits<std::uint64_t>::max(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limits.dump());
    approvals::PaidComputeCap cap = limits_paid_compute_cap(c.limits);
    EXPECT_EQ(cap.max_cost_usd_micros, c.micros);
    EXPECT_EQ(cap.max_rollouts, c.rollouts);
  }
}

// The page's start of a Banking77 recipe, every approval answered by the user, through to the
// completed run with the runtime's events and the artifacts in their order.
TEST_F(GepaStartTest, PageStartAsksApprovalsThenTheRunCompletesInOrder) {
  start_runtime();
  set_policy("untrusted");
  // No tick while the run lives, so the order of the closing events is fixed.
  set_worker_timings({std::chrono::seconds(600), std::chrono::seconds(90)});
  OptimizerService svc = service();
  auto broker = make_broker();
  auto app = std::make_shared<test::TestApp>();
  test::CommandHarness harness{register_commands, app};
  harness.shared().put(std::make_shared<OptimizerService>(svc));
  harness.shared().put(std::make_shared<storage::CommittedEvents>(channel_.first));
  harness.shared().put(broker);
  Resolver resolver(*broker, [this] { return journaled("approval.requested"); }, "once");

  const test::PageAnswer answer = harness.call(
      "optimizers_recipe_start", json{{"request", {{"recipeId", "gepa.banking77.smoke.v1"}, {"sessionRef", " s1 "}}}}.dump());
  ASSERT_TRUE(answer.ok) << answer.body;
  const std::vector<json> asked = resolver.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["kind"], "paid_compute");
  EXPECT_EQ(asked[0]["requestedCap"], (json{{"maxCostUsdMicros", 2450000}, {"maxRollouts", 240}}));
  EXPECT_EQ(asked[1]["kind"], "credential_access");
  EXPECT_EQ(asked[1]["provider"], "OPENAI_API_KEY");
  EXPECT_EQ(asked[1]["purpose"], "run bounded optimizer recipe gepa.banking77.smoke.v1");
  EXPECT_EQ(journaled("approval.requested")[0].session_id, "s1");

  const std::string id = answer.value["id"].get<std::string>();
  const json expected_approval = {{"approvalId", asked[0]["approvalId"]},
                                  {"cap", {{"maxCostUsdMicros", 2450000}, {"maxRollouts", 240}}},
                                  {"receiptViolation", false}};
  EXPECT_EQ(answer.value["usage"]["extra"]["paidComputeApproval"], expected_approval);
  EXPECT_FALSE(answer.value["summary"].contains("proposerModel"));

  OptimizerRunRecord run = finished(svc, id);
  EXPECT_EQ(run.status, "completed") << run.error.value_or(json()).dump();
  EXPECT_EQ(run.usage.extra["paidComputeApproval"], expected_approval);
  EXPECT_EQ(types(svc, id),
            (std::vector<std::string>{"optimizer.run.pinned", "optimizer.run.queued",
                                      "optimizer.run.started", "gepa.generation.started", "gepa.candidate.evaluated",
                                      "gepa.generation.completed", "optimizer.recipe.artifacts",
                                      "candidate.artifact.loaded", "proposer.transcript.loaded",
                                      "proposer.trace_v5.loaded", "optimizer.run.completed"}));
  EXPECT_TRUE(test::eventually([&] { return manager_->active_gepa_run_ids().empty(); }));
}

// The worker against each way a run can end besides completion: the outcome it reports, the
// events the run ends with, and the process it leaves behind (none).
TEST_F(GepaStartTest, WorkerEndsFailedOrCancelledRunsOnce) {
  struct Case {
    std::string name;
    json scenario;
    std::string error;  // the worker's error; "{dir}" is the run folder; empty: none
    std::string last;   // the run's last event type
  } cases[] = {
      {"exit1", {{"run", "exit1"}}, "GEPA recipe exited with exit status: 1; see {dir}/forgeway.stderr.log",
       "optimizer.recipe.diagnostic"},
      {"never-indexed", {{"run", "never_indexed"}},
       "run_never_indexed: optimizer run {id} was never visible to the polled service after 0.3s; terminated the "
       "recipe process.",
       "optimizer.recipe.diagnostic"},
      {"cancel", {{"run", "ignore_sigterm"}}, "", "optimizer.run.cancelled"},
      // A runtime without the events route: no waiting for the deadline, the install hint at once.
      {"route-not-found", {{"run", "slow"}, {"events", "route_not_found"}},
       "optimizer runtime does not serve the optimizer-events route; install a sidecar version that implements it",
       "optimizer.recipe.diagnostic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the never-indexed run may reach the deadline, whatever the machine's load.
    set_worker_timings({std::chrono::milliseconds(50),
                        c.name == "never-indexed" ? std::chrono::milliseconds(300) : std::chrono::seconds(90)});
    start_runtime(c.scenario, c.name);
    OptimizerService svc = service();
    PreparedRecipeRun prepared = prepared_run(svc, "gepa.banking77.smoke.v1");
    const std::string id = prepared.record.id;
    auto [sender, receiver] = make_cancel_switch();
    std::string error;
    std::thread worker([&, receiver = std::move(receiver)]() mutable {
      try {
        run_recipe_worker(svc, id, prepared.cookbook, prepared.config_file, prepared.run_directory, manager_,
                          std::move(receiver));
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
    std::optional<pid_t> group;
    if (c.name == "cancel") {
      // The child has recorded its events once the runtime pages them.
      EXPECT_TRUE(test::eventually([&] { return svc.get(id).cursor_seq >= 5; }, std::chrono::seconds(60)));
      sender.send(true);
    }
    worker.join();
    std::string expected = c.error;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{dir}", prepared.run_directory.string()},
                              {"{id}", id}}) {
      if (auto at = expected.find(key); at != std::string::npos) expected.replace(at, key.size(), value);
    }
    EXPECT_EQ(error.substr(0, expected.size()), expected);
    // The task closes a failed run; twice changes nothing.
    if (!error.empty()) {
      append_terminal_event(svc, id, error, true);
      append_terminal_event(svc, id, error, true);
    }
    std::vector<OptimizerEventEnvelope> events = svc.events_after(id, 0, 2000);
    ASSERT_FALSE(events.empty());
    std::size_t terminal_events = 0;
    for (const OptimizerEventEnvelope& e : events) {
      if (e.event_type == "optimizer.run.failed" || e.event_type == "optimizer.run.completed" ||
          e.event_type == "optimizer.run.cancelled") {
        ++terminal_events;
      }
      EXPECT_NE(e.event_type, "optimizer.recipe.artifacts");
    }
    EXPECT_EQ(terminal_events, 1u);
    EXPECT_EQ(events.back().event_type, c.last);
    const OptimizerRunRecord run = svc.get(id);
    EXPECT_EQ(run.status, c.name == "cancel" ? "cancelled" : "failed");
    if (c.name == "exit1") {
      EXPECT_NE((*events.back().error)["stderrTail"].get<std::string>().find("task service crashed"), std::string::npos);
    }
    if (c.name == "never-indexed") {
      EXPECT_EQ((*events.back().error)["message"],
                "run_never_indexed: the optimizer service never reported run " + id +
                    " after 0.3s of a live recipe process; the child was terminated before spending further");
    }
    // The worker ended the recipe's whole process group.
    manager_->release_gepa_recipe(id);
    EXPECT_TRUE(manager_->active_gepa_run_ids().empty());
  }
}

// However a run fails, its reason is the failure itself, causes included, and what the runtime
// wrote on its error stream stands beside it.
TEST_F(GepaStartTest, AFailedRunKeepsItsOwnReasonBesideTheStderrTail) {
  // A route that keeps failing is given up after a second.
  set_worker_timings({std::chrono::milliseconds(50), std::chrono::seconds(90), fast_retry(std::chrono::seconds(1))});
  // The runtime's answer fails once the run, which said something on stderr first, is indexed.
  const auto failing_route = [](int status, const std::string& body) {
    return json{{"events_status_after_run", true}, {"run", "slow"}, {"stderr", "gepa run: proposer warming up\n"},
                {"events_status", status}, {"events_body", body}};
  };
  const struct {
    std::string name;
    json scenario;
    std::string reason;  // what the stored reason holds; "{dir}" is the run folder
    std::string said;    // what the stderr tail holds
  } cases[] = {
      {"exit1", {{"run", "exit1"}}, "GEPA recipe exited with exit status: 1; see {dir}/forgeway.stderr.log",
       "task service crashed"},
      {"sigkill", {{"run", "sigkill"}}, "GEPA recipe exited with signal: 9 (SIGKILL); see {dir}/forgeway.stderr.log",
       "out of memory"},
      {"status-500", failing_route(500, R"({"error": "db locked"})"),
       R"(optimizer event endpoint returned 500 Internal Server Error: {"error":"db locked"}; the recipe's processes were stopped)",
       "proposer warming up"},
      {"not-json", failing_route(200, "not json"),
       R"(optimizer event endpoint returned 502 Bad Gateway: {"error":"optimizer event endpoint returned invalid JSON"})",
       "proposer warming up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_runtime(c.scenario, c.name);
    OptimizerService svc = service();
    const PreparedRecipeRun prepared = ended_smoke_run(svc);
    const std::string id = prepared.record.id;
    const OptimizerRunRecord run = svc.get(id);
    EXPECT_EQ(run.status, "failed");
    ASSERT_TRUE(run.error);
    std::string reason = c.reason;
    if (auto at = reason.find("{dir}"); at != std::string::npos) reason.replace(at, 5, prepared.run_directory.string());
    const std::string stored = run.error->value("message", "");
    EXPECT_NE(stored.find(reason), std::string::npos) << stored;
    EXPECT_NE(run.error->value("stderrTail", "").find(c.said), std::string::npos);
    EXPECT_EQ(svc.events_after(id, 0, 2000).back().event_type, "optimizer.recipe.diagnostic");
  }
}

// A runtime that writes a long run and exits at once: every event it has comes in before the
// run's ending, which is the last event.
TEST_F(GepaStartTest, AFastRunKeepsEveryEventAndEndsLast) {
  start_runtime({{"run", "burst"}, {"burst_events", 10000}});
  OptimizerService svc = service();
  const std::string id = worked_smoke_run(svc).record.id;
  const OptimizerRunRecord run = svc.get(id);
  EXPECT_EQ(run.status, "completed");
  EXPECT_EQ(*sql<std::int64_t>("SELECT COUNT(*) FROM optimizer_events WHERE optimizer_run_id = ?1 AND event_type = "
                               "'gepa.candidate.evaluated'",
                               id),
            10000);
  std::vector<OptimizerEventEnvelope> last = svc.events_after(id, run.cursor_seq - 1, std::nullopt);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].event_type, "optimizer.run.completed");
  // A refresh finds nothing missing and adds nothing after the ending.
  EXPECT_EQ(svc.refresh(id).cursor_seq, run.cursor_seq);
  manager_->release_gepa_recipe(id);
}

// The proposer's transcripts are taken in as soon as the run's folder shows them, while the run
// goes on or at its end, so where they fall among the runtime's events depends on timing.
bool is_transcript(const OptimizerEventEnvelope& e) {
  return e.event_type == "proposer.transcript.loaded" || e.event_type == "proposer.trace_v5.loaded";
}

// The types of the events after the first that `mark` holds, the transcripts left out; none when
// no event holds it.
std::optional<std::vector<std::string>> types_after(const std::vector<OptimizerEventEnvelope>& events,
                                                    const std::function<bool(const OptimizerEventEnvelope&)>& mark) {
  std::optional<std::vector<std::string>> after;
  for (const OptimizerEventEnvelope& e : events) {
    if (after && !is_transcript(e)) after->push_back(e.event_type);
    if (!after && mark(e)) after.emplace();
  }
  return after;
}

// A process the recipe left in its group that writes into the run's folder as it is ended: the
// worker ends the group once the recipe exits on its own, before it takes in the folder, so what
// the member wrote is stored before the run's ending, with no refresh needed, however the recipe
// exited.
TEST_F(GepaStartTest, WhatTheRecipesGroupWritesAsItEndsComesBeforeTheEnding) {
  set_worker_timings({std::chrono::milliseconds(50), std::chrono::seconds(90)});
  const struct {
    std::string name;
    json scenario;
    std::string status;
    std::vector<std::string> after_late;  // the event types after the member's event
  } cases[] = {
      {"exit0", {{"late_member", true}}, "completed",
       {"optimizer.recipe.artifacts", "candidate.artifact.loaded", "optimizer.run.completed"}},
      {"exit1", {{"run", "fail_at_end"}, {"late_member", true}}, "failed",
       {"optimizer.run.failed", "optimizer.recipe.diagnostic"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_runtime(c.scenario, c.name);
    OptimizerService svc = service();
    const std::string id = ended_smoke_run(svc).record.id;
    EXPECT_EQ(svc.get(id).status, c.status);
    const auto after_late =
        types_after(svc.events_after(id, 0, 2000), [&](const auto& e) { return e.event_id == id + ":runtime:late"; });
    ASSERT_TRUE(after_late) << "the member's event was not taken in before the run ended";
    EXPECT_EQ(*after_late, c.after_late);
  }
}

// The runtime's own word that the run finished ("gepa.run.finished") does not end the run while
// its worker is at work: the worker's ending does, after the exit status, the folder and the
// results. A recipe that exits 1 after it ends the run "failed" with the failure's reason; one
// that exits 0 is "completed" only from the worker's ending on.
TEST_F(GepaStartTest, TheRuntimesFinishIsNotTheEndingWhileTheWorkerIsAtWork) {
  set_worker_timings({std::chrono::milliseconds(50), std::chrono::seconds(90)});
  const struct {
    std::string name;
    json scenario;
    std::string status;
    std::vector<std::string> after_finish;  // the event types after the runtime's finish
  } cases[] = {
      {"exit0", {{"finish_event", true}}, "completed",
       {"optimizer.recipe.artifacts", "candidate.artifact.loaded", "optimizer.run.completed"}},
      {"exit1", {{"run", "fail_at_end"}, {"finish_event", true}}, "failed",
       {"optimizer.run.failed", "optimizer.recipe.diagnostic"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_runtime(c.scenario, c.name);
    OptimizerService svc = service();
    const PreparedRecipeRun prepared = ended_smoke_run(svc);
    const std::string id = prepared.record.id;
    const OptimizerRunRecord run = svc.get(id);
    EXPECT_EQ(run.status, c.status);
    const std::vector<OptimizerEventEnvelope> events = svc.events_after(id, 0, 2000);
    const auto finish = [](const OptimizerEventEnvelope& e) { return e.event_type == "gepa.run.finished"; };
    EXPECT_EQ(std::count_if(events.begin(), events.end(), finish), 1);
    EXPECT_EQ(types_after(events, finish), std::optional(c.after_finish));
    EXPECT_EQ(std::count_if(events.begin(), events.end(), is_transcript), c.status == "completed" ? 2 : 0);
    // The run ended at its worker's ending: no update told the run ended before it.
    const std::size_t ending = c.status == "failed" ? events.size() - 2 : events.size() - 1;
    EXPECT_EQ(run.finished_at, events[ending].occurred_at);
    for (const storage::AppEvent& update : journaled("optimizer.run.updated")) {
      if (update.payload["optimizerRunId"] != id || !terminal(update.payload["status"].get<std::string>())) continue;
      EXPECT_EQ(update.payload["status"], c.status);
      EXPECT_EQ(update.payload["cursorSeq"], json(events.back().sequence_number));
      break;
    }
    if (c.status == "failed") {
      ASSERT_TRUE(run.error);
      const std::string reason = "GEPA recipe exited with exit status: 1; see " +
                                 (prepared.run_directory / "forgeway.stderr.log").string();
      EXPECT_EQ((*run.error)["message"].get<std::string>().substr(0, reason.size()), reason);
      EXPECT_NE((*run.error)["stderrTail"].get<std::string>().find("task service crashed"), std::string::npos);
    }
    // A refresh of the finished run, whose worker is gone, finds nothing missing.
    EXPECT_EQ(svc.refresh(id).cursor_seq, run.cursor_seq);
  }
}

// The application stopping: the worker ends the recipe's whole process group at its next wait,
// takes in what the runtime has and ends the run "interrupted" by the application, not failed.
TEST_F(GepaStartTest, ApplicationStopEndsTheProcessesAndInterruptsTheRun) {
  set_worker_timings({std::chrono::milliseconds(50), std::chrono::seconds(90)});
  start_runtime({{"run", "slow"}});
  OptimizerService svc = service();
  PreparedRecipeRun prepared = prepared_run(svc, "gepa.craftax.smoke.v1");
  const std::string id = prepared.record.id;
  auto [sender, receiver] = make_cancel_switch();
  std::stop_source stop;
  std::future<void> worker = std::async(std::launch::async, [&, receiver = std::move(receiver)]() mutable {
    run_recipe_worker(svc, id, prepared.cookbook, prepared.config_file, prepared.run_directory, manager_,
                      std::move(receiver), stop.get_token());
  });
  // The runtime's events are in: the process lives and the worker waits on it.
  ASSERT_TRUE(test::eventually([&] { return svc.get(id).cursor_seq >= 5; }, std::chrono::seconds(60)));
  const std::uint64_t cursor = svc.get(id).cursor_seq;
  stop.request_stop();
  if (worker.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    sender.send(true);  // let a worker that ignored the stop end, then fail
    worker.wait();
    FAIL() << "the worker did not let go at the application's stop";
  }
  EXPECT_NO_THROW(worker.get());
  const OptimizerRunRecord run = svc.get(id);
  EXPECT_EQ(run.status, "interrupted");
  ASSERT_TRUE(run.error);
  EXPECT_EQ((*run.error)["reason"], "application_exit");
  std::vector<std::string> seen = types(svc, id);
  EXPECT_EQ(seen.back(), "optimizer.run.interrupted");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "optimizer.recipe.diagnostic"), 0);
  EXPECT_GT(run.cursor_seq, cursor);
  // No process of the run is left: the recorded recipe process and its group are gone.
  const std::vector<ProcessRecord> recorded =
      read_process_records(svc.process_records_folder() / ("optimizer-run-" + id + ".jsonl"));
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded[0].mark, process_mark(run_process_owner(svc, id)));
  const pid_t pid = recorded[0].pid;
  EXPECT_TRUE(test::eventually([&] { return !process_group_alive(pid); }, std::chrono::seconds(60)));
  manager_->release_gepa_recipe(id);
  EXPECT_TRUE(manager_->active_gepa_run_ids().empty());
}

// A helper the runtime started in a session of its own, which holds the run's key and writes on
// into the run's folder, is ended before the run's ending is stored, at a cancel and at a
// completion; what the folder gains after the ending is never stored after it, and is told of
// once however often the run is refreshed.
TEST_F(GepaStartTest, AHelperInASessionOfItsOwnEndsBeforeTheEnding) {
  set_worker_timings({std::chrono::milliseconds(50), std::chrono::seconds(90)});
  const struct {
    std::string name;
    json scenario;
    std::string ending;
  } cases[] = {
      {"cancel", {{"run", "slow"}, {"session_helper", true}}, "optimizer.run.cancelled"},
      {"completion", {{"session_helper", true}}, "optimizer.run.completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_runtime(c.scenario, c.name);
    OptimizerService svc = service();
    test::RecordingDiagnostics recorded;
    svc.attach_diagnostics(recorded.service());
    const PreparedRecipeRun prepared = spawned_smoke_run(svc);
    const std::string id = prepared.record.id;
    const fs::path pid_file = prepared.run_directory / "HELPER_PID";
    ASSERT_TRUE(test::eventually([&] { return fs::exists(pid_file); }, std::chrono::seconds(60)));
    const pid_t helper = std::stoi(test::slurp(pid_file));
    if (c.ending == "optimizer.run.cancelled") {
      ASSERT_TRUE(test::eventually([&] { return svc.get(id).status == "running"; }, std::chrono::seconds(60)));
      EXPECT_EQ(svc.cancel(id).run.status, "cancelled");
    }
    ASSERT_TRUE(test::eventually([&] { return svc.holds_ending(id); }, std::chrono::seconds(60)));
    EXPECT_FALSE(process_running(helper));
    ASSERT_TRUE(test::eventually([&] { return !svc.has_local_recipe(id); }, std::chrono::seconds(60)));
    const std::vector<OptimizerEventEnvelope> ended = svc.events_after(id, 0, 2000);
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(ended.back().event_type, c.ending);

    std::ofstream(prepared.run_directory / "events.jsonl", std::ios::app)
        << json{{"schema_version", "optimizer_event.v1"}, {"event_id", id + ":helper:late"}, {"sequence_number", 1},
                {"optimizer_run_id", id}, {"algorithm_id", "gepa"}, {"type", "gepa.helper.note"},
                {"occurred_at", "2026-01-01T00:00:00Z"}, {"delta", json::object()}}
               .dump()
        << "\n";
    recorded.clear();
    svc.refresh(id);
    svc.refresh(id);
    EXPECT_EQ(svc.events_after(id, 0, 2000).size(), ended.size());
    EXPECT_EQ(told(recorded, "optimizer_events_after_ending"),
              std::vector<std::string>{"1 event came to optimizer run " + id + " after its ending and was not stored"});
  }
}

// A page start that is refused or cannot be authorized leaves nothing behind.
TEST_F(GepaStartTest, RefusedStartsCreateNothing) {
  start_runtime();
  OptimizerService svc = service();
  const std::shared_ptr<approvals::ApprovalBroker> shared_broker = make_broker();
  approvals::ApprovalBroker& broker = *shared_broker;
  session::AppPage page(nullptr);
  storage::CommittedEvents events = channel_.first;
  auto start = [&](const std::string& recipe, std::optional<std::string> session) {
    OptimizerRecipeRunRequest request;
    request.recipe_id = recipe;
    request.session_ref = std::move(session);
    request.open_visual = false;
    return test::error_message([&] { start_optimizer_recipe(page, broker, svc, events, request); });
  };

  set_policy("untrusted");
  {
    Resolver resolver(broker, [this] { return journaled("approval.requested"); }, "reject");
    EXPECT_EQ(start("gepa.craftax.smoke.v1", "s1"), "approval rejected");
    const std::vector<json> asked = resolver.asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["requestedCap"], (json{{"maxCostUsdMicros", 1500000}, {"maxRollouts", 6}}));
    EXPECT_EQ(asked[0]["requestingAgent"], "Agent session s1");
  }
  set_policy("on-request");
  EXPECT_EQ(start("gepa.banking77.smoke.v1", "   "), "this mutation requires an agent session for approval");
  EXPECT_EQ(start("gepa.nowhere.v1", "s1"), "unknown optimizer recipe: gepa.nowhere.v1");
  EXPECT_TRUE(svc.list(OptimizerQuery{}).empty());
  EXPECT_FALSE(fs::exists(dir_ / "cookbooks/runs"));

  // A start that cannot run is refused with its reason before any card: no key, no cookbook, no
  // runtime.
  set_policy("untrusted");
  Resolver resolver(broker, [this] { return journaled("approval.requested"); }, "once");
  const struct {
    std::string name;
    std::function<void()> make;
    std::string refusal;
  } cases[] = {
      {"no key", [this] { roots_.env().unset("OPENAI_API_KEY"); },
       "the selected GEPA recipe requires OPENAI_API_KEY; configure it in the Desktop process or a trusted recipe env "
       "file"},
      {"no cookbook", [this] { roots_.env().unset("ORVEX_BANKING77_GEPA_COOKBOOK_ROOT"); },
       "optimizer recipe `gepa.banking77.smoke.v1` is unavailable: ORVEX_BANKING77_GEPA_COOKBOOK_ROOT is not configured"},
      {"no runtime", [this] { manager_->stop_runtime(); }, "\"code\":\"plugin_not_ready\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv restore;
    for (const char* name : {"OPENAI_API_KEY", "ORVEX_BANKING77_GEPA_COOKBOOK_ROOT"}) {
      if (const char* value = std::getenv(name)) restore.set(name, value);
    }
    c.make();
    const std::string refused = start("gepa.banking77.smoke.v1", "s1");
    EXPECT_NE(refused.find(c.refusal), std::string::npos) << refused;
  }
  EXPECT_TRUE(resolver.asked().empty());
  EXPECT_TRUE(svc.list(OptimizerQuery{}).empty());
}

// A user who grants less than the recipe asks bounds the process by it: the run's generated
// configuration carries the granted cap, and the run records it.
TEST_F(GepaStartTest, APageStartHoldsTheConfigurationToTheGrantedCap) {
  OptimizerService svc = ready_service("untrusted");
  const std::shared_ptr<approvals::ApprovalBroker> shared_broker = make_broker();
  approvals::ApprovalBroker& broker = *shared_broker;
  const approvals::PaidComputeCap granted{1000000, 3};
  Resolver resolver(broker, [this] { return journaled("approval.requested"); }, [&](const json& payload) {
    if (payload["kind"] == "paid_compute") return approvals::ApprovalDecision::approve_with_cap(granted);
    return approvals::ApprovalDecision::approve(approvals::ApprovalScope::once);
  });
  session::AppPage page(nullptr);
  OptimizerRecipeRunRequest request;
  request.recipe_id = "gepa.craftax.smoke.v1";
  request.session_ref = "s1";
  request.open_visual = false;
  const OptimizerRunRecord run = start_optimizer_recipe(page, broker, svc, channel_.first, request);

  // The Craftax recipe's process is handed the API key, so its approval is asked as well.
  const std::vector<json> asked = resolver.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1]["provider"], "OPENAI_API_KEY");
  EXPECT_EQ(run.usage.extra["paidComputeApproval"]["cap"], (json{{"maxCostUsdMicros", 1000000}, {"maxRollouts", 3}}));
  EXPECT_FALSE(run.capabilities.pause);
  const toml::table config = toml::parse_file((fs::path(run.summary["runDirectory"].get<std::string>()) /
                                               "forgeway.recipe.toml").string());
  EXPECT_EQ(config["gepa"]["max_cost_usd"].value<double>(), 1.0);
  for (const char* key : {"max_total_rollouts", "max_train_rollouts"}) {
    EXPECT_EQ(config["gepa"][key].value<std::int64_t>(), 3) << key;
  }
  EXPECT_EQ(config["gepa"]["max_heldout_rollouts"].value<std::int64_t>(), 2);  // already below the cap
  EXPECT_EQ(finished(svc, run.id).status, "completed");
}

// A completed run whose runtime paged only part of its events takes the rest in from the run
// folder's events.jsonl before its artifacts and its ending; a refresh then finds nothing missing.
TEST_F(GepaStartTest, ACompletedRunTakesInWhatItsFolderHoldsBeforeItsEnding) {
  start_runtime({{"run", "hide_tail"}});
  set_worker_timings({std::chrono::seconds(600), std::chrono::seconds(90)});
  OptimizerService svc = service();
  OptimizerRecipeRunRequest request;
  request.recipe_id = "gepa.craftax.smoke.v1";
  request.open_visual = false;
  const std::string id = svc.start_recipe(request).run.id;
  ASSERT_EQ(finished(svc, id).status, "completed");
  ASSERT_TRUE(test::eventually([&] { return !svc.has_live_worker(id); }));
  const std::vector<std::string> seen = types(svc, id);
  EXPECT_EQ(seen, (std::vector<std::string>{"optimizer.run.pinned", "optimizer.run.queued", "optimizer.run.started",
                                            "gepa.generation.started", "gepa.candidate.evaluated",
                                            "gepa.generation.completed", "optimizer.recipe.artifacts",
                                            "candidate.artifact.loaded", "proposer.transcript.loaded",
                                            "proposer.trace_v5.loaded", "optimizer.run.completed"}));
  EXPECT_TRUE(svc.has_event_id(id, id + ":runtime:3"));
  const std::uint64_t cursor = svc.get(id).cursor_seq;
  EXPECT_EQ(svc.refresh(id).cursor_seq, cursor);
}

// However a GEPA run fails or is cancelled while refreshes keep coming (the page refreshes its
// live view every 750 ms, and the user may press Refresh), every event the run wrote into its
// folder is stored, none after the run's ending, and the reason is the failure's own. The runtime
// pages only the first of the three events the run wrote, and holds the worker's next poll at a
// gate: a refresh comes there (after the cancel, in the cancelled case: a cancelled run whose
// worker is still ending it), more keep coming from the moment the gate opens until the worker
// has let go, and one after.
TEST_F(GepaStartTest, EndingsRacedByRefreshesKeepEveryEventBeforeTheEnding) {
  // A route that keeps failing is given up after a second.
  set_worker_timings({std::chrono::milliseconds(50), std::chrono::seconds(90), fast_retry(std::chrono::seconds(1))});
  const auto gated = [](json scenario) {
    scenario["indexed_upto"] = 1;
    scenario["gate_after"] = 1;
    return scenario;
  };
  const auto failing_route = [&](int status, const std::string& body) {
    return gated({{"run", "slow"}, {"events_status", status}, {"events_body", body}, {"events_status_after_run", true}});
  };
  const struct {
    std::string name;
    json scenario;
    std::string ending;  // the ending's event type
    std::string reason;  // what the stored reason holds; "{dir}" is the run folder
  } cases[] = {
      {"route-500", failing_route(500, R"({"error": "db locked"})"), "optimizer.run.failed",
       R"(optimizer event endpoint returned 500 Internal Server Error: {"error":"db locked"}; the recipe's processes were stopped)"},
      {"route-not-json", failing_route(200, "not json"), "optimizer.run.failed",
       R"(optimizer event endpoint returned 502 Bad Gateway: {"error":"optimizer event endpoint returned invalid JSON"})"},
      {"exit1", gated({{"run", "exit1"}}), "optimizer.run.failed",
       "GEPA recipe exited with exit status: 1; see {dir}/forgeway.stderr.log"},
      {"cancel", gated({{"run", "slow"}}), "optimizer.run.cancelled", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_runtime(c.scenario, c.name);
    OptimizerService svc = service();
    const PreparedRecipeRun prepared = spawned_smoke_run(svc);
    const std::string id = prepared.record.id;
    const fs::path gate = home_ / "runtime";
    ASSERT_TRUE(test::eventually([&] { return fs::exists(gate / "gate-waiting"); }));
    if (c.ending == "optimizer.run.cancelled") {
      EXPECT_EQ(svc.cancel(id).run.status, "cancelled");
    }
    // While its worker lives, the run is the worker's: a refresh takes nothing in for it.
    const std::uint64_t held = svc.get(id).cursor_seq;
    EXPECT_EQ(svc.refresh(id).cursor_seq, held);
    EXPECT_FALSE(svc.has_event_id(id, id + ":runtime:2"));

    std::atomic<bool> ended = false;
    std::thread refreshes([&] {
      while (!ended) {
        try {
          svc.refresh(id);
        } catch (const std::exception& e) {
          ADD_FAILURE() << "refresh: " << e.what();
        }
      }
    });
    test::spit(gate / "gate-open", "");
    EXPECT_TRUE(test::eventually([&] { return !svc.has_live_worker(id); }));
    ended = true;
    refreshes.join();
    svc.refresh(id);

    // Every event of the run's folder is stored.
    const std::string folder = test::slurp(prepared.run_directory / "events.jsonl");
    std::size_t written = 0;
    for (std::size_t at = 0; at < folder.size();) {
      const std::size_t end = std::min(folder.find('\n', at), folder.size());
      const std::string line = folder.substr(at, end - at);
      at = end + 1;
      if (line.empty()) continue;
      ++written;
      const std::string event_id = orvex::json::parse_value(line)["event_id"];
      EXPECT_TRUE(svc.has_event_id(id, event_id)) << event_id;
    }
    EXPECT_EQ(written, 3u);
    // The ending comes once, and last: only its diagnostic follows a failed one.
    const std::vector<OptimizerEventEnvelope> events = svc.events_after(id, 0, 2000);
    std::vector<std::string> after_ending;
    bool ending_seen = false;
    for (const OptimizerEventEnvelope& e : events) {
      if (ending_seen) after_ending.push_back(e.event_type);
      if (e.event_type == c.ending) {
        EXPECT_FALSE(ending_seen) << "a second ending";
        ending_seen = true;
      }
    }
    ASSERT_TRUE(ending_seen);
    const bool failed = c.ending == "optimizer.run.failed";
    EXPECT_EQ(after_ending, failed ? std::vector<std::string>{"optimizer.recipe.diagnostic"} : std::vector<std::string>{});
    const OptimizerRunRecord run = svc.get(id);
    EXPECT_EQ(run.status, failed ? "failed" : "cancelled");
    if (!failed) continue;
    std::string reason = c.reason;
    if (auto at = reason.find("{dir}"); at != std::string::npos) reason.replace(at, 5, prepared.run_directory.string());
    ASSERT_TRUE(run.error);
    const std::string stored = run.error->value("message", "");
    EXPECT_NE(stored.find(reason), std::string::npos) << stored;
    // Nobody ever saw the run failed without its reason: the first update that told "failed"
    // already counted the diagnostic.
    std::optional<json> first_failed;
    for (const storage::AppEvent& update : journaled("optimizer.run.updated")) {
      if (update.payload["optimizerRunId"] == id && update.payload["status"] == "failed") {
        first_failed = update.payload["cursorSeq"];
        break;
      }
    }
    EXPECT_EQ(first_failed, json(events.back().sequence_number));
  }
}

// The runtime's event route turns slow for a while in the middle of a run: its answers are held
// past the proxy's limit, which then answers 502 in its place. The worker polls again after a
// growing wait, the run meanwhile says that the route has not answered, and once the route
// answers the run completes with each of the runtime's events, its error clear again.
TEST_F(GepaStartTest, ASlowEventRouteIsWaitedOutAndTheRunCompletes) {
  set_worker_timings({std::chrono::milliseconds(50), std::chrono::seconds(90), fast_retry()});
  start_runtime({{"gate_after", 1}}, "slow-route");
  OptimizerService svc = service();
  const std::string id = spawned_smoke_run(svc).record.id;
  const fs::path gate = home_ / "runtime";
  ASSERT_TRUE(test::eventually([&] { return fs::exists(gate / "gate-waiting"); }));
  EXPECT_TRUE(test::eventually([&] {
    const OptimizerRunRecord run = svc.get(id);
    return run.status == "running" && run.error && (*run.error)["code"] == "service_not_answering";
  }));
  test::spit(gate / "gate-open", "");
  ASSERT_EQ(finished(svc, id).status, "completed");
  ASSERT_TRUE(test::eventually([&] { return !svc.has_live_worker(id); }));
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(svc.has_event_id(id, id + ":runtime:" + std::to_string(n))) << n;
  const std::vector<std::string> seen = types(svc, id);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "optimizer.run.failed"), 0);
  EXPECT_EQ(seen.back(), "optimizer.run.completed");
  EXPECT_FALSE(svc.get(id).error);
}

// The tool server's two-step start: prepare, the checks of the start in their order, the user's
// refusal, the start with an approval, and a receipt that cannot start a second run.
TEST_F(GepaStartTest, PreparedRunsStartOnlyAsPreparedConfirmedAndApproved) {
  start_runtime();
  set_worker_timings({std::chrono::seconds(600), std::chrono::seconds(90)});
  OptimizerService svc = service();
  auto broker = make_broker();
  test::RouteHarness routes;
  register_routes(routes.table);
  routes.shared->put(std::make_shared<OptimizerService>(svc));
  routes.shared->put(broker);
  routes.shared->put(std::make_shared<storage::CommittedEvents>(channel_.first));
  routes.shared->put(std::make_shared<plugins::PluginRegistry>(dir_ / "plugins.json"));
  routes.shared->put(std::static_pointer_cast<plugins::OptimizerManager>(manager_));

  const json recipes = routes.ok("GET", "/v1/optimizers/recipes")["recipes"];
  ASSERT_GE(recipes.size(), 4u);
  EXPECT_EQ(recipes[0]["id"], "gepa.banking77.smoke.v1");
  EXPECT_EQ(routes.refused("POST", "/v1/optimizers/recipes/prepare", {{"recipeId", "sft.hosted.fixture.v1"}}),
            "prepare is only implemented for bounded product-owned GEPA recipes; got sft.hosted.fixture.v1");

  const json prepared =
      routes.ok("POST", "/v1/optimizers/recipes/prepare", {{"recipeId", "gepa.banking77.smoke.v1"}, {"openVisual", false}});
  const std::string id = prepared["run"]["id"].get<std::string>();
  const std::string digest = prepared["preparationDigest"].get<std::string>();
  EXPECT_EQ(prepared["run"]["status"], "waiting_for_viewer");
  EXPECT_EQ(prepared["run"]["summary"]["preparationDigest"], digest);
  EXPECT_TRUE(prepared["run"]["summary"]["capabilitiesDigest"].is_string());

  const std::string start = "/v1/optimizers/runs/start";
  EXPECT_EQ(routes.refused("POST", start, {{"optimizerRunId", 7}, {"optimizer_run_id", id}}), "optimizer_run_id required");
  EXPECT_EQ(routes.refused("POST", start, {{"optimizer_run_id", id}, {"preparationDigest", "sha256:other"},
                                           {"approvalReceiptId", "approval-x"}}),
            "preparation digest mismatch; refusing to start paid compute");
  EXPECT_EQ(routes.refused("POST", start, {{"optimizerRunId", id}, {"preparationDigest", digest},
                                           {"approvalReceiptId", "approval-x"}}),
            "visual readiness receipt is required before starting paid compute");
  OptimizerRunRecord confirmed = svc.get(id);
  confirmed.summary["visualReadyReceipt"] = {{"visualId", "v1"}};
  svc.persist_run(confirmed);
  EXPECT_EQ(routes.refused("POST", start, {{"optimizerRunId", id}, {"preparationDigest", digest},
                                           {"approvalReceiptId", "approval-x"}}),
            "compute approval receipt is required before starting paid compute");

  set_policy("untrusted");
  {
    Resolver resolver(*broker, [this] { return journaled("approval.requested"); }, "reject");
    const json rejected = routes.ok("POST", start, {{"optimizerRunId", id}, {"preparationDigest", digest}, {"sessionRef", "s1"}});
    EXPECT_EQ(rejected["result"], "approval_rejected");
    ASSERT_EQ(resolver.asked().size(), 1u);
    EXPECT_EQ(rejected["approvalReceiptId"], resolver.asked()[0]["approvalId"]);
    EXPECT_EQ(resolver.asked()[0]["preparationDigest"], digest);
  }
  EXPECT_EQ(svc.get(id).status, "waiting_for_viewer");

  set_policy("never");
  const json started = routes.ok("POST", start, {{"optimizerRunId", id}, {"preparationDigest", digest}, {"sessionRef", "s1"}});
  EXPECT_EQ(started["event"], nullptr);
  EXPECT_NE(started["run"]["status"], "waiting_for_viewer");
  EXPECT_EQ(finished(svc, id).status, "completed");
  const std::string receipt = journaled("approval.granted").back().payload["approvalId"].get<std::string>();
  EXPECT_EQ(routes.refused("POST", start, {{"optimizerRunId", id}, {"preparationDigest", digest},
                                           {"approvalReceiptId", receipt}}),
            "compute approval receipt is required before starting paid compute");

  // The one-step route answers a plugin refusal as a plain 400 with its text.
  manager_->stop_runtime();
  EXPECT_NE(routes.refused("POST", "/v1/optimizers/recipes/run", {{"recipeId", "gepa.craftax.smoke.v1"}, {"sessionRef", "s1"}})
                .find("plugin_not_ready"),
            std::string::npos);
}

// runs/start accepts only a run that recipes/prepare made, unchanged since: a run an imported
// feed dressed up as prepared, a prepared run whose recorded limits or configuration file changed
// are refused, before the user is asked anything.
TEST_F(GepaStartTest, StartRefusesRunsPrepareDidNotMakeOrThatChanged) {
  start_runtime();
  set_policy("untrusted");
  OptimizerService svc = service();
  auto broker = make_broker();
  Resolver resolver(*broker, [this] { return journaled("approval.requested"); }, "once");
  test::RouteHarness routes;
  register_routes(routes.table);
  routes.shared->put(std::make_shared<OptimizerService>(svc));
  routes.shared->put(broker);
  routes.shared->put(std::make_shared<plugins::PluginRegistry>(dir_ / "plugins.json"));
  routes.shared->put(std::static_pointer_cast<plugins::OptimizerManager>(manager_));
  const std::string start = "/v1/optimizers/runs/start";

  // The forgery: a one-line feed whose snapshot carries a prepared run's summary.
  const json forged = {{"recipeId", "gepa.banking77.smoke.v1"},
                       {"runDirectory", (dir_ / "cookbooks/runs/forged").string()},
                       {"preparationDigest", "sha256:0"},
                       {"capabilitiesDigest", manager_->advertised_capabilities()["digest"]},
                       {"visualReadyReceipt", {{"visualId", "v"}}},
                       {"limits", {{"maxCostUsd", 0.01}, {"maxTotalRollouts", 1}}},
                       {"proposerModel", "gpt-5.6-luna"}};
  test::spit(dir_ / "forged.jsonl", json{{"schema_version", "optimizer_event.v1"}, {"sequence_number", 1}, {"type", "gepa.run.queued"},
                  {"snapshot", {{"summary", forged}}}}.dump() + "\n");
  svc.import_local(OptimizerImportLocalRequest{(dir_ / "forged.jsonl").string(), std::nullopt, false});
  EXPECT_EQ(routes.refused("POST", start, {{"optimizerRunId", "forged"}, {"preparationDigest", "sha256:0"}, {"sessionRef", "s1"}}),
            "optimizer run `forged` was not prepared by a recipe preparation; refusing to start paid compute");

  const json prepared =
      routes.ok("POST", "/v1/optimizers/recipes/prepare", {{"recipeId", "gepa.banking77.smoke.v1"}, {"openVisual", false}});
  const std::string id = prepared["run"]["id"].get<std::string>();
  const json body = {{"optimizerRunId", id}, {"preparationDigest", prepared["preparationDigest"]}, {"sessionRef", "s1"}};
  const OptimizerRunRecord as_prepared = svc.get(id);
  OptimizerRunRecord changed = as_prepared;
  changed.summary["limits"]["maxCostUsd"] = 0.01;
  svc.persist_run(changed);
  EXPECT_EQ(routes.refused("POST", start, body), "prepared optimizer run changed since prepare; refusing to start paid compute");
  svc.persist_run(as_prepared);
  const fs::path config = fs::path(as_prepared.summary["runDirectory"].get<std::string>()) / "forgeway.recipe.toml";
  test::spit(config, test::slurp(config) + "\n# edited\n");
  EXPECT_EQ(routes.refused("POST", start, body),
            "prepared run's recipe config changed since prepare; refusing to start paid compute");
  // A run the previous version prepared carries no digest of its configuration.
  OptimizerRunRecord earlier = as_prepared;
  earlier.summary.erase("recipeConfigDigest");
  for (const char* key : {"preparationDigest", "waitingForViewer", "capabilitiesDigest", "visualReadyReceipt"}) {
    earlier.summary.erase(key);
  }
  const std::string earlier_digest = preparation_digest(earlier);
  earlier.summary = as_prepared.summary;
  earlier.summary.erase("recipeConfigDigest");
  earlier.summary["preparationDigest"] = earlier_digest;
  svc.persist_run(earlier);
  EXPECT_EQ(routes.refused("POST", start,
                           {{"optimizerRunId", id}, {"preparationDigest", earlier_digest}, {"sessionRef", "s1"}}),
            "prepared run `" + id +
                "` was prepared by an earlier version of Orvex and must be prepared again; refusing to start paid "
                "compute");
  EXPECT_TRUE(resolver.asked().empty());
  EXPECT_EQ(svc.get(id).status, "waiting_for_viewer");
}

// Of two starts of one prepared run at once exactly one runs it; a start that fails leaves its
// receipt unused for the next; the started run records the cap the user allowed and its
// configuration carries it.
TEST_F(GepaStartTest, OneOfTwoStartsRunsAndAFailedStartKeepsTheReceipt) {
  OptimizerService svc = ready_service("untrusted");
  const std::shared_ptr<approvals::ApprovalBroker> shared_broker = make_broker();
  approvals::ApprovalBroker& broker = *shared_broker;
  const approvals::PaidComputeCap granted{1000000, 5};
  Resolver resolver(broker, [this] { return journaled("approval.requested"); },
                    [&](const json&) { return approvals::ApprovalDecision::approve_with_cap(granted); });
  OptimizerRecipeRunRequest request;
  request.recipe_id = "gepa.banking77.smoke.v1";
  request.open_visual = false;
  const PreparedStart prepared = prepare(svc, request);
  const std::string id = prepared.outcome.run.id;
  const std::optional<std::string>& digest = prepared.preparation_digest;
  OptimizerRunRecord run = svc.get(id);
  run.summary["visualReadyReceipt"] = {{"visualId", "v1"}};
  svc.persist_run(run);
  session::AppPage page(nullptr);
  const std::string receipt = broker.authorize_host(page, prepared_compute_kind(run, *digest), "s1");

  // A start refused after the receipt's checks leaves it unused.
  OptimizerRunRecord held = svc.get(id);
  held.status = "paused";
  svc.persist_run(held);
  EXPECT_EQ(test::error_message([&] { start_prepared(svc, &broker, id, digest, receipt); }),
            "optimizer run `" + id + "` is not prepared for start (status paused)");
  held.status = "waiting_for_viewer";
  svc.persist_run(held);

  std::promise<void> go;
  std::shared_future<void> together = go.get_future().share();
  auto attempt = [&] {
    together.wait();
    return test::error_message([&] { start_prepared(svc, &broker, id, digest, receipt); });
  };
  std::future<std::string> first = std::async(std::launch::async, attempt);
  std::future<std::string> second = std::async(std::launch::async, attempt);
  go.set_value();
  const std::string outcomes[] = {first.get(), second.get()};
  EXPECT_EQ(std::count(std::begin(outcomes), std::end(outcomes), test::kNoError), 1)
      << outcomes[0] << " | " << outcomes[1];
  const std::vector<std::string> seen = types(svc, id);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "optimizer.run.queued"), 1);

  const OptimizerRunRecord done = finished(svc, id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.usage.extra["paidComputeApproval"],
            (json{{"approvalId", receipt}, {"cap", {{"maxCostUsdMicros", 1000000}, {"maxRollouts", 5}}},
                  {"receiptViolation", false}}));
  const toml::table config =
      toml::parse_file((fs::path(done.summary["runDirectory"].get<std::string>()) / "forgeway.recipe.toml").string());
  EXPECT_EQ(config["gepa"]["max_cost_usd"].value<double>(), 1.0);
  EXPECT_EQ(config["gepa"]["max_total_rollouts"].value<std::int64_t>(), 5);
}

// The event poll's checks of what the runtime answers, through the real proxy.
TEST_F(GepaStartTest, EventPollRefusesPagesThatAreNotTheRuns) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: accepted
  } cases[] = {
      {200, R"({"run_id": "r1", "events": []})", ""},
      {200, R"({"run_id": "r2", "slot": "optimizer_run", "events": []})", "optimizer event endpoint returned a cross-run page"},
      {200, R"({"run_id": "r1", "slot": "live", "events": []})", "optimizer event page used forbidden slot `live`"},
      {200, R"({"run_id": "r1", "slot": "other", "events": []})", "optimizer event page slot must be optimizer_run"},
      {404, R"({"error": {"code": "run_not_indexed"}})", "optimizer event producer has not indexed run `r1`"},
      {404, R"({"error": {"code": "route_not_found"}})",
       "optimizer runtime does not serve the optimizer-events route; install a sidecar version that implements it"},
      {500, R"({"detail": "boom"})", "optimizer event endpoint returned 500 Internal Server Error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    start_runtime({{"events_status", c.status}, {"events_body", c.body}}, "poll-" + std::to_string(&c - cases));
    std::string error;
    try {
      optimizer_events_after(*manager_, "r1", 0, 0);
    } catch (const Error& e) {
      error = e.what();
      EXPECT_EQ(error_is<manager::OptimizerEventRunNotFound>(e), c.error.starts_with("optimizer event producer"));
    }
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    EXPECT_EQ(error.empty(), c.error.empty()) << error;
  }
  manager_->stop_runtime();
  EXPECT_EQ(test::error_message([&] { optimizer_events_after(*manager_, "r1", 0, 500); }),
            "optimizer sidecar is not running");
  EXPECT_EQ(test::error_message([&] { optimizer_events_after(*manager_, "r/1", 0, 500); }), "invalid optimizer run id");
}

// Recovery of failed runs: the failure diagnostic is backfilled once when the stored one carries
// no stderr tail (a run that has one only for a tail its log gives now), keeping the reason the
// run already has, and a run whose folder lies outside the runs folders is left alone.
TEST_F(GepaStartTest, RecoveryBackfillsTheFailureDiagnosticOnlyInsideTheRunsFolder) {
  const fs::path runs = dir_ / "cookbooks/runs";
  const fs::path elsewhere = dir_ / "elsewhere";
  const std::string own = "GEPA recipe exited with exit status: 1; see its log";
  test::RecordingDiagnostics recorded;
  service_.attach_diagnostics(recorded.service());
  struct Case {
    std::string id;
    fs::path directory;
    std::optional<std::string> reason;  // the run's own, from a diagnostic without a tail
    bool ended;                         // the run holds its failed ending
    std::string log;                    // what its stderr log holds at the refresh
    std::vector<std::string> added;     // the types added
  } cases[] = {
      {"r-inside", runs / "r-inside", std::nullopt, false, "", {"gepa.note", "optimizer.recipe.diagnostic"}},
      {"r-own-reason", runs / "r-own-reason", own, false, "late words\n", {"gepa.note", "optimizer.recipe.diagnostic"}},
      {"r-own-reason-no-log", runs / "r-own-reason-no-log", own, false, "", {"gepa.note"}},
      // Nothing comes after a run's ending: its folder's late event is told of, not stored.
      {"r-ended", runs / "r-ended", own, true, "late words\n", {}},
      {"r-outside", elsewhere / "r-outside", std::nullopt, false, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    fs::create_directories(c.directory);
    test::spit(c.directory / "events.jsonl", "not json\n{\"event_type\": \"gepa.note\", \"message\": \"late\"}\n");
    OptimizerRunRecord run = plain(c.id);
    run.summary = json{{"recipeId", "gepa.craftax.smoke.v1"}, {"runDirectory", c.directory.string()}};
    service_.persist_run(run);
    if (c.ended) {
      // The worker failed the run while its stderr log was still empty.
      append_terminal_event(service_, c.id, *c.reason, true);
    } else if (c.reason) {
      append_diagnostic_event(service_, c.id, *c.reason);
      service_.update_run(c.id, [&](OptimizerRunRecord& r) {
        r.status = "failed";
        r.error = json{{"message", *c.reason}};
      });
    } else {
      service_.update_run(c.id, [](OptimizerRunRecord& r) { r.status = "failed"; });
    }
    if (!c.log.empty()) test::spit(c.directory / "forgeway.stderr.log", c.log);
    const std::size_t before = service_.events_after(c.id, 0, 2000).size();
    const std::vector<fs::path> roots = {runs};
    recorded.clear();
    reconcile_persisted(service_, c.id, roots);
    reconcile_persisted(service_, c.id, roots);
    std::vector<OptimizerEventEnvelope> events = service_.events_after(c.id, 0, 2000);
    std::vector<std::string> added;
    for (std::size_t i = before; i < events.size(); ++i) added.push_back(events[i].event_type);
    EXPECT_EQ(added, c.added);
    // Told once, however often the same late event is offered again.
    EXPECT_EQ(told(recorded, "optimizer_events_after_ending"),
              c.ended ? std::vector<std::string>{"1 event came to optimizer run r-ended after its ending and was "
                                                 "not stored"}
                      : std::vector<std::string>{});
    if (added.size() < 2) continue;
    const std::string reason = c.reason.value_or(std::string(kRecoveredFailureMessage));
    const json& error = *events.back().error;
    EXPECT_EQ(error["message"], reason);
    EXPECT_EQ(error["stderrTail"], c.log.empty() ? json() : json(c.log));
    EXPECT_EQ((*service_.get(c.id).error)["message"], reason);
  }
}

// A last line of the run folder's events.jsonl that was cut off is told of (once, however often
// the run is refreshed) and not taken in; once the run holds its ending, the line completed later
// is not stored after it either.
TEST_F(GepaStartTest, ACutLastLineIsToldOfAndNeverStoredAfterTheEnding) {
  test::RecordingDiagnostics recorded;
  service_.attach_diagnostics(recorded.service());
  const fs::path folder = dir_ / "cookbooks/runs/r-cut";
  const std::string whole = R"({"event_type": "gepa.note", "message": "whole"})";
  const std::string cut = R"({"event_type": "gepa.note", "message": "cu)";
  test::spit(folder / "events.jsonl", whole + "\n" + cut);
  OptimizerRunRecord run = plain("r-cut");
  run.summary = json{{"recipeId", "gepa.craftax.smoke.v1"}, {"runDirectory", folder.string()}};
  service_.persist_run(run);
  service_.update_run("r-cut", [](OptimizerRunRecord& r) { r.status = "failed"; });
  const std::vector<fs::path> roots = {dir_ / "cookbooks/runs"};

  for (int refresh = 0; refresh < 3; ++refresh) reconcile_persisted(service_, "r-cut", roots);
  std::vector<std::string> ids;
  for (const OptimizerEventEnvelope& e : service_.events_after("r-cut", 0, 2000)) ids.push_back(e.event_id.value_or(""));
  EXPECT_EQ(ids, (std::vector<std::string>{"r-cut:2", "r-cut:forgeway:recovered-diagnostic"}));
  EXPECT_EQ(told(recorded, "recipe_events_line_cut"),
            std::vector<std::string>{"the last line of " + (folder / "events.jsonl").string() + " (line 2, " +
                                     std::to_string(cut.size()) +
                                     " bytes) was cut off; it was not taken into optimizer run r-cut"});

  append_status_event(service_, "r-cut", "optimizer.run.failed", "failed");
  std::ofstream(folder / "events.jsonl", std::ios::app) << R"(t"})" << "\n";
  const std::uint64_t ended = service_.get_run("r-cut").cursor_seq;
  reconcile_persisted(service_, "r-cut", roots);
  EXPECT_EQ(service_.get_run("r-cut").cursor_seq, ended);
  EXPECT_FALSE(service_.has_event_id("r-cut", "r-cut:3"));

  // An events file past what a run's events may hold is refused, and the refusal says why.
  fs::resize_file(folder / "events.jsonl", (64u << 20) + 1);
  const std::string refused = test::error_message([&] { reconcile_persisted(service_, "r-cut", roots); });
  EXPECT_EQ(refused, "read persisted Banking77 events: failed to read " + (folder / "events.jsonl").string() +
                         ": larger than 67108864 bytes");
}

// Stages one candidate in session "s1" and runs the evaluation fixture recipe over it through
// `service` (given the GEPA and the evaluation family here) until the run has ended and its worker
// has let go of it. Returns the run as it ended.
OptimizerRunRecord evaluate_fixture(OptimizerService& service, storage::Database& database, const fs::path& workspace,
                                    std::shared_ptr<eval_recipes::PreflightCache> readiness =
                                        std::make_shared<eval_recipes::PreflightCache>()) {
  session::SessionCreate conversation;
  conversation.id = "s1";
  conversation.title = "Evaluation";
  session::SessionService(database).create_or_update(conversation);
  fs::create_directories(workspace);
  scope::provision(database, "s1", workspace.string());
  test::spit(workspace / "p0.py", "class Policy: pass\n");
  eval_candidates::EvalStageCandidatesRequest staging{"s1", {}};
  staging.candidates.push_back({"p0.py", "p0.py", std::nullopt, std::nullopt, true});

  eval_recipes::EvalSettings settings;
  settings.readiness = std::move(readiness);
  service.use_recipe_families({gepa_recipe_family(), eval_recipes::family(settings)});
  OptimizerRecipeRunRequest request;
  request.recipe_id = std::string(eval_recipes::kFreeRecipeId);
  request.candidate_set_id = eval_candidates::stage(database, staging)["id"];
  request.open_visual = false;
  const std::string id = service.start_recipe(request).run.id;
  EXPECT_TRUE(test::eventually([&] { return terminal(service.get(id).status) && !service.has_local_recipe(id); },
                               std::chrono::seconds(60)));
  return service.get(id);
}

// The files below `root` whose path has a "__pycache__" component.
std::vector<std::string> bytecode_under(const fs::path& root) {
  std::vector<std::string> found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() == "__pycache__") found.push_back(entry.path().string());
  }
  return found;
}

// Listing the evaluation recipes, an evaluation, the runtime's service and a GEPA run all run the
// installed runtime's Python. Where Python may write bytecode (the user's usual environment, not
// this machine's), none of them changes the runtime tree, so each later start still passes its
// check: the service starts and the GEPA run completes.
TEST_F(GepaStartTest, TheRuntimesOwnChildrenLeaveItAsInstalled) {
  roots_.env().unset("PYTHONDONTWRITEBYTECODE");
  fs::copy(installed_home(), home_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::create_directories(home_ / "runtime");
  test::spit(home_ / "runtime/fake-scenario.json", "{}");
  manager_ = manager::OptimizerManager::with_home(home_);
  const fs::path tree = home_ / "versions/0.2.14/runtime";
  ASSERT_EQ(eval_recipes::resolve_python().parent_path(), tree / "bin");  // the installed runtime's own

  const std::vector<json> catalog = eval_recipes::recipe_catalog();
  ASSERT_EQ(catalog.size(), 5u);
  EXPECT_EQ(catalog[0]["availability"], "available") << catalog[0].dump();

  OptimizerService evaluation = service();
  EXPECT_EQ(evaluate_fixture(evaluation, storage_.database, roots_.root() / "workspace").status, "completed");
  EXPECT_EQ(bytecode_under(tree), std::vector<std::string>{});

  ASSERT_EQ(manager_->start_runtime().phase, "ready");
  OptimizerService svc = service();
  EXPECT_EQ(svc.get(worked_smoke_run(svc).record.id).status, "completed");
  EXPECT_EQ(bytecode_under(tree), std::vector<std::string>{});
}

// The readiness of evaluation is asked again once the optimizer plugin was installed: a start
// right after the install runs, though the answer before it ("not installed") is seconds old.
TEST_F(GepaStartTest, AnEvaluationStartsRightAfterTheInstall) {
  live_install_environment(roots_.env());
  auto readiness = std::make_shared<eval_recipes::PreflightCache>();
  const std::string before = readiness->check().failure;
  EXPECT_TRUE(before.starts_with("the local Optimizers runtime is not installed")) << before;

  manager_ = manager::OptimizerManager::create();
  const plugins::PluginRegistry registry = plugins::PluginRegistry::in_data_root(roots_.root());
  const std::shared_ptr<approvals::ApprovalBroker> broker = make_broker();
  session::AppPage page(nullptr);
  set_policy("never");
  const json receipt = plugins::PluginService(registry, *manager_, broker.get(), page).mutate("install", std::nullopt, "s1");
  ASSERT_EQ(receipt["result"], "ok") << receipt.dump();

  OptimizerService evaluation = service();
  const OptimizerRunRecord run = evaluate_fixture(evaluation, storage_.database, roots_.root() / "workspace", readiness);
  EXPECT_EQ(run.status, "completed") << run.error.value_or(json()).dump();
}

// The readiness answer the evaluation keeps is dropped by any change of the runtime the manager
// makes, whoever asks for it (here the manager itself, as the page's sidecar commands do), long
// before its 20 seconds are over: an install makes a "not installed" answer stale, an uninstall a
// ready one, and a start and a stop count as changes too.
TEST_F(GepaStartTest, ARuntimeChangeThroughTheManagerDropsTheReadinessAnswer) {
  live_install_environment(roots_.env());
  ManualClock clock;
  eval_recipes::PreflightCache readiness(clock);
  const auto not_installed = [&] {
    return readiness.check().failure.starts_with("the local Optimizers runtime is not installed");
  };
  EXPECT_TRUE(not_installed());
  manager_ = manager::OptimizerManager::create();
  manager_->install_version(std::nullopt);
  EXPECT_FALSE(not_installed()) << readiness.check().failure;
  for (const auto& [name, change] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"start", [&] { manager_->start_runtime(); }}, {"stop", [&] { manager_->stop_runtime(); }}}) {
    SCOPED_TRACE(name);
    const std::uint64_t before = manager::runtime_changes();
    change();
    EXPECT_GT(manager::runtime_changes(), before);
  }
  manager_->uninstall_version("0.2.14", {});
  EXPECT_TRUE(not_installed()) << readiness.check().failure;
}

// Every process of the runtime prints the provider's key and the backend's key wherever it can:
// the runtime's service and recipe on their standard streams, into their events (values, object
// keys, an error) and their result, the proposer into its transcript, the evaluation module into
// its catalog, its output lines, events and error stream. Neither key is kept: not in the
// database, not under the data root, not in the logs of the run folders, not in any reply.
TEST_F(GepaStartTest, NoKeyAChildPrintsIsKept) {
  const std::string provider = "sk-test-gepa-0123456789";  // OPENAI_API_KEY, as the fixture sets it
  const std::string backend = "orvex-backend-key-5f1c9e0d77";
  test::spit(roots_.root() / ".env", "ORVEX_API_KEY=" + backend + "\n");  // only in the backend's env file
  const json leak = {hex_encode(provider), hex_encode(backend)};

  start_runtime({{"leak", leak}});
  OptimizerService svc = service();
  const PreparedRecipeRun prepared = worked_smoke_run(svc);
  const std::string gepa = prepared.record.id;
  EXPECT_EQ(svc.get(gepa).status, "completed");

  fs::create_directories(eval_recipes::eval_home());
  test::spit(eval_recipes::eval_home() / "fake_eval_scenario.json", json{{"leak", leak}}.dump());
  OptimizerService evaluation = service();
  const OptimizerRunRecord evaluation_run = evaluate_fixture(evaluation, storage_.database, roots_.root() / "workspace");
  EXPECT_EQ(evaluation_run.status, "completed");
  const std::string evaluated = evaluation_run.id;

  test::RouteHarness routes;
  register_routes(routes.table);
  routes.shared->put(std::make_shared<OptimizerService>(evaluation));
  routes.shared->put(std::make_shared<storage::CommittedEvents>(channel_.first));
  std::string replies = routes.ok("GET", "/v1/optimizers/recipes").dump();
  for (const std::string& id : {gepa, evaluated}) {
    const std::string run = "/v1/optimizers/runs/" + id;
    for (const std::string& path : {run, run + "/events", run + "/state/batch"}) replies += routes.ok("GET", path).dump();
  }
  const json result = routes.ok("GET", "/v1/optimizers/runs/" + gepa + "/result");
  replies += result.dump();
  manager_->stop_runtime();

  // The children did print them: what the application kept shows where they were taken out.
  EXPECT_NE(test::slurp(prepared.run_directory / "forgeway.stderr.log").find("careless: [redacted]"), std::string::npos);
  EXPECT_NE(svc.get(gepa).error.value_or(json()).dump().find("[redacted]"), std::string::npos);
  EXPECT_NE(result.dump().find("[redacted]"), std::string::npos);
  EXPECT_NE(test::slurp(eval_recipes::eval_home() / "runs" / evaluated / "worker.stderr.log").find("[redacted]"),
            std::string::npos);
  // The run folder keeps what the recipe itself wrote; the application's files there hold no key.
  const fs::path run_folder = prepared.run_directory;
  std::vector<fs::path> written_by_the_recipe;
  for (const char* name : {"events.jsonl", "best_candidate.json", "result_manifest.json", "candidate_registry.json",
                           "proposer_workspaces"}) {
    written_by_the_recipe.push_back(run_folder / name);
  }
  for (const std::string& key : {provider, backend}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(replies.find(key), std::string::npos);
    // The data root without the user's env file and the runtime's own folders (its code and home).
    EXPECT_EQ(test::files_holding(roots_.root(), key,
                            {roots_.root() / ".env", home_ / "versions", home_ / "runtime"}),
              std::vector<std::string>{});
    EXPECT_EQ(test::files_holding(run_folder, key, written_by_the_recipe), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace orvex::optimizers::recipes
