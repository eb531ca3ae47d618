// The hosted fine-tuning worker against the fake fine-tuning service: event pages mirrored into
// the run, the service's terminal statuses, the paging retries, a refused submission, the user's
// cancel, and the refresh pass for a run whose worker is gone.
#include "sft_hosted_fixture.h"
#include "optimizers/runs/controls.h"
#include "support/errors.h"
#include "support/eventually.h"

namespace orvex::optimizers::hosted_sft {
namespace {

using nlohmann::json;
using test::Reply;

TEST_F(SftHostedTest, EventsAreMirroredUntilTheServiceSucceeds) {
  // "completed" is not a terminal service status: only "succeeded" ends the polling.
  const std::string id = start_fixture_run(
      {{json{{"status", "running"}}, json{{"status", "completed"}}, json{{"status", "succeeded"}}}, sft_events(1, 3)});
  wait_worker();
  std::vector<std::string> pages;
  for (const test::RecordedRequest& r : asked(id, "/optimizer-events")) pages.push_back(r.target);
  EXPECT_EQ(pages, (std::vector<std::string>{page_target(id, 0, 500), page_target(id, 3, 500), page_target(id, 3, 500),
                                             page_target(id, 3, 2000)}));
  EXPECT_EQ(asked(id).size(), 3u);
  EXPECT_TRUE(asked(id, "/cancel").empty());

  // The service's events, then the run's ending, last.
  const std::vector<OptimizerEventEnvelope> events = stored(id);
  ASSERT_EQ(events.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].event_type, "sft.training.metrics");
    EXPECT_EQ(events[i].raw["sourceSequenceNumber"], i + 1);
  }
  EXPECT_EQ(events[3].event_type, "optimizer.run.completed");
  const OptimizerRunRecord run = service_.get_run(id);
  EXPECT_EQ(run.status, "completed");
  EXPECT_FALSE(run.error);
  EXPECT_EQ(run.finished_at, events[3].occurred_at);
  EXPECT_FALSE(service_.has_local_recipe(id));
  // The terminal update is announced like any other change of the run.
  const std::vector<storage::AppEvent> updates = journaled("optimizer.run.updated");
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().payload, (json{{"optimizerRunId", id}, {"status", "completed"}, {"cursorSeq", 4}}));
  // No event of the run says it runs: the service's first "running" moved it out of "queued".
  std::vector<std::string> statuses;
  for (const storage::AppEvent& update : updates) statuses.push_back(update.payload["status"]);
  const auto first_running = std::find(statuses.begin(), statuses.end(), "running");
  ASSERT_NE(first_running, statuses.end());
  EXPECT_EQ(std::count(first_running, statuses.end(), "queued"), 0);
}

// A service word that sounds final ("completed" is not the service's ending) does not end a
// queued run: the run ends by its ending event, with its finish time.
TEST_F(SftHostedTest, AQueuedRunIsNotEndedByAWordOfTheService) {
  const std::string id = start_fixture_run({{json{{"status", "completed"}}, json{{"status", "succeeded"}}}, sft_events(1, 1)});
  wait_worker();
  const OptimizerRunRecord run = service_.get_run(id);
  EXPECT_EQ(run.status, "completed");
  const std::vector<OptimizerEventEnvelope> events = stored(id);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.back().event_type, "optimizer.run.completed");
  EXPECT_EQ(run.finished_at, events.back().occurred_at);
}

TEST_F(SftHostedTest, TheServiceEndingDecidesStatusAndError) {
  const json earlier = sft_event(1, "sft.training.metrics", {{"step", 1}});
  json with_error = earlier;
  with_error["error"] = {{"message", "earlier trouble"}};
  struct Case {
    json status_reply;
    json event;
    std::string status;
    std::optional<json> error;
  };
  const std::vector<Case> cases = {
      {{{"status", "failed"}, {"error", "out of accelerator memory"}}, with_error, "failed",
       json{{"message", "out of accelerator memory"}}},
      {{{"status", "failed"}, {"error", ""}}, earlier, "failed", json{{"message", "failed"}}},
      {{{"status", "failed"}, {"error", {{"code", 7}}}}, with_error, "failed", json{{"message", "earlier trouble"}}},
      {{{"status", "cancelled"}}, earlier, "cancelled", json{{"message", "cancelled"}}},
      {{{"status", "cancelled"}}, with_error, "cancelled", json{{"message", "earlier trouble"}}},
      {{{"status", "succeeded"}, {"error", "ignored"}}, with_error, "completed", json{{"message", "earlier trouble"}}},
  };
  for (const Case& c : cases) {
    // A reply without a status, or with one that is not text, reads as running.
    const std::string id = start_fixture_run({{json::object(), json{{"status", 3}}, c.status_reply}, {c.event}});
    wait_worker();
    const OptimizerRunRecord run = service_.get_run(id);
    EXPECT_EQ(run.status, c.status) << c.status_reply;
    EXPECT_EQ(run.error, c.error) << c.status_reply;
    EXPECT_EQ(asked(id).size(), 3u);
    // The run ends by its ending event, which sets the finish time its summary shows too.
    const std::vector<OptimizerEventEnvelope> events = stored(id);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events.back().event_type, "optimizer.run." + c.status);
    ASSERT_TRUE(run.finished_at);
    EXPECT_EQ(run.finished_at, events.back().occurred_at);
    EXPECT_EQ(service_.get_state(id, "run.summary", std::nullopt).data["finishedAt"], *run.finished_at);
  }
}

