// Hydration against a fake evaluation container on 127.0.0.1, and the register and probe page
// commands that use it, driven through the dispatcher with the live-evaluation checks wired in
// as the application wires them.
#include <gtest/gtest.h>

#include "core/json.h"
#include "data/commands.h"
#include "data/container_commands.h"
#include "data/data_store.h"
#include "data/routes.h"
#include "store_fixture.h"
#include "support/command_harness.h"
#include "support/http_server.h"
#include "support/route_harness.h"
#include "visuals/live_eval_policy.h"

namespace orvex::data {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kNow = "2025-01-01T00:00:00+00:00";

const std::string kInfo = R"({"runtime_family":"harbor-runtime","capabilities":{"protocol":)"
                          R"("orvex.container.live-eval.v1","operations":{"rollouts.prepare":true}},)"
                          R"("policy_refs":[{"harness":"harbor_fused","config":"luna_med"}]})";

LiveEvalHooks visual_hooks() {
  LiveEvalHooks hooks;
  hooks.classify = [](const Json& description, const std::optional<std::string>& hint) -> std::optional<std::string> {
    auto family = visuals::classify_live_eval_family(description, hint);
    if (!family) return std::nullopt;
    return std::string(visuals::live_eval_family_text(*family));
  };
  hooks.bind = [](const std::string& family, const Json& description, const std::optional<Json>& refs) {
    return visuals::live_eval_bind_metadata(*visuals::parse_live_eval_family(family), description, refs);
  };
  return hooks;
}

class ContainerHydrationTest : public testing::StoreTest {
 protected:
  ContainerHydrationTest() : clock_(std::make_shared<ManualClock>()) {
    container_.on("GET", "/health", test::Reply::json(200, R"({"ok":true,"env_family":"from-health"})"));
    container_.on("GET", "/info", test::Reply::json(200, kInfo));
    container_.on("GET", "/task_catalog", test::Reply::json(200, R"(["t1"])"));
    container_.on("GET", "/task_info", test::Reply::json(200, R"({"t1":{}})"));
    container_.on("GET", "/program", test::Reply::text(200, "not json"));
    container_.on("GET", "/dataset", test::Reply::json(500, R"({"x":1})"));

    auto [sender, receiver] = storage::EventBroadcast::create(64);
    events_ = std::move(receiver);
    rows_.shared().put(std::make_shared<DataStore>(storage_.content_store_root, storage_.database));
    rows_.shared().put(std::make_shared<ContainerHydrator>(settings()));
    rows_.shared().put(std::make_shared<storage::CommittedEvents>(sender));
  }

  HydratorSettings settings() {
    HydratorSettings s;
    s.clock = clock_;
    s.request_timeout = std::chrono::milliseconds(2000);
    s.live_eval = visual_hooks();
    s.declaration = [this](std::string_view base_url) -> std::optional<Json> {
      if (declaration_failure_) throw Error("configuration file unreadable");
      if (base_url == container_.base_url() && declaration_) return *declaration_;
      return std::nullopt;
    };
    return s;
  }

  struct Answer {
    bool ok = false;
    Json body;
  };
  // Runs a command; a successful answer is also checked against the row's described result.
  Answer call(const std::string& command, const Json& arguments) {
    test::PageAnswer answer = rows_.call(command, arguments.dump());
    if (answer.ok) {
      EXPECT_EQ(rows_.mismatches(command, answer), std::vector<std::string>{}) << command;
    }
    return Answer{answer.ok, answer.value};
  }

  Answer register_container(Json request) { return call("data_containers_register", {{"request", request}}); }
  Answer probe(const std::string& id) { return call("data_containers_probe", {{"containerId", id}}); }

  // The paths the fake container was asked for since the last call, in order.
  std::vector<std::string> new_requests() {
    std::vector<test::RecordedRequest> all = container_.requests();
    std::vector<std::string> paths;
    for (size_t i = seen_; i < all.size(); ++i) paths.push_back(all[i].method + " " + all[i].target);
    seen_ = all.size();
    return paths;
  }
  std::vector<std::string> due_requests() {
    return {"GET /health", "GET /info", "GET /task_catalog", "GET /task_info", "GET /program", "GET /dataset"};
  }
  std::string next_event_kind() {
    Recv<storage::AppEvent> event = events_.try_recv();
    return event ? event->kind : "none";
  }

