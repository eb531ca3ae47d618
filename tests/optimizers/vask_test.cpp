// Hosted VASK Craftax runs: the recipe entry, the containers probe, the run configuration, the
// start, the worker against a fake hosted exploration service, and the reconciliation pass.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "optimizers/hosted_vask/craftax_config.h"
#include "optimizers/hosted_vask/recipe.h"
#include "optimizers/hosted_vask/start.h"
#include "optimizers/runs/controls.h"
#include "optimizers/runs/recipe_start.h"
#include "optimizers/runs_fixture.h"
#include "session/persistence.h"
#include "support/approval_resolver.h"
#include "support/errors.h"
#include "support/eventually.h"
#include "support/fake_optimizer_services.h"

namespace orvex::optimizers::hosted_vask {
namespace {

using nlohmann::json;
using Script = test::FakeExplorationService::Script;
using test::Reply;

/// A TCP listener on 127.0.0.1 that never accepts: enough for a connect probe.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("listener");
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string ndjson(std::uint64_t from, std::uint64_t to, const std::string& end = "\n") {
  std::string out;
  for (std::uint64_t n = from; n <= to; ++n) {
    out += json{{"schema_version", "optimizer_event.v1"}, {"sequence_number", n}, {"type", "goex.rollout.finished"}}
               .dump() +
           end;
  }
  return out;
}

json batch(int version) { return {{"slices", {{"board", {{"version", version}}}}}, {"run", "ignored"}}; }

/// The service's rollouts `from` to `to`, as its event lines read.
std::vector<json> rollouts(std::uint64_t from, std::uint64_t to) {
  std::vector<json> events;
  for (std::uint64_t n = from; n <= to; ++n) events.push_back(json::parse(ndjson(n, n)));
  return events;
}

/// The service's own last event, numbered `n`.
json finish_event(std::uint64_t n) {
  return {{"schema_version", "optimizer_event.v1"}, {"sequence_number", n}, {"type", "goex.run_finished"}};
}

/// The service finishing a run: rollout `last` and its finish event are written, then its status
/// turns `status`.
std::function<void(Script&)> finishing(std::uint64_t last, json status) {
  return [last, status](Script& script) {
    script.events.push_back(rollouts(last, last).front());
    script.events.push_back(finish_event(last + 1));
    script.statuses = {status};
  };
}

class VaskTest : public RunsTest {
 protected:
  VaskTest() {
    roots_.env().set("ORVEX_OPTIMIZERS_BETA_URL", service_fake_.base_url());
    roots_.env().set("OPTIMIZERS_BETA_SERVICE_TOKEN", test::FakeExplorationService::kToken);
    roots_.env().set("ORVEX_CONTAINERS_CRAFTAX_URL", "http://" + containers_.address());
  }

  /// Starts a run with `script`, a fast pace and fast tries again (`adjust` changes the worker's
  /// options further); the future is ready when its worker is gone.
  std::string start_run(Script script, std::chrono::milliseconds wait = std::chrono::milliseconds(1),
                        const std::function<void(WorkerOptions&)>& adjust = {}) {
    service_fake_.script_next(std::move(script));
    OptimizerRecipeRunRequest request;
    request.recipe_id = kRecipeId;
    request.open_visual = false;
    auto done = std::make_shared<std::promise<void>>();
    exited_ = done->get_future();
    WorkerOptions options{wait, [done] { done->set_value(); }};
    options.retry = fast_retry();
    if (adjust) adjust(options);
    return start(service_, request, std::move(options)).run.id;
  }
  void wait_worker() { ASSERT_EQ(exited_.wait_for(std::chrono::seconds(120)), std::future_status::ready); }

  std::vector<OptimizerEventEnvelope> stored(const std::string& id, const std::string& type) {
    std::vector<OptimizerEventEnvelope> found;
    for (std::uint64_t after = 0;;) {
      const std::vector<OptimizerEventEnvelope> page = service_.events_after(id, after, 2000);
      if (page.empty()) return found;
      for (auto& e : page) {
        if (e.event_type == type) found.push_back(e);
      }
      after = page.back().sequence_number;
    }
  }
  std::vector<std::string> event_queries(const std::string& id) {
    std::vector<std::string> targets;
    for (auto& r : service_fake_.requests_to("/v1/runs/" + id + "/goex-events")) targets.push_back(r.target);
    return targets;
  }
  std::string events_target(const std::string& id, int after) {
    return "/v1/runs/" + id + "/goex-events?after_seq=" + std::to_string(after) + "&limit=5000";
  }

  /// A run stored "running" by an earlier application, with no worker here.
  void stored_running(const std::string& id) {
    OptimizerCreateRequest create;
    create.id = id;
    create.algorithm_id = "ro-ro";
    create.source = "hosted";
    create.open_visual = false;
    create.summary = json{{"recipeId", kRecipeId}};
    service_.create_internal(create);
    OptimizerRunRecord run = service_.get_run(id);
    run.status = "running";
    service_.persist_run(run);
  }

