// The hosted telemetry snapshot against a fake cloud backend on 127.0.0.1.
#include "usage/hosted_telemetry.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/error.h"
#include "core/json.h"
#include "support/errors.h"
#include "support/http_server.h"

namespace orvex::usage {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::Reply;

// The tests run the telemetry client against a loopback HTTP server and check what it sends,
// returns and reports as errors. metric writes one model's JSON, snapshot wraps it into a reply
// body and answer puts that body on the fixture's server. A test then calls model_performance_get,
// which takes JSON arguments, or fetch_model_performance, which takes the window as a number.
// Failures are compared by the text that error_message hands back, and the server's request list
// shows whether anything was sent.
constexpr std::string_view kPath = "/api/v1/usage/model-performance";

// One model's figures as the service writes them, with `change` applied.
std::string metric(const std::function<void(nlohmann::ordered_json&)>& change = {}) {
  nlohmann::ordered_json m = nlohmann::ordered_json::parse(
      R"({"model_id":"gpt-x","provider":"openai","sample_count":3,"input_tokens":10,"cached_input_tokens":2,)"
      R"("output_tokens":5,"total_tokens":15,"output_tps_p50":40.5,"output_tps_p95":80,"total_tpm_p50":900,)"
      R"("total_tpm_p95":1200,"latency_ms_p50":300,"latency_ms_p95":700})");
  // An empty std::function throws when called, so the default is skipped. The change works on the
  // parsed object and can erase, add or retype a field.
  if (change) change(m);
  return json::dump_compact(m);
}

// The models text is pasted in unparsed: "" gives an empty list, and two models need their own
// comma. The window is an int so that 70000, too large for 16 bits, can be written.
std::string snapshot(std::string models, int window = 60) {
  return R"({"window_minutes":)" + std::to_string(window) + R"(,"generated_at":"2026-03-01T00:00:00Z","models":[)" +
         models + "]}";
}

using test::error_message;

class HostedTelemetryTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, and backend reads the server's base URL, so the server
  // has to come first.
  HttpServer server;
  TelemetryBackend backend{server.base_url(), "key-123"};
  TelemetryOptions quick{std::chrono::milliseconds(500)};

  // Tests call this repeatedly on the same route and rely on the latest reply being the one
  // served.
  void answer(Reply reply) { server.on("GET", std::string(kPath), std::move(reply)); }
};

TEST_F(HostedTelemetryTest, AsksForTheClampedWindowWithTheKeyAndPassesTheAnswerOn) {
  // The reply's window of 15 matches no requested window, so a client that echoed the request
  // would be caught. The extra field must be ignored.
  answer(Reply::json(200, snapshot(metric([](auto& m) { m["unknown_extra"] = {1}; }), 15)));
  struct Case {
    nlohmann::json args;
    std::string base;
    std::string window;
  };
  // A missing or null window becomes 60, 0 is raised to 1 and 5000 is lowered to 1440. Trailing
  // slashes on the base must not reach the request target.
  const std::vector<Case> cases = {
      {nlohmann::json::object(), server.base_url(), "60"},
      {{{"windowMinutes", nullptr}}, server.base_url() + "/", "60"},
      {{{"windowMinutes", 0}}, server.base_url() + "//", "1"},
      {{{"windowMinutes", 1440}}, server.base_url(), "1440"},
      {{{"windowMinutes", 5000}}, server.base_url(), "1440"},
  };
  for (const auto& c : cases) {
    nlohmann::ordered_json page = model_performance_get({c.base, "key-123"}, c.args);
    auto request = server.requests().back();
    EXPECT_EQ(request.target, std::string(kPath) + "?window_minutes=" + c.window) << c.args;
    EXPECT_EQ(request.header("authorization"), "Bearer key-123");
    EXPECT_EQ(page["windowMinutes"], 15);  // the service's own window
  }
  nlohmann::ordered_json page = model_performance_get(backend, nlohmann::json::object());
  // Comparing the whole text fixes the field names, their order and the number types: 80 comes
  // back as 80.0, while counts stay integers.
  EXPECT_EQ(json::dump_compact(page),
            R"({"windowMinutes":15,"generatedAt":"2026-03-01T00:00:00Z","models":[{"modelId":"gpt-x",)"
            R"("provider":"openai","sampleCount":3,"inputTokens":10,"cachedInputTokens":2,"outputTokens":5,)"
            R"("totalTokens":15,"outputTpsP50":40.5,"outputTpsP95":80.0,"totalTpmP50":900.0,"totalTpmP95":1200.0,)"
            R"("latencyMsP50":300.0,"latencyMsP95":700.0}]})");
  // Clamping has limits: 5000 is lowered, but 70000 and -1, both outside 0 to 65535, are refused.
  EXPECT_THROW(model_performance_get(backend, {{"windowMinutes", 70000}}), Error);
  EXPECT_THROW(model_performance_get(backend, {{"windowMinutes", -1}}), Error);
}