  std::shared_ptr<ManualClock> clock_;
  test::HttpServer container_;
  std::optional<Json> declaration_;
  bool declaration_failure_ = false;
  storage::EventBroadcast::Receiver events_;
  test::CommandHarness rows_{register_commands};
  size_t seen_ = 0;
};

TEST_F(ContainerHydrationTest, RegistrationHydratesStoresAndBroadcasts) {
  Json planted = {{"keep", 1},
                  {"hydratedAt", kNow},
                  {"info", {{"fake", true}}},
                  {"capabilities", {{"operations", Json::object()}}},
                  {"healthCheckedAt", "2999-01-01T00:00:00Z"}};
  Answer got = register_container({{"baseUrl", container_.base_url() + "//"}, {"name", "Fake"}, {"metadata", planted}});
  ASSERT_TRUE(got.ok) << got.body;

  // The planted members did not make the registration look fresh: everything was asked for.
  EXPECT_EQ(new_requests(), due_requests());
  const Json& c = got.body;
  EXPECT_EQ(c["baseUrl"], container_.base_url());
  EXPECT_EQ(c["name"], "Fake");
  EXPECT_EQ(c["status"], "ready");
  EXPECT_EQ(c["taskFamily"], "harbor");
  EXPECT_EQ(c["health"], Json::parse(R"({"ok":true,"status":200,"payload":{"ok":true,"env_family":"from-health"}})"));
  const Json& m = c["metadata"];
  EXPECT_EQ(m["keep"], 1);
  EXPECT_EQ(m["contractHint"], "info");
  EXPECT_EQ(m["hydratedAt"], kNow);
  EXPECT_EQ(m["healthCheckedAt"], kNow);
  EXPECT_EQ(m["info"], Json::parse(kInfo));
  EXPECT_EQ(m["capabilities"]["source"], "info");
  EXPECT_EQ(m["capabilities"]["observed_at"], kNow);
  EXPECT_EQ(m["capabilities"]["operations"]["rollouts.prepare"], "supported");
  EXPECT_EQ(m["liveEval"]["family"], "harbor");
  EXPECT_EQ(m["liveEval"]["policyRefs"].size(), 2u);
  EXPECT_EQ(m["taskCatalog"], Json::parse(R"(["t1"])"));
  EXPECT_EQ(m["taskInfo"], Json::parse(R"({"t1":{}})"));
  EXPECT_FALSE(m.contains("program"));  // not JSON
  EXPECT_FALSE(m.contains("dataset"));  // not 2xx

  Recv<storage::AppEvent> event = events_.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, "container.registered");
  EXPECT_EQ(event->payload["baseUrl"], container_.base_url());
  EXPECT_EQ(call("data_containers_get", {{"containerId", c["id"]}}).body, c);
  EXPECT_EQ(call("data_containers_list", Json::object()).body, Json::array({c}));
}

TEST_F(ContainerHydrationTest, ProbeWithin300SecondsOnlyChecksHealth) {
  std::string id = register_container({{"baseUrl", container_.base_url()}}).body["id"];
  new_requests();
  next_event_kind();

  clock_->advance(std::chrono::seconds(299));
  Answer quick = probe(id);
  ASSERT_TRUE(quick.ok) << quick.body;
  EXPECT_EQ(new_requests(), std::vector<std::string>{"GET /health"});
  const Json& m = quick.body["metadata"];
  EXPECT_EQ(m["hydratedAt"], kNow);
  EXPECT_EQ(m["capabilities"]["observed_at"], kNow);  // kept: not a fresh look
  EXPECT_EQ(m["healthCheckedAt"], "2025-01-01T00:04:59+00:00");
  EXPECT_EQ(m["contractHint"], "info");  // the stored document was reused
  EXPECT_EQ(m["taskCatalog"], Json::parse(R"(["t1"])"));
  EXPECT_EQ(next_event_kind(), "container.probed");

  clock_->advance(std::chrono::seconds(1));
  Answer due = probe(id);
  EXPECT_EQ(new_requests(), due_requests());
  EXPECT_EQ(due.body["metadata"]["hydratedAt"], "2025-01-01T00:05:00+00:00");
  EXPECT_EQ(due.body["metadata"]["capabilities"]["observed_at"], "2025-01-01T00:05:00+00:00");
}

