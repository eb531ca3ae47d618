// Inference telemetry: the record reader, the stream's framing, the stream task against the
// fake daemon and the snapshot's failures.
#include <gtest/gtest.h>

#include "devure/fixture.h"
#include "devure/telemetry.h"
#include "support/errors.h"
#include "support/eventually.h"
#include "support/http_server.h"

namespace orvex::devure {
namespace {

using orvex::test::HttpServer;
using orvex::test::Reply;
using test::DevureWorld;
using test::RecordingWindow;
using namespace std::chrono_literals;

// The record goes through ordered_json so that the text keeps the order in which to_json adds the
// members. Plain nlohmann::json would sort the keys, and the exact string below would not match.
std::string written(const DevureInference& record) {
  nlohmann::ordered_json j;
  to_json(j, record);
  return j.dump();
}

TEST(DevureTelemetry, RecordsKeepEveryKnownValueAndRefuseMalformedOnes) {
  // An empty object is a valid record. Absent values are written as null, resident falls back to
  // false, and rolling is still an object with its twelve members.
  DevureInference empty = parse_inference("{}");
  EXPECT_EQ(written(empty),
            R"({"model":null,"resident":false,"residentBytes":null,"queueDepth":null,"queueCapacity":null,"active":null,)"
            R"("rolling":{"requestsCompleted":null,"requestsFailed":null,"requestsCancelled":null,"inputTokens":null,)"
            R"("outputTokens":null,"cachedTokens":null,"ttftP50Ms":null,"ttftP95Ms":null,"decodeTpsP50":null,)"
            R"("decodeTpsP95":null,"latencyP50Ms":null,"latencyP95Ms":null}})");

  // The unknown key extra is skipped, the phase is free text so that warp passes, the integer
  // queuedAt is read as 1.0, and ttftP50Ms may be null.
  DevureInference full = parse_inference(
      R"({"model": "m", "resident": true, "residentBytes": 5, "queueDepth": 1, "queueCapacity": 8, "extra": [1],
          "active": {"generationId": "g", "phase": "warp", "queuedAt": 1, "decodeTokensPerSecond": 12.5,
                     "promptTokens": 30},
          "rolling": {"requestsCompleted": 3, "ttftP50Ms": null}})");
  EXPECT_EQ(full.model, "m");
  EXPECT_EQ(full.queue_capacity, 8u);
  ASSERT_TRUE(full.active);
  EXPECT_EQ(full.active->phase, "warp");
  EXPECT_EQ(full.active->queued_at, 1.0);
  EXPECT_EQ(full.active->decode_tokens_per_second, 12.5);
  EXPECT_EQ(full.rolling.requests_completed, 3u);
  EXPECT_EQ(written(full).find("extra"), std::string::npos);

  // A missing resident passes but a null one does not. Counts must be written as plain integers,
  // so 1e3 fails like 1.5 although its value is whole. 4294967296 is 2^32, one more than 32
  // unsigned bits hold, and a repeated key is an error instead of the last value winning.
  for (const char* bad : {R"({"resident": null})", R"({"rolling": null})", R"({"active": {"promptTokens": 1.5}})",
                          R"({"residentBytes": 1e3})", R"({"queueDepth": 4294967296})", R"({"model": "a", "model": "b"})",
                          R"({"residentBytes": -1})", "not json"}) {
    EXPECT_THROW(parse_inference(bad), Error) << bad;
  }
}

TEST(DevureTelemetry, FramesCutTheStreamIntoEventPayloads) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::vector<std::string>> payloads;  // per chunk
  };
  // A blank line ends an event, so the second case, cut into three chunks, answers only when the
  // lone line break arrives. Several data lines are joined with a line break, and one space after
  // the colon is dropped, which turns two spaces before x into one. Comments, events without data
  // and empty data give no payload.
  const std::vector<Case> cases = {
      {{"data: {\"a\":1}\n\ndata: {\"b\":2}\n\n"}, {{"{\"a\":1}", "{\"b\":2}"}}},
      {{"data: {\"a\"", ":1}\n", "\n"}, {{}, {}, {"{\"a\":1}"}}},
      {{"data: {\"a\":1}\r\n\r\n"}, {{"{\"a\":1}"}}},
      {{"data: {\ndata: }\n\n"}, {{"{\n}"}}},
      {{"data:x\n\ndata: x\n\ndata:  x\n\n"}, {{"x", "x", " x"}}},
      {{": comment\n\nevent: e\nid: 1\nretry: 5\n\ndata: \n\n"}, {{}}},
      {{"data: \xC3", "\xA9\n\n"}, {{}, {"\xC3\xA9"}}},  // a character split between chunks stays whole
  };
  for (const Case& c : cases) {
    TelemetryFrames frames;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(frames.feed(c.chunks[i]), c.payloads[i]) << "chunk " << i << " of " << c.chunks[0];
    }
  }

  TelemetryFrames bounded(64);
  // The limit is 64 bytes and the unfinished line already has 106: 6 for "data: " and 100 for the
  // text. The tail in the next chunk must not surface as a payload of its own, and reading has to
  // recover with the event after it.
  EXPECT_TRUE(bounded.feed("data: " + std::string(100, 'x')).empty());
  EXPECT_TRUE(bounded.feed("yz\n\n").empty());  // the oversized event is lost
  EXPECT_EQ(bounded.feed("data: {}\n\n"), std::vector<std::string>{"{}"});
}

