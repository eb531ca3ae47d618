// Live visuals: polling a declared stream through the application against a stand-in poll
// endpoint on 127.0.0.1, the readiness request and its receipt, and the page's rendered
// observations.
#include <gtest/gtest.h>

#include "support/errors.h"
#include "support/http_server.h"
#include "support/recording_diagnostics.h"
#include "visual_registry/live_streams.h"
#include "visual_registry/registry_fixture.h"
#include "visual_registry/rendered_observations.h"

namespace orvex::visual_registry {
namespace {

using nlohmann::json;

// Covers live visuals from the declared stream URL to the page's report of what it drew. Polling
// tests declare URLs on a visual, answer them from a local HTTP server and compare the returned
// JSON, the request sent and the recorded diagnostic. Further tests check how poll and readiness
// requests are decoded, and how rendered observations are validated and the latest kept per
// visual. The diagnostics recorder and the server's request list grow during a test, so the order
// of polls and clears matters. Observations go through free functions, not the fixture's registry.
class StreamPollTest : public test::RegistryTest {
 protected:
  StreamPollTest() { registry_.attach_diagnostics(diagnostics_.service()); }

  // A visual in session "s-1" of run-less origin whose bindings declare `poll_urls`.
  visuals::VisualRecord live_visual(const std::vector<std::string>& poll_urls) {
    json slots = json::array();
    // The slots share a name and source and differ only in URL, so the URL alone tells them apart.
    // An empty list gives a visual that declares no streams.
    for (const std::string& url : poll_urls) {
      slots.push_back({{"slot", "stream"}, {"kind", "live_sse"}, {"source", "s1"}, {"poll_url", url}});
    }
    visuals::VisualCreateRequest request = note_request();
    request.session_id = "s-1";
    request.bindings = json{{"schemaVersion", "orvex.visual-bindings.v1"}, {"slots", slots}};
    return registry_.create(request).visual;
  }

  // The default of 7 for `after` is what the expected "after sequence 7" messages and details rely
  // on.
  json poll(const visuals::VisualRecord& visual, const std::string& url, std::uint32_t after = 7,
            std::uint16_t limit = 50) {
    return registry_.poll_stream({visual.id, url, after, limit});
  }

  /// The only diagnostic since the last call.
  diagnostics::DiagnosticEvent only_diagnostic() {
    // Reading also empties the recorder, so a test must call this after each poll it checks,
    // before the next one. When nothing was recorded the expectation fails and a default event is
    // returned, which avoids calling back() on an empty vector.
    std::vector<diagnostics::DiagnosticEvent> events = diagnostics_.events();
    diagnostics_.clear();
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? diagnostics::DiagnosticEvent{} : events.back();
  }

