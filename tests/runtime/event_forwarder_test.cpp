/*
 * Checks how committed events become events on the page: each one goes out as runtime:event,
 * wrapped with its origin, and a visual.show goes out a second time by itself. The first tests
 * call the forwarding functions directly, the later ones run the task that the runtime spawns.
 * Forwarding ends when the last sender is gone, so a test stops it by dropping the sender or the
 * runtime, then reads what the page recorded.
 */
#include "runtime/event_forwarder.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "runtime/core_runtime.h"
#include "support/page_events.h"
#include "support/roots.h"

namespace orvex::runtime {
namespace {

using storage::AppEvent;
using storage::EventBroadcast;
using storage::EventSource;

using test::RecordingPage;

// The id and payload follow from the sequence, so 7 gives "evt_7" and {"n":7}, and the fixed time
// keeps the text the same on every run.
AppEvent event_of(EventSource source, std::string kind, std::int64_t sequence = 1) {
  AppEvent event;
  event.sequence = sequence;
  event.event_id = "evt_" + std::to_string(sequence);
  event.source = source;
  event.kind = std::move(kind);
  event.payload = {{"n", sequence}};
  event.created_at = "2026-01-02T03:04:05+00:00";
  return event;
}

// The event's JSON as it stands alone; the tests build the wrapped form around this same text, key
// order included.
std::string bare(const AppEvent& event) {
  nlohmann::ordered_json j;
  to_json(j, event);
  return json::dump_compact(j);
}

TEST(EventForwarder, TagsEachEventWithItsOrigin) {
  struct Case {
    EventSource source;
    const char* kind;
    const char* origin;
  };
  // The origin is "provider" only for a Codex event that is not one of the desktop's own kinds.
  // The source alone does not decide it, as session.created shows, nor does the kind, as
  // turn/completed from System shows.
  const Case cases[] = {
      {EventSource::Codex, "turn/completed", "provider"}, {EventSource::Codex, "session.created", "desktop"},
      {EventSource::Codex, "message.created", "desktop"}, {EventSource::Codex, "approval.requested", "desktop"},
      {EventSource::System, "turn/completed", "desktop"}, {EventSource::Visual, "item/started", "desktop"},
  };
  for (const Case& c : cases) {
    RecordingPage page;
    AppEvent event = event_of(c.source, c.kind);
    forward_event(page, event);
    auto emits = page.events();
    ASSERT_EQ(emits.size(), 1u) << c.kind;
    EXPECT_EQ(emits[0].first, "runtime:event");
    EXPECT_EQ(emits[0].second, std::string(R"({"origin":")") + c.origin + R"(","payload":)" + bare(event) + "}")
        << c.kind;
  }
}

TEST(EventForwarder, OnlyTheExactVisualShowKindAlsoShowsTheVisual) {
  RecordingPage page;
  AppEvent show = event_of(EventSource::Visual, "visual.show");
  forward_event(page, show);
  auto emits = page.events();
  ASSERT_EQ(emits.size(), 2u);
  EXPECT_EQ(emits[0].first, "runtime:event");
  EXPECT_EQ(emits[1].first, "visual:show");
  // The second emit carries the bare event, without the origin wrapper.
  EXPECT_EQ(emits[1].second, bare(show));

  // Near misses in case, spacing, length and separator, among them the page event's own name, give
  // the one ordinary emit.
  for (const char* kind : {"Visual.show", "visual.show ", "visual.shown", "visual_show", "visual:show", ""}) {
    RecordingPage other;
    forward_event(other, event_of(EventSource::Visual, kind));
    EXPECT_EQ(other.events().size(), 1u) << '"' << kind << '"';
  }
}

TEST(EventForwarder, AFailedEmitNeitherStopsTheForwarderNorTheSecondEvent) {
  RecordingPage page;
  page.refuse("runtime:event");
  auto [sender, receiver] = EventBroadcast::create(kEventCapacity);
  sender.send(event_of(EventSource::Visual, "visual.show", 1));
  sender.send(event_of(EventSource::System, "runtime.ready", 2));
  // Dropping the only sender closes the channel behind the two queued events; otherwise the next
  // call, made on this thread, would wait for more and never return.
  sender = {};
  forward_events(std::move(receiver), page);  // returns once the senders are gone
  auto emits = page.events();
  // The page records refused attempts too: two emits for the visual.show and one for
  // runtime.ready.
  ASSERT_EQ(emits.size(), 3u);
  EXPECT_EQ(emits[1].first, "visual:show");
  EXPECT_NE(emits[2].second.find("runtime.ready"), std::string::npos);
}

class ForwarderTaskTest : public ::testing::Test {
 protected:
  test::TempRoots roots_;
  std::shared_ptr<CoreRuntime> runtime_ = CoreRuntime::open_default();
};

TEST_F(ForwarderTaskTest, ForwardsCommittedEventsInOrderUntilTheRuntimeIsGone) {
  auto page = std::make_shared<RecordingPage>();
  Task<void> task = runtime_->spawn_forwarder(page);

  std::vector<AppEvent> sent;
  for (const char* kind : {"session.created", "turn/completed", "visual.show"}) {
    storage::EventAppend append;
    append.source = EventSource::Codex;
    append.kind = kind;
    sent.push_back(runtime_->append_and_broadcast(append));
  }
  // This ends the task only because the task does not itself own the runtime.
  runtime_.reset();  // the last sender: the broadcast closes after the kept events
  ASSERT_TRUE(task.wait_for(std::chrono::seconds(10)));
  task.get();
  EXPECT_EQ(page.use_count(), 1);  // the forwarder let go of the page

  auto emits = page->events();
  ASSERT_EQ(emits.size(), 4u);
  EXPECT_EQ(emits[0].second, R"({"origin":"desktop","payload":)" + bare(sent[0]) + "}");
  EXPECT_EQ(emits[1].second, R"({"origin":"provider","payload":)" + bare(sent[1]) + "}");
  // A visual.show from Codex is tagged "provider", so a dotted name alone does not make an event
  // the desktop's.
  EXPECT_EQ(emits[2].second, R"({"origin":"provider","payload":)" + bare(sent[2]) + "}");
  EXPECT_EQ(emits[3].first, "visual:show");
  EXPECT_EQ(emits[3].second, bare(sent[2]));
}

TEST_F(ForwarderTaskTest, AForwarderThatFellBehindSkipsToTheNewest512) {
  auto page = std::make_shared<RecordingPage>();
  // The hold must be set before the task starts, so that the forwarder is caught in its first emit
  // while the rest pile up.
  page->hold_first();
  Task<void> task = runtime_->spawn_forwarder(page);
  runtime_->broadcast_committed(event_of(EventSource::System, "first", 0));
  page->wait_until_held();
  // With 600 events waiting and room for 512, the oldest 88 are lost and 89 to 600 remain.
  for (int i = 1; i <= 600; ++i) runtime_->broadcast_committed(event_of(EventSource::System, "e", i));
  page->release();
  runtime_.reset();
  ASSERT_TRUE(task.wait_for(std::chrono::seconds(10)));

  auto emits = page->events();
  ASSERT_EQ(emits.size(), 1u + 512u);
  EXPECT_NE(emits[0].second.find(R"("kind":"first")"), std::string::npos);
  for (std::size_t i = 1; i < emits.size(); ++i) {
    nlohmann::json tagged = json::parse_value(emits[i].second);
    // Index 0 is the held event, so index 1 must carry sequence 89 and index 512 sequence 600,
    // with no gap between.
    ASSERT_EQ(tagged["payload"]["sequence"], 88 + static_cast<int>(i)) << i;
  }
}

}  // namespace
}  // namespace orvex::runtime
