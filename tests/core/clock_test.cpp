/*
 * Tests a manual clock, whose time moves only when the test moves it, and the system clock against
 * real time. A sleeping thread first registers as a waiter, and the test waits for that before it
 * advances; an earlier advance would be lost, as the sleep would count its full length from the
 * new time. A sleep returns true when its deadline is reached and false when a stop ends it.
 */
#include "core/clock.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace orvex {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, LongSleepEndsOnlyWhenTheTestAdvancesPastIt) {
  ManualClock clock;
  const Clock::WallTime start = clock.now();
  std::promise<bool> done;
  std::future<bool> result = done.get_future();
  std::jthread sleeper([&] { done.set_value(clock.sleep_for(5min)); });

  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(clock.time_to_next_deadline(), std::chrono::nanoseconds(5min));
  clock.advance(4min);
  EXPECT_EQ(clock.time_to_next_deadline(), std::chrono::nanoseconds(1min));
  // Real time passes here, but the manual clock still has 1 of its 5 minutes to go.
  EXPECT_EQ(result.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(clock.waiters(), 1u);

  clock.advance(1min);
  EXPECT_TRUE(result.get());
  sleeper.join();
  EXPECT_EQ(clock.now() - start, 5min);
  EXPECT_EQ(clock.waiters(), 0u);
  EXPECT_EQ(clock.time_to_next_deadline(), std::nullopt);
}

TEST(ManualClock, StopRequestEndsTheWaitEarly) {
  ManualClock clock;
  std::promise<bool> done;
  std::future<bool> result = done.get_future();
  std::jthread sleeper([&](std::stop_token stop) {
    // The longest duration there is: a deadline that overflowed into the past would return true at
    // once.
    done.set_value(clock.sleep_for(std::chrono::nanoseconds::max(), stop));
  });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  sleeper.request_stop();
  EXPECT_FALSE(result.get());

  std::stop_source already;
  already.request_stop();
  EXPECT_FALSE(clock.sleep_for(1s, already.get_token()));
}

TEST(ManualClock, DueAndPastDeadlinesReturnAtOnceAndWallTimeCanJump) {
  ManualClock clock;
  // Nobody advances this clock, so a wait that did not return at once would hang the test.
  EXPECT_TRUE(clock.sleep_for(0s));
  EXPECT_TRUE(clock.wait_until(clock.steady_now() - 1s));
  EXPECT_EQ(clock.now(), ManualClock::kDefaultStart);

  const Clock::SteadyTime steady = clock.steady_now();
  clock.set_now(ManualClock::kDefaultStart + 24h);
  EXPECT_EQ(clock.now(), ManualClock::kDefaultStart + 24h);
  EXPECT_EQ(clock.steady_now(), steady);
}

TEST(ManualClock, OneAdvanceWakesEveryDueWaiterButNoOther) {
  ManualClock clock;
  std::promise<void> short_done;
  std::promise<void> long_done;
  std::jthread a([&] { clock.sleep_for(10s); short_done.set_value(); });
  std::jthread b([&] { clock.sleep_for(20s); long_done.set_value(); });
  std::jthread c([&] { clock.sleep_for(30s); });
  ASSERT_TRUE(clock.wait_for_waiters(3));
  // 25 s passes the deadlines at 10 s and 20 s and leaves the third waiter 5 s.
  clock.advance(25s);
  short_done.get_future().get();
  long_done.get_future().get();
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(clock.time_to_next_deadline(), std::chrono::nanoseconds(5s));
  // Releases the last sleeper, whose thread would otherwise block the join at the end of the test.
  clock.advance(5s);
}

TEST(SystemClock, SleepsAndIsInterruptedByStop) {
  Clock& clock = SystemClock::instance();
  const Clock::SteadyTime before = clock.steady_now();
  EXPECT_TRUE(clock.sleep_for(2ms));
  EXPECT_GE(clock.steady_now() - before, 2ms);

  // A stopped wait returns false; were stop ignored it would return true after 30 s.
  std::promise<bool> done;
  std::future<bool> result = done.get_future();
  std::jthread sleeper([&](std::stop_token stop) { done.set_value(clock.sleep_for(30s, stop)); });
  std::this_thread::sleep_for(5ms);
  sleeper.request_stop();
  EXPECT_FALSE(result.get());
}

}  // namespace
}  // namespace orvex