TEST_F(ContainerHydrationTest, StampsInTheFutureOrUnreadableAreDue) {
  ContainerHydrator hydrator(settings());
  const auto now = clock_->now();
  for (const auto& [stamp, due] : std::vector<std::pair<Json, bool>>{{"2025-01-01T00:00:00Z", false},
                                                                     {"2024-12-31T23:55:01Z", false},
                                                                     {"2024-12-31T23:55:00Z", true},
                                                                     {"2025-01-01T00:00:00.001Z", true},
                                                                     {"yesterday", true},
                                                                     {12, true}}) {
    EXPECT_EQ(rehydration_due({{"hydratedAt", stamp}}, now), due) << stamp;
  }
  hydrator.hydrate(container_.base_url(), {{"hydratedAt", "2030-01-01T00:00:00Z"}, {"info", {{"stale", true}}}});
  EXPECT_EQ(new_requests(), due_requests());
}

TEST_F(ContainerHydrationTest, HealthRepliesAndFailures) {
  // The time limit leaves a loaded machine room to answer the prompt replies; the slow reply
  // waits far beyond it (the server wakes it when the test ends).
  HydratorSettings quick = settings();
  quick.request_timeout = std::chrono::milliseconds(1500);
  quick.max_body_bytes = 64;
  ContainerHydrator hydrator(quick);
  const Json fresh = {{"hydratedAt", kNow}};

  container_.on("GET", "/health", test::Reply::text(200, "plain words"));
  HydrationResult plain = hydrator.hydrate(container_.base_url(), fresh);
  EXPECT_EQ(plain.status, "ready");
  EXPECT_EQ(plain.health, Json::parse(R"({"ok":true,"status":200,"payload":{}})"));

  container_.on("GET", "/health", test::Reply::json(503, R"({"ok":true})"));
  HydrationResult down = hydrator.hydrate(container_.base_url(), fresh);
  EXPECT_EQ(down.status, "unhealthy");
  EXPECT_EQ(down.health["ok"], false);
  EXPECT_EQ(down.health["status"], 503);

  container_.on("GET", "/health", test::Reply::redirect(302, container_.url("/elsewhere")));
  EXPECT_EQ(hydrator.hydrate(container_.base_url(), fresh).status, "unhealthy");

  test::Reply slow = test::Reply::json(200, "{}");
  slow.delay = std::chrono::seconds(30);
  container_.on("GET", "/health", slow);
  HydrationResult late = hydrator.hydrate(container_.base_url(), fresh);
  EXPECT_EQ(late.status, "unhealthy");
  EXPECT_EQ(late.health["ok"], false);
  EXPECT_TRUE(late.health["error"].is_string());
  EXPECT_FALSE(late.health.contains("status"));

  container_.on("GET", "/health", test::Reply::json(200, R"({"padding":")" + std::string(200, 'x') + R"("})"));
  HydrationResult huge = hydrator.hydrate(container_.base_url(), fresh);
  EXPECT_EQ(huge.status, "unhealthy");
  EXPECT_TRUE(huge.health["error"].is_string());

  for (const test::RecordedRequest& r : container_.requests()) EXPECT_NE(r.path, "/elsewhere");  // not followed

  HydrationResult nobody = hydrator.hydrate("http://127.0.0.1:1", fresh);
  EXPECT_EQ(nobody.status, "unhealthy");
  EXPECT_EQ(nobody.health.size(), 2u);
  EXPECT_EQ(nobody.task_family, std::nullopt);
}