TEST(DevureTelemetry, StreamEmitsOneEventPerCompleteRecord) {
  DevureWorld world;
  // The records after the first are sent once the test has looked at what the first gave.
  const std::filesystem::path more = world.roots.root() / "send-more";
  // Chunks are counted from 0, so the gate holds back the fourth. It carries a comment, a [DONE]
  // marker and a record with a null resident before the good one; none of the three may become an
  // event.
  world.scenario({{"stream",
                   {{"chunks", {"data: {\"model\": \"m\", \"res", "ident\": true}\n", "\n",
                                ": keep-alive\n\ndata: [DONE]\n\ndata: {\"resident\": null}\n\ndata: {\"model\": \"n\"}\n\n"}},
                    {"chunk_delay_ms", 200},
                    {"gate", {{"before", 3}, {"file", more.string()}}},
                    {"hold_open", true}}}});
  auto manager = world.manager();
  ASSERT_TRUE(manager->ensure(world.resources));
  RecordingWindow window;
  manager->inference().start(window);
  manager->inference().start(window);  // one task only
  ASSERT_TRUE(window.wait_for(kInferenceEvent, 1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(window.of(kInferenceEvent).size(), 1u);  // the split event once, nothing before its end
  EXPECT_EQ(window.of(kInferenceEvent)[0]["model"], "m");
  EXPECT_EQ(window.of(kInferenceEvent)[0]["resident"], true);
  orvex::test::spit(more, "");
  ASSERT_TRUE(window.wait_for(kInferenceEvent, 2));
  EXPECT_EQ(window.of(kInferenceEvent)[1]["model"], "n");
  EXPECT_EQ(manager->inference().latest()->model, "n");

  manager->inference().stop();
  std::size_t connections = world.requests_to("GET", "/v1/orvex/inference/stream").size();
  // One connection shows that the second start opened no stream of its own and that the unreadable
  // payloads did not make the task reconnect.
  EXPECT_EQ(connections, 1u);
  std::size_t events = window.of(kInferenceEvent).size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(window.of(kInferenceEvent).size(), events);  // stopped means silent
  manager->inference().stop();                      // a second stop is harmless
}

TEST(DevureTelemetry, StreamReconnectsAfterFailuresAndSilentServers) {
  DevureWorld world;
  HttpServer server;
  server.on("GET", "/v1/orvex/inference/stream", Reply::json(503, "{}"));
  world.roots.env().set(kBaseUrlVariable, server.base_url());
  auto manager = world.manager();
  RecordingWindow window;
  manager->inference().start(window);
  EXPECT_TRUE(orvex::test::eventually([&] { return server.requests().size() >= 3; }));
  // No key yet: asked all the same, with an empty token (the blank after "Bearer" is not kept
  // on the wire).
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer");
  EXPECT_EQ(server.requests()[0].header("accept"), "text/event-stream");

  // A stream that goes quiet is given up after the idle limit and opened again.
  Reply quiet;
  // The reply holds one record and then stays open without sending more. One connection therefore
  // gives one event, and the second event has to come from a new connection. The 8 seconds below
  // must outlast the idle limit and the pause before reconnecting.
  quiet.chunks = {"data: {\"model\": \"q\"}\n\n"};
  quiet.hold_open = true;
  server.on("GET", "/v1/orvex/inference/stream", quiet);
  ASSERT_TRUE(window.wait_for(kInferenceEvent, 2, 8s));
  manager->inference().stop();
  EXPECT_TRUE(window.of(kInferenceEvent).size() >= 2u);
}

TEST(DevureTelemetry, SnapshotAsksTheServerEveryTime) {
  DevureWorld world;
  HttpServer server;
  world.roots.env().set(kBaseUrlVariable, server.base_url() + "/");
  auto manager = world.manager();
  const std::string base = server.base_url();
  server.on("GET", "/v1/orvex/inference", Reply::json(200, R"({"model": "m", "resident": true})"));
  EXPECT_EQ(manager->inference().snapshot().model, "m");
  EXPECT_EQ(manager->inference().latest()->model, "m");

  // latest() holds a good record by now, but the failed request is reported instead of being
  // covered by it.
  server.on("GET", "/v1/orvex/inference", Reply::json(503, "{}"));
  EXPECT_EQ(orvex::test::error_chain([&] { manager->inference().snapshot(); }), "Devure inference telemetry returned 503");
  server.on("GET", "/v1/orvex/inference", Reply::text(200, "telemetry"));
  EXPECT_EQ(orvex::test::error_chain([&] { manager->inference().snapshot(); }),
            "Devure inference telemetry returned an unreadable payload");

  const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_port());
  // The manager was built with the other address, so this step relies on the variable being read
  // again for the snapshot.
  world.roots.env().set(kBaseUrlVariable, closed);
  EXPECT_EQ(orvex::test::error_chain([&] { manager->inference().snapshot(); }),
            "Devure inference telemetry is unreachable at " + closed);
}

}  // namespace
}  // namespace orvex::devure
