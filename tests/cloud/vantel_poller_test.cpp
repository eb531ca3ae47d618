// The poll task of a bound research-agent runtime: the cursor's rules for new, replayed, missing
// and reused events, the retry delays, and the task itself against the fake runtime on a manual
// clock (a gap or a refused key stops it, a 503 keeps it retrying with doubling delays).
#include "cloud/vantel/poller.h"

#include <gtest/gtest.h>

#include "cloud/vantel/client.h"
#include "support/errors.h"
#include "support/eventually.h"
#include "vantel_fake.h"

namespace orvex::cloud::vantel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using orvex::test::error_message;
using orvex::test::eventually;
using orvex::test::kNoError;
using test::FakeVantel;
using test::RecordedRequest;
using test::Reply;

std::vector<VantelEvent> page(const std::string& runtime, std::vector<std::uint64_t> sequences,
                              const std::string& id_prefix = "ev-") {
  std::vector<VantelEvent> out;
  for (std::uint64_t sequence : sequences) {
    out.push_back(vantel_event_spec().read(
        test::event_json(runtime, sequence, "k", Json::object(), false, id_prefix + std::to_string(sequence))));
  }
  return out;
}

std::vector<std::uint64_t> sequences(const std::vector<NormalizedVantelEvent>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& event : events) out.push_back(event.sequence);
  return out;
}

TEST(VantelCursor, NewEventsAdvanceItReplaysAreSkippedAndGapsReuseAndDriftStopIt) {
  CursorState cursor("rt", 4);
  EXPECT_EQ(sequences(cursor.ingest(page("rt", {5, 6, 7}))), (std::vector<std::uint64_t>{5, 6, 7}));
  EXPECT_EQ(cursor.cursor(), 7u);
  EXPECT_TRUE(cursor.ingest(page("rt", {5, 6, 7})).empty());
  EXPECT_EQ(sequences(cursor.ingest(page("rt", {6, 7, 8}))), (std::vector<std::uint64_t>{8}));

  EXPECT_EQ(error_message([&] { cursor.ingest(page("rt", {10})); }), "Vantel event sequence gap after 8");
  // An old event of another runtime is an error, not a skip.
  EXPECT_EQ(error_message([&] { cursor.ingest(page("other", {3})); }), "Vantel event runtime identity drifted");
  // What was accepted before a failure stays accepted.
  EXPECT_EQ(error_message([&] { cursor.ingest(page("rt", {9, 11})); }), "Vantel event sequence gap after 9");
  EXPECT_EQ(cursor.cursor(), 9u);
}

TEST(VantelCursor, AnIdIsRememberedForTheLast4096Events) {
  CursorState cursor("rt", 0);
  std::vector<std::uint64_t> first(4106);
  for (std::uint64_t i = 0; i < first.size(); ++i) first[i] = i + 1;
  cursor.ingest(page("rt", first));
  EXPECT_EQ(error_message([&] { cursor.ingest(page("rt", {4107}, "new-")); }), kNoError);
  // The id of the event ten back is still remembered.
  std::vector<VantelEvent> reused = page("rt", {4108});
  reused[0].event_id = "ev-4097";
  EXPECT_EQ(error_message([&] { cursor.ingest(reused); }), "Vantel event id was reused");
  // The id of the first event is out of the window: accepted again.
  reused[0].event_id = "ev-1";
  EXPECT_EQ(sequences(cursor.ingest(reused)), (std::vector<std::uint64_t>{4108}));
}

TEST(VantelBackoff, DelaysDoubleToTheCapWithUpToAFifthOfJitterAndStartOverAfterAReset) {
  Backoff backoff(1000ms, 15000ms);
  const std::vector<std::int64_t> floors = {1000, 2000, 4000, 8000, 15000, 15000};
  for (std::size_t i = 0; i < floors.size(); ++i) {
    auto [attempt, delay] = backoff.next();
    EXPECT_EQ(attempt, i + 1);
    EXPECT_GE(delay.count(), floors[i]);
    EXPECT_LE(delay.count(), floors[i] + floors[i] / 5);
  }
  backoff.reset();
  auto [attempt, delay] = backoff.next();
  EXPECT_EQ(attempt, 1u);
  EXPECT_LE(delay.count(), 1200);

  Backoff tiny(4ms, 4ms);
  EXPECT_EQ(tiny.next().second, 4ms);  // below 5 ms: no jitter
}

// A poll task of the fake's async runtime on a manual clock, its updates read by the test.
struct PollHarness {
  FakeVantel fake;
  ManualClock clock;
  VantelPoller poller{clock};
  PollUpdates::Receiver updates;
  PollConfig config = provider_poll_config();

  bool start(std::uint64_t cursor = 0) {
    auto [sender, receiver] = PollUpdates::bounded(64);
    updates = std::move(receiver);
    return poller.ensure("ses", VantelClient::connect(fake.base_url(), test::kKey), PollTarget{RuntimeKind::Async, "async-1"},
                         config, cursor, std::move(sender));
  }

  PollUpdate next() {
    Recv<PollUpdate> update = updates.recv_for(10s);
    if (!update) {
      ADD_FAILURE() << "no update";
      return PollUpdate{PollUpdate::Stopped{"(no update)"}};
    }
    return std::move(*update);
  }

