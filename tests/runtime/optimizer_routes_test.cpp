// The optimizer routes of the real tool loopback server of a core opened on a temporary data
// root, called directly and through the real orvex-optimizers-mcp tool server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "approvals/broker.h"

#include "contract/shared.h"
#include "core/json.h"
#include "core/process.h"
#include "core/url.h"
#include "ipc/tool_loopback_server.h"
#include "optimizers/cloud/cloud_client.h"
#include "runtime/core_runtime.h"
#include "runtime/routes.h"
#include "runtime/shared_objects.h"
#include "scope/operations.h"
#include "session/session_service.h"
#include "support/approval_resolver.h"
#include "support/fake_optimizer_services.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/lockout.h"
#include "support/raw_http.h"
#include "support/roots.h"
#include "support/temp_dir.h"
#include "tools/desktop_request.h"

namespace orvex::runtime {
namespace {

using nlohmann::json;

// Opens a core on a fresh data root for each test, with no optimizer runtime installed. Tests
// reach the server in two ways: route() sends the request from this process, call() goes through a
// newly started tool server.
class OptimizerRoutesTest : public ::testing::Test {
 protected:
  OptimizerRoutesTest() {
    // Both variables are cleared before the core opens, so no inherited value plays a part in
    // finding the server.
    roots_.env().unset("ORVEX_DESKTOP_IPC_FILE");
    roots_.env().unset("ORVEX_VISUALS_IPC_FILE");
    // The tool server takes its session from here: the cloud test's tool arguments name none, yet
    // its approval is expected in sess_opt.
    roots_.env().set("ORVEX_SESSION_ID", "sess_opt");
    runtime_ = CoreRuntime::open(roots_.root());
    // Kept as a member because a test can add objects after the server has started; the cloud test
    // puts its approval broker in this way.
    shared_ = std::make_shared<contract::SharedObjects>();
    register_shared_objects(runtime_, *shared_);
    auto routes = std::make_shared<ipc::RouteTable>();
    register_all_routes(*routes);
    server_ = ipc::spawn_tool_loopback_server(roots_.root(), ipc::RouteContext{shared_, nullptr, runtime_->diagnostics},
                                              routes);
    session::SessionCreate conversation;
    conversation.id = "sess_opt";
    conversation.title = "Optimizers";
    // Routes that act for a session refuse an unknown one, so the conversation has to be stored
    // before a test names sess_opt.
    runtime_->sessions.create_or_update(conversation);
  }

  // A refusal is returned as {"error": text} instead of being thrown, so tests compare it like any
  // other answer. Without a body argument, nullopt is passed on.
  static json route(std::string_view method, std::string_view path, std::optional<json> body = std::nullopt) {
    return tools::desktop_request(tools::optimizers_profile(), method, path, std::move(body));
  }

  // Creates a run without a visual and answers its id. A refused creation has no run in its
  // answer, so converting the null id to a string throws and the test ends there.
  std::string plain_run(const std::string& id) {
    return route("POST", "/v1/optimizers/runs", json{{"algorithmId", "gepa"}, {"id", id}, {"openVisual", false}})["run"]["id"];
  }

  // One tool call through the real tool server, answering its structured result.
  json call(const std::string& tool, const json& arguments) {
    const char* bin = std::getenv("ORVEX_TEST_BIN_DIR");
    // Thrown because a fatal gtest assertion cannot be used in a function that returns a value.
    if (bin == nullptr) throw std::runtime_error("ORVEX_TEST_BIN_DIR is not set");
    RunOptions run;
    run.input = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
                "\n" +
                orvex::json::dump_compact(json{{"jsonrpc", "2.0"},
                                               {"id", 2},
                                               {"method", "tools/call"},
                                               {"params", {{"name", tool}, {"arguments", arguments}}}}) +
                "\n";
    // One process per call, so nothing carries over between calls except what the core stores.
    RunOutput output = run_to_completion({(std::filesystem::path(bin) / "orvex-optimizers-mcp").string()},
                                         SpawnOptions{}, std::chrono::seconds(60), run);
    EXPECT_EQ(output.status.code(), 0);
    // The first line answers initialize; the tool's reply is the line after it.
    const std::string second = output.out.substr(output.out.find('\n') + 1);
    const json result = orvex::json::parse_value(second)["result"];
    // Checks for a failure of the tool itself. A refusal by the route passes this check and
    // reaches the caller as {"error": text}.
    EXPECT_FALSE(result.value("isError", false)) << result.dump();
    return result["structuredContent"];
  }

