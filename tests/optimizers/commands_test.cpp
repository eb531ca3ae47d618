// The optimizer page commands as the page calls them: answers in their described shapes, the
// journaled event of a change published after the call, the page asked to show a run's visual,
// failures as AppError objects, and the cloud run list through a loopback fake.
#include "optimizers/commands.h"

#include "approvals/broker.h"
#include "optimizers/cloud/cloud_client.h"
#include "optimizers/hosted_sft/recipe.h"
#include "optimizers/hosted_vask/recipe.h"
#include "optimizers/recipes/catalog.h"
#include "optimizers/runs_fixture.h"
#include "optimizers/sft_recipes/catalog.h"
#include "support/command_harness.h"
#include "support/fake_optimizer_services.h"
#include "support/test_app.h"

namespace orvex::optimizers {
namespace {

using nlohmann::json;
using test::Reply;

class OptimizerCommandsTest : public RunsTest {
 protected:
  OptimizerCommandsTest() {
    // The service's own broadcast, so what its appends send is seen too.
    events_ = std::make_shared<storage::CommittedEvents>(channel_.first);
    receiver_.emplace(events_->subscribe());
    harness_.shared().put(std::make_shared<OptimizerService>(service_));
    harness_.shared().put(events_);
    harness_.shared().put(std::make_shared<approvals::ApprovalBroker>());
    service_.use_cloud_client([this] { return cloud::CloudOptimizerClient(cloud_.base_url(), test::FakeCloudOptimizer::kApiKey); });
  }

  // A command that must succeed, its answer checked against the description.
  json call(const std::string& command, const json& arguments) {
    const test::PageAnswer answer = harness_.call(command, arguments.dump());
    EXPECT_TRUE(answer.ok) << command << " " << answer.body;
    EXPECT_EQ(harness_.mismatches(command, answer), std::vector<std::string>{}) << command;
    return answer.value;
  }
  std::vector<std::string> published() {
    std::vector<std::string> kinds;
    while (auto event = receiver_->try_recv()) kinds.push_back(event->kind);
    return kinds;
  }

  test::FakeCloudOptimizer cloud_;
  std::shared_ptr<storage::CommittedEvents> events_;
  std::optional<storage::EventBroadcast::Receiver> receiver_;
  std::shared_ptr<test::TestApp> app_ = std::make_shared<test::TestApp>();
  test::CommandHarness harness_{register_commands, app_};
};

TEST_F(OptimizerCommandsTest, ChangesPublishTheirEventAndReadsPublishNothing) {
  const json created = call("optimizers_create", {{"request", {{"algorithmId", "gepa"}, {"id", "r1"}, {"openVisual", false}}}});
  EXPECT_EQ(created["status"], "queued");
  EXPECT_EQ(published(), std::vector<std::string>{"optimizer.run.created"});

  const test::PageAnswer refused = harness_.call("optimizers_pause", R"({"optimizerRunId": "r1"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message(), "pause requires a running optimizer; current status is queued");
  // The page's cloud create asks the same approval as the agent's: without a conversation to ask
  // in, nothing reaches the cloud.
  const json cloud = {{"request", {{"algorithmId", "gepa"}, {"source", "cloud"},
                                   {"cloudConfig", {{"config_toml", "[budget]\nmax_usd = 5\n"}}}}}};
  EXPECT_EQ(harness_.call("optimizers_create", cloud.dump()).message(),
            "cloud optimizer runs need the session whose conversation approves their paid compute");
  EXPECT_TRUE(cloud_.server().requests().empty());

  OptimizerRunRecord run = service_.get_run("r1");
  run.status = "running";
  run.capabilities.pause = run.capabilities.resume = true;
  service_.persist_run(run);
  EXPECT_EQ(call("optimizers_pause", {{"optimizerRunId", "r1"}})["status"], "paused");
  EXPECT_EQ(call("optimizers_resume", {{"optimizerRunId", "r1"}})["status"], "running");
  EXPECT_EQ(call("optimizers_cancel", {{"optimizerRunId", "r1"}})["status"], "cancelled");
  EXPECT_EQ(published(), (std::vector<std::string>{"optimizer.run.pause", "optimizer.run.resume", "optimizer.run.cancel"}));

  EXPECT_EQ(call("optimizers_get", {{"optimizerRunId", "r1"}})["status"], "cancelled");
  EXPECT_EQ(call("optimizers_refresh", {{"optimizerRunId", "r1"}})["id"], "r1");
  EXPECT_EQ(call("optimizers_list", {{"query", nullptr}}).size(), 1u);
  EXPECT_EQ(call("optimizers_events_after", {{"optimizerRunId", "nope"}}), json::array());
  EXPECT_EQ(call("optimizers_relationships", {{"optimizerRunId", "r1"}}), json::array());
  EXPECT_TRUE(published().empty());

  const json algorithms = call("optimizers_algorithms_list", json::object());
  ASSERT_EQ(algorithms.size(), 4u);
  EXPECT_EQ(algorithms[3]["id"], "eval");
  // The GEPA catalog comes first, then the hosted VASK entry (unavailable without the hosted
  // service token), the local fine-tuning smoke entry, the three hosted fine-tuning entries, and
  // the evaluation family's five recipes last, offline without the local runtime.
  const json listed = call("optimizers_recipes_list", json::object());
  const json gepa = recipes::recipe_catalog();
  const std::vector<json> hosted_sft = hosted_sft::recipe_catalog();
  ASSERT_EQ(gepa.size(), 4u);
  ASSERT_EQ(hosted_sft.size(), 3u);
  ASSERT_EQ(listed.size(), 4u + 1 + 1 + 3 + 5);
  for (std::size_t i = 0; i < gepa.size(); ++i) EXPECT_EQ(listed[i], gepa[i]);
  EXPECT_EQ(listed[4], hosted_vask::recipe_catalog());
  EXPECT_EQ(listed[5], sft_recipes::recipe_catalog());
  // The two Tinker entries say they can never start: they declare no cap.
  EXPECT_EQ(listed[6], hosted_sft[0]);
  for (std::size_t i = 1; i < hosted_sft.size(); ++i) {
    EXPECT_EQ(listed[6 + i]["id"], hosted_sft[i]["id"]);
    EXPECT_EQ(listed[6 + i]["availabilityReason"], "the recipe does not declare an enforceable paid-compute cap");
  }
  for (std::size_t i = 9; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i]["availabilityReason"], "the local Optimizers runtime is not installed");
  }

