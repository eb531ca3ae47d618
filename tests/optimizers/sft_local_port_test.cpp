// Smoke runs end to end with the fake bridge script and the fake Craftax service on a port of the
// test's own, taken from the system.
#include <csignal>

#include <fstream>

#include "approvals/broker.h"
#include "core/digest.h"
#include "core/json.h"
#include "core/process.h"
#include "optimizers/hosted_sft/slots.h"
#include "optimizers/routes.h"
#include "optimizers/runs/recipe_start.h"
#include "optimizers/sft_local_fixture.h"
#include "session/app_page.h"
#include "session/persistence.h"
#include "storage/committed_events.h"
#include "support/approval_resolver.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/route_harness.h"

namespace orvex::optimizers::sft_recipes {
namespace {

using nlohmann::json;

class SftLocalPortTest : public SftLocalTest {
 protected:
  std::size_t mapped_count(const std::string& run_id) {
    std::size_t count = 0;
    for (const OptimizerEventEnvelope& event : events(run_id)) {
      if (event.event_id && event.event_id->find(":sft-stdout:") != std::string::npos) ++count;
    }
    return count;
  }
};

// The page's start: the paid compute and the two keys the processes get are approved, and
// nothing else (the run never uses the optimizer runtime, which is not even installed here).
TEST_F(SftLocalPortTest, OwnedServiceRunsTheSmokeToCompletion) {
  service_.use_recipe_families(builtin_recipe_families());
  std::ofstream(roots_.config_path()) << "[desktop.permissions]\napproval_policy = \"untrusted\"\n";
  session::SessionPersistence journal{session::PersistenceRuntime{storage_.database, channel_.first, nullptr}};
  approvals::ApprovalBroker broker(journal);
  test::ApprovalResolver resolver(broker, [this] { return journaled("approval.requested"); }, "once");
  session::AppPage page(nullptr);
  OptimizerRecipeRunRequest request;
  request.recipe_id = kRecipeId;
  request.session_ref = "s1";
  const OptimizerRunRecord created = start_optimizer_recipe(page, broker, service_, channel_.first, request);
  const std::vector<json> asked = resolver.asked();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0]["kind"], "paid_compute");
  EXPECT_EQ(asked[0]["requestedCap"], (json{{"maxRollouts", 8}}));
  EXPECT_EQ(asked[1]["provider"], "GROQ_API_KEY");
  EXPECT_EQ(asked[2]["provider"], "TINKER_API_KEY");
  ASSERT_EQ(created.id.size(), 26u);
  EXPECT_TRUE(created.id.starts_with("craftax_sft_smoke_"));
  EXPECT_EQ(created.algorithm_id, "sft");
  EXPECT_FALSE(created.capabilities.pause);
  EXPECT_FALSE(created.capabilities.resume);
  EXPECT_TRUE(created.capabilities.cancel);
  const fs::path folder = run_folder(created.id);
  EXPECT_EQ(created.summary["runDirectory"], folder.string());
  EXPECT_EQ(created.summary["limits"], limits());
  ASSERT_EQ(created.input_refs.size(), 2u);
  EXPECT_EQ(created.input_refs[1].id, kRecipeId);
  ASSERT_EQ(created.execution_bindings.size(), 1u);
  EXPECT_EQ(created.execution_bindings[0].kind, "local_process");

  const OptimizerRunRecord run = finished(created.id);
  EXPECT_EQ(run.status, "completed");
  EXPECT_FALSE(run.visual_refs.empty()) << "a start without openVisual opens the live visual";
  const std::vector<std::string> seen = types(run.id);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), "optimizer.run.started");
  EXPECT_EQ(mapped_count(run.id), 14u);
  EXPECT_EQ(std::vector<std::string>(seen.end() - 3, seen.end()),
            (std::vector<std::string>{"optimizer.recipe.artifacts", "sft.checkpoint.created", "optimizer.run.completed"}));
  EXPECT_EQ(event_of(run.id, "optimizer.recipe.artifacts")->delta["message"], "Persisted 7 SFT artifacts");
  EXPECT_EQ((*event_of(run.id, "sft.checkpoint.created")->item)["id"], "tinker://fake/sampler/4");
  EXPECT_EQ(event_of(run.id, "sft.step.metrics")->delta["learning_rate"], 0.001);

  // The script got the fixed arguments and both keys; the service was ours and is gone.
  const json call = json::parse(test::slurp(folder / "bridge_call.json"));
  EXPECT_EQ(call["argv"], json({"--output-dir", folder.string(), "--collect-seeds", "101,102,103,104", "--eval-seeds",
                                "501,502", "--train-steps", "4", "--batch-size", "2", "--rank", "8", "--lr", "0.001"}));
  EXPECT_EQ(call["groq"], "groq-test-key");
  EXPECT_EQ(call["tinker"], "tinker-test-key");
  EXPECT_NE(test::slurp(folder / "craftax.stdout.log").find("gold listening on " + craftax_address()), std::string::npos);
  EXPECT_FALSE(craftax_ready());
  EXPECT_EQ(test::slurp(folder / "forgeway.stdout.log").find("test-key"), std::string::npos);

  // The hosted recipes' Craftax slot, at the same address, now has no listener.
  EXPECT_EQ(test::error_message([] { hosted_sft::local_craftax_slot_url(); }),
            "Craftax local slot is not listening at " + craftax_url() + "; start gold Craftax or set CRAFTAX_URL");
}

