// The live rollout routes against a stand-in container on loopback: the prepare exchange and
// the declared stream, the start behind the subscription handshake (and its recovery when the
// connection drops), polling with the caller's cursor, the status read, and the refusals that
// keep rollouts on registered loopback containers.
#include <gtest/gtest.h>

#include "contract/shared.h"
#include "core/json.h"
#include "core/time.h"
#include "data/container_capabilities.h"
#include "ipc/tool_loopback_server.h"
#include "runtime/core_runtime.h"
#include "runtime/routes.h"
#include "runtime/shared_objects.h"
#include "support/http_server.h"
#include "support/roots.h"
#include "tools/desktop_request.h"

namespace orvex::runtime {
namespace {

using nlohmann::json;

// Sends each request through the real loopback server and the real routes to container_, an HTTP
// server inside the test that records what it hears. Tests can so check both sides: the answer the
// caller gets and the request the container received.
class RolloutRoutesTest : public ::testing::Test {
 protected:
  RolloutRoutesTest() {
    // Removed before anything is opened, so that values from the surrounding environment cannot
    // reach the requests made here.
    roots_.env().unset("ORVEX_DESKTOP_IPC_FILE");
    roots_.env().unset("ORVEX_VISUALS_IPC_FILE");
    runtime_ = CoreRuntime::open(roots_.root());
    shared_ = std::make_shared<contract::SharedObjects>();
    // The shared objects and the routes are both filled in before the server starts, since it can
    // take requests from then on.
    register_shared_objects(runtime_, *shared_);
    auto routes = std::make_shared<ipc::RouteTable>();
    register_all_routes(*routes);
    server_ = ipc::spawn_tool_loopback_server(roots_.root(), ipc::RouteContext{shared_, nullptr, runtime_->diagnostics},
                                              routes);
    // The trailing slash is deliberate input: the scripted run must report the base URL without
    // it, and the resolved stream URLs must not contain a double slash.
    add_container("ctr_1", container_.base_url() + "/");

    // The stand-in container: prepare echoes the id and declares its stream; the poll shows a
    // ready subscription; a rollout "r1" is known to it.
    container_.on("POST", "/rollouts/prepare", [](const test::RecordedRequest& request) {
      const json body = orvex::json::parse_value(request.body);
      // The URLs are relative, so the routes have to resolve them against the container's base
      // URL. The poll URL brings its own query, which shows what each route does with a declared
      // cursor.
      json answer{{"rollout_id", body["rollout_id"]},
                  {"stream", {{"id", "s1"}, {"transports", {{"poll", {{"url", "/poll?after=3&x=1"}}},
                                                            {"sse", {{"url", "/streams/r1/events"}}}}}}}};
      return test::Reply::json(200, answer.dump());
    });
    // The same answer goes to each poll, whatever its query: it names r1 and ends at 4. Tests rely
    // on this to provoke a mismatch by asking for another rollout.
    container_.on("GET", "/poll", test::Reply::json(200, R"({"rollout_id":"r1","events":[{"kind":"stream.subscribed","ready":true}],"cursor":{"high_water":4}})"));
    container_.on("POST", "/rollouts", test::Reply::json(200, R"({"rollout_id":"r1","status":"running"})"));
    container_.on("GET", "/rollouts/r1", test::Reply::json(200, R"({"status":"running"})"));
  }

  // A ready container whose capabilities (observed now) support every rollout operation.
  void add_container(const std::string& id, const std::string& base_url) {
    // Starts from the empty set and marks just the five operations listed here as supported.
    json capabilities = data::ContainerCapabilities::empty();
    for (const char* op : {"rollouts.prepare", "rollouts.start_prepared", "rollouts.get", "rollouts.poll", "reward.get"}) {
      capabilities["operations"][op] = "supported";
    }
    const std::string now = time::format_rfc3339(std::chrono::system_clock::now());
    capabilities["source"] = "info";
    capabilities["observed_at"] = now;
    const json metadata{{"healthCheckedAt", now}, {"capabilities", capabilities}};
    runtime_->data.database().with_conn([&](storage::Connection& c) {
      // Writes the row straight into the table, so the container counts as ready without being
      // contacted. That allows rows whose address nobody answers. The fourth parameter fills both
      // created_at and updated_at.
      c.execute("INSERT INTO containers (id, name, location, status, base_url, health_json, metadata_json, created_at, "
                "updated_at) VALUES (?1, 'C', 'local', 'ready', ?2, '{\"ok\":true}', ?3, ?4, ?4)",
                id, base_url, metadata.dump(), now);
    });
  }

  // The route's answer as compact JSON, or "!" and its refusal.
  static std::string route(const std::string& method, const std::string& path, std::optional<json> body = std::nullopt) {
    // JSON text cannot begin with "!", so one string comparison tells an answer from a refusal. A
    // refusal passed on to json::parse throws and fails the test; exceptions other than Error are
    // not caught here.
    try {
      return orvex::json::dump_compact(tools::desktop_request(tools::containers_profile(), method, path, std::move(body)));
    } catch (const Error& error) {
      return "!" + error.message();
    }
  }