  // A command without its run id is rejected before the service is called.
  EXPECT_FALSE(harness_.call("optimizers_cancel", "{}").ok);
}

TEST_F(OptimizerCommandsTest, OpeningAVisualAsksThePageToShowIt) {
  const json seeded = call("optimizers_create", {{"request", {{"algorithmId", "gepa"}, {"seedFixture", "gepa"}}}});
  // The append sent its update; the command does not send it again.
  EXPECT_EQ(published(), std::vector<std::string>{"optimizer.run.updated"});
  const json opened = call("optimizers_open_visual", {{"optimizerRunId", seeded["id"]}});
  EXPECT_EQ(published(), std::vector<std::string>{"visual.show"});
  ASSERT_FALSE(opened["visualRefs"].empty());
  const json shown = {{"kind", "visual.show"}, {"payload", {{"visualId", opened["visualRefs"][0]["id"]}}}};
  EXPECT_EQ(app_->of("visual:show"), test::PageEvents::Payloads{shown});

  const json slices = call("optimizers_get_state_batch",
                           {{"optimizerRunId", seeded["id"]}, {"slices", {"gepa.candidates", "run.summary"}}});
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[0]["sliceId"], "run.summary");
  EXPECT_EQ(call("optimizers_get_state", {{"optimizerRunId", seeded["id"]}, {"sliceId", "gepa.candidates"}, {"atSeq", 3}})
                ["cursorSeq"],
            3);
  EXPECT_EQ(call("optimizers_events_after", {{"optimizerRunId", seeded["id"]}, {"afterSeq", 8}, {"limit", 1}}).size(), 1u);

}

TEST_F(OptimizerCommandsTest, TheCloudListPassesItsFiltersAndTheAnswersThrough) {
  cloud_.server().on("GET", "/api/v1/optimizers/runs", Reply::json(200, R"({"runs": [{"run_id": "a"}, {"run_id": "b"}]})"));
  EXPECT_EQ(call("optimizers_list_cloud", {{"status", "running"}, {"limit", 20}}),
            json::parse(R"([{"run_id": "a"}, {"run_id": "b"}])"));
  cloud_.server().on("GET", "/api/v1/optimizers/runs", Reply::json(200, R"({"items": []})"));
  EXPECT_EQ(call("optimizers_list_cloud", {{"algorithm", "a b"}}), json::parse(R"([{"items": []}])"));
  cloud_.server().on("GET", "/api/v1/optimizers/runs", Reply::json(503, "busy"));
  EXPECT_EQ(harness_.call("optimizers_list_cloud", "{}").message(), "cloud optimizer GET failed (503 Service Unavailable): busy");

  std::vector<std::string> targets;
  for (const auto& request : cloud_.requests_to("/api/v1/optimizers/runs")) targets.push_back(request.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/v1/optimizers/runs?status=running&limit=20",
                                               "/api/v1/optimizers/runs?algorithm=a%20b", "/api/v1/optimizers/runs"}));
}

}  // namespace
}  // namespace orvex::optimizers