// A passing fault of the service, on the events page or the status read, in the middle of a run:
// the run goes on and ends "completed" with every event served, once, in order, and the service is
// never asked to cancel it. A spell of failing pages longer than the bound is given up: the cancel
// is sent, and the run ends "failed" saying that the service confirmed it. A page the service
// refuses for good fails the run at once.
TEST_F(SftHostedTest, PassingFaultsAreTriedAgainAndALongSpellIsGivenUp) {
  const struct {
    std::string name;
    std::string route;  // after /v1/runs/{id}
    test::Fault fault;
  } cases[] = {
      {"a 500 on the events page", "/optimizer-events", test::Fault::answer(500)},
      {"a 503 on the status read", "", test::Fault::answer(503, "0")},
      {"a dropped connection on the status read", "", test::Fault::drop()},
      {"a stall past the request's limit on the status read", "", test::Fault::hold()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpServer& server = fake_.server();
    const std::size_t faults = server.faults_met();
    Script script{{json{{"status", "running"}}, json{{"status", "running"}}, json{{"status", "succeeded"}}},
                  sft_events(1, 2)};
    // In the middle of the run: right after its first status read.
    fake_.script_next(std::move(script));
    OptimizerRecipeRunRequest request;
    request.recipe_id = kFixtureRecipe;
    request.open_visual = false;
    WorkerOptions options = watched();
    options.request_limit = std::chrono::milliseconds(300);
    const std::string id = start(service_, request, options).run.id;
    fake_.move_after_next(id, test::RunRequest::status, [&, id](Script&) {
      server.fault_next("GET", "/v1/runs/" + id + c.route, c.fault);
    });
    wait_worker();
    server.release_held();
    EXPECT_EQ(server.faults_met(), faults + 1);
    expect_whole(id, 2, "optimizer.run.completed", "completed");
    EXPECT_TRUE(asked(id, "/cancel").empty());
    EXPECT_FALSE(service_.get_run(id).error);
  }

  // Pages that keep failing: the run stays unfinished, saying so, until the bound; then the
  // service is asked to cancel and confirms.
  fake_.script_next({{json{{"status", "running"}}}, sft_events(1, 3)});
  OptimizerRecipeRunRequest request;
  request.recipe_id = kFixtureRecipe;
  request.open_visual = false;
  WorkerOptions options = watched();
  options.retry = fast_retry(std::chrono::seconds(2));
  const std::string failing = start(service_, request, options).run.id;
  fake_.move_after_next(failing, test::RunRequest::status, [&](Script&) {
    fake_.server().fault_all("GET", "/v1/runs/" + failing + "/optimizer-events", test::Fault::answer(503));
  });
  EXPECT_TRUE(test::eventually([&] {
    const OptimizerRunRecord run = service_.get_run(failing);
    return !is_finished_status(run.status) && run.error && (*run.error)["code"] == "service_not_answering";
  }));
  wait_worker();
  EXPECT_EQ(asked(failing, "/cancel").size(), 1u);
  const OptimizerRunRecord run = service_.get_run(failing);
  EXPECT_EQ(run.status, "failed");
  const std::vector<OptimizerEventEnvelope> events = stored(failing);
  ASSERT_EQ(events.size(), 4u);
  const OptimizerEventEnvelope& failure = events.back();
  EXPECT_EQ(failure.event_type, "optimizer.run.failed");
  EXPECT_EQ(failure.event_id, failing + ":hosted:optimizer.run.failed");
  EXPECT_EQ(failure.sequence_number, 4u);  // after everything ingested
  EXPECT_EQ(failure.level, "error");
  EXPECT_EQ(failure.delta, (json{{"status", "failed"}}));
  EXPECT_EQ(failure.raw, (json{{"source", "hosted_sft"}}));
  const std::string message = (*failure.error)["message"];
  EXPECT_EQ(message.rfind("The hosted fine-tuning service did not answer for 2 s (since ", 0), 0u) << message;
  EXPECT_NE(message.find("GET public SFT service failed (503 Service Unavailable)"), std::string::npos) << message;
  EXPECT_NE(message.find("which confirmed the cancel"), std::string::npos) << message;
  EXPECT_EQ(run.error, failure.error);
  fake_.server().clear_faults();

  // Refused for good: no try again; the run may go on at the service, which is asked to cancel it.
  const std::size_t faults = fake_.server().faults_met();
  const std::string refused = start_fixture_run({{json{{"status", "running"}}}, sft_events(1, 3)});
  fake_.server().fault_all("GET", "/v1/runs/" + refused + "/optimizer-events", test::Fault::answer(404));
  wait_worker();
  fake_.server().clear_faults();
  EXPECT_EQ(service_.get_run(refused).status, "failed");
  EXPECT_EQ(asked(refused, "/cancel").size(), 1u);
  const std::string ended = (*service_.get_run(refused).error)["message"];
  EXPECT_NE(ended.find("404"), std::string::npos) << ended;
  EXPECT_NE(ended.find("The application asked the service to cancel the run, which confirmed the cancel."),
            std::string::npos)
      << ended;
  EXPECT_EQ(fake_.server().faults_met(), faults + 1);
}

TEST_F(SftHostedTest, ARefusedSubmissionFailsAtOnce) {
  fake_.submit_reply(Reply::json(409, R"({"detail": "idempotency key reused with another config"})"));
  const std::string id = start_fixture_run({});
  wait_worker();
  EXPECT_TRUE(asked(id, "/optimizer-events").empty());
  EXPECT_TRUE(asked(id).empty());
  const std::vector<OptimizerEventEnvelope> events = stored(id);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].sequence_number, 1u);
  const std::string message = (*events[0].error)["message"];
  EXPECT_EQ(message.rfind("POST public SFT service failed (409", 0), 0u) << message;
  EXPECT_NE(message.find(R"({"detail": "idempotency key reused with another config"})"), std::string::npos) << message;
  EXPECT_EQ(service_.get_run(id).status, "failed");
}

