// The /v1/plugins routes through the real tool loopback server, with its token, as the plugins
// tool server reaches them.
#include "plugins/routes.h"

#include <gtest/gtest.h>

#include "core/http_client.h"
#include "fixture.h"
#include "ipc/tool_loopback_server.h"
#include "session/session_service.h"

namespace orvex::plugins {
namespace {

using nlohmann::json;

// Drives the plugin routes over HTTP against a loopback server that is built anew for each test.
// The constructor fills one SharedObjects with the registry, the manager and a session service
// that knows only session s1, then starts the server on a table holding the plugin routes. Tests
// send requests through get and post, which attach the connection's token, and compare the reply
// with expected text or with the state left in the fixture. No approval broker is put in at first,
// so a test whose actions need approval has to add it.
class Routes : public test_support::PluginTest {
 protected:
  std::shared_ptr<contract::SharedObjects> shared = std::make_shared<contract::SharedObjects>();
  std::shared_ptr<ipc::ToolLoopbackServer> server;
  http::Client client;

  Routes() {
    roots.env().unset("ORVEX_SESSION_ID");  // the requesting session comes from the request alone
    // The routes work on a copy of the fixture's registry. ActionsActForAnExistingSession reads
    // the enabled flag back from the original, so both objects have to reach the same stored
    // state.
    shared->put(std::make_shared<PluginRegistry>(registry));
    shared->put<OptimizerManager>(manager);
    auto sessions = std::make_shared<session::SessionService>(storage.database);
    session::SessionCreate s1;
    s1.id = "s1";
    s1.title = "Conversation";
    sessions->create_or_update(s1);
    shared->put(sessions);
    auto routes = std::make_shared<ipc::RouteTable>();
    register_routes(*routes);
    server = ipc::spawn_tool_loopback_server(roots.root() / "ipc", ipc::RouteContext{shared, nullptr, nullptr}, routes);
  }

  http::Response get(const std::string& path) {
    return client.send(http::Request::get(server->connection().url + path).bearer(server->connection().token));
  }
  http::Response post(const std::string& path, const json& body) {
    return client.send(
        http::Request::post(server->connection().url + path).bearer(server->connection().token).json(body));
  }
  // A reply object without an error field gives an empty string, so the comparison fails in the
  // test instead of throwing.
  static std::string error_of(const http::Response& reply) { return reply.json().value("error", ""); }
};

TEST_F(Routes, ReadingRoutesAnswerWithTheToken) {
  http::Response list = get("/v1/plugins");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.json()["plugins"][0]["pluginId"], "optimizers");
  EXPECT_EQ(get("/v1/plugins/").json(), list.json());
  EXPECT_EQ(get("/v1/plugins/optimizers").json(), list.json()["plugins"][0]);

  // A trailing slash is accepted on the collection but refused after a plugin id, and the refusal
  // repeats method and path as they were sent.
  http::Response slash = get("/v1/plugins/optimizers/");
  EXPECT_EQ(slash.status, 400);
  EXPECT_EQ(error_of(slash), "unsupported plugin IPC route GET /v1/plugins/optimizers/");
  EXPECT_EQ(error_of(post("/v1/plugins", json::object())), "unsupported plugin IPC route POST /v1/plugins");
  EXPECT_EQ(error_of(get("/v1/plugins?pluginId=other")), "unknown plugin_id `other`");
  // Built by hand because get would attach the valid token.
  EXPECT_EQ(client.send(http::Request::get(server->connection().url + "/v1/plugins").bearer("wrong")).status, 401);

  // Not ready: 409 with the refusal's own object.
  http::Response capabilities = get("/v1/plugins/optimizers/capabilities");
  EXPECT_EQ(capabilities.status, 409);
  EXPECT_EQ(capabilities.json(), PluginNotReady("not_installed", "install").to_json());
}

TEST_F(Routes, ManageTakesItsOperationAndArguments) {
  EXPECT_EQ(post("/v1/plugins/manage", {{"operation", "status"}}).json()["pluginId"], "optimizers");
  http::Response url = post("/v1/plugins/manage", {{"operation", "status"}, {"arguments", {{"url", "http://x"}}}});
  EXPECT_EQ(url.status, 400);
  EXPECT_EQ(error_of(url), "plugin arguments reject `url`");
  // An operation of the wrong type is reported like a missing one.
  EXPECT_EQ(error_of(post("/v1/plugins/manage", {{"operation", 5}})), "operation required");
  EXPECT_EQ(error_of(post("/v1/plugins/manage", {{"operation", "list"}, {"arguments", "x"}})),
            "plugin arguments must be an object");
}

TEST_F(Routes, ActionsActForAnExistingSession) {
  // The server is already running, but it holds the same SharedObjects, so the broker added here
  // is found by the requests that follow.
  shared->put(broker);
  set_policy("on-request");
  // The body's version and session reach the action.
  http::Response started =
      post("/v1/plugins/optimizers/start", {{"version", "0.2.9.dev20260814"}, {"sessionRef", "s1"}});
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json()["version"], "0.2.9.dev20260814");
  EXPECT_EQ(approval_events("approval.granted").at(0).session_id, "s1");

  http::Response ghost = post("/v1/plugins/optimizers/stop", {{"session_id", "ghost"}});
  EXPECT_EQ(ghost.status, 400);
  EXPECT_EQ(error_of(ghost), "session `ghost` does not exist");
  // Still the one grant from the start call: the unknown session is refused before any approval is
  // granted.
  EXPECT_EQ(approval_events("approval.granted").size(), 1u);

  // Without a session in the request, the desktop's own conversation.
  roots.env().set("ORVEX_SESSION_ID", "s1");
  ASSERT_EQ(post("/v1/plugins/optimizers/disable", json::object()).status, 200);
  // Index 1 is the second grant, because the refused stop added none.
  EXPECT_EQ(approval_events("approval.granted").at(1).session_id, "s1");
  EXPECT_FALSE(registry.is_enabled());
}

TEST_F(Routes, WithoutABrokerOnlyReadingWorks) {
  EXPECT_EQ(get("/v1/plugins/optimizers").status, 200);
  http::Response install = post("/v1/plugins/optimizers/install", {{"sessionRef", "s1"}});
  EXPECT_EQ(install.status, 400);
  EXPECT_EQ(error_of(install), "plugin approval broker is unavailable");
  // Even an unknown operation gets the broker error, which shows that the broker is looked for
  // before the operation's name is judged.
  EXPECT_EQ(error_of(post("/v1/plugins/manage", {{"operation", "bogus"}})), "plugin approval broker is unavailable");
  EXPECT_TRUE(manager->effects().empty());
}

}  // namespace
}  // namespace orvex::plugins