TEST_F(ContainerHydrationTest, DocumentFallbacksAndTaskFamilies) {
  ContainerHydrator hydrator(settings());
  container_.on("GET", "/info", test::Reply::json(404, "{}"));
  container_.on("GET", "/metadata", test::Reply::json(200, R"({"task_family":"custom-tasks"})"));
  HydrationResult from_metadata = hydrator.hydrate(container_.base_url(), Json::object());
  EXPECT_EQ(new_requests(), (std::vector<std::string>{"GET /health", "GET /info", "GET /metadata", "GET /task_catalog",
                                                      "GET /task_info", "GET /program", "GET /dataset"}));
  EXPECT_EQ(from_metadata.metadata["contractHint"], "info");
  EXPECT_EQ(from_metadata.metadata["info"], Json::parse(R"({"task_family":"custom-tasks"})"));
  EXPECT_EQ(from_metadata.task_family, "custom-tasks");
  EXPECT_FALSE(from_metadata.metadata.contains("liveEval"));

  struct Case {
    std::string document;
    std::optional<std::string> family;
  };
  const std::vector<Case> cases = {
      {R"({"env_family":7,"task_family":"ignored"})", "from-health"},  // env_family present: task_family unread
      {R"({"env_family":"zoo"})", "zoo"},
      {R"({"target_id":"craftax-classic","env_family":"zoo"})", "craftax"},
      {R"([1,2])", "from-health"},
  };
  for (const Case& c : cases) {
    container_.on("GET", "/metadata", test::Reply::json(200, c.document));
    EXPECT_EQ(hydrator.hydrate(container_.base_url(), Json::object()).task_family, c.family) << c.document;
  }

  // A due look that gets no document keeps the earlier one but says it worked from health only.
  container_.on("GET", "/metadata", test::Reply::json(404, "{}"));
  HydrationResult bare = hydrator.hydrate(container_.base_url(), {{"info", {{"old", true}}}});
  EXPECT_EQ(bare.metadata["contractHint"], "health-only");
  EXPECT_EQ(bare.metadata["info"], Json::parse(R"({"old":true})"));
  EXPECT_EQ(bare.task_family, "from-health");
  EXPECT_EQ(bare.metadata["capabilities"]["source"], "none");
}

TEST_F(ContainerHydrationTest, DeclarationsAndLiveEvalBinding) {
  ContainerHydrator hydrator(settings());
  container_.on("GET", "/info", test::Reply::json(200, R"({"env_family":"craftax"})"));
  declaration_ = Json::parse(R"({"protocol":"orvex.container.live-eval.v1","operations":{"reward.get":"yes"}})");
  HydrationResult declared = hydrator.hydrate(container_.base_url(), {{"declaredCapabilities", 1}});
  EXPECT_EQ(declared.metadata["capabilities"]["source"], "metadata");
  EXPECT_FALSE(declared.metadata.contains("declaredCapabilities"));
  EXPECT_EQ(declared.metadata["liveEval"]["templateId"], "live.craftax.v1");

  declaration_failure_ = true;
  EXPECT_EQ(hydrator.hydrate(container_.base_url(), Json::object()).metadata["capabilities"]["source"], "none");

  // A refused binding is recorded beside the earlier one; the caller's policy refs are used.
  container_.on("GET", "/info", test::Reply::json(200, R"({"env_family":"harbor"})"));
  Json earlier = {{"liveEval", {{"policyRefs", Json::array({{{"harness", "h"}, {"config", "c"}}})}}}};
  HydrationResult refused = hydrator.hydrate(container_.base_url(), earlier);
  EXPECT_EQ(refused.metadata["liveEvalError"], "C5-02: Harbor requires two policy_refs registered before start");
  EXPECT_EQ(refused.metadata["liveEval"], earlier["liveEval"]);
}

TEST_F(ContainerHydrationTest, RegistrationRefusals) {
  container_.on("GET", "/info", test::Reply::json(200, R"({"runtime_family":"harbor","live_frames":"native"})"));
  struct Case {
    std::string base_url;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"HTTP://127.0.0.1:1", "container baseUrl must start with http:// or https://"},
      {" " + container_.base_url(), "container baseUrl must start with http:// or https://"},
      {"ftp://127.0.0.1:1", "container baseUrl must start with http:// or https://"},
      {"http://user:secret@127.0.0.1:1/", "container baseUrl must not carry credentials"},
      {container_.base_url(), "Harbor must not advertise live_frames=native"},
  };
  for (const Case& c : cases) {
    Answer got = register_container({{"baseUrl", c.base_url}});
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.body["code"], "internal") << c.base_url;
    EXPECT_EQ(got.body["message"], c.message) << c.base_url;
  }
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM containers"), 0);
  EXPECT_EQ(next_event_kind(), "none");
  Answer undecodable = register_container({{"base_url", container_.base_url()}});
  EXPECT_FALSE(undecodable.ok);
  EXPECT_NE(undecodable.body.get<std::string>().find("missing field `baseUrl`"), std::string::npos);
}

