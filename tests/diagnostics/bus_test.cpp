// The bounded bus: its two queues, what it loses when full and how it counts the losses, the
// order of a drain, and the writer's wake-up signal.
#include "diagnostics/bus.h"

#include <gtest/gtest.h>

#include <thread>

namespace orvex::diagnostics {
namespace {

using namespace std::chrono_literals;

DiagnosticEvent event_of(Severity severity, std::string component, std::string timestamp, std::string id = "") {
  DiagnosticEvent event;
  event.severity = severity;
  event.component = std::move(component);
  event.timestamp = std::move(timestamp);
  event.event_id = std::move(id);
  return event;
}

// "2024-05-01T10:00:00.000000123+00:00" for n = 123: distinct, ordered timestamps.
std::string stamp(int n) {
  std::string digits = std::to_string(n);
  return "2024-05-01T10:00:00." + std::string(9 - digits.size(), '0') + digits + "+00:00";
}

TEST(DiagnosticBus, AFullErrorQueueGivesUpItsOldestError) {
  DiagnosticBus bus;
  for (int i = 0; i < 2048; ++i) {
    ASSERT_EQ(bus.enqueue(event_of(Severity::error, i == 0 ? "renderer" : "mcp", stamp(i), std::to_string(i))),
              EnqueueOutcome::Accepted);
  }
  EXPECT_FALSE(bus.take_saturation());
  EXPECT_EQ(bus.enqueue(event_of(Severity::error, "mcp", stamp(5000), "new")), EnqueueOutcome::ReplacedOldest);
  EXPECT_EQ(bus.enqueued(), 2049u);
  EXPECT_EQ(bus.depth(), 2048u);
  EXPECT_EQ(bus.take_saturation(), (BusSaturation{1, {{"error/renderer", 1}}}));

  // The oldest went; the newest are kept.
  std::vector<DiagnosticEvent> drained = bus.drain(5000);
  ASSERT_EQ(drained.size(), 2048u);
  EXPECT_EQ(drained.front().event_id, "1");
  EXPECT_EQ(drained.back().event_id, "new");
}

TEST(DiagnosticBus, AFullQueueOfOtherEventsRefusesTheNewOneAndLeavesErrorsAlone) {
  DiagnosticBus bus;
  for (int i = 0; i < 8192; ++i) ASSERT_EQ(bus.enqueue(event_of(Severity::warn, "mcp", stamp(i))), EnqueueOutcome::Accepted);
  bus.wait_for_work(0ms);  // clear the signal left by the fill

  EXPECT_EQ(bus.enqueue(event_of(Severity::warn, "renderer", stamp(9000))), EnqueueOutcome::Dropped);
  EXPECT_TRUE(bus.wait_for_work(0ms)) << "a lost event still wakes the writer";
  EXPECT_EQ(bus.enqueue(event_of(Severity::info, "renderer", stamp(9001))), EnqueueOutcome::Dropped);
  EXPECT_EQ(bus.enqueue(event_of(Severity::debug, "mcp", stamp(9002))), EnqueueOutcome::Dropped);
  EXPECT_EQ(bus.enqueue(event_of(Severity::error, "mcp", stamp(9003))), EnqueueOutcome::Accepted);
  EXPECT_EQ(bus.enqueued(), 8193u);
  EXPECT_EQ(bus.depth(), 8193u);
  EXPECT_EQ(bus.take_saturation(),
            (BusSaturation{3, {{"debug/mcp", 1}, {"info/renderer", 1}, {"warn/renderer", 1}}}));
  EXPECT_FALSE(bus.take_saturation()) << "taken once";

  bus.enqueue(event_of(Severity::warn, "renderer", stamp(9004)));
  EXPECT_EQ(bus.take_saturation(), (BusSaturation{1, {{"warn/renderer", 1}}})) << "only the new losses";
}

TEST(DiagnosticBus, DrainsErrorsFirstThenSortsByTimestamp) {
  DiagnosticBus bus;
  EXPECT_EQ(bus.depth(), 0u);
  EXPECT_TRUE(bus.drain(10).empty());

  // 300 errors and 10 info events: the first drain takes the 256 oldest errors only.
  for (int i = 0; i < 10; ++i) bus.enqueue(event_of(Severity::info, "mcp", stamp(i), "info" + std::to_string(i)));
  for (int i = 0; i < 300; ++i) bus.enqueue(event_of(Severity::error, "mcp", stamp(100 + i), std::to_string(i)));
  std::vector<DiagnosticEvent> first = bus.drain(256);
  ASSERT_EQ(first.size(), 256u);
  EXPECT_EQ(first.front().event_id, "0");
  EXPECT_EQ(first.back().event_id, "255");
  EXPECT_EQ(bus.depth(), 54u);

  // The rest come sorted by timestamp: the info events, older, before the remaining errors.
  std::vector<DiagnosticEvent> second = bus.drain(256);
  ASSERT_EQ(second.size(), 54u);
  EXPECT_EQ(second.front().event_id, "info0");
  EXPECT_EQ(second[9].event_id, "info9");
  EXPECT_EQ(second[10].event_id, "256");

  // Equal timestamps keep the order taken: errors first, each queue in arrival order.
  bus.enqueue(event_of(Severity::warn, "mcp", stamp(1), "w1"));
  bus.enqueue(event_of(Severity::error, "mcp", stamp(1), "e1"));
  bus.enqueue(event_of(Severity::info, "mcp", stamp(1), "i1"));
  bus.enqueue(event_of(Severity::error, "mcp", stamp(1), "e2"));
  std::vector<std::string> ids;
  for (const DiagnosticEvent& e : bus.drain(10)) ids.push_back(e.event_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e2", "w1", "i1"}));
}

TEST(DiagnosticBus, KeepsOneWakeUpForTheNextWait) {
  DiagnosticBus bus;
  EXPECT_FALSE(bus.wait_for_work(10ms));
  bus.enqueue(event_of(Severity::info, "mcp", stamp(1)));
  bus.enqueue(event_of(Severity::info, "mcp", stamp(2)));
  EXPECT_TRUE(bus.wait_for_work(0ms)) << "given while nobody waited";
  EXPECT_FALSE(bus.wait_for_work(10ms)) << "kept once, not per event";

  std::thread emitter([&] {
    std::this_thread::sleep_for(20ms);
    bus.enqueue(event_of(Severity::info, "mcp", stamp(3)));
  });
  EXPECT_TRUE(bus.wait_for_work(10s));
  emitter.join();
}

}  // namespace
}  // namespace orvex::diagnostics
