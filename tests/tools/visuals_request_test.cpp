// The visuals tool server's loopback request: where it finds the connection file, the exact
// bytes it sends, how it judges each kind of reply, its refusals and time limits, and a round
// trip through the desktop application's own tool loopback server.
#include "tools/visuals_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/json.h"
#include "fake_loopback.h"
#include "instance/instance.h"
#include "ipc/tool_loopback_server.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/outside_files.h"
#include "support/roots.h"
#include "support/temp_dir.h"

namespace orvex::tools::visuals {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using orvex::test::error_message;
using test::FakeLoopback;

// A connection file naming `url` and the token "tok", found through ORVEX_VISUALS_IPC_FILE.
struct Fixture {
  orvex::test::TempDir tmp;
  orvex::test::ScopedEnv env;
  // Built from tmp, so it has to stay declared after it: members are initialised in the order they
  // are declared.
  fs::path file = tmp / "ipc" / "visuals-ipc.json";

  explicit Fixture(const std::string& url) {
    env.set(kVisualsIpcFileVariable, file.string());
    point_at(url);
  }
  // Rewrites the connection file in place. A test can do this between two calls and the next call
  // follows the new address, because the file is read again for each one.
  void point_at(const std::string& url, const std::string& token = "tok") {
    orvex::test::spit(file, json({{"url", url}, {"token", token}, {"path", file.string()}, {"pid", 1}}).dump(2));
  }
};

// The head expected for a request. A request without a body still carries a Content-Type and a
// Content-Length of 0, so callers pass 0 for no body and the byte count otherwise.
std::string head(const std::string& request_line, std::uint16_t port, std::size_t length) {
  return request_line + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer tok\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

TEST(VisualsRequest, SendsExactlyTheHeadAndBody) {
  FakeLoopback server;
  Fixture fixture(server.url());
  // The lengths in the rows are counted by hand: {"limit":5,"search":"x"} is 24 bytes, with its
  // keys in sorted order and no spaces. No body gives length 0, while an empty object gives 2. A
  // path without a leading slash is not repaired: the request goes to "/".
  struct Case {
    std::string method, path;
    std::optional<json> body;
    std::string expected;
  } cases[] = {
      {"GET", "/v1/visuals/templates", std::nullopt, head("GET /v1/visuals/templates", server.port(), 0)},
      {"GET", "/v1/visuals", json{{"search", "x"}, {"limit", 5}},
       head("GET /v1/visuals", server.port(), 24) + R"({"limit":5,"search":"x"})"},
      {"POST", "/v1/visuals/vis%2Fa/archive", json::object(),
       head("POST /v1/visuals/vis%2Fa/archive", server.port(), 2) + "{}"},
      // The length counts bytes: "ö" is two.
      {"POST", "/v1/reports", json{{"title", "\u00f6"}}, head("POST /v1/reports", server.port(), 14) + "{\"title\":\"\u00f6\"}"},
      {"POST", "v1/no-slash", std::nullopt, head("POST /", server.port(), 0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request(c.method, c.path, c.body), json::object());
    // The whole raw request is compared, so a header added, dropped or moved in the client shows
    // up here.
    EXPECT_EQ(server.requests().back(), c.expected) << c.method << " " << c.path;
  }
}

TEST(VisualsRequest, FindsTheServerFromAnyUsualUrlForm) {
  FakeLoopback server;
  Fixture fixture(server.url());
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  // A trailing slash, a path, a missing scheme and a doubled scheme are all accepted, and only the
  // address and port are used.
  for (const std::string& url : std::vector<std::string>{"http://" + address + "/", "http://" + address + "/ignored/path",
                                                        address, "http://http://" + address}) {
    fixture.point_at(url);
    EXPECT_EQ(error_message([] { request("GET", "/health"); }), orvex::test::kNoError) << url;
  }
  EXPECT_EQ(server.requests().size(), 4u);
  // The heads are identical for all four forms, so a path in the file's URL is not put in front of
  // the request path.
  for (const std::string& sent : server.requests()) EXPECT_EQ(sent, head("GET /health", server.port(), 0));

  const std::string port = std::to_string(server.port());
  // The host must be a numeric address with a port. The name localhost is not looked up, https is
  // not stripped as http is, "01" is not accepted as a part of an address, and 65536 is one more
  // than the highest port.
  for (const std::string& url : std::vector<std::string>{"http://localhost:" + port, "https://127.0.0.1:" + port,
                                                        "http://127.0.0.1", "http://127.0.0.01:" + port,
                                                        "http://127.0.0.1:65536", ""}) {
    fixture.point_at(url);
    EXPECT_EQ(error_message([] { request("GET", "/health"); }), "invalid socket address syntax") << url;
  }
  // The token never leaves the machine, even when the file says otherwise.
  fixture.point_at("http://192.0.2.1:" + port);
  // This address is well formed, so it gets past the syntax check and is refused by the loopback
  // rule instead, hence the different message.
  EXPECT_EQ(error_message([] { request("GET", "/health"); }),
            "refusing to send a request to 192.0.2.1:" + port + ": not a loopback address");
  // Still the four requests from the first loop: none of the refused addresses led to one.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(VisualsRequest, JudgesTheReply) {
  FakeLoopback server;
  Fixture fixture(server.url());
  // The parser's own messages are taken from the parser, so the rows below check that they are
  // passed on unchanged without fixing their wording here.
  const std::string empty_input = error_message([] { orvex::json::parse_value(""); });
  const std::string not_json = error_message([] { orvex::json::parse_value("oops"); });
  // Makes sure the parser really does fail on empty input. If it did not, the 204 row would be
  // expecting the no-error text as its failure.
  ASSERT_NE(empty_input, orvex::test::kNoError);
  // Some rows fix limits and order. 299 is still a success and 300 is not. An error that is not a
  // string, such as 5, gives the whole body and not the detail beside it. The body is parsed
  // before the status is reported, so a 502 with "oops" gives the parser's message. A second blank
  // line ends the body, and the text after it is ignored.
  struct Case {
    std::string reply;
    std::optional<json> value;  // nullopt: the call fails with `failure`
    std::string failure;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n[1,2]", json{1, 2}, ""},
      {"HTTP/1.1 +201 Created\r\n\r\n{\"id\":\"r\"}\r\n\r\nafter a second blank line", json{{"id", "r"}}, ""},
      {"HTTP/1.1 401 Unauthorized\r\n\r\n{\"error\":\"unauthorized\"}", std::nullopt, "visuals IPC HTTP 401: unauthorized"},
      {"HTTP/1.1 404 Not Found\r\n\r\n{\"detail\":\"no visual\"}", std::nullopt, "visuals IPC HTTP 404: no visual"},
      {"HTTP/1.1 404 Not Found\r\n\r\n{\"error\":5, \"detail\":\"d\"}", std::nullopt,
       "visuals IPC HTTP 404: {\"error\":5, \"detail\":\"d\"}"},
      {"HTTP/1.1 500 Oops\r\n\r\n[\"x\"]", std::nullopt, "visuals IPC HTTP 500: [\"x\"]"},
      {"HTTP/1.1 299 Fine\r\n\r\nnull", json(nullptr), ""},
      {"HTTP/1.1 300 Multiple\r\n\r\n{}", std::nullopt, "visuals IPC HTTP 300: {}"},
      {"HTTP/1.1 204 No Content\r\n\r\n", std::nullopt, empty_input},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\noops", std::nullopt, not_json},
      {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n", std::nullopt, "empty visuals IPC response"},
      {"HTTP/1.1 OK\r\n\r\n{}", std::nullopt, "invalid visuals IPC HTTP status"},
      {"HTTP/1.1 70000 Big\r\n\r\n{}", std::nullopt, "invalid visuals IPC HTTP status"},
      {"", std::nullopt, "invalid visuals IPC HTTP status"},
      {"HTTP/1.1 200 OK\r\n\r\n\"\xff\"", std::nullopt, "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    server.reply_with(c.reply);
    // Asks whether the row has a value, not whether that value is null: the 299 row expects a JSON
    // null and is a success.
    if (c.value) {
      json got;
      EXPECT_EQ(error_message([&] { got = request("GET", "/x"); }), orvex::test::kNoError) << c.reply;
      EXPECT_EQ(got, *c.value) << c.reply;
    } else {
      EXPECT_EQ(error_message([] { request("GET", "/x"); }), c.failure) << c.reply;
    }
  }
}

TEST(VisualsRequest, ReportsAConnectionFileItCannotUse) {
  FakeLoopback server;
  Fixture fixture(server.url());

  fs::remove(fixture.file);
  EXPECT_EQ(error_message([] { request("GET", "/health"); }),
            "read visuals IPC " + fixture.file.string() + ": No such file or directory");

  orvex::test::spit(fixture.file, "{\n  \"url\": \"" + server.url() + "\"\n}");
  EXPECT_EQ(error_message([] { request("GET", "/health"); }), "missing field `token` at line 3 column 1");
  // A number is not turned into a string, so the token 5 is refused before anything is sent.
  orvex::test::spit(fixture.file, "{\"url\": \"" + server.url() + "\", \"token\": 5}");
  EXPECT_TRUE(error_message([] { request("GET", "/health"); }).starts_with("invalid type: integer `5`, expected a string"));
  EXPECT_TRUE(server.requests().empty());
}

// The connection file is read on every call, at a path the environment may name: whatever
// stands there instead of a small file fails the call at once, naming the file.
TEST(VisualsRequest, WhatStandsWhereTheConnectionFileIsExpectedFailsTheCallAtOnce) {
  FakeLoopback server;
  Fixture fixture(server.url());
  for (orvex::test::Planted kind : orvex::test::planted_kinds()) {
    // One byte over the limit: 64 << 10 is 65,536, so the size given is 65,537.
    orvex::test::plant(fixture.file, kind, (64 << 10) + 1);
    const std::string report =
        orvex::test::run_in_child([] { return error_message([] { request("GET", "/health"); }); });
    EXPECT_EQ(report, "read visuals IPC " + fixture.file.string() + ": " + orvex::test::planted_refusal(kind, 64 << 10))
        << orvex::test::planted_name(kind);
  }
  EXPECT_TRUE(server.requests().empty());
}

// Goes through the order of choice: the visuals variable first, then the data root variable, then
// the default data root. Only paths are compared, so none of these files has to exist.
TEST(VisualsRequest, LocatesTheConnectionFile) {
  orvex::test::ScopedEnv env;
  env.set(instance::kDataRootVariable, "/data/root");
  env.set(kVisualsIpcFileVariable, "/elsewhere/ipc.json");
  EXPECT_EQ(connection_file(), fs::path("/elsewhere/ipc.json"));
  env.set(kVisualsIpcFileVariable, "");
  EXPECT_EQ(connection_file(), fs::path(""));
  env.set(kVisualsIpcFileVariable, "/not/utf8/\xff");  // counts as unset
  EXPECT_EQ(connection_file(), fs::path("/data/root/visuals-ipc.json"));
  env.unset(kVisualsIpcFileVariable);
  // Setting the other variable must change nothing: the answer still comes from the data root.
  env.set(kDesktopIpcFileVariable, "/other/servers.json");  // not the visuals server's variable
  EXPECT_EQ(connection_file(), fs::path("/data/root/visuals-ipc.json"));
  env.unset(instance::kDataRootVariable);
  EXPECT_EQ(connection_file(), instance::data_root() / "visuals-ipc.json");
}

TEST(VisualsRequest, GivesUpOnAServerThatDoesNotAnswerOrIsNotThere) {
  FakeLoopback server;
  Fixture fixture(server.url());
  server.stay_silent();
  ExchangeLimits limits;
  // A short limit keeps the test quick, and the message repeats the limit that was in force.
  limits.io = std::chrono::milliseconds(200);
  EXPECT_EQ(error_message([&] { request("GET", "/slow", std::nullopt, limits); }), "read timed out after 200 ms");

  // A port where nothing listens any more.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is left at 0, so the system picks a free one and getsockname then tells which. The
  // socket never listens and is closed before the request, so the connection is refused at once
  // and no time limit has to run out.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  fixture.point_at("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  EXPECT_EQ(error_message([] { request("GET", "/health"); }), "Connection refused");
}

TEST(VisualsRequest, FailsTheCallOnAReplyOverTheLimit) {
  // Hides the function of the same name inside this test.
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // Builds a reply of exactly total bytes, head and both quotes included. The head is 19 bytes, so
  // a total of 4096 takes 4096 - 19 - 2 = 4075 letters.
  auto reply_of = [&](std::size_t total) { return head + "\"" + std::string(total - head.size() - 2, 'a') + "\""; };
  FakeLoopback server;
  Fixture fixture(server.url());

  // One byte more than the default limit of 16,777,216.
  server.reply_with(reply_of(16 * 1024 * 1024 + 1));
  EXPECT_EQ(error_message([] { request("GET", "/x"); }), "reply is larger than 16777216 bytes");

  ExchangeLimits limits;
  limits.max_reply_bytes = 4096;
  // Exactly at the limit passes and one byte more fails. The limit covers the whole reply, not
  // only its body.
  server.reply_with(reply_of(4096));
  EXPECT_EQ(error_message([&] { request("GET", "/x", std::nullopt, limits); }), orvex::test::kNoError);
  server.reply_with(reply_of(4097));
  EXPECT_EQ(error_message([&] { request("GET", "/x", std::nullopt, limits); }), "reply is larger than 4096 bytes");
}

TEST(VisualsRequest, TalksToTheDesktopsToolLoopbackServer) {
  orvex::test::TempDir tmp;
  orvex::test::ScopedEnv env;
  // With this variable unset the client looks under the data root, so the root set next must be
  // the same folder the server is started with.
  env.unset(kVisualsIpcFileVariable);
  env.set(instance::kDataRootVariable, (tmp / "data").string());

  auto routes = std::make_shared<ipc::RouteTable>();
  routes->add(ipc::RouteFamily::visuals, [](const ipc::RouteCall& call) -> std::optional<json> {
    // Returning nothing means this handler does not know the route. The server then answers 400,
    // which the "nothing" request below relies on.
    if (call.method != "POST" || call.path != "/v1/visuals/vis_1/echo") return std::nullopt;
    return json{{"input", call.input}};
  });
  auto server = ipc::spawn_tool_loopback_server(tmp / "data", ipc::RouteContext{}, routes);

  EXPECT_EQ(request("GET", "/health"), json({{"ok", true}, {"service", "orvex-visuals-ipc"}}));
  // Characters outside ASCII, a null and a nested object go out and come back, so a loss in either
  // direction breaks the comparison.
  json body = {{"title", "\u00f6 \u2014 t"}, {"n", 3}, {"nested", {{"b", 1}, {"a", nullptr}}}};
  EXPECT_EQ(request("POST", "/v1/visuals/vis_1/echo", body), json({{"input", body}}));
  EXPECT_EQ(error_message([] { request("POST", "/v1/visuals/vis_1/nothing"); }),
            "visuals IPC HTTP 400: unsupported visuals IPC route POST /v1/visuals/vis_1/nothing");

  // A stale token (an earlier start of the application) is refused by the server.
  ipc::ToolConnection connection = server->connection();
  // Only the file the client reads is changed. The running server keeps its own token, so the two
  // no longer match, and even the health route answers 401.
  connection.token += "x";
  orvex::test::spit(tmp / "data" / "visuals-ipc.json", orvex::json::dump_compact(connection.to_json()));
  EXPECT_EQ(error_message([] { request("GET", "/health"); }), "visuals IPC HTTP 401: unauthorized");
}

}  // namespace
}  // namespace orvex::tools::visuals