// The page command and the loopback route POST /v1/containers are two ways in to one rule: what
// one refuses the other refuses with the same words, and neither keeps metadata that hydration
// owns, whatever the caller planted.
TEST_F(ContainerHydrationTest, TheRouteAndThePageCommandRegisterUnderOneRule) {
  test::RouteHarness routes;
  register_routes(routes.table);
  routes.shared->put(rows_.shared().get<DataStore>());
  routes.shared->put(rows_.shared().get<ContainerHydrator>());
  routes.shared->put(rows_.shared().get<storage::CommittedEvents>());
  const std::string port = container_.base_url().substr(container_.base_url().rfind(':'));
  struct Case {
    std::string base_url;
    std::string message;
  };
  const std::vector<Case> refusals = {
      {"ftp://127.0.0.1" + port, "container baseUrl must start with http:// or https://"},
      {"HTTP://127.0.0.1" + port, "container baseUrl must start with http:// or https://"},
      {"http://user:secret@127.0.0.1" + port + "/", "container baseUrl must not carry credentials"},
      {"http://user@127.0.0.1" + port, "container baseUrl must not carry credentials"},
      {"https://:secret@127.0.0.1" + port, "container baseUrl must not carry credentials"},
      {"http://a@b@127.0.0.1" + port, "container baseUrl must not carry credentials"},
      {"http://127.0.0.1" + port + "\\@evil.example", "container baseUrl must not carry credentials"},
  };
  for (const Case& c : refusals) {
    Answer page = register_container({{"baseUrl", c.base_url}});
    EXPECT_FALSE(page.ok) << c.base_url;
    EXPECT_EQ(page.body["message"], c.message) << c.base_url;
    EXPECT_EQ(routes.refused("POST", "/v1/containers", {{"baseUrl", c.base_url}}), c.message) << c.base_url;
  }
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM containers"), 0);
  EXPECT_EQ(next_event_kind(), "none");
  EXPECT_TRUE(new_requests().empty()) << "a refused registration asks the container nothing";

  // A container without a description of its own: whatever "info" the caller planted must not
  // pose as one, nor any other member hydration owns.
  container_.on("GET", "/info", test::Reply::json(404, "{}"));
  container_.on("GET", "/metadata", test::Reply::json(404, "{}"));
  const Json planted = {{"keep", 1},
                        {"hydratedAt", "2999-01-01T00:00:00Z"},
                        {"info", {{"runtime_family", "harbor-runtime"}, {"planted", true}}},
                        {"capabilities", {{"source", "planted"}}},
                        {"healthCheckedAt", "2999-01-01T00:00:00Z"}};
  const Json request = {{"baseUrl", container_.base_url()}, {"metadata", planted}};
  Answer page = register_container(request);
  ASSERT_TRUE(page.ok) << page.body;
  const Json route = routes.ok("POST", "/v1/containers", request)["container"];
  for (const Json& stored : {page.body, route}) {
    const Json& m = stored["metadata"];
    EXPECT_EQ(m["keep"], 1) << m;
    EXPECT_FALSE(m.contains("info")) << m;
    EXPECT_EQ(m["contractHint"], "health-only") << m;
    EXPECT_EQ(m["hydratedAt"], kNow) << m;
    EXPECT_EQ(m["healthCheckedAt"], kNow) << m;
    EXPECT_NE(m["capabilities"]["source"], "planted") << m;
  }
}

TEST_F(ContainerHydrationTest, OddMetadataAndProbesWithoutABaseUrl) {
  Answer got = register_container({{"baseUrl", container_.base_url()}, {"metadata", "just text"}, {"taskFamily", "x"}});
  ASSERT_TRUE(got.ok) << got.body;
  std::vector<std::string> keys;
  for (const auto& [key, value] : got.body["metadata"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"capabilities", "contractHint", "healthCheckedAt", "hydratedAt", "info",
                                            "liveEval", "taskCatalog", "taskInfo"}));
  EXPECT_EQ(got.body["taskFamily"], "harbor");  // the hydration's family wins over the request's

  exec(
      "INSERT INTO containers (id, name, location, status, metadata_json, created_at, updated_at) "
      "VALUES ('ctr_old', 'Old', 'local', 'imported', '{\"a\":1}', 't', 't')");
  next_event_kind();
  new_requests();
  Answer unchanged = probe("ctr_old");
  EXPECT_TRUE(unchanged.ok);
  EXPECT_EQ(unchanged.body["status"], "imported");
  EXPECT_EQ(unchanged.body["updatedAt"], "t");
  EXPECT_EQ(next_event_kind(), "none");
  EXPECT_TRUE(new_requests().empty());

  Answer missing = probe("ctr_nope");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.body["message"], "container not found: ctr_nope");
}

}  // namespace
}  // namespace orvex::data
