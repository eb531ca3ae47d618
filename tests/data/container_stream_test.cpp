// The rollout stream handshake: declared URLs and their resolution, the guards of authoritative
// runs, telemetry defaults, and the poll handshake against a fake container with its
// diagnostics.
#include "data/container_stream.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "core/http_client.h"
#include "core/json.h"
#include "support/errors.h"
#include "support/http_server.h"
#include "support/recording_diagnostics.h"

namespace orvex::data {
namespace {

using Json = nlohmann::json;

using test::error_message;
using diagnostics::DiagnosticEvent;
using diagnostics::Severity;

TEST(ContainerStream, DeclaredUrlsAreReadAndKeptOnTheContainer) {
  const Json descriptor = Json::parse(R"({"transports":{"sse":{"url":"/s"},"poll":{"url":""}}})");
  EXPECT_EQ(declared_sse_url(descriptor), "/s");
  EXPECT_EQ(error_message([&] { declared_poll_url(descriptor); }),
            "stream descriptor omitted transports.poll.url; refusing to guess /events");
  EXPECT_EQ(error_message([&] { declared_sse_url(Json::array()); }),
            "stream descriptor omitted transports.sse.url; refusing to guess /events");

  const std::string base = "http://10.0.0.5:8080/api/v1/";
  struct Case {
    std::string declared;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"/events", "http://10.0.0.5:8080/events"},
      {"poll?x=1", "http://10.0.0.5:8080/api/v1/poll?x=1"},
      {"http://10.0.0.5:8080/other", "http://10.0.0.5:8080/other"},
      {"http://127.0.0.1:9/poll", "http://127.0.0.1:9/poll"},
      {"http://localhost:9/poll", "http://localhost:9/poll"},
      {"http://10.0.0.6:8080/poll", "invalid declared poll URL"},   // another host
      {"https://10.0.0.5:8080/poll", "invalid declared poll URL"},  // another scheme is another origin
      {"file:///etc/passwd", "invalid declared poll URL"},
      {"http://[::1", "invalid declared poll URL"},
      // Look-alikes of the container's host resolve to what they name.
      {"http://\xEF\xBC\x91\xEF\xBC\x90.0.0.5:8080/poll", "http://10.0.0.5:8080/poll"},  // full-width "10"
      {"http://10.0.0.5.:8080/poll", "http://10.0.0.5:8080/poll"},
      {"http://0xa.0.0.5:8080/poll", "http://10.0.0.5:8080/poll"},
      {"http://167772165:8080/poll", "http://10.0.0.5:8080/poll"},
      {"http://10.0.0.5:8080@evil.com/poll", "invalid declared poll URL"},
      {"http://10.0.0.5.evil.com:8080/poll", "invalid declared poll URL"},
      {"//evil.com/poll", "invalid declared poll URL"},
      {"\\\\evil.com/poll", "invalid declared poll URL"},
      {"/\\evil.com/poll", "invalid declared poll URL"},
      // Relative references that only look absolute stay on the container.
      {"http:evil.com/poll", "http://10.0.0.5:8080/api/v1/evil.com/poll"},
      {"1http://evil.com/", "http://10.0.0.5:8080/api/v1/1http://evil.com/"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      got = resolve_declared_url(base, c.declared);
    } catch (const Error& e) {
      got = e.message();
      EXPECT_GT(e.links().size(), 1u) << "the reason lies beneath: " << c.declared;
    }
    EXPECT_EQ(got, c.result) << c.declared;
  }
  // A named host: full-width letters and other full stops are the same host, a trailing dot is not.
  const std::string named = "https://api.example.com/run/";
  EXPECT_EQ(resolve_declared_url(named, "https://\xEF\xBD\x81pi.example.com/poll"), "https://api.example.com/poll");
  EXPECT_EQ(resolve_declared_url(named, "https://api\xE3\x80\x82" "example.com/poll"), "https://api.example.com/poll");
  EXPECT_EQ(error_message([&] { resolve_declared_url(named, "https://api.example.com./poll"); }),
            "invalid declared poll URL");
  EXPECT_EQ(error_message([&] { resolve_declared_url(named, "https://api.example.com%2eevil.com/poll"); }),
            "invalid declared poll URL");
  EXPECT_EQ(error_message([] { resolve_declared_url("not a url", "/poll"); }), "invalid container base URL");
  EXPECT_EQ(error_message([] { resolve_declared_url("ftp://h/", "/poll"); }), "invalid container base URL");
}

TEST(ContainerStream, AuthoritativeRunsRefuseDefaults) {
  struct Case {
    std::string request;
    std::string result;
  };
  const std::vector<Case> instances = {
      {R"({"task_instance_id":"  t-7 ","seed":3})", "t-7"},
      {R"({"task_instance_id":"   ","seed":0})", "seed:0"},
      {R"({"seed":-3})", "seed:-3"},
      {R"({"seed":9223372036854775807})", "seed:9223372036854775807"},
      {R"({"seed":9223372036854775808})", "start requires task_instance_id or seed; the host does not default seed 0"},
      {R"({"seed":1.5})", "start requires task_instance_id or seed; the host does not default seed 0"},
      {R"({"seed":"4"})", "start requires task_instance_id or seed; the host does not default seed 0"},
  };
  for (const Case& c : instances) {
    std::string got;
    try {
      got = require_task_instance(json::parse_value(c.request));
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.result) << c.request;
  }

  const std::vector<Case> policies = {
      {R"({"policy_ref":{"harness":"isolated_policy_process"}})", test::kNoError},
      {R"({"policyRef":{"harness":"h","config":"c","more":1}})", test::kNoError},
      {R"({"policy_ref":null,"policyRef":{"harness":"h","config":"c"}})", "policy_ref must be an object"},
      {R"({})", "policy_ref { harness, config } is required; the host does not pick a recipe"},
      {R"({"policy_ref":{"harness":" ","config":"c"}})",
       "policy_ref.harness is required; the host does not pick a recipe"},
      {R"({"policy_ref":{"harness":"h","config":7}})",
       "policy_ref.config is required; the host does not default luna_med"},
  };
  for (const Case& c : policies) {
    EXPECT_EQ(error_message([&] { require_caller_policy_ref(json::parse_value(c.request)); }), c.result) << c.request;
  }
  EXPECT_EQ(require_caller_policy_ref(Json::parse(R"({"policy_ref":{"harness":" h ","config":"c"}})"))["harness"],
            " h ");

  const std::string auto_refused = "telemetry.transport=auto is forbidden on visual/authoritative eval runs";
  EXPECT_EQ(error_message([] { normalized_rollout_telemetry(Json{{"transport", "AUTO"}}); }), auto_refused);
  EXPECT_EQ(error_message([] { normalized_rollout_telemetry(Json(nullptr)); }), "telemetry must be an object");
  EXPECT_FALSE(refuse_auto_transport(authoritative_poll_telemetry()));
  EXPECT_EQ(refuse_auto_transport(Json{{"transport", "Auto"}})->message(), auto_refused);
  EXPECT_EQ(normalized_rollout_telemetry(Json{{"transport", "poll"}, {"frame", {{"enabled", false}}}}),
            Json::parse(R"({"enabled":true,"transport":"poll","retention":"run","detail":"standard",)"
                        R"("frame":{"enabled":false}})"));
  EXPECT_EQ(normalized_rollout_telemetry(std::nullopt)["frame"],
            Json::parse(R"({"enabled":true,"format":"png","every_n_steps":1})"));
}

TEST(ContainerStream, ReadySubscriptionsInPollReplies) {
  struct Case {
    std::string reply;
    bool ready;
  };
  const std::vector<Case> cases = {
      {R"({"events":[{"kind":"stream.subscribed","payload":{"ready":true}}]})", true},
      {R"({"kind":"stream.subscribed","ready":true})", false},
      {R"([{"kind":"stream.subscribed","ready":false,"payload":{"ready":true}}])", true},
      {R"([{"kind":"Stream.Subscribed","ready":true}])", false},
      {R"([{"kind":"stream.subscribed","ready":"true"}])", false},
      {R"({"events":{"x":1},"items":[{"kind":"stream.subscribed","ready":true}]})", true},
      {R"({"events":[],"envelopes":[{"kind":"stream.subscribed","ready":true}]})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(poll_has_stream_subscribed(Json::parse(c.reply)), c.ready) << c.reply;

  EXPECT_EQ(declared_stream_descriptor(Json::parse(R"({"stream":null})")), std::nullopt);
  EXPECT_EQ(declared_stream_descriptor(Json::parse(R"({"stream":{"id":"s"}})")), Json::parse(R"({"id":"s"})"));

  StreamDiagnostics plain;
  StreamDiagnostics first = StreamDiagnostics::with_rollout(plain, "r-1");
  EXPECT_EQ(first.correlation.rollout_id, "r-1");
  EXPECT_EQ(first.correlation.stream_id, "r-1");
  plain.correlation.stream_id = "s-9";
  EXPECT_EQ(StreamDiagnostics::with_rollout(plain, "r-2").correlation.stream_id, "s-9");
}

class HandshakeTest : public ::testing::Test {
 protected:
  HandshakeTest() : client_(http::ClientOptions{std::chrono::seconds(10)}) {
    emitter_.sink = sink_.service();
    emitter_.correlation.container_id = "ctr_1";
    emitter_.correlation.rollout_id = "r-1";
  }

  std::future<Json> start(const std::string& poll_url, const StreamDiagnostics& emitter) {
    return std::async(std::launch::async, [this, poll_url, emitter] {
      return wait_for_stream_subscribed(kStreamSubscribeTimeout, client_, poll_url, emitter, clock_);
    });
  }
  std::string outcome(std::future<Json>& pending) {
    std::optional<Error> failure = test::error_from([&] { pending.get(); });
    if (!failure) return "ok";
    chain_ = failure->chain();
    return failure->message();
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const test::RecordedRequest& r : fake_.requests()) out.push_back(r.target);
    return out;
  }

  test::HttpServer fake_;
  http::Client client_;
  ManualClock clock_;
  test::RecordingDiagnostics sink_;
  StreamDiagnostics emitter_;
  std::string chain_;
};

TEST_F(HandshakeTest, PollsUntilTheStreamReportsReady) {
  auto polls = std::make_shared<std::atomic<int>>(0);
  fake_.on("GET", "/streams/s1/poll", [polls](const test::RecordedRequest&) {
    return ++*polls == 1 ? test::Reply::json(200, R"({"events":[{"kind":"stream.opened"}]})")
                         : test::Reply::json(200, R"({"items":[{"kind":"stream.subscribed","ready":true}]})");
  });
  std::future<Json> pending = start(fake_.url("/streams/s1/poll?stream=s1"), emitter_);
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  clock_.advance(kStreamPollInterval);
  EXPECT_EQ(outcome(pending), "ok");

  EXPECT_EQ(targets(),
            (std::vector<std::string>{"/streams/s1/poll?stream=s1&after=0", "/streams/s1/poll?stream=s1&after=0"}));
  std::vector<DiagnosticEvent> got = sink_.events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].component, "container-stream");
  EXPECT_EQ(got[0].severity, Severity::info);
  EXPECT_EQ(got[0].event, "stream.subscribed");
  EXPECT_EQ(got[0].code, "stream_subscribed");
  EXPECT_EQ(got[0].message, "declared stream reached subscribed");
  EXPECT_FALSE(got[0].retryable);
  EXPECT_EQ(got[0].details, Json::parse(R"({"waited_ms":50})"));
  EXPECT_EQ(got[0].correlation.container_id, "ctr_1");
}

