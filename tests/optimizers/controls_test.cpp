// Pause, resume and cancel of runs: the control rule, the journal event of a control, the
// workers' cancel switches, cancels that go to the cloud or to a hosted service through loopback
// fakes, and a paid-compute cap breach that ends the run.
#include <atomic>
#include <thread>

#include "optimizers/cloud/cloud_client.h"
#include "optimizers/runs/following.h"
#include "optimizers/runs_fixture.h"
#include "support/errors.h"
#include "support/fake_optimizer_services.h"
#include "support/recording_diagnostics.h"

namespace orvex::optimizers {
namespace {

using nlohmann::json;
using test::Reply;

class ControlsTest : public RunsTest {
 protected:
  // A stored local run in `status`, its capabilities those of its algorithm with `change` applied.
  OptimizerRunRecord run_in(const std::string& id, const std::string& status,
                            std::function<void(OptimizerRunRecord&)> change = {}) {
    OptimizerRunRecord run = plain(id);
    run.status = status;
    run.capabilities.pause = run.capabilities.resume = run.capabilities.cancel = true;
    if (change) change(run);
    return service_.persist_run(run);
  }

  std::string status_of(const std::string& id) { return service_.get_run(id).status; }
};

TEST_F(ControlsTest, RefusedControlsNameTheRuleAndChangeNothing) {
  struct Case {
    std::string status;
    std::string action;
    bool flag;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"queued", "pause", true, "pause requires a running optimizer; current status is queued"},
      {"paused", "pause", true, "pause requires a running optimizer; current status is paused"},
      {"running", "resume", true, "resume requires a paused optimizer; current status is running"},
      {"completed", "cancel", true, "cancel is not available for a completed run"},
      {"completed", "resume", true, "resume is not available for a completed run"},
      // The flag decides first, whatever the status.
      {"completed", "resume", false, "resume is not available for this run"},
      {"running", "pause", false, "pause is not available for this run"},
      {"running", "cancel", false, "cancel is not available for this run"},
  };
  const std::size_t journal_before = journaled("optimizer.run.pause").size() +
                                     journaled("optimizer.run.resume").size() +
                                     journaled("optimizer.run.cancel").size();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " " + c.action);
    const std::string id = "r" + std::to_string(++n);
    run_in(id, c.status, [&](OptimizerRunRecord& r) {
      if (c.action == "pause") r.capabilities.pause = c.flag;
      if (c.action == "resume") r.capabilities.resume = c.flag;
      if (c.action == "cancel") r.capabilities.cancel = c.flag;
    });
    EXPECT_EQ(test::error_message([&] {
                if (c.action == "pause") service_.pause(id);
                if (c.action == "resume") service_.resume(id);
                if (c.action == "cancel") service_.cancel(id);
              }),
              c.message);
    EXPECT_EQ(status_of(id), c.status);
  }
  EXPECT_EQ(journaled("optimizer.run.pause").size() + journaled("optimizer.run.resume").size() +
                journaled("optimizer.run.cancel").size(),
            journal_before);
}

