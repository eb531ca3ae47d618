// The tool loopback server's routing, called directly: the bearer check, the input value from
// body or query, the choice of family and its unsupported-route answer, and the failure
// statuses.
#include "ipc/route_table.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/app_error.h"
#include "core/json.h"
#include "support/recording_diagnostics.h"

namespace orvex::ipc {
namespace {

using nlohmann::json;

// The router expects this token and request() sends it by default, so a test passes the bearer
// check unless it overrides the authorization.
constexpr const char* kToken = "gkiyy_fen_00000000-0000-4000-8000-000000000000";

using RecordingSink = test::RecordingDiagnostics;

// A null body stands for a request without one, which makes the router read the input from the
// query. Passing nullopt as authorization leaves the header out altogether.
JsonHttpRequest request(std::string method, std::string path, json body = nullptr,
                        std::optional<std::string> authorization = std::string("Bearer ") + kToken) {
  JsonHttpRequest out;
  out.method = std::move(method);
  out.path = std::move(path);
  out.body = std::move(body);
  out.authorization = std::move(authorization);
  return out;
}

// Calls the routing without a socket. Each test fills the table first; with an empty table a known
// family still answers, but only with its unsupported-route text.
struct Router {
  RouteTable table;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // This initializer calls into sink, and members are initialized in the order of their
  // declaration, so sink has to stay above context.
  RouteContext context{{}, nullptr, sink->service()};

  JsonHttpResponse route(const JsonHttpRequest& req) const { return table.route_request(context, kToken, req); }
  // Converts the reply to the plain json type, so that comparisons don't depend on the order of
  // its keys.
  json body(const JsonHttpRequest& req) const { return orvex::json::to_value(route(req).body); }
};

TEST(RouteTable, ChecksTheBearerTokenOnEveryRoute) {
  struct Case {
    std::optional<std::string> authorization;
    bool passes;
  };
  const std::string token = kToken;
  // Trailing blanks and tabs are ignored, but the scheme is case-sensitive and exactly one blank
  // may follow it. The token with an extra character and the token without its first one guard
  // against a comparison that accepts a mere prefix or suffix.
  const Case cases[] = {
      {"Bearer " + token, true},
      {"Bearer " + token + "  \t", true},
      {"bearer " + token, false},
      {"Bearer  " + token, false},
      {"Bearer " + token + "x", false},
      {"Bearer " + token.substr(1), false},
      {"Bearer", false},
      {"Token " + token, false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization.value_or("<none>"));
    EXPECT_EQ(bearer_matches(c.authorization, token), c.passes);
  }

  Router router;
  JsonHttpResponse refused = router.route(request("GET", "/health", json{{"visualId", "vis_1"}}, std::nullopt));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, json::parse(R"({"error":"unauthorized"})"));
  // With the token the same path succeeds and records nothing, so the single event counted below
  // belongs to the refusal.
  EXPECT_EQ(router.body(request("GET", "/health")), json({{"ok", true}, {"service", "orvex-visuals-ipc"}}));

  // The refusal is a failure diagnostic tied to the body's identifiers.
  std::vector<diagnostics::DiagnosticEvent> recorded = router.sink->events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].severity, diagnostics::Severity::warn);
  EXPECT_EQ(recorded[0].event, "mcp.request.failed");
  EXPECT_EQ(recorded[0].code, "mcp_request_failed");
  EXPECT_EQ(recorded[0].message, "unauthorized");
  EXPECT_FALSE(recorded[0].retryable);
  EXPECT_EQ(recorded[0].correlation.visual_id, "vis_1");
  EXPECT_EQ(recorded[0].details["operation"], "/health");
  EXPECT_EQ(recorded[0].details["status"], 401);
}