TEST_F(SftLocalPortTest, ServiceAlreadyListeningIsReusedAndLeftRunning) {
  SpawnOptions silent;
  silent.std_out = Stdio::null();
  Child ours = spawn({gold_.string(), "--port", std::to_string(port_), "--host", "127.0.0.1"}, silent);
  ASSERT_TRUE(test::eventually([] { return craftax_ready(); }, std::chrono::seconds(30)));
  roots_.env().set("FAKE_CRAFTAX_SFT_SCENARIO", "exit2");

  const std::string id = start_run().run.id;
  const OptimizerRunRecord run = finished(id);
  EXPECT_EQ(run.status, "failed");
  const fs::path folder = run_folder(id);
  EXPECT_FALSE(fs::exists(folder / "craftax.stdout.log"));
  EXPECT_FALSE(fs::exists(folder / "craftax.stderr.log"));
  EXPECT_FALSE(ours.try_wait()) << "the service that was already there must not be killed";
  EXPECT_TRUE(craftax_ready());
  EXPECT_EQ(hosted_sft::local_craftax_slot_url(), craftax_url());

  // The last lines were still read; the failure names the exit and the error log.
  EXPECT_EQ(mapped_count(id), 2u);
  EXPECT_FALSE(event_of(id, "optimizer.recipe.artifacts"));
  const std::vector<std::string> seen = types(id);
  EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()),
            (std::vector<std::string>{"optimizer.run.failed", "optimizer.recipe.diagnostic"}));
  const json error = *event_of(id, "optimizer.recipe.diagnostic")->error;
  EXPECT_EQ(error["failure"],
            "Craftax SFT exited with exit status: 2; see " + (folder / "forgeway.stderr.log").string());
  EXPECT_EQ(error["message"], error["failure"]);
  EXPECT_EQ(error["stderrTail"], "teacher rollout failed: Groq answered 401\n");

  // Only the forgeway logs exist when the script says nothing and the service is not ours.
  roots_.env().set("FAKE_CRAFTAX_SFT_SCENARIO", "empty");
  const std::string quiet = start_run().run.id;
  EXPECT_EQ(finished(quiet).status, "completed");
  EXPECT_EQ(mapped_count(quiet), 0u);
  EXPECT_EQ(event_of(quiet, "optimizer.recipe.artifacts")->delta["message"], "Persisted 2 SFT artifacts");
  EXPECT_FALSE(ours.try_wait());
  ours.terminate();
}

// The script's word that the run completed only reports: a script that exits 3 after it fails
// the run, and nobody is told the run completed.
TEST_F(SftLocalPortTest, ACompletionTheScriptTellsIsNotTheEnding) {
  roots_.env().set("FAKE_CRAFTAX_SFT_SCENARIO", "completed_exit3");
  const std::string id = start_run().run.id;
  const OptimizerRunRecord run = finished(id);
  EXPECT_EQ(run.status, "failed");
  EXPECT_EQ((*run.error)["failure"],
            "Craftax SFT exited with exit status: 3; see " + (run_folder(id) / "forgeway.stderr.log").string());
  ASSERT_TRUE(event_of(id, "optimizer.run.completed"));
  const std::vector<std::string> seen = types(id);
  EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()),
            (std::vector<std::string>{"optimizer.run.failed", "optimizer.recipe.diagnostic"}));
  for (const storage::AppEvent& update : journaled("optimizer.run.updated")) {
    if (update.payload["optimizerRunId"] == id) {
      EXPECT_NE(update.payload["status"], "completed");
    }
  }
}