  // Declared first and so destroyed last: the runtime is opened on this directory. The server,
  // declared last, is released first.
  orvex::test::TempRoots roots_;
  test::HttpServer container_;
  std::shared_ptr<CoreRuntime> runtime_;
  std::shared_ptr<contract::SharedObjects> shared_;
  std::shared_ptr<ipc::ToolLoopbackServer> server_;
};

TEST_F(RolloutRoutesTest, PreparesStartsPollsAndReadsARollout) {
  // The body is empty, so the route has to make up the rollout id itself.
  json prepared = json::parse(route("POST", "/v1/containers/ctr_1/rollouts/prepare", json::object()));
  const std::string made = prepared["rollout_id"];
  EXPECT_TRUE(made.starts_with("roll_"));
  // Five characters of prefix and 32 more.
  EXPECT_EQ(made.size(), 37u);
  EXPECT_EQ(prepared["visual_binding"]["source"], container_.url("/streams/r1/events"));
  EXPECT_EQ(prepared["resolved"]["poll_url"], container_.url("/poll?after=3&x=1"));
  EXPECT_EQ(prepared["start_blocked_until"], "stream.subscribed");
  // The id in the answer must be the one the container was told. Read this before the next call,
  // because back() is the latest request of any kind.
  EXPECT_EQ(orvex::json::parse_value(container_.requests().back().body)["rollout_id"], made);

  // A start without visual_id is refused, so a visual has to exist first.
  visuals::VisualCreateRequest request;
  request.template_id = "trace.catalog.v1";
  request.bindings = json{{"schemaVersion", "orvex.visual-bindings.v1"}, {"slots", json::array({{{"slot", "result"}, {"kind", "query_snapshot"}, {"source", "q"}}})}};
  const std::string visual_id = runtime_->visual_registry.create(request).visual.id;
  const json start_body{{"rollout_id", "r1"},
                        {"visual_id", visual_id},
                        {"stream", prepared["stream"]},
                        {"policy_ref", {{"harness", "h"}, {"config", "c"}}},
                        {"seed", 3},
                        {"taskWorld", "w"}};
  json started = json::parse(route("POST", "/v1/containers/ctr_1/rollouts/start", start_body));
  EXPECT_EQ(started["started"], true);
  EXPECT_EQ(started["recovered"], false);
  EXPECT_EQ(started["state"]["status"], "running");
  // The 4 can only come from the /poll answer, so the subscription was read as part of the start.
  EXPECT_EQ(started["subscription"]["cursor"]["high_water"], 4);
  // The start must be the last thing the container heard: the handshake poll comes before it. A
  // request sent after it would make back() return a different body.
  json sent = orvex::json::parse_value(container_.requests().back().body);
  EXPECT_EQ(sent["task_instance_id"], "seed:3");
  EXPECT_EQ(sent["slot"], "stream");
  EXPECT_EQ(sent["task_world"], "w");
  EXPECT_EQ(runtime_->data.get_container("ctr_1").last_rollout_id, "r1");

  // The cursor is the caller's: a negative one reads from 0, and the declared query is replaced.
  json polled = json::parse(route("POST", "/v1/containers/ctr_1/rollouts/poll",
                                  json{{"rollout_id", "r1"}, {"stream", prepared["stream"]}, {"after", -5}}));
  // Both the negative cursor and the declared "after=3&x=1" are gone; only the caller's value,
  // raised to 0, is sent.
  EXPECT_EQ(container_.requests().back().target, "/poll?after=0");
  // Taken from the answer's high_water, so the caller can pass it as the next "after".
  EXPECT_EQ(polled["next_cursor"], 4);
  EXPECT_EQ(route("POST", "/v1/containers/ctr_1/rollouts/poll", json{{"rollout_id", "r2"}, {"stream", prepared["stream"]}}),
            "!poll response rollout_id does not match requested rollout");

  // Comparing the full text also proves that the answer holds no further keys.
  EXPECT_EQ(route("GET", "/v1/containers/ctr_1/rollouts/r1"),
            R"({"container_id":"ctr_1","rollout_id":"r1","state":{"status":"running"}})");
  EXPECT_EQ(route("GET", "/v1/containers/ctr_1/rollouts/r9"), "!unknown rollout");
  EXPECT_EQ(route("GET", "/v1/containers/ctr_1/rollouts/r1/x"), "!invalid rollout status path");
}

// The first row added fails for its host, the second for its scheme although its host is loopback,
// so both conditions are tested separately.
TEST_F(RolloutRoutesTest, RefusesBeforeContactingAContainer) {
  add_container("ctr_far", "http://192.168.1.5:8100");
  add_container("ctr_tls", "https://127.0.0.1:8100");
  const std::size_t before = container_.requests().size();
  const json stream{{"transports", {{"poll", {{"url", "/poll"}}}}}};
  // Each body lacks at most the field its refusal names first, so the message shows which check
  // stopped the request.
  struct Case {
    std::string path;
    json body;
    std::string refusal;
  } cases[] = {
      {"/v1/containers/ctr_far/rollouts/poll", {{"rollout_id", "r1"}, {"stream", stream}},
       "!live rollout execution is limited to registered loopback HTTP containers"},
      {"/v1/containers/ctr_tls/rollouts/poll", {{"rollout_id", "r1"}, {"stream", stream}},
       "!live rollout execution is limited to registered loopback HTTP containers"},
      {"/v1/containers/ctr_1/rollouts/poll", {{"stream", stream}}, "!poll requires rollout_id"},
      {"/v1/containers/ctr_1/rollouts/start", {{"visual_id", "v"}}, "!start requires rollout_id"},
      {"/v1/containers/ctr_1/rollouts/start", {{"rollout_id", "r1"}}, "!start requires visual_id"},
      {"/v1/containers/nobody/rollouts/poll", {{"rollout_id", "r1"}, {"stream", stream}}, "!container not found: nobody"},
  };
  for (const Case& c : cases) EXPECT_EQ(route("POST", c.path, c.body), c.refusal) << c.path;
  EXPECT_EQ(container_.requests().size(), before);
}

TEST_F(RolloutRoutesTest, ScriptedRolloutsRunThroughTheSameHandshakeAndAreSpooled) {
  // The start answer already ends the rollout: no step is sent.
  container_.on("POST", "/rollouts", test::Reply::json(200, R"({"terminated":true,"stream":{"id":"from-state"}})"));
  // The count is text here and is not read as 3: one rollout runs, with seed 1.
  json ran = json::parse(route("POST", "/v1/containers/ctr_1/rollouts", json{{"count", "3"}, {"actions", {"noop"}}}));
  EXPECT_EQ(ran["rollout_count"], 1);
  EXPECT_EQ(ran["base_url"], container_.base_url());
  const json& result = ran["rollouts"][0];
  EXPECT_EQ(result["seed"], 1);
  EXPECT_EQ(result["state"]["terminated"], true);
  EXPECT_EQ(result["event_log"]["cursor"]["high_water"], 4);
  EXPECT_TRUE(result["spool_digest"].get<std::string>().size() > 0);
  const std::vector<test::RecordedRequest> requests = container_.requests();
  // Unlike the poll route, the scripted run keeps the declared query and appends its own "after"
  // to it.
  EXPECT_EQ(requests.back().target, "/poll?after=3&x=1&after=0");  // the event log, after the handshake
  for (const test::RecordedRequest& request : requests) {
    EXPECT_EQ(request.path.find("/step"), std::string::npos);
    if (request.method == "POST" && request.path == "/rollouts") {
      const json sent = orvex::json::parse_value(request.body);
      EXPECT_EQ(sent["seed"], 1);
      // The caller gave neither a slot nor a transport, so "stream" and "poll" are filled in by
      // the route.
      EXPECT_EQ(sent["slot"], "stream");
      EXPECT_EQ(sent["telemetry"]["transport"], "poll");
    }
  }
  EXPECT_EQ(runtime_->data.get_container("ctr_1").last_rollout_id, result["rollout_id"]);

  // Every check runs before the container hears anything.
  const std::size_t before = container_.requests().size();
  // The rows about count and seeds carry valid actions, so that only the value under test can be
  // refused. The pair 7 and 8.5 has the right length and fails for its type. json::array() is
  // written out because empty braces would make a null. "AUTO" shows that the transport is
  // compared without regard to case, and the slot is checked under both of its spellings.
  const std::pair<json, std::string> refusals[] = {
      {{{"count", 11}, {"actions", {"a"}}}, "!count must be between 1 and 10"},
      {{{"count", 3}, {"seeds", {7, 8}}, {"actions", {"a"}}}, "!seeds must contain exactly count integer values"},
      {{{"count", 2}, {"seeds", {7, 8.5}}, {"actions", {"a"}}}, "!seeds must contain exactly count integer values"},
      {{{"actions", json::array()}}, "!actions must contain between 1 and 64 bounded steps"},
      {{{"actions", "a"}},
       "!container_run_rollouts requires an explicit actions list; this is scripted engine acceptance, not a policy eval"},
      {{{"actions", {"a", 1}}}, "!actions must contain only strings"},
      {{{"actions", {"a"}}, {"slot", "live"}}, "!Forbidden live-eval slot \"live\"; bind slot \"stream\""},
      {{{"actions", {"a"}}, {"streamSlot", "video"}}, "!visuals IPC scripted rollouts bind slot \"stream\", not \"video\""},
      {{{"actions", {"a"}}, {"telemetry", {{"transport", "AUTO"}}}},
       "!telemetry.transport=auto is forbidden on visual/authoritative eval runs"},
  };
  for (const auto& [body, refusal] : refusals) EXPECT_EQ(route("POST", "/v1/containers/ctr_1/rollouts", body), refusal);
  EXPECT_EQ(container_.requests().size(), before);
}

}  // namespace
}  // namespace orvex::runtime
