// The six servers' loopback request: where each finds the connection file, what it adds to the
// body, how each judges the reply, the plugins server's own failure texts, and the limits every
// profile keeps (loopback addresses only, bounded reads).
#include "tools/desktop_request.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "fake_loopback.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/roots.h"
#include "support/temp_dir.h"

namespace orvex::tools {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using orvex::test::error_message;
using test::FakeLoopback;

// A connection file with the token "tok", named by ORVEX_DESKTOP_IPC_FILE; ORVEX_SESSION_ID unset.
struct Fixture {
  orvex::test::TempRoots roots;
  fs::path file = roots.root() / "desktop-ipc.json";

  explicit Fixture(const std::string& url) {
    env().set(kDesktopIpcFileVariable, file.string());
    env().unset(kVisualsIpcFileVariable);
    env().unset("ORVEX_SESSION_ID");
    orvex::test::spit(file, json({{"url", url}, {"token", "tok"}, {"path", file.string()}}).dump(2));
  }
  orvex::test::ScopedEnv& env() { return roots.env(); }
};

std::string reply(const std::string& status_line, const std::string& body) {
  return status_line + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The body bytes of the last request the fake server received.
std::string last_body(const FakeLoopback& server) {
  const std::string request = server.requests().back();
  return request.substr(request.find("\r\n\r\n") + 4);
}

TEST(DesktopRequest, DefaultBodyAndSessionReferenceFollowTheProfile) {
  FakeLoopback server;
  Fixture fixture(server.url());
  fixture.env().set("ORVEX_SESSION_ID", " s1 ");
  struct Case {
    const RequestProfile& profile;
    std::optional<json> body;
    std::string sent;
  } cases[] = {
      {optimizers_profile(), std::nullopt, ""},
      {containers_profile(), std::nullopt, ""},
      {traces_profile(), std::nullopt, R"({"sessionRef":" s1 "})"},
      {diagnostics_profile(), std::nullopt, R"({"sessionRef":" s1 "})"},
      {diagnostics_profile(), json{{"session_id", "other"}}, R"({"session_id":"other"})"},
      {traces_profile(), json{{"sessionRef", "mine"}}, R"({"sessionRef":"mine"})"},
      {traces_profile(), json(nullptr), "null"},
      {plugins_profile(), json{{"operation", "status"}}, R"({"operation":"status","sessionRef":" s1 "})"},
      {session_profile(), json{{"sessionId", "x"}}, R"({"sessionId":"x"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktop_request(c.profile, "POST", "/v1/x", c.body), json::object());
    const std::string request = server.requests().back();
    EXPECT_EQ(last_body(server), c.sent);
    EXPECT_NE(request.find("Content-Length: " + std::to_string(c.sent.size()) + "\r\n"), std::string::npos);
  }
  fixture.env().set("ORVEX_SESSION_ID", "   ");
  desktop_request(traces_profile(), "GET", "/v1/traces");
  EXPECT_EQ(last_body(server), "{}");
}

TEST(DesktopRequest, DiagnosticsAloneSkipsTheVisualsVariable) {
  FakeLoopback server;
  Fixture fixture(server.url());
  fixture.env().unset(kDesktopIpcFileVariable);
  fixture.env().set(kVisualsIpcFileVariable, fixture.file.string());
  EXPECT_EQ(desktop_request(traces_profile(), "GET", "/v1/traces"), json::object());
  // The diagnostics server looks in the data root, which holds no connection file.
  EXPECT_EQ(error_message([] { desktop_request(diagnostics_profile(), "POST", "/v1/diagnostics/status"); }),
            "No such file or directory");
  // A set but empty variable is the path, and the data root is not consulted.
  fixture.env().set(kDesktopIpcFileVariable, "");
  EXPECT_EQ(error_message([] { desktop_request(optimizers_profile(), "GET", "/v1/optimizers/runs"); }),
            "No such file or directory");
}

TEST(DesktopRequest, EachProfileJudgesTheReplyItsOwnWay) {
  FakeLoopback server;
  Fixture fixture(server.url());
  struct Case {
    const RequestProfile& profile;
    std::string reply;
    std::string expected;  // the result as compact JSON, or "!" and the failure text
  } cases[] = {
      {optimizers_profile(), reply("HTTP/1.1 404 Not Found", R"({"error":"no run"})"), R"({"error":"no run"})"},
      {containers_profile(), reply("HTTP/1.1 404 Not Found", R"({"error":"no run"})"), "!no run"},
      {containers_profile(), reply("HTTP/1.1 409 Conflict", R"({"code":"container_unhealthy","remediation":"probe"})"),
       R"(!{"code":"container_unhealthy","remediation":"probe"})"},
      {containers_profile(), reply("HTTP/1.1 500 Oops", " broken \n"), "!broken"},
      {containers_profile(), reply("HTTP/1.1 502 Bad", R"({"error":5})"), R"(!IPC status 502: {"error":5})"},
      {containers_profile(), reply("HTTP/1.1 +201 Created", "[1]"), "[1]"},
      {containers_profile(), reply("garbage", "{}"), "!malformed IPC status line"},
      {plugins_profile(), reply("HTTP/1.1 409 Conflict", R"({"error":"declined"})"),
       R"(!plugin IPC returned HTTP/1.1 409 Conflict: {"error":"declined"})"},
      {plugins_profile(), reply("HTTP/1.1 400 Bad Request", "  "),
       "!plugin IPC returned HTTP/1.1 400 Bad Request with an empty response body"},
      {plugins_profile(), "HTTP/1.1 200 OK", "!plugin IPC returned a malformed HTTP response: HTTP/1.1 200 OK"},
      {plugins_profile(), "", "!plugin IPC returned an empty HTTP response"},
      {diagnostics_profile(), "HTTP/1.1 200 OK", "!empty IPC response"},
      {traces_profile(), reply("HTTP/1.1 400 Bad Request", R"({"error":"trace_id required"})"),
       R"({"error":"trace_id required"})"},
  };
  for (const Case& c : cases) {
    server.reply_with(c.reply);
    std::string got;
    try {
      got = orvex::json::dump_compact(desktop_request(c.profile, "POST", "/v1/x", json::object()));
    } catch (const Error& error) {
      got = "!" + error.message();
    }
    EXPECT_EQ(got, c.expected) << c.reply;
  }
  // A 2xx reply that is not JSON fails with the reader's text; the plugins server says where.
  server.reply_with(reply("HTTP/1.1 200 OK", ""));
  EXPECT_NE(error_message([] { desktop_request(session_profile(), "POST", "/v1/x", json::object()); }), orvex::test::kNoError);
  EXPECT_TRUE(error_message([] { desktop_request(plugins_profile(), "POST", "/v1/x", json::object()); })
                  .starts_with("plugin IPC returned invalid JSON (HTTP/1.1 200 OK): "));
}

TEST(DesktopRequest, RefusesAnythingButLoopbackAndBoundsTheWait) {
  FakeLoopback server;
  Fixture fixture("http://10.1.2.3:80");
  EXPECT_EQ(error_message([] { desktop_request(traces_profile(), "GET", "/v1/traces"); }),
            "refusing to send a request to 10.1.2.3:80: not a loopback address");
  EXPECT_EQ(error_message([] { desktop_request(plugins_profile(), "POST", "/v1/plugins/manage", json::object()); }),
            "plugin IPC connect failed: refusing to send a request to 10.1.2.3:80: not a loopback address");
  orvex::test::spit(fixture.file, json({{"url", "http://localhost:1"}, {"token", "tok"}}).dump());
  EXPECT_EQ(error_message([] { desktop_request(traces_profile(), "GET", "/v1/traces"); }), "invalid socket address syntax");

  // A desktop application that takes the request and never answers fails the call.
  orvex::test::spit(fixture.file, json({{"url", server.url()}, {"token", "tok"}}).dump());
  server.stay_silent();
  RequestProfile quick = plugins_profile();
  quick.limits.io = std::chrono::milliseconds(200);
  EXPECT_EQ(error_message([&] { desktop_request(quick, "POST", "/v1/plugins/manage", json::object()); }),
            "plugin IPC response failed: read timed out after 200 ms");
  // Every profile keeps a read limit.
  for (const RequestProfile* profile : {&optimizers_profile(), &containers_profile(), &session_profile(),
                                        &diagnostics_profile(), &traces_profile()}) {
    EXPECT_GT(profile->limits.io.count(), 0);
  }
  EXPECT_EQ(plugins_profile().limits.io, std::chrono::seconds(75));
  // A prepared rollout's start may wait for two container sendings of 900 s each.
  EXPECT_GT(containers_profile().limits.io, std::chrono::seconds(2 * 900));
  EXPECT_GT(optimizers_profile().limits.io, std::chrono::seconds(2 * 900));
}

}  // namespace
}  // namespace orvex::tools