  test::FakeExplorationService service_fake_;
  Listener containers_;
  std::future<void> exited_;
};

TEST(VaskConfig, FixedDocumentWithOnlyRunIdAndUrlVarying) {
  const json config = craftax_config("vask_craftax_0123abcd", "https://127.0.0.1:8100/");
  EXPECT_EQ(config.dump(), craftax_config("vask_craftax_0123abcd", "https://127.0.0.1:8100/").dump());
  EXPECT_EQ(config["run"]["run_id"], "vask_craftax_0123abcd");
  EXPECT_EQ(config["container"]["url"], "https://127.0.0.1:8100/");

  json blank = craftax_config("", "");
  blank["run"]["run_id"] = "vask_craftax_0123abcd";
  blank["container"]["url"] = "https://127.0.0.1:8100/";
  EXPECT_EQ(blank.dump(), config.dump());

  EXPECT_EQ(config.size(), 9u);
  EXPECT_EQ(config["go_ex"].size(), 50u);
  EXPECT_EQ(config["go_ex"].begin().key(), "all_candidate_holdout_seed_count");
  EXPECT_EQ(std::next(config["go_ex"].begin()).key(), "allow_resume_fallback_to_fresh");
  EXPECT_EQ(std::prev(config["go_ex"].end()).key(), "theme_saturation_threshold");
  ASSERT_EQ(config["proposers"].size(), 7u);
  for (auto& [role, entry] : config["proposers"].items()) {
    EXPECT_EQ(entry.size(), 11u) << role;
    EXPECT_EQ(entry["role"], role);
  }
  EXPECT_EQ(config["proposers"]["terminator_agent"]["output_schema"], "goex_terminator_decision.v1");
  EXPECT_EQ(config["proposers"]["aux_data_miner_proposer"]["output_schema"], "goex.aux_data_miner.v1");

  // Look-alike numbers keep their forms; every object's keys are written in byte order.
  const std::string text = config.dump();
  for (const char* piece : {"\"request_timeout_seconds\":240.0", "\"timeout_seconds\":240}",
                            "\"container_connect_timeout_seconds\":30.0", "\"startup_timeout_seconds\":30,",
                            "\"temperature\":0.0", "\"heldout_seeds\":[501]", "\"soft_limit_gb\":2.0"}) {
    EXPECT_NE(text.find(piece), std::string::npos) << piece;
  }
  EXPECT_EQ(text.rfind("{\"cache\":{\"mode\":\"off\"},\"container\":", 0), 0u);
}

TEST_F(VaskTest, CatalogEntryAndStartApproval) {
  const json entry = recipe_catalog();
  EXPECT_EQ(entry, json::parse(R"j({
    "id": "vask.craftax.hosted.v1", "title": "Hosted VASK \u00b7 Craftax", "algorithmId": "ro-ro",
    "task": "craftax", "availability": "available", "availabilityReason": null, "credentialInputs": [],
    "limits": {"producer": "zazeveridu-vize", "trainSeeds": [101, 102], "heldoutSeeds": [501],
               "maxSearchRollouts": 2, "proposerRounds": 1, "candidatesPerProposer": 1,
               "streamTransport": "sse", "streamSlot": "stream", "streamRetention": "run"},
    "prerequisites": ["ORVEX_OPTIMIZERS_BETA_URL (default http://127.0.0.1:8879)", "OPTIMIZERS_BETA_SERVICE_TOKEN",
                      "ORVEX_CONTAINERS_CRAFTAX_URL (default http://127.0.0.1:8100)",
                      "zazeveridu-vize proposer credentials"]})j"));
  // The cap must cover the configuration's four rollouts, not the listed two.
  const StartApproval approval = start_approval();
  EXPECT_EQ(approval.cap_json(), json({{"maxRollouts", 4}}));
  EXPECT_EQ(approval.credential_names, std::vector<std::string>{"OPTIMIZERS_BETA_SERVICE_TOKEN"});

  struct Case {
    const char* variable;
    std::optional<std::string> value;
    const char* reason;
  };
  for (const Case& c : std::vector<Case>{
           {"OPTIMIZERS_BETA_SERVICE_TOKEN", std::nullopt, "hosted optimizer requires OPTIMIZERS_BETA_SERVICE_TOKEN"},
           {"OPTIMIZERS_BETA_SERVICE_TOKEN", "  ", "hosted optimizer beta URL/token must be non-empty"},
           {"ORVEX_OPTIMIZERS_BETA_URL", " ", "hosted optimizer beta URL/token must be non-empty"}}) {
    test::ScopedEnv env;
    c.value ? env.set(c.variable, *c.value) : env.unset(c.variable);
    json changed = recipe_catalog();
    EXPECT_EQ(changed["availability"], "unavailable") << c.variable;
    // The entry names what is missing.
    EXPECT_EQ(changed["availabilityReason"], c.reason) << c.variable;
    changed["availability"] = "available";
    changed["availabilityReason"] = nullptr;
    EXPECT_EQ(changed, entry);
  }
  // The list carries the entry once (its place among the families is checked with the command).
  const std::vector<json> listed = service_.list_recipes();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), entry), 1);
}

// The shared recipe start asks for the configuration's rollouts and the service token, never for
// the local optimizer runtime (not installed here), and the run starts after the approval.
TEST_F(VaskTest, TheRecipeStartAsksForTheConfiguredRolloutsAndTheToken) {
  std::ofstream(roots_.config_path()) << "[desktop.permissions]\napproval_policy = \"untrusted\"\n";
  session::SessionPersistence journal{session::PersistenceRuntime{storage_.database, channel_.first, nullptr}};
  approvals::ApprovalBroker broker(journal);
  session::AppPage page(nullptr);
  test::ApprovalResolver resolver(broker, [this] { return journaled("approval.requested"); }, "once");
  OptimizerRecipeRunRequest request;
  request.recipe_id = kRecipeId;
  request.session_ref = "s1";
  request.open_visual = false;
  const OptimizerRunRecord run = start_optimizer_recipe(page, broker, service_, channel_.first, request);

  const std::vector<json> asked = resolver.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["kind"], "paid_compute");
  EXPECT_EQ(asked[0]["requestedCap"], json({{"maxRollouts", 4}}));
  EXPECT_EQ(asked[1]["kind"], "credential_access");
  EXPECT_EQ(asked[1]["provider"], "OPTIMIZERS_BETA_SERVICE_TOKEN");
  EXPECT_EQ(run.usage.extra["paidComputeApproval"]["cap"], json({{"maxCostUsdMicros", nullptr}, {"maxRollouts", 4}}));
  // The fake's run succeeds at once; the worker lets go of the run at its end.
  EXPECT_TRUE(test::eventually(
      [&] { return service_.get_run(run.id).status == "completed" && !service_.has_local_recipe(run.id); },
      std::chrono::seconds(60)));
}

TEST_F(VaskTest, ContainersUrlIsTrimmedParsedAndProbed) {
  Listener closed;
  const std::string down = closed.address();
  closed.close();
  const std::string up = containers_.address();
  const std::string not_listening = "; start the craftax_engine fa\u00e7ade or set ORVEX_CONTAINERS_CRAFTAX_URL";
  struct Case {
    std::string value;
    std::string expected;  // the URL, or the error
  };
  const std::vector<Case> cases = {
      {" http://" + up + "/ ", "http://" + up + "/"},
      {"https://" + up, "https://" + up},
      {up, up},
      {"http://localhost:8100", "Craftax Containers URL is not a host:port: http://localhost:8100"},
      {"http://" + up + "/path", "Craftax Containers URL is not a host:port: http://" + up + "/path"},
      {"http://" + down, "Craftax Containers service is not listening at http://" + down + not_listening},
  };
  for (const Case& c : cases) {
    roots_.env().set("ORVEX_CONTAINERS_CRAFTAX_URL", c.value);
    std::string got;
    try {
      got = craftax_containers_url();
    } catch (const std::exception& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.expected) << c.value;
  }
  // Unset (or blank) goes to the default address, whether or not something listens there.
  for (bool blank : {false, true}) {
    blank ? roots_.env().set("ORVEX_CONTAINERS_CRAFTAX_URL", "  ") : roots_.env().unset("ORVEX_CONTAINERS_CRAFTAX_URL");
    std::string got;
    try {
      got = craftax_containers_url();
    } catch (const std::exception& error) {
      got = error.what();
    }
    EXPECT_TRUE(got == "http://127.0.0.1:8100" ||
                got == "Craftax Containers service is not listening at http://127.0.0.1:8100" + not_listening)
        << got;
  }
}