  // Declared first and so destroyed last, after the server and the core that work in this root.
  orvex::test::TempRoots roots_;
  std::shared_ptr<CoreRuntime> runtime_;
  std::shared_ptr<contract::SharedObjects> shared_;
  std::shared_ptr<ipc::ToolLoopbackServer> server_;
};

TEST_F(OptimizerRoutesTest, RunRoutesReadListAndRefuse) {
  EXPECT_EQ(route("POST", "/v1/optimizers/runs", json::object()), json({{"error", "missing field `algorithmId`"}}));
  // Six runs are one more than the limit asked for next, so the answer of 5 shows the limit at
  // work and the answer of 6 shows the list without it.
  for (int i = 0; i < 6; ++i) plain_run("run" + std::to_string(i));
  EXPECT_EQ(route("GET", "/v1/optimizers/runs?limit=5")["runs"].size(), 5u);
  EXPECT_EQ(route("GET", "/v1/optimizers/runs")["runs"].size(), 6u);
  EXPECT_EQ(route("GET", "/v1/optimizers/algorithms")["algorithms"].size(), 4u);

  // A run id outside the one rule is refused at creation; a segment is decoded once.
  EXPECT_EQ(route("POST", "/v1/optimizers/runs", json{{"algorithmId", "gepa"}, {"id", "a b/c"}, {"openVisual", false}}),
            json({{"error", "invalid optimizer run id"}}));
  plain_run("run_x");
  // %5F is an encoded underscore, so this segment names run_x.
  EXPECT_EQ(route("GET", "/v1/optimizers/runs/run%5Fx")["run"]["id"], "run_x");
  // A trailing slash leaves an empty id, which is answered as an unknown run and not as the list.
  EXPECT_EQ(route("GET", "/v1/optimizers/runs/"), json({{"error", "optimizer run not found"}}));

  // No id is given, so the one the server chose is read from the answer. The fixture fills the run
  // with ten events and the state slices read below.
  const std::string fixture = route("POST", "/v1/optimizers/runs",
                                    json{{"algorithmId", "gepa"}, {"seedFixture", "gepa"}, {"openVisual", false}})["run"]["id"];
  const std::string runs = "/v1/optimizers/runs/" + fixture;
  // The 7 is not a slice name and is dropped without failing the request. The answer also has its
  // own order: run.summary comes first although it was asked for last.
  const json batch = route("GET", runs + "/state/batch", json{{"slices", {"gepa.candidates", 7, "run.summary"}}});
  std::vector<std::string> ids;
  for (const json& slice : batch["slices"]) ids.push_back(slice["sliceId"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"run.summary", "gepa.candidates"}));
  // An empty list means no slices, not all of them.
  EXPECT_EQ(route("GET", runs + "/state/batch", json{{"slices", json::array()}}), json({{"slices", json::array()}}));
  EXPECT_EQ(route("GET", runs + "/state/gepa.candidates")["slice"]["sliceId"], "gepa.candidates");
  // The path has no run id before "state", so it is refused as malformed before any slice is
  // looked up.
  EXPECT_EQ(route("GET", "/v1/optimizers/runs/state/x"), json({{"error", "invalid optimizer state path"}}));
  // Of the fixture's ten events, those after sequence number 8 are 9 and 10, hence two.
  EXPECT_EQ(route("GET", runs + "/events", json{{"after_seq", 8}})["events"].size(), 2u);