// A cancel during the wait, or during a request the service holds unanswered, reaches the
// service at once; one it does not take is sent again (twice in all here), and the run ends
// "cancelled" either way, saying when the service did not confirm.
TEST_F(SftHostedTest, ACancelReachesTheServiceWhateverTheWorkerWaitsOn) {
  const struct {
    std::string name;
    bool stalled;
    int cancel_status;
  } cases[] = {{"during the wait", false, 200},
               {"during the wait, unconfirmed", false, 503},
               {"during a stalled events page", true, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.cancel_reply(Reply::json(c.cancel_status, "{}"));
    test::HttpServer& server = fake_.server();
    const std::size_t before = server.requests().size();
    const std::size_t faults = server.faults_met();
    // A long pace: the run only ends because the cancel cuts the wait short. A stalled run is
    // polled at once until its page is held.
    fake_.script_next({{json{{"status", "running"}}}, sft_events(1, 2)});
    OptimizerRecipeRunRequest request;
    request.recipe_id = kFixtureRecipe;
    request.open_visual = false;
    WorkerOptions options = watched(c.stalled ? std::chrono::milliseconds(1) : std::chrono::minutes(10));
    // No limit of a request ends the stall before the test does.
    options.request_limit = std::chrono::minutes(10);
    const std::string id = start(service_, request, options).run.id;
    if (c.stalled) {
      server.fault_next("GET", "/v1/runs/" + id + "/optimizer-events", test::Fault::hold());
      ASSERT_TRUE(server.wait_for_faults(faults + 1, std::chrono::seconds(60)));
    } else {
      ASSERT_TRUE(server.wait_for_requests(before + 3, std::chrono::seconds(60)));
    }
    service_.cancel(id);
    // The stalled page is still held, for minutes more: only the cancel can have ended it.
    ASSERT_TRUE(test::eventually([&] { return !asked(id, "/cancel").empty(); }));
    wait_worker();
    server.release_held();
    EXPECT_EQ(asked(id, "/cancel").size(), c.cancel_status == 200 ? 1u : 2u);
    if (!c.stalled) {
      // submit, page, status, and the cancels: nothing else.
      EXPECT_EQ(server.requests().size(), before + 3 + asked(id, "/cancel").size());
    }
    // The cancel is the run's last event, after whatever the stall let in.
    const std::vector<OptimizerEventEnvelope> events = stored(id);
    if (!c.stalled) {
      EXPECT_EQ(events.size(), 3u);
    }
    const OptimizerEventEnvelope& ending = events.back();
    EXPECT_EQ(ending.event_type, "optimizer.run.cancelled");
    EXPECT_EQ(ending.event_id, id + ":hosted:optimizer.run.cancelled");
    EXPECT_EQ(ending.sequence_number, events.size());
    EXPECT_EQ(ending.level, "info");
    EXPECT_EQ(ending.delta, (json{{"status", "cancelled"}}));
    // The ending is stored before the service is asked; the row tells what the tries found.
    EXPECT_EQ((*ending.error)["message"],
              "Cancelled here; the application is asking the hosted fine-tuning service to cancel the run.");
    const OptimizerRunRecord run = service_.get_run(id);
    if (c.cancel_status == 200) {
      EXPECT_FALSE(run.error);
    } else {
      const std::string told = (*run.error)["message"];
      EXPECT_EQ(told.rfind("Cancelled here, but the service did not confirm the cancel after 2 tries (", 0), 0u) << told;
      EXPECT_TRUE(cancel_pending(run));
    }
    EXPECT_EQ(run.status, "cancelled");
  }
}

TEST_F(SftHostedTest, RefreshMakesOnePassForARunWithoutItsWorker) {
  // A run stored "running" by an earlier application, two events in.
  const std::string id = "sft_hosted_0000abcd";
  stored_running(id, 2);
  fake_.script_run(id, {{json{{"status", "running"}}, json{{"status", "failed"}, {"error", "evaluator crashed"}}},
                        sft_events(1, 4)});

  EXPECT_EQ(service_.refresh(id).status, "running");
  EXPECT_EQ(stored(id).size(), 4u);
  EXPECT_EQ(asked(id, "/optimizer-events").front().target, page_target(id, 2, 2000));

  const OptimizerRunRecord finished = service_.refresh(id);
  EXPECT_EQ(finished.status, "failed");
  EXPECT_EQ(finished.error, (json{{"message", "evaluator crashed"}}));

  // Finished, another family's run, or a run whose worker still runs: nothing is asked.
  const std::size_t asked_before = fake_.server().requests().size();
  EXPECT_EQ(service_.refresh(id).cursor_seq, finished.cursor_seq);
  plain("gepa-run");
  service_.refresh("gepa-run");
  EXPECT_EQ(fake_.server().requests().size(), asked_before);
  const std::string live = start_fixture_run({{json{{"status", "running"}}}}, std::chrono::minutes(10));
  ASSERT_TRUE(fake_.server().wait_for_requests(asked_before + 3, std::chrono::seconds(60)));  // submit, page, status
  service_.refresh(live);
  EXPECT_EQ(fake_.server().requests().size(), asked_before + 3);
  service_.cancel(live);
  wait_worker();
}

// A refresh's pass and the run's worker never read the service on two cursors, and the ending
// comes once everything the service wrote before its final status is in. A worker followed
// again at start-up while the pass reads its first page waits for the pass, finds the run ended
// and asks the service nothing; a service whose last events (more than a page of them) and final
// status come between the pass's last page and its status read has them all stored before the
// ending.
TEST_F(SftHostedTest, ARefreshsPassLosesNothingAndLeavesNothingToASecondReader) {
  const struct {
    std::string name;
    std::uint64_t last;  // the service's last event
    bool resumed;        // a worker is followed again during the pass's first page
  } cases[] = {{"a worker resumed during the pass", 6, true}, {"more than a page after the pass's page", 2005, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "sft_hosted_race" + std::to_string(&c - cases);
    stored_running(id, 2);
    fake_.script_run(id, {{json{{"status", "running"}}}, sft_events(1, 4)});
    fake_.move_after_next(id, test::RunRequest::events, [&, id](Script& script) {
      for (const json& event : sft_events(5, c.last)) script.events.push_back(event);
      script.statuses = {json{{"status", "succeeded"}}};
      if (!c.resumed) return;
      auto [sender, receiver] = make_cancel_switch();
      service_.register_local_recipe(id, std::move(sender));
      spawn_hosted_worker(service_, cloud::SftOptimizerClient::from_env(), id, std::nullopt, std::move(receiver),
                          watched());
    });
    EXPECT_EQ(service_.refresh(id).status, "completed");
    if (c.resumed) wait_worker();
    expect_whole(id, c.last, "optimizer.run.completed", "completed");
    // The pass alone asked: its pages until a short one, before and after the status, and the
    // status once.
    EXPECT_EQ(asked(id).size(), 1u);
    EXPECT_EQ(asked(id, "/optimizer-events").size(), c.last > 2000 ? 3u : 2u);
  }
}

}  // namespace
}  // namespace orvex::optimizers::hosted_sft