TEST_F(VaskTest, StartCreatesTheRunAndSubmitsItsConfiguration) {
  OptimizerRecipeRunRequest request;
  request.recipe_id = kRecipeId;
  request.session_ref = "s1";
  request.base_model = "ignored";
  auto done = std::make_shared<std::promise<void>>();
  exited_ = done->get_future();
  const RunOutcome outcome = start(service_, request, {std::chrono::milliseconds(1), [done] { done->set_value(); }});
  wait_worker();

  const std::string id = outcome.run.id;
  EXPECT_TRUE(std::regex_match(id, std::regex("vask_craftax_[0-9a-f]{8}"))) << id;
  ASSERT_TRUE(outcome.event);
  const std::vector<test::RecordedRequest> submitted = service_fake_.requests_to("/v1/runs");
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0].header("authorization"), std::string("Bearer ") + test::FakeExplorationService::kToken);
  EXPECT_EQ(json::parse(submitted[0].body),
            (json{{"algorithm", "ro-ro"},
                  {"idempotency_key", id},
                  {"config_json", craftax_config(id, "http://" + containers_.address())}}));

  const OptimizerRunRecord run = service_.get_run(id);
  EXPECT_EQ(run.source, "hosted");
  EXPECT_EQ(run.session_ref, "s1");
  EXPECT_FALSE(run.capabilities.pause || run.capabilities.resume);
  EXPECT_TRUE(run.capabilities.cancel && run.capabilities.local_slot_binding);
  EXPECT_EQ(run.summary["recipeId"], kRecipeId);
  EXPECT_EQ(run.summary["containersUrl"], "http://" + containers_.address());
  ASSERT_EQ(run.execution_bindings.size(), 2u);
  EXPECT_EQ(run.execution_bindings[0].id, service_fake_.base_url());
  EXPECT_EQ(run.visual_refs.size(), 1u);  // openVisual left out opens the visual
  EXPECT_EQ(run.status, "completed");     // the fake's default run succeeds at once

  // Any failing step comes before the run exists.
  const std::int64_t runs = count("SELECT COUNT(*) FROM optimizer_runs WHERE id LIKE ?", "vask_craftax_%");
  Listener gone;
  const std::string down = gone.address();
  gone.close();
  struct Case {
    std::string recipe;
    const char* variable;
    std::optional<std::string> value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"vask.craftax.hosted.v2", "OPTIMIZERS_BETA_SERVICE_TOKEN", test::FakeExplorationService::kToken,
       "unknown hosted VASK recipe: vask.craftax.hosted.v2"},
      {kRecipeId, "OPTIMIZERS_BETA_SERVICE_TOKEN", std::nullopt, "hosted optimizer requires OPTIMIZERS_BETA_SERVICE_TOKEN"},
      {kRecipeId, "ORVEX_CONTAINERS_CRAFTAX_URL", "http://" + down,
       "Craftax Containers service is not listening at http://" + down +
           "; start the craftax_engine fa\u00e7ade or set ORVEX_CONTAINERS_CRAFTAX_URL"},
  };
  for (const Case& c : cases) {
    test::ScopedEnv env;
    c.value ? env.set(c.variable, *c.value) : env.unset(c.variable);
    request.recipe_id = c.recipe;
    EXPECT_EQ(test::error_message([&] { service_.start_recipe(request); }),
              c.recipe == kRecipeId ? c.error : "unknown optimizer recipe: " + c.recipe);
    EXPECT_EQ(test::error_message([&] { start(service_, request); }), c.error);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM optimizer_runs WHERE id LIKE ?", "vask_craftax_%"), runs);
}

TEST_F(VaskTest, EventPagesContinueTheCursorAndAGapFailsTheRun) {
  // Blank lines and CRLF ends are skipped; the second page jumps from 12 to 14.
  const std::string id = start_run({{json{{"status", "running"}}}, {ndjson(1, 6, "\r\n") + "\r\n\n" + ndjson(7, 12), ndjson(14, 15)}});
  wait_worker();
  EXPECT_EQ(event_queries(id), (std::vector<std::string>{events_target(id, 0), events_target(id, 12)}));
  const std::vector<OptimizerEventEnvelope> events = stored(id, "goex.rollout.finished");
  ASSERT_EQ(events.size(), 12u);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].raw["sourceSequenceNumber"], i + 1);
  const std::vector<OptimizerEventEnvelope> failed = stored(id, "optimizer.run.failed");
  ASSERT_EQ(failed.size(), 1u);
  // The run may go on at the service: it is asked to cancel it, and confirms.
  EXPECT_EQ(failed[0].error, (json{{"message", "optimizer event endpoint returned a sequence gap after 12: [14, 15]. "
                                               "The application asked the service to cancel the run, which confirmed "
                                               "the cancel."}}));
  EXPECT_EQ(service_fake_.requests_to("/v1/runs/" + id + "/cancel").size(), 1u);
  EXPECT_EQ(service_.get_run(id).status, "failed");

  EXPECT_TRUE(service_.get_run(id).visual_refs.empty());  // openVisual false

  // A refused submission fails the run with the submission's own error; nothing is polled.
  service_fake_.submit_reply(Reply::text(400, "config_json is not a Craftax configuration"));
  const std::string refused = start_run({});
  wait_worker();
  const std::vector<OptimizerEventEnvelope> refusal = stored(refused, "optimizer.run.failed");
  ASSERT_EQ(refusal.size(), 1u);
  EXPECT_EQ(refusal[0].error.value_or(json())["message"].get<std::string>().rfind("hosted optimizer POST failed", 0), 0u)
      << *refusal[0].error;
  EXPECT_TRUE(event_queries(refused).empty());
  EXPECT_TRUE(service_fake_.requests_to("/v1/runs/" + refused + "/cancel").empty());  // it never ran there
  service_fake_.submit_reply(Reply::json(200, ""));

  const std::string bad = start_run({{json{{"status", "running"}}}, {ndjson(1, 1) + "\n{not json\n"}});
  wait_worker();
  const std::vector<OptimizerEventEnvelope> line = stored(bad, "optimizer.run.failed");
  ASSERT_EQ(line.size(), 1u);
  // The failure with its cause: which line, and what is wrong with it.
  EXPECT_EQ((*line[0].error)["message"].get<std::string>().rfind(
                "parse hosted VASK event line 3: key must be a string at line 1 column 2. The application asked", 0),
            0u);
}