  // With a timeout of 0 the wait ends at once. run1 exists from the loop above, so the refusal is
  // about its receipt and not about a missing run.
  EXPECT_EQ(route("GET", "/v1/optimizers/runs/run1/ready", json{{"timeout_ms", 0}}),
            json({{"error", "visual readiness receipt was not posted for `run1`"}}));
  EXPECT_EQ(route("PUT", "/v1/optimizers/runs"), json({{"error", "unsupported optimizer IPC route PUT /v1/optimizers/runs"}}));
  // No run r1 was created, yet the refusal names the route: an unknown action is turned away
  // before the run matters.
  EXPECT_EQ(route("POST", "/v1/optimizers/runs/r1/rewind", json::object()),
            json({{"error", "unsupported optimizer IPC route POST /v1/optimizers/runs/r1/rewind"}}));
  EXPECT_EQ(route("POST", "/v1/optimizers/recipes/run", json::object()), json({{"error", "missing field `recipeId`"}}));
  EXPECT_EQ(route("POST", "/v1/optimizers/eval/candidates", json::object()), json({{"error", "missing field `sessionRef`"}}));
}

// A readiness wait holds a connection of the server: a token holder that opens many of them
// gets a few, the rest are refused at once, and a wait whose caller hangs up ends; a valid
// request is answered meanwhile and afterwards.
TEST_F(OptimizerRoutesTest, ReadinessWaitsCannotHoldTheServer) {
  // This run never gets a receipt, so a wait on it lasts until its timeout or until its caller
  // hangs up.
  plain_run("waited");
  // A wait on "posted" answers at once whenever it gets a place: its receipt is in.
  plain_run("posted");
  // Writes the receipt straight into the stored summary, so no page or visual is needed.
  runtime_->optimizers.update_run("posted", [](optimizers::OptimizerRunRecord& run) {
    run.summary = json{{"visualReadyReceipt", {{"visualId", "v1"}}}};
  });
  const std::string host = server_->server().address();
  const std::uint16_t port = server_->server().port();
  const std::string head = "Host: " + host + "\r\nAuthorization: Bearer " + server_->connection().token + "\r\n";
  // The body belongs to a GET request, so Content-Length must match it exactly: {"timeout_ms":
  // 600000} is 22 bytes. A wrong count would leave the server waiting for more, or leave bytes
  // over.
  const auto ready = [&](const std::string& run, const std::string& body) {
    return "GET /v1/optimizers/runs/" + run + "/ready HTTP/1.1\r\n" + head +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Ten minutes is far longer than this test allows itself, so these waits cannot end by timing
  // out while it runs.
  const std::string wait = ready("waited", R"({"timeout_ms": 600000})");
  const std::string health = "GET /health HTTP/1.1\r\n" + head + "\r\n";
  {
    // Owns the open connections. Leaving this block destroys them, which is how the callers hang
    // up before the last checks.
    std::vector<std::unique_ptr<orvex::test::RawConnection>> waits;
    // Sends a wait and does not read an answer, so the connection stays occupied.
    const auto hold = [&] {
      waits.push_back(std::make_unique<orvex::test::RawConnection>(port));
      waits.back()->send(wait);
    };
    // Seventy is well above the bound of 16 that the refusal below reports.
    for (int index = 0; index < 70; ++index) hold();
    orvex::test::RawConnection valid(port);
    valid.send(health);
    // The health check is sent while the waits are still held, and must be answered within the
    // time allowed under load.
    EXPECT_EQ(valid.read_reply(orvex::test::kAnswerUnderSiege).status, 200);
    // Those beyond the bound are told so at once. A server holding many connections it has not
    // read yet closes the oldest of them, some of the seventy among them, so places may still be
    // free: a wait that gets one is answered and leaves it, and one more held wait takes it, until
    // a wait is refused.
    std::optional<orvex::test::RawReply> refused;
    // Each round probes with a wait on "posted". A 200 means a place was free, so one more long
    // wait is added and the probe is repeated; a 400 is the refusal looked for and ends the loop.
    EXPECT_TRUE(orvex::test::eventually([&] {
      orvex::test::RawReply probe = orvex::test::raw_exchange(port, ready("posted", "{}"));
      if (probe.status == 400) {
        refused = std::move(probe);
        return true;
      }
      // Any status other than 400 or 200 fails the test, but the loop goes on so the body is
      // reported.
      EXPECT_EQ(probe.status, 200) << probe.body;
      hold();
      return false;
    }, orvex::test::kAnswerUnderSiege));
    // Fatal, because the next check dereferences the optional, which is empty if no probe was
    // refused.
    ASSERT_TRUE(refused);
    EXPECT_EQ(json::parse(refused->body),
              json({{"error", "too many readiness waits are open (16); wait again once one has ended"}}));
  }
  // Their callers are gone, so are the waits: a new one waits its own time out again.
  const std::string short_wait = ready("waited", R"({"timeout_ms": 100})");
  // Polled because the server may notice the hang-ups with a delay. Until a place is free the
  // answer can be the refusal for too many waits; once one is, the wait runs its 100 ms and
  // reports the missing receipt.
  EXPECT_TRUE(orvex::test::eventually([&] {
    return orvex::test::raw_exchange(port, short_wait).body ==
           R"({"error":"visual readiness receipt was not posted for `waited`"})";
  }, std::chrono::seconds(15)));
  EXPECT_EQ(orvex::test::raw_exchange(port, health).status, 200);
}

TEST_F(OptimizerRoutesTest, ControlRoutesReplyWithTheRunAndItsEvent) {
  // A new run is queued, which is why pause is refused just below while cancel is accepted.
  plain_run("q1");
  EXPECT_EQ(route("POST", "/v1/optimizers/runs/q1/pause"),
            json({{"error", "pause requires a running optimizer; current status is queued"}}));
  const json cancelled = route("POST", "/v1/optimizers/runs/q1/cancel");
  EXPECT_EQ(cancelled["run"]["status"], "cancelled");
  EXPECT_EQ(cancelled["event"]["kind"], "optimizer.run.cancel");
  // Refreshing a cancelled run leaves its status as it is, and the next check shows that the
  // answer carries no event, unlike that of a control action.
  EXPECT_EQ(route("POST", "/v1/optimizers/runs/q1/refresh")["run"]["status"], "cancelled");
  EXPECT_FALSE(route("POST", "/v1/optimizers/runs/q1/refresh").contains("event"));
  // A cancelled run still has a result to read, with the cancellation as its status.
  EXPECT_EQ(route("GET", "/v1/optimizers/runs/q1/result")["result"]["status"], "cancelled");

  // A session the route acts for must exist.
  EXPECT_EQ(route("POST", "/v1/optimizers/runs", json{{"algorithmId", "gepa"}, {"sessionRef", "sess_none"}}),
            json({{"error", "session `sess_none` does not exist"}}));
}

TEST_F(OptimizerRoutesTest, ImportsAreConfinedToTheSessionsWorkspace) {
  orvex::test::TempDir workspace;
  orvex::test::TempDir outside;
  // Both files hold the same feed, so the different outcomes below come from where a file lies and
  // not from what it contains.
  const std::string feed = R"({"event_type": "gepa.rollout", "payload": {"rollouts": 1}})"
                           "\n";
  orvex::test::spit(workspace / "inside.jsonl", feed);
  orvex::test::spit(outside / "outside.jsonl", feed);

  // No scope yet: refused.
  EXPECT_EQ(route("POST", "/v1/optimizers/import_local", json{{"path", (workspace / "inside.jsonl").string()}}),
            json({{"error", "optimizer import requires the session whose workspace holds the path"}}));
  // Naming the session is not enough: it exists, but has no workspace scope until provision is
  // called below.
  const json without = route("POST", "/v1/optimizers/import_local",
                             json{{"path", (workspace / "inside.jsonl").string()}, {"sessionRef", "sess_opt"},
                                  {"openVisual", false}});
  EXPECT_EQ(without, json({{"error", "optimizer import requires a workspace scope for session `sess_opt`"}}));

  // From here on sess_opt has a workspace, and paths can be checked against it.
  scope::provision(runtime_->storage.database, "sess_opt", workspace.path().string());
  // The spaces around the session id are deliberate: the reference is trimmed before the session
  // is looked up.
  const json inside = route("POST", "/v1/optimizers/import_local",
                            json{{"path", (workspace / "inside.jsonl").string()}, {"sessionRef", " sess_opt "},
                                 {"openVisual", false}});
  // The run takes its id from the file name without the extension: inside.jsonl becomes "inside".
  EXPECT_EQ(inside["run"]["id"], "inside") << inside.dump();
  // Creating a run from a localPath is a second way to import, and must be held to the same
  // workspace.
  const json refused = route("POST", "/v1/optimizers/runs",
                             json{{"algorithmId", "gepa"}, {"localPath", (outside / "outside.jsonl").string()},
                                  {"sessionRef", "sess_opt"}, {"openVisual", false}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  // Had the refused import left a run behind, its id would be "outside", by the same naming from
  // the file.
  EXPECT_EQ(route("GET", "/v1/optimizers/runs/outside"), json({{"error", "optimizer run not found"}}));
  // No session "s" exists, yet the missing path is what is reported, so required fields are
  // checked first.
  EXPECT_EQ(route("POST", "/v1/optimizers/import_local", json{{"sessionRef", "s"}}),
            json({{"error", "missing field `path`"}}));
}

// A cloud run spends the user's money: the route, and the agent's tool in front of it, ask the
// paid-compute approval for the cap its configuration declares in the session's conversation
// before anything reaches the cloud, and create nothing when it is rejected or no session asks.
TEST_F(OptimizerRoutesTest, CloudCreatesAskThePaidComputeApprovalFirst) {
  orvex::test::FakeCloudOptimizer cloud;
  // The lambda refers to a local of this test, so the client must not be asked for once the body
  // has ended.
  runtime_->optimizers.use_cloud_client(
      [&] { return optimizers::cloud::CloudOptimizerClient(cloud.base_url(), orvex::test::FakeCloudOptimizer::kApiKey); });
  auto broker = std::make_shared<approvals::ApprovalBroker>(runtime_->persistence());
  // The server is already running; it shares this object set, so its routes find the broker from
  // now on.
  shared_->put(broker);
  // Written after the core has opened but before the first request. The temporary stream closes
  // with the statement, so the text is on disk by then.
  std::ofstream(roots_.config_path()) << "[desktop.permissions]\napproval_policy = \"untrusted\"\n";
  // The cap is 5000 dollars; approvals count in millionths, so the checks expect 5000 * 1000000 =
  // 5000000000.
  const json config = {{"config_toml", "[budget]\nmax_usd = 5000\n"}};
  // Reads the journal afresh on each call, so the resolver sees requests made after it was set up.
  auto requested = [this] { return runtime_->journal.events_of_kinds_after(0, {"approval.requested"}, 100); };
  const json arguments = {{"algorithm_id", "gepa"}, {"source", "cloud"}, {"cloud_config", config}, {"open_visual", false}};

  // The request names no session, so it is refused before anyone is asked; no resolver is running
  // yet.
  EXPECT_EQ(route("POST", "/v1/optimizers/runs",
                  json{{"algorithmId", "gepa"}, {"source", "cloud"}, {"cloudConfig", config}, {"openVisual", false}}),
            json({{"error", "cloud optimizer runs need the session whose conversation approves their paid compute"}}));
  {
    // The inner block ends the rejecting resolver before the approving one is made, so the two do
    // not compete for a request.
    orvex::test::ApprovalResolver user(*broker, requested, "reject");
    EXPECT_EQ(call("optimizer_create_run", arguments), json({{"error", "approval rejected"}}));
    const std::vector<json> asked = user.asked();
    // The tool and the route both stand before the cloud, yet the user is asked once for one
    // creation.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["kind"], "paid_compute");
    EXPECT_EQ(asked[0]["requestedCap"], (json{{"maxCostUsdMicros", 5000000000}}));
    // The extra braces make an array of one object: the configuration declares a single budget,
    // listed with the key it came from.
    EXPECT_EQ(asked[0]["parameters"]["budgets"], (json{{{"key", "budget.max_usd"}, {"maxCostUsdMicros", 5000000000}}}));
    EXPECT_EQ(requested()[0].session_id, "sess_opt");
  }
  // The rejection has to stop the creation on both sides: no request at the cloud, and no run
  // stored here.
  EXPECT_TRUE(cloud.server().requests().empty());
  EXPECT_EQ(route("GET", "/v1/optimizers/runs")["runs"], json::array());

  orvex::test::ApprovalResolver user(*broker, requested, "once");
  const json created = call("optimizer_create_run", arguments);
  // One approved creation leads to one request to the cloud; a second would start another paid
  // run.
  ASSERT_EQ(cloud.requests_to("/api/v1/optimizers/runs").size(), 1u);
  EXPECT_EQ(created["run"]["source"], "cloud");
  // The configuration sets no rollout limit, so that part of the recorded cap is null and not 0.
  EXPECT_EQ(created["run"]["usage"]["extra"]["paidComputeApproval"]["cap"],
            (json{{"maxCostUsdMicros", 5000000000}, {"maxRollouts", nullptr}}));
  // The grant holds what the card showed.
  EXPECT_EQ(created["run"]["usage"]["extra"]["paidComputeApproval"]["budgets"], user.asked().at(0)["parameters"]["budgets"]);
}

TEST_F(OptimizerRoutesTest, TheToolServerCreatesWatchesAndReadsARun) {
  // Creating the run from the fixture gives it a known history of ten events, so the counts below
  // can be exact.
  const json created = call("optimizer_create_run", {{"algorithm_id", "gepa"}, {"seed_fixture", "gepa"}, {"open_visual", false}});
  const std::string id = created["run"]["id"];
  // The cursor is the sequence number of the last event, 10.
  EXPECT_EQ(created["run"]["cursorSeq"], 10);

  // Without after_seq the watch starts from the beginning and returns all ten.
  const json all = call("optimizer_manage", {{"operation", "watch_run"}, {"arguments", {{"optimizer_run_id", id}}}});
  EXPECT_EQ(all["events"].size(), 10u);
  // after_seq excludes the event it names: after 5 come 6 to 10, five events, the first numbered
  // 6.
  const json later = call("optimizer_manage",
                          {{"operation", "watch_run"}, {"arguments", {{"optimizer_run_id", id}, {"after_seq", 5}}}});
  ASSERT_EQ(later["events"].size(), 5u);
  EXPECT_EQ(later["events"][0]["sequenceNumber"], 6);

  const json slice = call("optimizer_manage", {{"operation", "get_state"},
                                               {"arguments", {{"optimizer_run_id", id}, {"slice_id", "gepa.candidates"}}}});
  EXPECT_EQ(slice["slice"]["sliceId"], "gepa.candidates");
  // The slice carries the id of its run, so a caller can tell which run the state belongs to.
  EXPECT_EQ(slice["slice"]["runId"], id);
}

}  // namespace
}  // namespace orvex::runtime
