// The scrollback keeps about 2 MiB of output, in a bounded number of events: the oldest events go
// first, sequences never restart, and what a snapshot returns has no gaps.
#include "terminal/scrollback.h"

#include <gtest/gtest.h>

namespace orvex::terminal {
namespace {

TerminalEvent output_event() {
  TerminalEvent e;
  e.terminal_id = "t";
  e.kind = "output";
  e.data_base64 = "eA==";
  return e;
}

TEST(ScrollbackTest, KeepsTheNewestOutputWithinItsBudget) {
  Scrollback scrollback;
  const std::size_t chunk = 8'192;
  for (int i = 0; i < 300; ++i) {  // 2,457,600 bytes in all
    TerminalEvent recorded = scrollback.record(output_event(), chunk);
    EXPECT_EQ(recorded.sequence, static_cast<std::uint64_t>(i + 1));
  }
  TerminalEvent exit;
  exit.terminal_id = "t";
  exit.kind = "exit";
  EXPECT_EQ(scrollback.record(exit, 0).sequence, 301u);

  std::vector<TerminalEvent> kept = scrollback.after(0);
  EXPECT_EQ(scrollback.bytes(), 256u * chunk);  // exactly 2 MiB
  ASSERT_EQ(kept.size(), 257u);
  EXPECT_EQ(kept.front().sequence, 45u);
  for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(kept[i].sequence, kept[i - 1].sequence + 1);
  EXPECT_EQ(kept.back().kind, "exit");

  EXPECT_EQ(scrollback.after(299).size(), 2u);
  EXPECT_TRUE(scrollback.after(301).empty());
}

TEST(ScrollbackTest, OutputOfAByteAtATimeKeepsABoundedNumberOfEvents) {
  Scrollback scrollback;
  for (std::size_t i = 0; i < Scrollback::kDefaultMaxEvents + 100; ++i) scrollback.record(output_event(), 1);
  std::vector<TerminalEvent> kept = scrollback.after(0);
  ASSERT_EQ(kept.size(), Scrollback::kDefaultMaxEvents);
  EXPECT_EQ(kept.front().sequence, 101u);
  EXPECT_EQ(scrollback.bytes(), Scrollback::kDefaultMaxEvents);
}

TEST(ScrollbackTest, NeverDropsTheNewestEntry) {
  Scrollback scrollback(10);
  scrollback.record(output_event(), 4);
  scrollback.record(output_event(), 25);
  std::vector<TerminalEvent> kept = scrollback.after(0);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].sequence, 2u);
}

}  // namespace
}  // namespace orvex::terminal