  template <class T>
  T next_as() {
    PollUpdate update = next();
    const T* value = std::get_if<T>(&update.value);
    if (!value) {
      ADD_FAILURE() << "another update, variant " << update.value.index();
      return T{};
    }
    return *value;
  }
};

TEST(VantelPoller, AGapInTheStreamStopsTheTaskWithTheGapsText) {
  PollHarness h;
  h.config.page_limit = 3;  // a full page: the tick reads on at once
  Json first = {test::event_json("async-1", 1, "k", {}, true), test::event_json("async-1", 2, "k", {}, true),
                test::event_json("async-1", 3, "k", {}, true)};
  Json second = {test::event_json("async-1", 5, "k", {}, true)};
  h.fake.queue("async/events", {Reply::json(200, first.dump()), Reply::json(200, Json{{"events", second}}.dump())});
  ASSERT_TRUE(h.start());

  auto events = h.next_as<PollUpdate::Events>();
  EXPECT_EQ(sequences(events.events), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(events.cursor, 3u);
  EXPECT_EQ(events.events[0].payload["vantel"]["runtimeKind"], "async");
  EXPECT_EQ(h.next_as<PollUpdate::Stopped>().reason, "Vantel protocol error: Vantel event sequence gap after 3");
  EXPECT_TRUE(eventually([&] { return !h.poller.running("ses"); }));
  EXPECT_EQ(h.updates.recv_for(2s).status(), RecvStatus::closed);  // nothing more, and the task let go
  auto reads = h.fake.requests_to("async/events");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1].target, "/tmq/research-vantel/async/events?after_sequence=3&limit=3");
}

TEST(VantelPoller, Transient503sRetryWithDoublingDelaysUntilATickSucceeds) {
  PollHarness h;
  h.fake.queue("async/events", std::vector<Reply>(6, Reply::json(503, R"({"detail": "warming up"})")));
  ASSERT_TRUE(h.start());

  const std::vector<std::uint64_t> floors = {1000, 2000, 4000, 8000, 15000, 15000};
  for (std::size_t i = 0; i < floors.size(); ++i) {
    auto retry = h.next_as<PollUpdate::Retry>();
    EXPECT_EQ(retry.attempt, i + 1);
    EXPECT_EQ(retry.message, "Vantel HTTP 503: warming up");
    EXPECT_GE(retry.delay_ms, floors[i]);
    EXPECT_LE(retry.delay_ms, floors[i] + floors[i] / 5);
    ASSERT_TRUE(h.clock.wait_for_waiters(1));
    h.clock.advance(std::chrono::milliseconds(retry.delay_ms - 1));
    EXPECT_EQ(h.updates.recv_for(50ms).status(), RecvStatus::timed_out) << "the task waited the whole delay";
    h.clock.advance(1ms);
  }
  // The service is back: a tick succeeds (the projection comes), and the count starts over.
  EXPECT_EQ(h.next_as<RuntimeProjection>().async_runtime_id, "async-1");
  h.fake.queue("async/events", {Reply::json(500, "{}")});
  ASSERT_TRUE(h.clock.wait_for_waiters(1));
  h.clock.advance(900ms);
  EXPECT_EQ(h.next_as<PollUpdate::Retry>().attempt, 1u);
}

TEST(VantelPoller, ARefusedKeyStopsTheTaskAndASecondEnsureWaitsForItsEnd) {
  PollHarness h;
  h.fake.queue("async/events", {Reply::json(200, "[]")});
  h.fake.queue("async", {Reply::json(200, R"({"status": "ready", "state_generation": 1, "async_runtime_id": "async-1"})")});
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.next_as<RuntimeProjection>().status, "ready");
  PollUpdates::Receiver first = std::move(h.updates);
  EXPECT_FALSE(h.start());  // still running: nothing new starts

  h.fake.queue("async/events", {Reply::json(401, R"({"detail": "expired"})")});
  ASSERT_TRUE(h.clock.wait_for_waiters(1));
  h.clock.advance(900ms);
  Recv<PollUpdate> stopped = first.recv_for(10s);
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(std::holds_alternative<PollUpdate::Stopped>(stopped->value));
  EXPECT_EQ(std::get<PollUpdate::Stopped>(stopped->value).reason, "authentication_failed");
  EXPECT_TRUE(eventually([&] { return !h.poller.running("ses"); }));

  const std::size_t before = h.fake.server.requests().size();
  EXPECT_TRUE(h.start(3));  // the ended task is replaced, from the cursor given
  EXPECT_TRUE(h.fake.server.wait_for_requests(before + 1, 10s));
  EXPECT_EQ(h.fake.requests_to("async/events").back().target,
            "/tmq/research-vantel/async/events?after_sequence=3&limit=500");
}

TEST(VantelPoller, ShutdownEndsTasksInTheMiddleOfALongRetryWait) {
  PollHarness h;
  h.config.backoff_base = 15000ms;
  h.fake.queue("async/events", {Reply::json(503, "{}")});
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.next_as<PollUpdate::Retry>().attempt, 1u);
  ASSERT_TRUE(h.clock.wait_for_waiters(1));
  h.poller.shutdown();  // returns without the clock moving
  EXPECT_FALSE(h.poller.running("ses"));
  EXPECT_EQ(h.updates.recv_for(2s).status(), RecvStatus::closed);
}

}  // namespace
}  // namespace orvex::cloud::vantel