TEST(RouteTable, SendsEachPathToItsFamilyAndAnswersUnknownRoutesWithTheFamilysText) {
  Router router;
  struct Case {
    const char* method;
    const char* path;
    const char* error;
  };
  // No handler is registered, so every case ends in the text of its family. The query is not
  // repeated in that text, and the reports and containers families answer with the visuals wording
  // although route_family tells them apart below.
  const Case cases[] = {
      {"POST", "/health", "unsupported visuals IPC route POST /health"},
      {"PUT", "/v1/visuals", "unsupported visuals IPC route PUT /v1/visuals"},
      {"GET", "/v1/sessions/present", "unsupported visuals IPC route GET /v1/sessions/present"},
      {"POST", "/v1/review-window/resize", "unsupported visuals IPC route POST /v1/review-window/resize"},
      {"GET", "/v1/pluginsx", "unsupported plugin IPC route GET /v1/pluginsx"},
      {"DELETE", "/v1/plugins/optimizers", "unsupported plugin IPC route DELETE /v1/plugins/optimizers"},
      {"GET", "/v1/optimizers/runs?limit=2", "unsupported optimizer IPC route GET /v1/optimizers/runs"},
      {"POST", "/v1/traces/get", "unsupported trace IPC route POST /v1/traces/get"},
      {"GET", "/v1/diagnostics/nothing", "unknown diagnostics route GET /v1/diagnostics/nothing"},
      {"GET", "/v1/reports/r1", "unsupported visuals IPC route GET /v1/reports/r1"},
      {"POST", "/v1/report-seals", "unsupported visuals IPC route POST /v1/report-seals"},
      {"GET", "/v1/containers/c1/probe", "unsupported visuals IPC route GET /v1/containers/c1/probe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    JsonHttpResponse reply = router.route(request(c.method, c.path));
    EXPECT_EQ(reply.status, 400);
    // The expected JSON is joined by hand, which works as long as no text in the table needs
    // escaping.
    EXPECT_EQ(reply.body, json::parse(std::string(R"({"error":")") + c.error + "\"}"));
  }

  // The method takes part in the choice: GET on this path has a family of its own, while POST
  // falls through to visuals, the family for whatever nothing else claims.
  EXPECT_EQ(route_family("GET", "/v1/review-observations/vis_1"), RouteFamily::review_observations);
  EXPECT_EQ(route_family("POST", "/v1/review-observations/vis_1"), RouteFamily::visuals);
  EXPECT_EQ(route_family("POST", "/v1/sessions/present"), RouteFamily::session_presentation);
  EXPECT_EQ(route_family("GET", "/v1/reports/r1"), RouteFamily::reports);
  EXPECT_EQ(route_family("GET", "/v1/report-visibility-requests"), RouteFamily::reports);
  EXPECT_EQ(route_family("POST", "/v1/containers/c1/rollouts/start"), RouteFamily::containers);
  EXPECT_EQ(route_family("GET", "/v1/seals"), RouteFamily::visuals);
  // The match is on the bare prefix, not on a whole path segment, so the added "x" does not send
  // the path elsewhere.
  EXPECT_EQ(route_family("GET", "/v1/containersx"), RouteFamily::containers);
}

TEST(RouteTable, GivesHandlersTheBodyOrElseTheQueryAsInput) {
  Router router;
  std::vector<std::string> tried;
  // Handlers of one family are asked in the order they were added. An empty optional passes the
  // call on, and the first value returned becomes the reply.
  router.table.add(RouteFamily::traces, [&](const RouteCall& call) -> std::optional<json> {
    tried.push_back("first");
    return std::nullopt;  // not one of its routes
  });
  router.table.add(RouteFamily::traces, [&](const RouteCall& call) -> std::optional<json> {
    tried.push_back("second");
    return json{{"method", call.method}, {"path", call.path}, {"input", call.input}};
  });

  // The path reaches the handler without its query. A limit that reads as an integer becomes a
  // number, while the offset "x" stays text and is not refused here.
  EXPECT_EQ(router.body(request("GET", "/v1/traces?limit=5&offset=x&status=draft")),
            json({{"method", "GET"},
                  {"path", "/v1/traces"},
                  {"input", {{"limit", 5}, {"offset", "x"}, {"status", "draft"}}}}));
  // A body replaces the query as a whole and is not merged with it: the 9 wins over the 5. Only a
  // null body lets the query through, and with neither the input is an empty object, never null.
  EXPECT_EQ(router.body(request("POST", "/v1/traces/query?limit=5", json{{"limit", 9}}))["input"], json({{"limit", 9}}));
  EXPECT_EQ(router.body(request("POST", "/v1/traces/query?limit=5", nullptr))["input"], json({{"limit", 5}}));
  EXPECT_EQ(router.body(request("GET", "/v1/traces"))["input"], json::object());
  EXPECT_EQ(tried, (std::vector<std::string>{"first", "second", "first", "second", "first", "second", "first", "second"}));
}

TEST(RouteTable, ReadsTheQueryAsAnObjectOfTexts) {
  struct Case {
    std::optional<std::string_view> query;
    json expected;
  };
  // Only values are decoded, keys stay as sent, and the last of several equal keys wins. Only
  // limit and offset turn into numbers, and only if they fit: 9223372036854775808 is one more than
  // a signed 64-bit integer holds, so it stays text. A byte that is not valid UTF-8 becomes the
  // replacement character, since JSON strings must be UTF-8.
  const Case cases[] = {
      {std::nullopt, json::object()},
      {"", json::object()},
      {"a=1&&b", {{"a", "1"}, {"b", ""}}},
      {"a=1&a=2", {{"a", "2"}}},
      {"name=a%20b+c", {{"name", "a b c"}}},
      {"p=100%&q=%zz&r=%4", {{"p", "100%"}, {"q", "%zz"}, {"r", "%4"}}},
      {"k%20ey=v", {{"k%20ey", "v"}}},
      {"bad=%FF", {{"bad", "\xEF\xBF\xBD"}}},
      {"limit=-3&offset=%2B7", {{"limit", -3}, {"offset", 7}}},
      {"offset=+7", {{"offset", " 7"}}},  // "+" is a blank before it can be a sign
      {"limit=9223372036854775808&offset=1.5", {{"limit", "9223372036854775808"}, {"offset", "1.5"}}},
      {"limit=", {{"limit", ""}}},
      {"count=5", {{"count", "5"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query.value_or("<none>")));
    EXPECT_EQ(query_json(c.query), c.expected);
  }
}

struct PluginNotReadyForTest {
  std::string phase;
};

TEST(RouteTable, MapsFailuresToTheirStatuses) {
  Router router;
  // Returning nullopt leaves an error to the other mappings. The typed value is found even beneath
  // context added later, as the third failure below shows.
  router.table.add_failure_reply([](const Error& error) -> std::optional<JsonHttpResponse> {
    const PluginNotReadyForTest* refusal = error.find<PluginNotReadyForTest>();
    if (refusal == nullptr) return std::nullopt;
    JsonHttpResponse reply;
    reply.status = 409;
    reply.body = {{"code", "plugin_not_ready"}, {"phase", refusal->phase}};
    return reply;
  });
  // The position in this list is the request path, and the expected replies follow the same order.
  // The first case shows that a cause stays out of the reply, the second that added context
  // replaces the text but not the 401.
  std::vector<Error> failures = {
      Error("sessionId is required").caused_by(Error("deeper")),
      marker_error<Unauthorized>().context("plugin refused the caller"),
      Error::typed(PluginNotReadyForTest{"installing"}, "not ready").context("start plugin"),
  };
  // Paths such as "/0" match no other family and so reach visuals. The handler drops the slash and
  // throws the failure with that index.
  router.table.add(RouteFamily::visuals, [&](const RouteCall& call) -> std::optional<json> {
    throw failures.at(std::stoul(std::string(call.path.substr(1))));
  });
  struct Expected {
    int status;
    json body;
  };
  const Expected expected[] = {
      {400, {{"error", "sessionId is required"}}},
      {401, {{"error", "plugin refused the caller"}}},
      {409, {{"code", "plugin_not_ready"}, {"phase", "installing"}}},
  };
  for (std::size_t index = 0; index < failures.size(); ++index) {
    SCOPED_TRACE(index);
    JsonHttpResponse reply = router.route(request("GET", "/" + std::to_string(index)));
    EXPECT_EQ(reply.status, expected[index].status);
    EXPECT_EQ(orvex::json::to_value(reply.body), expected[index].body);
  }
  // The plugin refusal is recorded under its own code.
  ASSERT_GE(router.sink->events().size(), 3u);
  // One event per failed request puts the third failure at index 2.
  EXPECT_EQ(router.sink->events()[2].code, "plugin_not_ready");
}

}  // namespace
}  // namespace orvex::ipc