TEST_F(HandshakeTest, A503RefusesAtOnceWithOneDiagnostic) {
  fake_.on("GET", "/poll", test::Reply::json(503, R"({"events":[{"kind":"stream.subscribed","ready":true}]})"));
  std::future<Json> pending = start(fake_.url("/poll"), emitter_);
  EXPECT_EQ(outcome(pending), "refusing start: declared poll returned 503");
  EXPECT_EQ(targets().size(), 1u);
  std::vector<DiagnosticEvent> got = sink_.events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, "stream.poll.unavailable");
  EXPECT_EQ(got[0].code, "stream_interrupted");
  EXPECT_EQ(got[0].message, "declared poll authority returned 503");
  EXPECT_TRUE(got[0].retryable);
  EXPECT_EQ(got[0].details, Json::parse(R"({"status":503})"));

  // Without a diagnostics sink the handshake behaves the same and reports nothing.
  std::future<Json> silent = start(fake_.url("/poll"), StreamDiagnostics{});
  EXPECT_EQ(outcome(silent), "refusing start: declared poll returned 503");
  EXPECT_EQ(sink_.events().size(), 1u);
}

TEST_F(HandshakeTest, OtherFailuresNameThePollAndEmitNothing) {
  fake_.on("GET", "/missing", test::Reply::json(404, "{}"));
  fake_.on("GET", "/words", test::Reply::text(200, "not json"));
  fake_.on("GET", "/moved", test::Reply::redirect(302, fake_.url("/ready")));
  fake_.on("GET", "/ready", test::Reply::json(200, R"([{"kind":"stream.subscribed","ready":true}])"));

  std::future<Json> missing = start(fake_.url("/missing"), emitter_);
  EXPECT_EQ(outcome(missing), "poll declared transports.poll.url");
  EXPECT_NE(chain_.find("404 Not Found"), std::string::npos) << chain_;

  std::future<Json> moved = start(fake_.url("/moved"), emitter_);
  EXPECT_EQ(outcome(moved), "poll declared transports.poll.url");
  for (const std::string& target : targets()) EXPECT_FALSE(target.starts_with("/ready")) << "redirect followed";

  std::future<Json> words = start(fake_.url("/words"), emitter_);
  EXPECT_TRUE(outcome(words).starts_with("error decoding response body")) << chain_;

  std::future<Json> refused = start("http://127.0.0.1:1/poll", emitter_);
  EXPECT_EQ(outcome(refused), "poll declared transports.poll.url");
  EXPECT_TRUE(sink_.events().empty());
}

