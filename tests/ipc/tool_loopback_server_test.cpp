// The tool loopback server as a tool server meets it: the connection file's form and mode, a
// fresh port and token at every start, health and the bearer check over real HTTP (before any
// body is read), the diagnostics of its requests, and a valid client served while others
// without the token try to hold every connection.
#include "ipc/tool_loopback_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "core/files.h"
#include "core/http_client.h"
#include "core/ids.h"
#include "core/json.h"
#include "support/files.h"
#include "support/lockout.h"
#include "support/raw_http.h"
#include "support/recording_diagnostics.h"
#include "support/temp_dir.h"

namespace orvex::ipc {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using RecordingSink = test::RecordingDiagnostics;

struct Started {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<ToolLoopbackServer> server;

  explicit Started(const fs::path& data_root) {
    RouteContext context;
    context.diagnostics = sink->service();
    server = spawn_tool_loopback_server(data_root, context, std::make_shared<RouteTable>());
  }
  const ToolConnection& connection() const { return server->connection(); }
};

using test::mode_of;

TEST(ToolLoopbackServer, WritesTheConnectionFileWithOwnerOnlyModeAtEveryStart) {
  test::TempDir tmp;
  fs::path root = tmp / "not" / "yet" / "there";
  fs::path file = root / "visuals-ipc.json";

  Started first(root);
  const ToolConnection& one = first.connection();
  EXPECT_TRUE(one.url.starts_with("http://127.0.0.1:")) << one.url;
  EXPECT_EQ(one.token.size(), 46u);
  EXPECT_TRUE(one.token.starts_with("gkiyy_fen_"));
  EXPECT_TRUE(is_uuid(one.token.substr(10)));
  EXPECT_EQ(one.path, file.string());
  EXPECT_EQ(read_file(file), "{\n  \"url\": \"" + one.url + "\",\n  \"token\": \"" + one.token + "\",\n  \"path\": \"" +
                                 file.string() + "\"\n}");
  EXPECT_EQ(mode_of(file), 0600u);

  // A second start replaces the file whatever its bits were, with a new port and token.
  fs::permissions(file, fs::perms::all);
  Started second(root);
  const ToolConnection& two = second.connection();
  EXPECT_NE(two.url, one.url);
  EXPECT_NE(two.token, one.token);
  EXPECT_EQ(json::parse(read_file(file)), json({{"url", two.url}, {"token", two.token}, {"path", file.string()}}));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);

  // The earlier token opens nothing on the new server.
  http::Client client;
  EXPECT_EQ(client.send(http::Request::get(two.url + "/health").bearer(one.token)).status, 401);
  EXPECT_EQ(client.send(http::Request::get(two.url + "/health").bearer(two.token)).status, 200);
}

TEST(ToolLoopbackServer, AStartThatCannotWriteItsFileFailsAndServesNothing) {
  test::TempDir tmp;
  fs::create_directories(tmp / "visuals-ipc.json");  // a folder where the file belongs
  RouteContext context;
  EXPECT_THROW(spawn_tool_loopback_server(tmp.path(), context, std::make_shared<RouteTable>()), Error);

  fs::path file_as_root = tmp / "plain";
  write_file_atomic(file_as_root, "x");
  EXPECT_THROW(spawn_tool_loopback_server(file_as_root, context, std::make_shared<RouteTable>()), Error);
}

TEST(ToolLoopbackServer, AnswersOnlyWithTheTokenCheckedBeforeAnyBody) {
  test::TempDir tmp;
  Started started(tmp.path());
  const ToolConnection& connection = started.connection();
  http::Client client;

  http::Response health = client.send(http::Request::get(connection.url + "/health").bearer(connection.token));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true,"service":"orvex-visuals-ipc"})");
  EXPECT_EQ(health.header("content-type"), "application/json");

  http::Response anonymous = client.send(http::Request::get(connection.url + "/health"));
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, R"({"error":"unauthorized"})");
  // Counted with the other refusals, not journaled on its own.
  EXPECT_EQ(started.server->refusals().total(), 1u);
  EXPECT_TRUE(started.sink->events().empty());

  // Without the token a request is refused from its head alone, whatever its body; with it,
  // bodies that the server cannot take are refused before routing and are not recorded.
  std::string over = "\"" + std::string(kDefaultBodyLimit - 1, 'a') + "\"";
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  for (const Case& bad : {Case{over, 413, R"({"error":"request body exceeds limit"})"},
                          Case{"{", 400, R"({"error":"request body must be JSON"})"}}) {
    http::Response wrong_token =
        client.send(http::Request::post(connection.url + "/v1/visuals").bearer("wrong").body(bad.body, "application/json"));
    EXPECT_EQ(wrong_token.status, 401);
    EXPECT_EQ(wrong_token.body, R"({"error":"unauthorized"})");
    http::Response refused = client.send(
        http::Request::post(connection.url + "/v1/visuals").bearer(connection.token).body(bad.body, "application/json"));
    EXPECT_EQ(refused.status, bad.status);
    EXPECT_EQ(refused.body, bad.reply);
  }
  EXPECT_EQ(started.server->refusals().total(), 3u);
  EXPECT_TRUE(started.sink->events().empty());

  // An unknown route is a failure with its diagnostic.
  http::Response unknown =
      client.send(http::Request::post(connection.url + "/v1/visuals/vis_0f3a9c2b7d1e4a/render")
                      .bearer(connection.token)
                      .json({{"visualId", "vis_0f3a9c2b7d1e4a"}}));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json(), json({{"error", "unsupported visuals IPC route POST /v1/visuals/vis_0f3a9c2b7d1e4a/render"}}));
  std::vector<diagnostics::DiagnosticEvent> recorded = started.sink->events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].details["operation"], "/v1/visuals/{id}/render");
  EXPECT_EQ(recorded[0].correlation.visual_id, "vis_0f3a9c2b7d1e4a");
}

TEST(ToolLoopbackServer, RefusesRequestsForAnotherHostOrFromAPageBeforeRouting) {
  test::TempDir tmp;
  Started started(tmp.path());
  const ToolConnection& connection = started.connection();
  const std::uint16_t port = started.server->server().port();
  const std::string bearer = "Authorization: Bearer " + connection.token + "\r\n";

  const std::vector<test::HeadCase> cases = test::own_host_cases(port, bearer);
  for (const test::HeadCase& c : cases) {
    test::RawReply reply = test::raw_exchange(port, "GET /health HTTP/1.1\r\n" + c.headers + "\r\n");
    EXPECT_EQ(reply.status, c.status) << c.headers;
  }
  EXPECT_TRUE(started.sink->events().empty()) << "a refused request reached the routes";
  EXPECT_EQ(started.server->refusals().total(), cases.size() - 1);
}


TEST(ToolLoopbackServer, AnswersAValidRequestWhileClientsWithoutTheTokenHoldConnections) {
  test::TempDir tmp;
  Started started(tmp.path());
  const ToolConnection& connection = started.connection();
  std::string host = connection.url.substr(std::string("http://").size());
  std::uint16_t port = started.server->server().port();

  // Well over the connection cap of each kind.
  auto attackers = test::hold_connections(port, host, "/v1/visuals", "/health");

  test::RawConnection valid(port);
  valid.send("GET /health HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + connection.token + "\r\n\r\n");
  test::RawReply reply = valid.read_reply(test::kAnswerUnderSiege);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true,"service":"orvex-visuals-ipc"})");
}

}  // namespace
}  // namespace orvex::ipc