  test::RecordingDiagnostics diagnostics_;
  test::HttpServer endpoint_;
};

TEST_F(StreamPollTest, PageOfRowsWithTheHeldLimit) {
  const std::string url = endpoint_.url("/streams/poll") + "?stream=a";
  // The polled URL is declared second, so the lookup has to go past the first slot.
  const visuals::VisualRecord visual = live_visual({endpoint_.url("/other"), url});
  const json reply = json::parse(R"({"cursor":{"next":42,"high_water":40,"closed":true},"events":["a","b"]})");
  endpoint_.on("GET", "/streams/poll", test::Reply::json(200, reply.dump()));

  // A limit of 0 is accepted and sent as 1, and the reply comes back to the caller unchanged.
  EXPECT_EQ(poll(visual, url, 7, 0), reply);
  const diagnostics::DiagnosticEvent seen = only_diagnostic();
  EXPECT_EQ(seen.severity, diagnostics::Severity::debug);
  EXPECT_EQ(seen.component, "container-stream");
  EXPECT_EQ(seen.event, "stream.poll.closed");
  EXPECT_EQ(seen.code, "stream_poll_observed");
  EXPECT_EQ(seen.message, "polled 2 row(s) after sequence 7");
  EXPECT_FALSE(seen.retryable);
  EXPECT_EQ(seen.correlation.visual_id, visual.id);
  EXPECT_EQ(seen.correlation.visual_revision, 1);
  EXPECT_EQ(seen.correlation.session_id, "s-1");
  json details = seen.details;
  // The duration varies from run to run, so only its type is checked; it is then removed so the
  // rest can be compared as a whole, which also catches extra keys.
  EXPECT_TRUE(details["duration_ms"].is_number_integer());
  details.erase("duration_ms");
  // The limit reported is the 1 that was sent, not the 0 that was asked for.
  EXPECT_EQ(details, (json{{"after", 7}, {"limit", 1}, {"row_count", 2}, {"next", 42}, {"high_water", 40}, {"closed", true}}));

  // The limit sent is held to 1..500; the declared query stays in front.
  for (const auto& [asked, sent] : std::vector<std::pair<std::uint16_t, std::string>>{
           {500, "500"}, {501, "500"}, {65535, "500"}, {3, "3"}}) {
    poll(visual, url, 9, asked);
    // The declared URL already has a query, so the cursor and limit are joined to it with "&".
    // Asking for 501 after 9 gives "?stream=a&after=9&limit=500".
    EXPECT_EQ(endpoint_.requests().back().target, "/streams/poll?stream=a&after=9&limit=" + sent) << asked;
  }
  EXPECT_EQ(endpoint_.requests().front().target, "/streams/poll?stream=a&after=7&limit=1");
}

TEST_F(StreamPollTest, RowsAndCursorOfOtherReplyShapes) {
  const std::string url = endpoint_.url("/poll");
  const visuals::VisualRecord visual = live_visual({url});
  // Rows are counted from "events", or from "page.events" when the top level has no such key. A
  // top-level null still counts as present and hides the page's rows. The string "true" does not
  // close a stream, and a reply that is an array is passed through with no rows counted.
  const struct {
    const char* reply;
    const char* event;
    // Null means no row array was found, which the details keep apart from a count of zero, while
    // the message prints 0 for it.
    json row_count;
    const char* message;
  } cases[] = {
      {R"({"page":{"events":[1,2,3]},"cursor":{"closed":"true"}})", "stream.poll.page", 3,
       "polled 3 row(s) after sequence 7"},
      {R"({"cursor":{"next":1}})", "stream.poll.page", nullptr, "polled 0 row(s) after sequence 7"},
      {R"({"events":null,"page":{"events":[1]}})", "stream.poll.page", nullptr, "polled 0 row(s) after sequence 7"},
      {R"([1,2])", "stream.poll.page", nullptr, "polled 0 row(s) after sequence 7"},
  };
  for (const auto& c : cases) {
    endpoint_.on("GET", "/poll", test::Reply::json(200, c.reply));
    EXPECT_EQ(poll(visual, url), json::parse(c.reply)) << c.reply;
    const diagnostics::DiagnosticEvent seen = only_diagnostic();
    EXPECT_EQ(seen.event, c.event) << c.reply;
    EXPECT_EQ(seen.details["row_count"], c.row_count) << c.reply;
    EXPECT_EQ(seen.message, c.message) << c.reply;
  }
}

TEST_F(StreamPollTest, FailedFetches) {
  std::string refused_url;
  {
    // The server lives only inside this block. Its URL outlives it and then points at a port where
    // nothing of the test listens, so the connection is refused.
    test::HttpServer gone;
    refused_url = gone.url("/poll");
  }
  const std::string url = endpoint_.url("/poll");
  const std::string file_url = "file:///etc/hostname";
  // The refused and file URLs are declared as well, so these polls pass the declaration check and
  // fail in the fetch itself.
  const visuals::VisualRecord visual = live_visual({url, refused_url, file_url});
  // In these cases 503 and failures without a reported status are retryable, while 404 and 302 are
  // not. A 200 whose body cannot be used reports a null status. The oversized body is a valid
  // empty array padded with spaces, two bytes over the cap because of its brackets, so its size is
  // the only reason to reject it.
  const struct {
    const char* name;
    std::string url;
    std::optional<test::Reply> reply;
    json status;
    bool retryable;
  } cases[] = {
      {"not found", url, test::Reply::text(404, "gone"), 404, false},
      {"unavailable", url, test::Reply::text(503, "busy"), 503, true},
      {"redirect, not followed", url, test::Reply::redirect(302, endpoint_.url("/elsewhere")), 302, false},
      {"body not JSON", url, test::Reply::text(200, "<html>"), nullptr, true},
      {"body over the cap", url, test::Reply::json(200, "[" + std::string(kMaxPollReplyBytes, ' ') + "]"), nullptr,
       true},
      {"connection refused", refused_url, std::nullopt, nullptr, true},
      {"not http", file_url, std::nullopt, nullptr, true},
  };
  for (const auto& c : cases) {
    // The last two cases never reach this server, so they set no reply.
    if (c.reply) endpoint_.on("GET", "/poll", *c.reply);
    const std::string message = test::error_message([&] { poll(visual, c.url); });
    EXPECT_NE(message, test::kNoError) << c.name;
    const diagnostics::DiagnosticEvent seen = only_diagnostic();
    EXPECT_EQ(seen.severity, diagnostics::Severity::error) << c.name;
    EXPECT_EQ(seen.event, "stream.poll.failed") << c.name;
    EXPECT_EQ(seen.code, "stream_interrupted") << c.name;
    // The caller's error and the diagnostic must carry the same text.
    EXPECT_EQ(seen.message, message) << c.name;
    EXPECT_EQ(seen.retryable, c.retryable) << c.name;
    EXPECT_EQ(seen.details["status"], c.status) << c.name;
    EXPECT_EQ(seen.details["after"], 7) << c.name;
  }
  // The redirect target was never requested, which shows that the 302 was reported and not
  // followed.
  for (const auto& r : endpoint_.requests()) EXPECT_NE(r.path, "/elsewhere");
}

TEST_F(StreamPollTest, OnlyDeclaredUrlsArePolled) {
  const std::string url = endpoint_.url("/poll") + "?stream=a";
  const visuals::VisualRecord visual = live_visual({url});
  // A URL must equal a declared one exactly. An added parameter, a trailing slash, another letter
  // case or a dropped query each make it undeclared.
  for (const std::string& other : {url + "&x=1", endpoint_.url("/poll/") + "?stream=a", endpoint_.url("/POLL") + "?stream=a",
                                   endpoint_.url("/poll")}) {
    EXPECT_EQ(test::error_message([&] { poll(visual, other); }),
              "visual stream poll URL is not declared on this visual; the visual declares 1 live stream(s)")
        << other;
    const diagnostics::DiagnosticEvent seen = only_diagnostic();
    EXPECT_EQ(seen.code, "visual_binding_unresolved");
    EXPECT_EQ(seen.details, (json{{"declared_stream_count", 1}}));
  }
  const visuals::VisualRecord quiet = registry_.create(note_request()).visual;
  EXPECT_EQ(test::error_message([&] { poll(quiet, url); }),
            "visual stream poll URL is not declared on this visual; the visual declares 0 live stream(s)");
  // Drops the diagnostic left by the quiet visual's refusal, so the check below speaks only for
  // the missing visual, which records none.
  diagnostics_.clear();
  EXPECT_EQ(test::error_message([&] { registry_.poll_stream({"vis_missing", url, 0, 1}); }),
            "visual not found: vis_missing");
  EXPECT_TRUE(diagnostics_.events().empty());
  // No refused poll in this test reached the endpoint: the declaration is checked before anything
  // is sent.
  EXPECT_TRUE(endpoint_.requests().empty());
}

TEST(StreamRequests, DecodedStrictly) {
  const auto& poll = visual_stream_poll_request_spec();
  // A request may be an array in field order as well as an object. Both numbers here are the
  // largest their types hold; decoding accepts a limit of 65535, and the cut to 500 happens later,
  // when polling.
  const VisualStreamPollRequest read = poll.read(json::parse(R"(["vis_a","http://x/p",4294967295,65535])"));
  EXPECT_EQ(read.after, 4294967295u);
  EXPECT_EQ(read.limit, 65535);
  // One past the 16-bit limit, a negative number, a missing field, and arrays one item too short
  // or too long are all refused, not wrapped or filled in.
  for (const char* bad : {R"({"visualId":"v","pollUrl":"u","after":1,"limit":65536})",
                          R"({"visualId":"v","pollUrl":"u","after":-1,"limit":1})",
                          R"({"visualId":"v","pollUrl":"u","after":1})", R"(["v","u",1])", R"(["v","u",1,1,1])"}) {
    EXPECT_NE(test::error_message([&] { poll.read(json::parse(bad)); }), test::kNoError) << bad;
  }
  EXPECT_EQ(test::error_message([&] { poll.read(json::parse(R"({"visualId":"v","pollUrl":"u","limit":1})")); }),
            "missing field `after`");

  const auto& ready = visual_ready_request_spec();
  // In array form the optional digest may be null but its place must be present; the shorter array
  // below is refused.
  EXPECT_FALSE(ready.read(json::parse(R"(["v","run","t",1,2,null])")).template_digest);
  EXPECT_NE(test::error_message([&] { ready.read(json::parse(R"(["v","run","t",1,2])")); }), test::kNoError);
}

// Builds a valid observation by position, so the values must follow the order of the struct's
// fields.
RenderedVisualObservation observation(std::string visual_id, std::int64_t revision) {
  return {std::string(kRenderedObservationSchema), std::move(visual_id), revision, "sha256:b", "live", 3, 12, 40,
          false, std::nullopt, "2026-01-01T00:00:00Z"};
}

TEST(RenderedObservations, CheckedThenLatestKept) {
  // Each case starts from a valid observation and breaks one field, so the message can only come
  // from that field.
  const auto with = [](auto change) {
    RenderedVisualObservation o = observation("vis_obs_refused", 1);
    change(o);
    return o;
  };
  // The schema must match exactly, so even a trailing space is refused. Text made only of spaces
  // or tabs counts as empty, and revision 0 is not a revision.
  const struct {
    RenderedVisualObservation observation;
    std::string message;
  } refused[] = {
      {with([](auto& o) { o.schema_version = "orvex.rendered-visual-observation.v2"; }),
       "unsupported rendered visual observation schema"},
      {with([](auto& o) { o.schema_version += " "; }), "unsupported rendered visual observation schema"},
      {with([](auto& o) { o.visual_id = "  "; }), "rendered visual observation requires visual identity and revision"},
      {with([](auto& o) { o.rendered_revision = 0; }),
       "rendered visual observation requires visual identity and revision"},
      {with([](auto& o) { o.bindings_digest = ""; }),
       "rendered visual observation requires bindings and transport authority"},
      {with([](auto& o) { o.transport_state = " \t"; }),
       "rendered visual observation requires bindings and transport authority"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(test::error_message([&] { record_rendered_observation(c.observation); }), c.message);
  }
  // The refused reports that kept this id must have stored nothing, so the lookup still finds
  // none.
  EXPECT_EQ(test::error_message([] { rendered_observation("vis_obs_refused"); }),
            "no rendered observation is available for visual vis_obs_refused");

  // The later report wins even with a lower revision; the key is the id as sent.
  record_rendered_observation(observation("vis_obs", 5));
  RenderedVisualObservation lower = observation("vis_obs", 2);
  // An empty error string differs from no error, and the comparison below shows that it is kept as
  // sent.
  lower.error = "";
  record_rendered_observation(lower);
  EXPECT_EQ(rendered_observation("vis_obs"), lower);
  // Blanks matter when checking for an empty id but are not trimmed from the key, so the id
  // without its leading space finds nothing.
  record_rendered_observation(observation(" vis_obs_blank", 1));
  EXPECT_NO_THROW(rendered_observation(" vis_obs_blank"));
  EXPECT_NE(test::error_message([] { rendered_observation("vis_obs_blank"); }), test::kNoError);

  // Read from the page's object (error may be left out) and written with every key.
  const json page = {{"schemaVersion", kRenderedObservationSchema}, {"visualId", "v"}, {"renderedRevision", 1},
                     {"bindingsDigest", "b"}, {"transportState", "terminal"}, {"rolloutCount", 1},
                     {"renderedFrameCount", 2}, {"semanticEventCount", 3}, {"terminal", true},
                     {"observedAt", "t"}};
  const RenderedVisualObservation read = rendered_visual_observation_spec().read(page);
  // A missing error is read as absent and written back as an explicit null. Once that key is
  // removed, the output must equal the input.
  json written = read;
  EXPECT_TRUE(written.at("error").is_null());
  written.erase("error");
  EXPECT_EQ(written, page);
  // Only the error may be left out; without the observation time the whole report is refused.
  json without_time = page;
  without_time.erase("observedAt");
  EXPECT_EQ(test::error_message([&] { rendered_visual_observation_spec().read(without_time); }),
            "missing field `observedAt`");
}

}  // namespace
}  // namespace orvex::visual_registry