TEST_F(SftLocalPortTest, CancelKillsTheScriptAndOneRunRunsAtATime) {
  roots_.env().set("FAKE_CRAFTAX_SFT_SCENARIO", "slow");
  const std::string id = start_run().run.id;
  ASSERT_TRUE(test::eventually([&] { return event_of(id, "sft.dataset.validated").has_value(); },
                               std::chrono::seconds(60)));
  EXPECT_EQ(test::error_message([&] { start_run(); }), "a local fine-tuning smoke run is already running");

  service_.cancel(id);
  const OptimizerRunRecord run = finished(id);
  EXPECT_EQ(run.status, "cancelled");
  const std::vector<std::string> seen = types(id);
  EXPECT_EQ(seen.back(), "optimizer.run.cancelled");
  EXPECT_FALSE(event_of(id, "optimizer.recipe.artifacts"));
  EXPECT_FALSE(event_of(id, "optimizer.run.failed"));
  EXPECT_FALSE(craftax_ready()) << "the owned service is killed with the run";

  // Once the worker let go, the next start is accepted.
  roots_.env().set("FAKE_CRAFTAX_SFT_SCENARIO", "empty");
  const std::string next = start_run().run.id;
  EXPECT_NE(next, id);
  EXPECT_EQ(finished(next).status, "completed");
  EXPECT_EQ(event_of(next, "optimizer.recipe.artifacts")->delta["message"], "Persisted 4 SFT artifacts");
  EXPECT_EQ(run_folder(next).parent_path(), run_folder(id).parent_path());
}

TEST_F(SftLocalPortTest, GoldThatExitsAtOnceFailsTheRun) {
  roots_.env().set("FAKE_CRAFTAX_GOLD", "exit");
  const std::string id = start_run().run.id;
  EXPECT_EQ(finished(id).status, "failed");
  const fs::path folder = run_folder(id);
  const json error = *event_of(id, "optimizer.recipe.diagnostic")->error;
  EXPECT_EQ(error["message"], "owned Craftax service did not become ready on " + craftax_address());
  EXPECT_TRUE(error["stderrTail"].is_null());
  EXPECT_EQ(error["logPath"], (folder / "forgeway.stderr.log").string());
  EXPECT_NE(test::slurp(folder / "craftax.stderr.log").find("world data could not be loaded"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder / "forgeway.stdout.log"));
}

// The script and the service it plays against print both provider keys and the backend's key
// (which only its env file holds) into every channel they have: plain output, script events (a
// value and an object key), optimizer event lines (fields, an error, object keys), their error
// streams and the training receipt. No key is kept: not in the logs the application writes into
// the run folder, not under the data root (the database among it), not in any route's reply.
TEST_F(SftLocalPortTest, NoKeyAChildPrintsIsKept) {
  const std::string backend = "orvex-backend-key-5f1c9e0d77";
  test::spit(roots_.root() / ".env", "ORVEX_API_KEY=" + backend + "\n");
  const std::vector<std::string> keys = {"groq-test-key", "tinker-test-key", backend};
  std::string leak;
  for (const std::string& key : keys) leak += (leak.empty() ? "" : ",") + hex_encode(key);
  roots_.env().set("FAKE_CRAFTAX_LEAK", leak);
  service_.use_recipe_families(builtin_recipe_families());

  const std::string id = start_run().run.id;
  ASSERT_EQ(finished(id).status, "completed");
  const fs::path folder = run_folder(id);

  test::RouteHarness routes;
  register_routes(routes.table);
  routes.shared->put(std::make_shared<OptimizerService>(service_));
  routes.shared->put(std::make_shared<storage::CommittedEvents>(channel_.first));
  std::string replies;
  const std::string run = "/v1/optimizers/runs/" + id;
  for (const std::string& path : {run, run + "/events", run + "/state/batch"}) replies += routes.ok("GET", path).dump();
  replies += orvex::json::dump_compact(routes.route("GET", run + "/result").body);

  // The children did print them, into every log: what was kept shows where they were taken out,
  // and the lines still reached the run as events.
  for (const char* log : {"forgeway.stdout.log", "forgeway.stderr.log", "craftax.stdout.log", "craftax.stderr.log"}) {
    EXPECT_NE(test::slurp(folder / log).find("[redacted]"), std::string::npos) << log;
  }
  EXPECT_EQ(mapped_count(id), 14u + 2 * keys.size());
  std::vector<json> warnings;
  for (const OptimizerEventEnvelope& event : events(id)) {
    if (event.event_type == "optimizer.recipe.warning") warnings.push_back(event.delta["message"]);
  }
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), json("auth failed for [redacted]")), 3);
  EXPECT_NE((*event_of(id, "sft.checkpoint.created")->item)["id"].dump().find("[redacted]"), std::string::npos);
  // The files the script writes itself keep what it put there; the application's hold no key.
  std::vector<fs::path> written_by_the_script;
  for (const char* name : {"bridge_call.json", "train.jsonl", "train_result.json", "eval_summary.json"}) {
    written_by_the_script.push_back(folder / name);
  }
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(replies.find(key), std::string::npos);
    EXPECT_EQ(test::files_holding(roots_.root(), key, {roots_.root() / ".env"}), std::vector<std::string>{});
    EXPECT_EQ(test::files_holding(folder, key, written_by_the_script), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace orvex::optimizers::sft_recipes