// "paused" must mean the work stopped: a run driven by a worker here that reads no pause marker,
// or run by a cloud or hosted service, is refused a pause even when its stored capabilities
// still offer one (and nothing is signalled or written). Resuming stays possible.
TEST_F(ControlsTest, PauseIsRefusedWhereNothingWouldHoldTheWork) {
  const struct {
    std::string name;
    std::function<void(OptimizerRunRecord&)> change;
    bool worker;
  } cases[] = {
      {"cloud", [](OptimizerRunRecord& r) { r.source = "cloud"; }, false},
      {"hosted", [](OptimizerRunRecord& r) { r.source = "hosted"; }, false},
      {"local worker without a marker", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p-" + std::to_string(&c - cases);
    run_in(id, "running", c.change);
    std::optional<CancelReceiver> receiver;
    if (c.worker) {
      auto [sender, watched] = make_cancel_switch();
      service_.register_local_recipe(id, std::move(sender));
      receiver = std::move(watched);
    }
    EXPECT_EQ(test::error_message([&] { service_.pause(id); }), "pause is not available for this run");
    EXPECT_EQ(status_of(id), "running");
    if (receiver) {
      EXPECT_FALSE(receiver->cancelled());
    }
    service_.unregister_local_recipe(id);
  }
  EXPECT_TRUE(journaled("optimizer.run.pause").empty());
  run_in("p-paused", "paused", [](OptimizerRunRecord& r) { r.source = "cloud"; });
  EXPECT_EQ(service_.resume("p-paused").run.status, "running");
}

TEST_F(ControlsTest, PauseAndResumeJournalTheirEventAndResumeStampsAMissingStart) {
  run_in("r1", "running", [](OptimizerRunRecord& r) { r.session_ref = "s1"; });
  RunOutcome paused = service_.pause("r1");
  EXPECT_EQ(paused.run.status, "paused");
  ASSERT_TRUE(paused.event);
  EXPECT_EQ(paused.event->kind, "optimizer.run.pause");
  EXPECT_EQ(paused.event->payload, json({{"optimizerRunId", "r1"}, {"status", "paused"}}));
  EXPECT_EQ(paused.event->session_id, "s1");
  EXPECT_EQ(journaled("optimizer.run.pause").size(), 1u);

  EXPECT_FALSE(paused.run.started_at);
  RunOutcome resumed = service_.resume("r1");
  EXPECT_EQ(resumed.run.status, "running");
  ASSERT_TRUE(resumed.run.started_at);
  EXPECT_EQ(resumed.event->kind, "optimizer.run.resume");
  EXPECT_EQ(service_.pause("r1").run.status, "paused");
  EXPECT_EQ(service_.resume("r1").run.started_at, resumed.run.started_at);

  // Cancel replaces an earlier finish time; a run without a session journals none.
  run_in("r2", "running", [](OptimizerRunRecord& r) { r.finished_at = "2020-01-01T00:00:00+00:00"; });
  RunOutcome cancelled = service_.cancel("r2");
  EXPECT_EQ(cancelled.run.status, "cancelled");
  EXPECT_NE(cancelled.run.finished_at, "2020-01-01T00:00:00+00:00");
  EXPECT_FALSE(cancelled.event->session_id);
  EXPECT_EQ(cancelled.event->payload, json({{"optimizerRunId", "r2"}, {"status", "cancelled"}}));
}

TEST_F(ControlsTest, APauseMarkerFollowsTheStatusAndIsTakenBackWhenTheChangeFails) {
  std::vector<std::pair<std::string, bool>> marks;
  RecipeFamily eval;
  eval.name = "eval";
  eval.paused_algorithm = "eval";
  eval.set_paused = [&](const std::string& id, bool paused) {
    if (id == "broken" && paused) throw Error("cannot write the pause marker");
    marks.emplace_back(id, paused);
  };
  service_.use_recipe_families({eval});

  run_in("e1", "running", [](OptimizerRunRecord& r) { r.algorithm_id = "eval"; });
  service_.pause("e1");
  service_.resume("e1");
  EXPECT_EQ(marks, (std::vector<std::pair<std::string, bool>>{{"e1", true}, {"e1", false}}));

  // A marker that cannot be written leaves the run running.
  run_in("broken", "running", [](OptimizerRunRecord& r) { r.algorithm_id = "eval"; });
  EXPECT_EQ(test::error_message([&] { service_.pause("broken"); }), "cannot write the pause marker");
  EXPECT_EQ(status_of("broken"), "running");

  // A status change that fails after the marker was written takes the marker back: the run is
  // removed between the check and the transaction.
  marks.clear();
  run_in("gone", "running", [](OptimizerRunRecord& r) { r.algorithm_id = "eval"; });
  eval.set_paused = [&](const std::string& id, bool paused) {
    marks.emplace_back(id, paused);
    if (paused) {
      storage_.database.run([&](storage::Connection& c) { c.execute("DELETE FROM optimizer_runs WHERE id = 'gone'"); });
    }
  };
  service_.use_recipe_families({eval});
  EXPECT_EQ(test::error_message([&] { service_.pause("gone"); }), "optimizer run not found");
  EXPECT_EQ(marks, (std::vector<std::pair<std::string, bool>>{{"gone", true}, {"gone", false}}));

  // Work that runs to its end as soon as its marker is gone: the resume took effect and says so,
  // and the run keeps the ending its work gave it.
  run_in("quick", "running", [](OptimizerRunRecord& r) { r.algorithm_id = "eval"; });
  eval.set_paused = [&](const std::string& id, bool paused) {
    if (!paused) service_.update_run(id, [](OptimizerRunRecord& r) { r.status = "completed"; });
  };
  service_.use_recipe_families({eval});
  service_.pause("quick");
  EXPECT_EQ(service_.resume("quick").run.status, "running");
  EXPECT_EQ(status_of("quick"), "completed");

  // Runs of other algorithms have no marker.
  marks.clear();
  run_in("g1", "running");
  service_.pause("g1");
  EXPECT_TRUE(marks.empty());
}

TEST_F(ControlsTest, CancelSignalsALiveWorkerAndRefusesOneThatHasGone) {
  run_in("w1", "running");
  auto [sender, receiver] = make_cancel_switch();
  service_.register_local_recipe("w1", std::move(sender));
  EXPECT_EQ(service_.cancel("w1").run.status, "cancelled");
  EXPECT_TRUE(receiver.cancelled());

  // A second cancel is refused by the rule; so is one of a run that ended meanwhile, which its
  // worker hears all the same (the switch goes before the store is asked).
  EXPECT_EQ(test::error_message([&] { service_.cancel("w1"); }), "cancel is not available for a cancelled run");
  run_in("w3", "completed");
  auto [sender2, receiver2] = make_cancel_switch();
  service_.register_local_recipe("w3", std::move(sender2));
  EXPECT_EQ(test::error_message([&] { service_.cancel("w3"); }), "cancel is not available for a completed run");
  EXPECT_TRUE(receiver2.cancelled());
  EXPECT_EQ(status_of("w3"), "completed");

  run_in("w2", "running");
  {
    auto [sender3, receiver3] = make_cancel_switch();
    service_.register_local_recipe("w2", std::move(sender3));
  }  // the worker let go of its side without unregistering
  EXPECT_EQ(test::error_message([&] { service_.cancel("w2"); }), "local optimizer recipe is no longer running");
  EXPECT_EQ(status_of("w2"), "running");
  EXPECT_TRUE(journaled("optimizer.run.cancel").size() == 1u);

  // Registering again replaces the switch, whose worker sees it close; unregistering leaves a
  // plain cancel.
  auto [first, first_receiver] = make_cancel_switch();
  service_.register_local_recipe("w2", std::move(first));
  auto [second, second_receiver] = make_cancel_switch();
  service_.register_local_recipe("w2", std::move(second));
  EXPECT_TRUE(first_receiver.closed());
  service_.unregister_local_recipe("w2");
  EXPECT_TRUE(second_receiver.closed());
  EXPECT_EQ(service_.cancel("w2").run.status, "cancelled");
  EXPECT_FALSE(second_receiver.cancelled());
}

// A store that cannot even read the run (on a full disk a read may need room too): the cancel
// still reaches the worker, first, and says that only the cancel's record failed once the worker
// has let go of its switch.
TEST_F(ControlsTest, ACancelReachesTheWorkerBeforeTheStoreIsAsked) {
  run_in("w1", "running");
  auto [sender, receiver] = make_cancel_switch();
  service_.register_local_recipe("w1", std::move(sender));
  storage_.database.run([](storage::Connection& c) { c.execute_batch("ALTER TABLE optimizer_runs RENAME TO elsewhere;"); });
  std::atomic<bool> heard = false;
  std::thread worker([&heard, watched = std::move(receiver)]() mutable {
    for (int n = 0; n < 600 && !watched.cancelled(); ++n) watched.wait_for(std::chrono::milliseconds(100));
    heard = watched.cancelled();
  });  // the worker ends: its side of the switch goes
  const std::string chain = test::error_chain([&] { service_.cancel("w1"); });
  worker.join();
  EXPECT_TRUE(heard);
  EXPECT_TRUE(chain.starts_with("the run's processes were stopped, but its cancel could not be stored: ")) << chain;
  EXPECT_NE(chain.find("no such table: optimizer_runs"), std::string::npos) << chain;
}

TEST_F(ControlsTest, ACloudCancelIsBestEffortAndTheMirrorDecides) {
  test::FakeCloudOptimizer cloud;
  service_.use_cloud_client([&] { return cloud::CloudOptimizerClient(cloud.base_url(), test::FakeCloudOptimizer::kApiKey); });
  cloud.set_run("c1", json{{"run_id", "c1"}, {"algorithm", "gepa"}, {"status", "running"}}, Reply::json(200, "[]"));
  OptimizerReconcileRequest mirror;
  mirror.optimizer_run_id = "c1";
  mirror.open_visual = false;
  service_.reconcile_cloud(mirror);

  cloud.server().on("POST", "/api/v1/optimizers/runs/c1/cancel", Reply::json(500, R"({"error":"down"})"));
  cloud.server().on("GET", "/api/v1/optimizers/runs/c1",
                    Reply::json(200, json{{"run_id", "c1"}, {"algorithm", "gepa"}, {"status", "stopping"}}.dump()));
  RunOutcome out = service_.cancel("c1");
  // A passing fault of the cloud is tried again, three times in all.
  EXPECT_EQ(cloud.requests_to("/api/v1/optimizers/runs/c1/cancel").size(), 3u);
  EXPECT_EQ(out.run.status, "stopping");
  EXPECT_EQ(status_of("c1"), "stopping");
  EXPECT_TRUE(journaled("optimizer.run.cancel").empty());
}

TEST_F(ControlsTest, AHostedCancelGoesToItsServiceFirst) {
  test::HttpServer service;
  service.on("POST", "/v1/runs/h-sft/cancel", Reply::json(500, "nope"));
  service.on("POST", "/v1/runs/h-ok/cancel", Reply::json(200, ""));
  service.on("POST", "/v1/runs/v1/cancel", Reply::json(200, "{}"));
  roots_.env().set("ORVEX_OPTIMIZERS_SFT_SERVICE_URL", service.base_url());
  roots_.env().set("ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN", "sft-token");
  roots_.env().set("ORVEX_OPTIMIZERS_BETA_URL", service.base_url());
  roots_.env().set("OPTIMIZERS_BETA_SERVICE_TOKEN", "beta-token");
  auto hosted = [](const std::string& algorithm) {
    return [algorithm](OptimizerRunRecord& r) {
      r.source = "hosted";
      r.algorithm_id = algorithm;
    };
  };
  run_in("h-sft", "running", hosted("sft"));
  run_in("h-ok", "running", hosted("sft"));
  run_in("v1", "running", hosted("ro-ro"));
  run_in("h-done", "completed", hosted("sft"));

  // A cancel the service keeps failing is tried three times; the run ends here, its ending saying
  // so and the cancel pending. One that meets a passing fault once is taken at the next try.
  const OptimizerRunRecord unconfirmed = service_.cancel("h-sft").run;
  EXPECT_EQ(unconfirmed.status, "cancelled");
  EXPECT_TRUE(cancel_pending(unconfirmed));
  const std::string told = (*unconfirmed.error)["message"];
  EXPECT_EQ(told.rfind("Cancelled here, but the service did not confirm the cancel after 3 tries (POST public SFT "
                       "service failed (500 Internal Server Error): nope",
                       0),
            0u)
      << told;
  EXPECT_EQ(service_.events_after("h-sft", 0, 10).back().event_type, "optimizer.run.cancelled");
  service.fault_next("POST", "/v1/runs/h-ok/cancel", test::Fault::drop());
  EXPECT_EQ(service_.cancel("h-ok").run.status, "cancelled");
  // A hosted exploration run without its worker is cancelled at the service as well.
  EXPECT_EQ(service_.cancel("v1").run.status, "cancelled");
  // A finished run is refused before its service is asked.
  EXPECT_EQ(test::error_message([&] { service_.cancel("h-done"); }), "cancel is not available for a completed run");

  // Once the service takes it, a refresh sends the pending cancel again and settles it.
  service.on("POST", "/v1/runs/h-sft/cancel", Reply::json(200, ""));
  EXPECT_FALSE(service_.refresh("h-sft").error);

  std::vector<std::string> asked;
  for (const auto& request : service.requests()) asked.push_back(request.path);
  EXPECT_EQ(asked, (std::vector<std::string>{"/v1/runs/h-sft/cancel", "/v1/runs/h-sft/cancel", "/v1/runs/h-sft/cancel",
                                             "/v1/runs/h-ok/cancel", "/v1/runs/h-ok/cancel", "/v1/runs/v1/cancel",
                                             "/v1/runs/h-sft/cancel"}));
  EXPECT_EQ(service.requests()[0].header("authorization"), "Bearer sft-token");
}

TEST_F(ControlsTest, ACapBreachEndsTheRunOnceStopsItsWorkerAndIsReported) {
  test::RecordingDiagnostics diagnostics;
  service_.attach_diagnostics(diagnostics.service());
  run_in("paid", "running", [](OptimizerRunRecord& r) {
    r.usage.extra = json{{"paidComputeApproval", {{"cap", {{"maxRollouts", 2}}}}}};
  });
  auto [sender, receiver] = make_cancel_switch();
  service_.register_local_recipe("paid", std::move(sender));

  auto rollouts = [](std::uint64_t seq, std::uint64_t n) {
    OptimizerEventEnvelope e;
    e.schema_version = "optimizer_event.v1";
    e.event_type = "gepa.rollout";
    e.sequence_number = seq;
    e.occurred_at = "2026-08-09T15:00:00Z";
    e.optimizer_run_id = "paid";
    e.algorithm_id = "gepa";
    e.usage_delta = json{{"rollouts", n}};
    e.raw = json::object();
    return e;
  };
  EXPECT_EQ(service_.append("paid", {rollouts(1, 2)}).run.status, "running");
  EXPECT_FALSE(receiver.cancelled());

  OptimizerRunRecord ended = service_.append("paid", {rollouts(2, 1)}).run;
  EXPECT_EQ(ended.status, "cancelled");
  EXPECT_TRUE(ended.finished_at);
  EXPECT_EQ(ended.error, json({{"message", "paid-compute cap exceeded: rollout_cap_exceeded"}}));
  EXPECT_EQ(service_.get_run("paid"), ended);
  EXPECT_TRUE(receiver.cancelled());

  // Once: a later append leaves the run and the worker alone.
  service_.append("paid", {rollouts(3, 1)});
  std::vector<diagnostics::DiagnosticEvent> reported = diagnostics.events();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].component, "optimizers");
  EXPECT_EQ(reported[0].details["optimizerRunId"], "paid");
  EXPECT_EQ(reported[0].details["stopped"], "worker");
}

}  // namespace
}  // namespace orvex::optimizers