TEST_F(HandshakeTest, AStreamThatNeverSubscribesTimesOut) {
  fake_.on("GET", "/poll", test::Reply::json(200, R"({"events":[]})"));
  std::future<Json> pending = start(fake_.url("/poll"), emitter_);
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  clock_.advance(kStreamSubscribeTimeout);
  EXPECT_EQ(outcome(pending), "C1-08: refusing POST /rollouts; poll did not contain stream.subscribed with ready:true");
  EXPECT_EQ(targets().size(), 1u);
  std::vector<DiagnosticEvent> got = sink_.events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].severity, Severity::error);
  EXPECT_EQ(got[0].event, "stream.subscribe.timeout");
  EXPECT_EQ(got[0].code, "stream_subscribe_timeout");
  EXPECT_EQ(got[0].message, "declared stream never reached subscribed within 2000ms");
  EXPECT_TRUE(got[0].retryable);
  EXPECT_EQ(got[0].details, Json::parse(R"({"timeout_ms":2000})"));
}

TEST_F(HandshakeTest, ARequestInFlightIsAbandonedAtTheDeadline) {
  test::Reply slow = test::Reply::json(200, R"([{"kind":"stream.subscribed","ready":true}])");
  slow.delay = std::chrono::seconds(5);
  fake_.on("GET", "/poll", slow);
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(error_message([&] {
              wait_for_stream_subscribed(std::chrono::milliseconds(300), client_, fake_.url("/poll"), emitter_);
            }),
            "C1-08: refusing POST /rollouts; poll did not contain stream.subscribed with ready:true");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(4));
  ASSERT_EQ(sink_.events().size(), 1u);
  EXPECT_EQ(sink_.events()[0].details, Json::parse(R"({"timeout_ms":300})"));
}

}  // namespace
}  // namespace orvex::data