TEST_F(HostedTelemetryTest, WithoutAKeyNothingIsAsked) {
  answer(Reply::json(200, snapshot("")));
  EXPECT_EQ(error_message([&] { fetch_model_performance({server.base_url(), std::nullopt}, 5); }),
            "Sign in to read Orvex Cloud model telemetry");
  // The same message for a different address shows that the missing key decides the outcome, not
  // the connection.
  EXPECT_EQ(error_message([&] { fetch_model_performance({"http://127.0.0.1:1", std::nullopt}, 5); }),
            "Sign in to read Orvex Cloud model telemetry");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HostedTelemetryTest, ErrorStatusesAreReportedWithTheStartOfTheBody) {
  // The redirect target would answer with a valid snapshot, so following it would make the call
  // succeed. The single recorded request confirms that it is not followed.
  answer(Reply::redirect(302, server.url("/elsewhere")));
  server.on("GET", "/elsewhere", Reply::json(200, snapshot("")));
  EXPECT_EQ(error_message([&] { fetch_model_performance(backend, 5); }), "Orvex Cloud telemetry returned 302 Found: redirecting");
  EXPECT_EQ(server.requests().size(), 1u);

  std::string body;
  for (int i = 0; i < 500; ++i) body += "é!";  // 1000 characters, 1500 bytes
  answer(Reply::text(500, body));
  // 120 pairs are 240 characters but 360 bytes. The cut therefore counts characters; one at 240
  // bytes would leave only 80 pairs.
  std::string first_240;
  for (int i = 0; i < 120; ++i) first_240 += "é!";
  EXPECT_EQ(error_message([&] { fetch_model_performance(backend, 5); }),
            "Orvex Cloud telemetry returned 500 Internal Server Error: " + first_240);
}

TEST_F(HostedTelemetryTest, AnswersOfTheWrongShapeAreInvalid) {
  struct Case {
    std::string body;
    std::string error;
  };
  // In the first case one incomplete model spoils the whole answer, even beside a complete one.
  // The duplicate case needs a check during parsing, since a plain JSON object keeps one value per
  // name.
  const std::vector<Case> cases = {
      {snapshot(metric() + "," + metric([](auto& m) { m.erase("latency_ms_p95"); })), "missing field `latency_ms_p95`"},
      {R"({"windowMinutes":60,"generatedAt":"x","models":[]})", "missing field `window_minutes`"},
      {snapshot(metric(), 70000), "invalid value: integer `70000`, expected u16"},
      {R"({"window_minutes":60,"window_minutes":61,"generated_at":"x","models":[]})", "duplicate field `window_minutes`"},
      {snapshot(metric([](auto& m) { m["sample_count"] = -1; })), "invalid value: integer `-1`, expected u64"},
      {snapshot(metric([](auto& m) { m["input_tokens"] = 1.5; })), "invalid type: floating point `1.5`, expected u64"},
      {"not json", "expected value"},
  };
  for (const auto& c : cases) {
    answer(Reply::json(200, c.body));
    std::string message = error_message([&] { fetch_model_performance(backend, 5); });
    // rfind with position 0 tests for a prefix, so the message may continue after the expected
    // error.
    EXPECT_EQ(message.rfind("Invalid Orvex Cloud telemetry response: " + c.error, 0), 0u) << message;
  }
}

TEST_F(HostedTelemetryTest, UnreachableSlowAndStalledServices) {
  // A port nobody listens on.
  std::string closed_url;
  {
    // The inner scope destroys the server before the request is made, while its address stays in
    // closed_url.
    HttpServer gone;
    closed_url = gone.base_url();
  }
  const std::string unreachable = "Orvex Cloud telemetry could not be reached. Check Account → Orvex backend URL.";
  EXPECT_EQ(error_message([&] { fetch_model_performance({closed_url, "k"}, 5, quick); }), unreachable);

  Reply slow = Reply::json(200, snapshot(""));
  // Three seconds is far beyond the 500 ms in quick, and a reply this late is reported just like a
  // refused connection.
  slow.delay = 3s;
  answer(slow);
  EXPECT_EQ(error_message([&] { fetch_model_performance(backend, 5, quick); }), unreachable);

  Reply stalled;
  stalled.content_type = "application/json";
  // Here the answer has begun but its JSON is cut short, so the error is an invalid response, not
  // an unreachable service.
  stalled.chunks = {R"({"window_minutes":60,)"};
  stalled.hold_open = true;
  answer(stalled);
  std::string message = error_message([&] { fetch_model_performance(backend, 5, quick); });
  EXPECT_EQ(message.rfind("Invalid Orvex Cloud telemetry response: ", 0), 0u) << message;

  EXPECT_EQ(error_message([&] { fetch_model_performance({"ftp://127.0.0.1/", "k"}, 5, quick); })
                .rfind("Orvex Cloud telemetry request failed: ", 0),
            0u);
  // The key never travels in the clear to another machine: refused before any lookup.
  EXPECT_EQ(error_message([&] { fetch_model_performance({"http://telemetry.example.invalid", "k"}, 5, quick); }),
            "Orvex Cloud telemetry request failed: refusing to send the API key over plain http to "
            "http://telemetry.example.invalid");
}

}  // namespace
}  // namespace orvex::usage