TEST_F(VaskTest, StateBatchesAreAppendedWhenTheyChangeAndTheRunEndsAsTheServiceSays) {
  const json running = {{"status", "running"}};
  const std::string id = start_run({{running, running, running, {{"status", "succeeded"}}},
                                    {},
                                    {Reply::json(200, batch(1).dump()), Reply::json(200, batch(1).dump()),
                                     Reply::json(200, batch(2).dump())}});
  wait_worker();
  // Cycles see 1, 1, 2, 2; the final drain appends 2 again with the finished status.
  const std::vector<OptimizerEventEnvelope> batches = stored(id, "goex.state.batch.updated");
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].snapshot, (json{{"slices", batch(1)["slices"]}, {"status", "running"}}));
  EXPECT_EQ(batches[1].snapshot, (json{{"slices", batch(2)["slices"]}, {"status", "running"}}));
  EXPECT_EQ(batches[2].snapshot, (json{{"slices", batch(2)["slices"]}, {"status", "succeeded"}}));
  EXPECT_EQ(event_queries(id).size(), 5u);  // four cycles and the final drain
  EXPECT_EQ(stored(id, "optimizer.run.completed").size(), 1u);
  EXPECT_EQ(service_.get_run(id).status, "completed");

  // A failing state-batch endpoint: no batch, polling goes on to the end.
  const std::string quiet = start_run({{running, running, {{"status", "succeeded"}}}, {}, {Reply::text(500, "down")}});
  wait_worker();
  EXPECT_TRUE(stored(quiet, "goex.state.batch.updated").empty());
  EXPECT_EQ(service_fake_.requests_to("/v1/runs/" + quiet).size(), 3u);
  EXPECT_EQ(service_.get_run(quiet).status, "completed");

  struct Case {
    json reply;
    std::string type;
    std::optional<json> error;
  };
  const std::vector<Case> endings = {
      {{{"status", "failed"}, {"error", "proposer quota exhausted"}}, "optimizer.run.failed",
       json{{"message", "proposer quota exhausted"}}},
      {{{"status", "failed"}, {"error", {{"code", 7}}}}, "optimizer.run.failed", std::nullopt},
      {{{"status", "cancelled"}}, "optimizer.run.cancelled", std::nullopt},
  };
  for (const Case& c : endings) {
    const std::string run = start_run({{json{{"status", 3}}, c.reply}});  // a number reads as running
    wait_worker();
    const std::vector<OptimizerEventEnvelope> ends = stored(run, c.type);
    ASSERT_EQ(ends.size(), 1u) << c.reply;
    EXPECT_EQ(ends[0].error, c.error);
    EXPECT_EQ(service_fake_.requests_to("/v1/runs/" + run).size(), 2u);
  }
}

// The service's page ends with its own finish event: the run still takes the last state batch
// and ends by the worker's terminal event, as the service's status says it ended.
TEST_F(VaskTest, APageEndingWithTheServicesFinishKeepsTheLastBatchAndTheWorkersEnding) {
  const std::string finished =
      json{{"schema_version", "optimizer_event.v1"}, {"sequence_number", 3}, {"type", "goex.run_finished"}}.dump() + "\n";
  struct Case {
    json status;
    std::string ending;
    std::string run_status;
  };
  const std::vector<Case> cases = {
      {{{"status", "succeeded"}}, "optimizer.run.completed", "completed"},
      {{{"status", "failed"}, {"error", "board lost"}}, "optimizer.run.failed", "failed"},
  };
  for (const Case& c : cases) {
    const std::string id = start_run(
        {{json{{"status", "running"}}, c.status}, {ndjson(1, 2) + finished}, {Reply::json(200, batch(1).dump())}});
    wait_worker();
    std::vector<std::string> types;
    for (const OptimizerEventEnvelope& e : service_.events_after(id, 0, 2000)) types.push_back(e.event_type);
    EXPECT_EQ(types, (std::vector<std::string>{"goex.rollout.finished", "goex.rollout.finished", "goex.run_finished",
                                               "goex.state.batch.updated", "goex.state.batch.updated", c.ending}))
        << c.status;
    const std::vector<OptimizerEventEnvelope> batches = stored(id, "goex.state.batch.updated");
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[1].snapshot, (json{{"slices", batch(1)["slices"]}, {"status", c.status["status"]}}));
    EXPECT_EQ(service_.get_run(id).status, c.run_status);
  }
}

// A cancel reaches the service whatever the worker was doing: waiting between cycles, or waiting
// on a request the service holds unanswered (no limit of the request would end it). A cancel the
// service does not take is sent again (twice in all here); the run ends "cancelled" either way,
// and says when the service did not confirm.
TEST_F(VaskTest, ACancelReachesTheServiceAndEndsTheRunCancelled) {
  const struct {
    std::string name;
    bool stalled;
    int cancel_status;
  } cases[] = {{"during the wait", false, 200},
               {"during the wait, unconfirmed", false, 503},
               {"during a stalled status read", true, 200},
               {"during a stalled status read, unconfirmed", true, 503}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_fake_.cancel_reply(Reply::json(c.cancel_status, "{}"));
    test::HttpServer& server = service_fake_.server();
    const std::size_t before = server.requests().size();
    const std::size_t faults = server.faults_met();
    // A long pace between cycles: the run only ends because the cancel cuts the wait short. A
    // stalled run is polled at once until its status read is held.
    // No limit of a request ends the stall before the test does.
    const std::string id =
        start_run({{json{{"status", "running"}}}}, c.stalled ? std::chrono::milliseconds(1) : std::chrono::minutes(10),
                  [](WorkerOptions& options) { options.request_limit = std::chrono::minutes(10); });
    if (c.stalled) {
      server.fault_next("GET", "/v1/runs/" + id, test::Fault::hold());
      ASSERT_TRUE(server.wait_for_faults(faults + 1, std::chrono::seconds(60)));
    } else {
      ASSERT_TRUE(server.wait_for_requests(before + 4, std::chrono::seconds(60)));
    }
    service_.cancel(id);
    // The stalled read is still held, for minutes more: only the cancel can have ended it.
    ASSERT_TRUE(test::eventually([&] { return !service_fake_.requests_to("/v1/runs/" + id + "/cancel").empty(); }));
    wait_worker();
    server.release_held();
    EXPECT_EQ(service_fake_.requests_to("/v1/runs/" + id + "/cancel").size(), c.cancel_status == 200 ? 1u : 2u);
    const std::vector<OptimizerEventEnvelope> endings = stored(id, "optimizer.run.cancelled");
    ASSERT_EQ(endings.size(), 1u);
    EXPECT_EQ(all_events(id).back().event_type, "optimizer.run.cancelled");
    const OptimizerRunRecord run = service_.get_run(id);
    EXPECT_EQ(run.status, "cancelled");
    // The ending is stored before the service is asked; the row tells what the tries found.
    EXPECT_EQ((*endings[0].error)["message"],
              "Cancelled here; the application is asking the hosted exploration service to cancel the run.");
    if (c.cancel_status == 200) {
      EXPECT_FALSE(run.error);
    } else {
      const std::string told = (*run.error)["message"];
      EXPECT_EQ(told.rfind("Cancelled here, but the service did not confirm the cancel after 2 tries (", 0), 0u) << told;
      EXPECT_NE(told.find("503 Service Unavailable"), std::string::npos) << told;
      EXPECT_NE(told.find("the run may still be running there"), std::string::npos) << told;
      EXPECT_TRUE(cancel_pending(run));
    }
  }
}

// A run that fails for good in the middle (a 400 on an events page, a redirect on the status
// read) may still run at the service: the service is asked to cancel it, and the failed ending
// says whether it confirmed. Unconfirmed, the cancel stays pending.
TEST_F(VaskTest, ARunThatFailsForGoodIsCancelledAtTheService) {
  const struct {
    std::string name;
    std::string route;  // after /v1/runs/{id}
    bool redirect;
    int cancel_status;
  } cases[] = {{"a 400 on the events page", "/goex-events", false, 200},
               {"a redirect of the status read", "", true, 200},
               {"a 400 on the events page, the cancel unconfirmed", "/goex-events", false, 503}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_fake_.cancel_reply(Reply::json(c.cancel_status, "{}"));
    test::HttpServer& server = service_fake_.server();
    Script script;
    script.events = rollouts(1, 4);
    script.page_size = 2;
    script.statuses.assign(10, json{{"status", "running"}});
    std::atomic<int> cycles{0};
    const std::string id = start_run(std::move(script), std::chrono::milliseconds(1), [&](WorkerOptions& options) {
      options.between_cycles = [&](const std::string& run_id) {
        if (cycles++ != 0) return;
        if (c.redirect) {
          server.on("GET", "/v1/runs/" + run_id, Reply::redirect(302, "http://elsewhere.example/v1/runs/" + run_id));
        } else {
          server.fault_next("GET", "/v1/runs/" + run_id + c.route, test::Fault::answer(400));
        }
      };
    });
    wait_worker();
    EXPECT_EQ(service_fake_.requests_to("/v1/runs/" + id + "/cancel").size(), c.cancel_status == 200 ? 1u : 2u);
    const std::vector<OptimizerEventEnvelope> failed = stored(id, "optimizer.run.failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(all_events(id).back().event_type, "optimizer.run.failed");
    const std::string told = (*failed[0].error)["message"];
    EXPECT_NE(told.find(c.redirect ? "302" : "400"), std::string::npos) << told;
    const OptimizerRunRecord run = service_.get_run(id);
    EXPECT_EQ(run.status, "failed");
    if (c.cancel_status == 200) {
      EXPECT_NE(told.find("The application asked the service to cancel the run, which confirmed the cancel."),
                std::string::npos)
          << told;
      EXPECT_FALSE(cancel_pending(run));
    } else {
      EXPECT_NE(told.find("did not confirm the cancel after 2 tries"), std::string::npos) << told;
      EXPECT_NE(told.find("the run may still be running there"), std::string::npos) << told;
      EXPECT_TRUE(cancel_pending(run));
    }
  }
  service_fake_.cancel_reply(Reply::json(200, "{}"));
}

// A cancel the service did not confirm stays pending: the next refresh (or the next start), once
// the service answers, sends it again and settles it, whether the service confirms it or says the
// run had ended; the run keeps its one ending, and a later refresh asks nothing more.
TEST_F(VaskTest, AnUnconfirmedCancelIsSentAgainAtTheNextRefresh) {
  const struct {
    std::string name;
    int later_cancel_status;
    Reply later_run;  // the service's answer for the run by then
    std::string told;  // the run's error once settled (none: no error)
    bool at_start;
  } cases[] = {
      {"the service confirms it", 200, Reply::json(200, R"({"status": "running"})"), "", false},
      {"the service says the run had ended", 409, Reply::json(200, R"({"status": "succeeded"})"),
       "Cancelled here. The service says the run had ended there (succeeded).", false},
      {"the service does not know the run", 404, Reply::json(404, R"({"detail": "no such run"})"),
       "Cancelled here. The service says it does not know the run.", false},
      {"the next start; the service confirms it", 200, Reply::json(200, R"({"status": "running"})"), "", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_fake_.cancel_reply(Reply::json(503, "{}"));
    test::HttpServer& server = service_fake_.server();
    const std::size_t before = server.requests().size();
    const std::string id = start_run({{json{{"status", "running"}}}}, std::chrono::minutes(10));
    ASSERT_TRUE(server.wait_for_requests(before + 4, std::chrono::seconds(60)));
    service_.cancel(id);
    wait_worker();
    const std::string cancel_route = "/v1/runs/" + id + "/cancel";
    ASSERT_EQ(service_fake_.requests_to(cancel_route).size(), 2u);
    ASSERT_TRUE(cancel_pending(service_.get_run(id)));

    service_fake_.cancel_reply(Reply::json(c.later_cancel_status, "{}"));
    server.on("GET", "/v1/runs/" + id, c.later_run);
    OptimizerRunRecord refreshed;
    if (c.at_start) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the next start comes later
      OptimizerService next{storage_.database,
                            storage::EventJournal(storage_.database, session::ensure_placeholder_session), &visuals_,
                            channel_.first, manager_};
      next.use_recipe_families({family()});
      next.settle_unfinished_runs();
      refreshed = service_.get_run(id);
    } else {
      refreshed = service_.refresh(id);
    }
    EXPECT_EQ(service_fake_.requests_to(cancel_route).size(), 3u);
    EXPECT_EQ(refreshed.status, "cancelled");
    EXPECT_FALSE(cancel_pending(refreshed));
    if (c.told.empty()) {
      EXPECT_FALSE(refreshed.error);
    } else {
      EXPECT_EQ((*refreshed.error)["message"], c.told);
    }
    service_.refresh(id);
    EXPECT_EQ(service_fake_.requests_to(cancel_route).size(), 3u);
    EXPECT_EQ(stored(id, "optimizer.run.cancelled").size(), 1u);
    EXPECT_EQ(all_events(id).back().event_type, "optimizer.run.cancelled");
  }
  service_fake_.cancel_reply(Reply::json(200, "{}"));
}

// While the service holds every request, a cancel stores the run's ending with its cancelled
// row at once; the cancel's tries go on beside it and tell what they found when they end.
TEST_F(VaskTest, ACancelWhileTheServiceHoldsEveryRequestStoresTheEndingAtOnce) {
  test::HttpServer& server = service_fake_.server();
  std::atomic<int> cycles{0};
  const auto adjust = [&](WorkerOptions& options) {
    options.request_limit = std::chrono::minutes(10);
    options.retry.cancel_limit = std::chrono::minutes(10);
    options.between_cycles = [&](const std::string&) {
      if (cycles++ == 0) server.fault_all("*", "*", test::Fault::hold());
    };
  };
  const std::string id = start_run({{json{{"status", "running"}}}}, std::chrono::milliseconds(1), adjust);
  const std::size_t faults = server.faults_met();
  ASSERT_TRUE(server.wait_for_faults(faults + 1, std::chrono::seconds(60)));
  EXPECT_EQ(service_.cancel(id).run.status, "cancelled");
  // The cancel itself is held at the service, for minutes more.
  ASSERT_TRUE(test::eventually([&] { return !service_fake_.requests_to("/v1/runs/" + id + "/cancel").empty(); }));
  EXPECT_TRUE(test::eventually([&] { return stored(id, "optimizer.run.cancelled").size() == 1; },
                               std::chrono::seconds(30)));
  EXPECT_TRUE(cancel_pending(service_.get_run(id)));
  server.clear_faults();
  server.release_held();
  wait_worker();
  EXPECT_EQ(stored(id, "optimizer.run.cancelled").size(), 1u);
  EXPECT_EQ(all_events(id).back().event_type, "optimizer.run.cancelled");
  EXPECT_FALSE(service_.get_run(id).error);  // the service confirmed once it answered
}

// One passing fault of the service in the middle of a run, whichever request meets it: the run
// goes on, and ends "completed" with every event the service served, once, in order; the service
// is never asked to cancel it, and the run's error is clear again once the service answers.
TEST_F(VaskTest, APassingFaultOfTheServiceLosesNothing) {
  const struct {
    std::string name;
    std::string method;
    std::string route;  // after /v1/runs/{id}; "submit": the submission
    test::Fault fault;
  } cases[] = {
      {"a 500 on the events page", "GET", "/goex-events", test::Fault::answer(500)},
      {"a 503 on the status read", "GET", "", test::Fault::answer(503, "0")},
      {"a dropped connection on the status read", "GET", "", test::Fault::drop()},
      {"a dropped connection on the events page", "GET", "/goex-events", test::Fault::drop()},
      {"a stall past the request's limit on the events page", "GET", "/goex-events", test::Fault::hold()},
      {"a 429 on the submission", "POST", "submit", test::Fault::answer(429, "0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpServer& server = service_fake_.server();
    const std::size_t faults = server.faults_met();
    Script script;
    script.events = rollouts(1, 6);
    script.page_size = 2;
    script.statuses.assign(4, json{{"status", "running"}});
    script.statuses.push_back(json{{"status", "succeeded"}});
    script.state_batches = {Reply::json(200, batch(1).dump())};
    if (c.route == "submit") server.fault_next("POST", "/v1/runs", c.fault);
    std::atomic<int> cycles{0};
    const std::string id = start_run(std::move(script), std::chrono::milliseconds(1), [&](WorkerOptions& options) {
      options.request_limit = std::chrono::milliseconds(300);
      // In the middle of the run: after its first cycle.
      options.between_cycles = [&](const std::string& run_id) {
        if (cycles++ == 0 && c.route != "submit") server.fault_next(c.method, "/v1/runs/" + run_id + c.route, c.fault);
      };
    });
    wait_worker();
    server.release_held();
    EXPECT_EQ(server.faults_met(), faults + 1);
    expect_whole(id, 6, "optimizer.run.completed", "completed");
    EXPECT_TRUE(service_fake_.requests_to("/v1/runs/" + id + "/cancel").empty());
    EXPECT_FALSE(service_.get_run(id).error);
    for (const storage::AppEvent& update : journaled("optimizer.run.updated")) {
      if (update.payload["optimizerRunId"] == id) {
        EXPECT_NE(update.payload["status"], "failed");
      }
    }
  }
}

// A service that stops answering for longer than the bound: while the worker tries again the run
// stays unfinished and its error says since when the service has not answered; at the bound the
// service is asked to cancel the run. Confirmed (the cancel route still answers), the run ends
// "failed" saying so. Unconfirmed (nothing answers), the run stays unfinished, marked given up,
// and once the service answers again a refresh stores how the run really ended, or, when the run
// still runs there, asks the service to cancel it again and ends it saying so.
TEST_F(VaskTest, AServiceDownPastTheBoundIsAskedToCancelAndTheRunSaysSo) {
  const struct {
    std::string name;
    bool cancel_answers;
    std::string afterwards;  // the service's status once it answers again
  } cases[] = {{"the cancel is confirmed", true, ""},
               {"unconfirmed; the service took it after all", false, "cancelled"},
               {"unconfirmed; the run still runs there", false, "running"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpServer& server = service_fake_.server();
    Script script;
    script.events = rollouts(1, 3);
    script.statuses = {json{{"status", "running"}}};
    std::atomic<int> cycles{0};
    const std::string id = start_run(std::move(script), std::chrono::milliseconds(1), [&](WorkerOptions& options) {
      options.retry = fast_retry(std::chrono::seconds(2));
      options.between_cycles = [&](const std::string& run_id) {
        if (cycles++ != 0) return;
        // The outage begins after the first cycle: every read fails; the cancel route too when
        // it does not answer.
        for (const char* route : {"", "/goex-events", "/state/batch"}) {
          server.fault_all("GET", "/v1/runs/" + run_id + route, test::Fault::answer(503));
        }
        if (!c.cancel_answers) server.fault_all("POST", "/v1/runs/" + run_id + "/cancel", test::Fault::drop());
      };
    });
    const std::string cancel_route = "/v1/runs/" + id + "/cancel";
    // Meanwhile the run has not ended, and says that its service is not answering.
    EXPECT_TRUE(test::eventually([&] {
      const OptimizerRunRecord run = service_.get_run(id);
      return !is_finished_status(run.status) && run.error && (*run.error)["code"] == "service_not_answering";
    }));
    EXPECT_NE((*service_.get_run(id).error)["message"].get<std::string>().find(
                  "The hosted exploration service has not answered since "),
              std::string::npos);
    wait_worker();
    EXPECT_EQ(service_fake_.requests_to(cancel_route).size(), c.cancel_answers ? 1u : 2u);
    EXPECT_FALSE(service_.has_local_recipe(id));
    const OptimizerRunRecord run = service_.get_run(id);
    server.clear_faults();
    if (c.cancel_answers) {
      const std::string told = (*run.error)["message"];
      EXPECT_EQ(told.rfind("The hosted exploration service did not answer for 2 s (since ", 0), 0u) << told;
      EXPECT_NE(told.find("cancelled it at the service, which confirmed the cancel"), std::string::npos) << told;
      expect_whole(id, 3, "optimizer.run.failed", "failed");
      continue;
    }
    EXPECT_FALSE(is_finished_status(run.status)) << run.status;
    EXPECT_EQ((*run.error)["gaveUp"], true);
    EXPECT_TRUE(stored(id, "optimizer.run.failed").empty());
    // The service answers again. A refresh stores the run's true ending, or cancels it now.
    service_fake_.move_after_next(id, test::RunRequest::events, [&](Script& script) {
      script.statuses = {json{{"status", c.afterwards}}};
    });
    const OptimizerRunRecord refreshed = service_.refresh(id);
    if (c.afterwards == "cancelled") {
      EXPECT_EQ(refreshed.status, "cancelled");
      expect_whole(id, 3, "optimizer.run.cancelled", "cancelled");
      EXPECT_EQ(service_.get_run(id).error, std::nullopt);
      EXPECT_EQ(service_fake_.requests_to(cancel_route).size(), 2u);
    } else {
      expect_whole(id, 3, "optimizer.run.failed", "failed");
      const std::string told = (*service_.get_run(id).error)["message"];
      EXPECT_EQ(told.rfind("The application stopped following the run when the hosted exploration service did not "
                           "answer (since ",
                           0),
                0u)
          << told;
      EXPECT_NE(told.find("cancelled it at the service once it answered again"), std::string::npos) << told;
      EXPECT_EQ(service_fake_.requests_to(cancel_route).size(), 3u);
    }
  }
}

// A run given up while the service stays away, its cancel unconfirmed: the user's Cancel ends it
// here at once, saying that the service was not told, and the next refresh that reaches the
// service asks it to cancel the run.
TEST_F(VaskTest, ACancelOfAGivenUpRunEndsItHereAndKeepsAskingTheService) {
  test::HttpServer& server = service_fake_.server();
  Script script;
  script.events = rollouts(1, 2);
  script.statuses = {json{{"status", "running"}}};
  std::atomic<int> cycles{0};
  const std::string id = start_run(std::move(script), std::chrono::milliseconds(1), [&](WorkerOptions& options) {
    options.retry = fast_retry(std::chrono::seconds(1));
    options.between_cycles = [&](const std::string& run_id) {
      if (cycles++ == 0) server.fault_all("*", "*", test::Fault::drop());
    };
  });
  wait_worker();
  ASSERT_TRUE(given_up(service_.get_run(id)));
  const std::string cancel_route = "/v1/runs/" + id + "/cancel";
  const std::size_t asked = service_fake_.requests_to(cancel_route).size();

  const RunOutcome outcome = service_.cancel(id);
  EXPECT_EQ(outcome.run.status, "cancelled");
  EXPECT_EQ(service_fake_.requests_to(cancel_route).size(), asked);  // at once: not asked now
  const std::vector<OptimizerEventEnvelope> endings = stored(id, "optimizer.run.cancelled");
  ASSERT_EQ(endings.size(), 1u);
  const std::string told = (*endings[0].error)["message"];
  EXPECT_EQ(told.rfind("Cancelled here; the service was not told, as it has not answered since ", 0), 0u) << told;
  EXPECT_TRUE(cancel_pending(service_.get_run(id)));

  server.clear_faults();
  const OptimizerRunRecord refreshed = service_.refresh(id);
  EXPECT_EQ(service_fake_.requests_to(cancel_route).size(), asked + 1);
  EXPECT_EQ(refreshed.status, "cancelled");
  EXPECT_FALSE(refreshed.error);
  EXPECT_EQ(stored(id, "optimizer.run.cancelled").size(), 1u);
}

TEST_F(VaskTest, ReconciliationMakesOnePassForAStoredUnfinishedRun) {
  // A run stored "running" by an earlier application, 2100 events in (more than one read).
  const std::string id = "vask_craftax_0000abcd";
  stored_running(id);
  std::uint64_t cursor = 0;
  ingest_event_page(service_, id, json{{"run_id", id}, {"events", rollouts(1, 2100)}}, "ro-ro", cursor);

  const OptimizerRunRecord gepa = plain("gepa-run");
  service_fake_.script_run(id, {{json{{"status", "running"}}, {{"status", "running"}}, {{"status", "succeeded"}}},
                                {ndjson(2101, 2102)},
                                {Reply::json(200, batch(1).dump())}});

  EXPECT_EQ(service_.refresh(id).status, "running");
  // Pages until one comes back empty.
  EXPECT_EQ(event_queries(id), (std::vector<std::string>{events_target(id, 2100), events_target(id, 2102)}));
  EXPECT_EQ(stored(id, "goex.state.batch.updated").size(), 1u);
  // The same batch at the same status again adds nothing, however often the page refreshes.
  EXPECT_EQ(service_.refresh(id).status, "running");
  EXPECT_EQ(stored(id, "goex.state.batch.updated").size(), 1u);

  const OptimizerRunRecord finished = service_.refresh(id);
  EXPECT_EQ(finished.status, "completed");
  EXPECT_EQ(event_queries(id).back(), events_target(id, 2102));
  EXPECT_EQ(stored(id, "optimizer.run.completed").size(), 1u);

  // Finished, and a GEPA run: nothing asked, nothing changed, even without a token.
  roots_.env().unset("OPTIMIZERS_BETA_SERVICE_TOKEN");
  const std::size_t asked = service_fake_.server().requests().size();
  EXPECT_EQ(service_.refresh(id).cursor_seq, finished.cursor_seq);
  EXPECT_EQ(service_.refresh("gepa-run").cursor_seq, gepa.cursor_seq);
  EXPECT_EQ(service_fake_.server().requests().size(), asked);

  OptimizerRunRecord stored_run = service_.get_run(id);
  stored_run.status = "running";
  service_.persist_run(stored_run);
  EXPECT_EQ(test::error_message([&] { service_.refresh(id); }), "hosted optimizer requires OPTIMIZERS_BETA_SERVICE_TOKEN");
}

TEST_F(VaskTest, RefreshesDuringALiveWorkerLoseAndRepeatNoEvent) {
  // The worker and refreshes of the same run race; each must number its appends after the other's.
  Script script;
  for (std::uint64_t n = 1; n <= 60; ++n) script.events.push_back(json::parse(ndjson(n, n)));
  script.page_size = 3;
  script.statuses.assign(40, json{{"status", "running"}});
  script.statuses.push_back(json{{"status", "succeeded"}});
  const std::string id = start_run(std::move(script));
  while (exited_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) service_.refresh(id);
  wait_worker();

  expect_whole(id, 60, "optimizer.run.completed", "completed");
}


// While its worker lives a run is the worker's: refreshes from the moment the start returns
// (before the worker has submitted the run) ask the service nothing, and return the run as the
// worker stored it.
TEST_F(VaskTest, RefreshesBesideALiveWorkerAskTheServiceNothing) {
  Script script;
  script.events = rollouts(1, 3);
  script.statuses = {json{{"status", "running"}}};
  const std::size_t before = service_fake_.server().requests().size();
  const std::string id = start_run(std::move(script), std::chrono::minutes(10));
  for (int i = 0; i < 5; ++i) service_.refresh(id);
  // The worker's submission and first cycle: submit, page, status, state batch.
  ASSERT_TRUE(service_fake_.server().wait_for_requests(before + 4, std::chrono::seconds(60)));
  EXPECT_EQ(stored(id, "goex.rollout.finished").size(), 3u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(service_.refresh(id).cursor_seq, 3u);
  std::vector<std::string> asked;
  for (const test::RecordedRequest& r : service_fake_.server().requests()) asked.push_back(r.method + " " + r.path);
  EXPECT_EQ(std::vector<std::string>(asked.begin() + before, asked.end()),
            (std::vector<std::string>{"POST /v1/runs", "GET /v1/runs/" + id + "/goex-events", "GET /v1/runs/" + id,
                                      "GET /v1/runs/" + id + "/state/batch"}));
  service_.cancel(id);
  wait_worker();
}

// The service writes its last events and turns its status final between one reader's page
// request and its status request. With the run's worker alive, a refresh between two of the
// worker's cycles reads nothing and ends nothing: the worker meets the change itself and drains
// every page before its ending. Without a worker, the refresh drains again after the final
// status. Either way every event is stored once, in order, without a hole, the ending last.
TEST_F(VaskTest, TheLastEventsWrittenBetweenAPageAndTheStatusAreAllStored) {
  const struct {
    bool worker;
    json final_status;
    std::string ending;
    std::string status;
  } cases[] = {
      {true, {{"status", "succeeded"}}, "optimizer.run.completed", "completed"},
      {true, {{"status", "failed"}, {"error", "board lost"}}, "optimizer.run.failed", "failed"},
      {false, {{"status", "succeeded"}}, "optimizer.run.completed", "completed"},
      {false, {{"status", "failed"}, {"error", "board lost"}}, "optimizer.run.failed", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.final_status.dump() + (c.worker ? " beside the worker" : " without a worker"));
    Script script;
    script.events = rollouts(1, 5);
    script.statuses = {json{{"status", "running"}}};
    script.state_batches = {Reply::json(200, batch(1).dump())};
    std::string id;
    if (c.worker) {
      std::atomic<int> cycles{0};
      service_fake_.script_next(std::move(script));
      WorkerOptions options;
      options.wait = std::chrono::milliseconds(1);
      options.between_cycles = [&](const std::string& run_id) {
        if (cycles++ != 0) return;
        service_fake_.move_after_next(run_id, test::RunRequest::events, finishing(6, c.final_status));
        service_.refresh(run_id);
      };
      auto done = std::make_shared<std::promise<void>>();
      exited_ = done->get_future();
      options.on_exit = [done] { done->set_value(); };
      OptimizerRecipeRunRequest request;
      request.recipe_id = kRecipeId;
      request.open_visual = false;
      id = start(service_, request, options).run.id;
      wait_worker();
    } else {
      id = "vask_craftax_race000" + std::to_string(&c - cases);
      stored_running(id);
      service_fake_.script_run(id, std::move(script));
      service_fake_.move_after_next(id, test::RunRequest::events, finishing(6, c.final_status));
      EXPECT_EQ(service_.refresh(id).status, c.status);
    }
    expect_whole(id, 7, c.ending, c.status);
    // The service's finish event is kept as what it is, a report, before the run's own ending.
    EXPECT_EQ(stored(id, "goex.run_finished").size(), 1u);
  }
}

// A run followed again after a restart whose service finished long ago and holds three pages:
// a refresh while the worker waits between its first and second cycle takes nothing and ends
// nothing, and the worker's final drain brings every page in before its ending.
TEST_F(VaskTest, ARefreshBesideTheWorkerOfAFinishedServiceRunLosesNothing) {
  const std::string id = "vask_craftax_00resume";
  stored_running(id);
  Script script;
  script.events = rollouts(1, 5);
  script.events.push_back(finish_event(6));
  script.page_size = 2;
  script.statuses = {json{{"status", "succeeded"}}};
  script.state_batches = {Reply::json(200, batch(1).dump())};
  service_fake_.script_run(id, std::move(script));
  auto [sender, receiver] = make_cancel_switch();
  service_.register_local_recipe(id, std::move(sender));
  std::atomic<int> cycles{0};
  WorkerOptions options;
  options.wait = std::chrono::milliseconds(1);
  options.between_cycles = [&](const std::string& run_id) {
    if (cycles++ == 0) service_.refresh(run_id);
  };
  auto done = std::make_shared<std::promise<void>>();
  exited_ = done->get_future();
  options.on_exit = [done] { done->set_value(); };
  spawn_worker(service_, cloud::HostedOptimizerClient::from_env(), id, json(), std::move(receiver), options);
  wait_worker();
  expect_whole(id, 6, "optimizer.run.completed", "completed");
  EXPECT_EQ(stored(id, "goex.state.batch.updated").back().snapshot,
            (json{{"slices", batch(1)["slices"]}, {"status", "succeeded"}}));
}

}  // namespace
}  // namespace orvex::optimizers::hosted_vask
