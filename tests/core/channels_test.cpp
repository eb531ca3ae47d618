/*
 * Drives four kinds of channel (a queue, a broadcast, a single-use handover and a latest-value
 * watch) through real threads and short sleeps. Each kind is created as a sender and receiver
 * pair, and assigning `{}` to an end drops it, which is how the tests close a channel from either
 * side. A receive returns a status beside its value, so the tests dereference the result where a
 * value is due and compare the status where none is. The threads are jthreads declared after the
 * channel ends they use, so they are joined before those ends go away.
 */
#include "core/channels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace orvex {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ManyProducersDeliverEverythingThenClose) {
  // Room for 4 values against 300 sent makes the producers wait in send, so the loop below has to
  // drain while they run.
  auto [tx, rx] = Channel<int>::bounded(4);
  std::vector<std::jthread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([tx = tx, p] {
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(p * 1000 + i));
    });
  }
  tx = {};  // only the producers' copies remain
  std::vector<int> got;
  // -1 makes 0 the first value expected from each producer.
  std::vector<int> last(3, -1);
  for (;;) {
    auto r = rx.recv();
    // Closing is the loop's only exit: had the test kept its own sender, recv would wait forever
    // after the last value.
    if (!r) {
      EXPECT_EQ(r.status(), RecvStatus::closed);
      break;
    }
    // Undoes the packing p * 1000 + i: 2057 is value 57 of producer 2. It works because i stays
    // below 1000.
    int p = *r / 1000, i = *r % 1000;
    EXPECT_EQ(i, last[p] + 1) << "values of one producer stay in order";
    last[p] = i;
    got.push_back(*r);
  }
  EXPECT_EQ(got.size(), 300u);
}

TEST(Channel, QueuedValuesSurviveTheSendersAndClosedIsFinal) {
  auto [tx, rx] = Channel<std::string>::unbounded();
  tx.send("a");
  tx.send("b");
  // Drops the only sender while two values are queued. Closed may show only once both are read,
  // and it must then repeat for the waiting and the non-waiting receive alike.
  tx = {};
  EXPECT_EQ(*rx.recv(), "a");
  EXPECT_EQ(*rx.try_recv(), "b");
  EXPECT_EQ(rx.recv().status(), RecvStatus::closed);
  EXPECT_EQ(rx.try_recv().status(), RecvStatus::closed);
}

TEST(Channel, DroppedOrClosedReceiverFailsSends) {
  auto [tx, rx] = Channel<int>::unbounded();
  tx.send(1);
  rx.close();
  EXPECT_FALSE(tx.send(2));
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(*rx.recv(), 1) << "values queued before close are still delivered";

  auto [tx2, rx2] = Channel<int>::bounded(1);
  ASSERT_TRUE(tx2.send(1));
  // The sleep gives this send time to start waiting. If the receiver is dropped first, the send
  // still has to fail, so the expectation holds in either order.
  std::jthread blocked([&tx2 = tx2] { EXPECT_FALSE(tx2.send(2)); });  // waits for room
  std::this_thread::sleep_for(20ms);
  rx2 = {};  // dropping the receiver wakes the waiting sender with a failure
}

TEST(Channel, BoundedSendWaitsForRoom) {
  auto [tx, rx] = Channel<int>::bounded(1);
  ASSERT_TRUE(tx.send(1));
  int v = 2;
  EXPECT_FALSE(tx.try_send(v));
  // A refused try_send means full or closed; this check shows that it was full.
  EXPECT_FALSE(tx.is_closed());
  std::atomic<bool> sent{false};
  std::jthread t([&, tx = tx] {
    tx.send(2);
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent);
  // Taking 1 frees the single slot, which lets the waiting send finish and 2 arrive.
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_EQ(*rx.recv_for(5s), 2);
}

TEST(Channel, DeadlineAndStopEndAWait) {
  auto [tx, rx] = Channel<int>::unbounded();
  auto start = std::chrono::steady_clock::now();
  auto r = rx.recv_for(50ms);
  EXPECT_EQ(r.status(), RecvStatus::timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  // The queue is empty and tx is still alive, so nothing but the stop can end this wait.
  EXPECT_EQ(rx.recv(stop.get_token()).status(), RecvStatus::stopped);

  auto [tx2, rx2] = Channel<int>::bounded(1);
  tx2.send(1);
  std::stop_source stop2;
  stop2.request_stop();
  EXPECT_FALSE(tx2.send(2, stop2.get_token())) << "a full channel's send gives up on a stop";
}

TEST(Recv, TakeNamesWhyThereIsNoValue) {
  struct Case {
    RecvStatus status;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{RecvStatus::closed, "channel closed"},
                                         {RecvStatus::timed_out, "channel receive timed out"},
                                         {RecvStatus::stopped, "channel receive cancelled"},
                                         {RecvStatus::lagged, "receiver lagged behind by 7 values"}}) {
    try {
      // 7 is the count of missed values, which shows up only in the lagged message. For lagged,
      // the three type checks below all expect false.
      Recv<int>::none(c.status, 7).take();
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(error_is<ChannelClosed>(e), c.status == RecvStatus::closed);
      EXPECT_EQ(error_is<TimedOut>(e), c.status == RecvStatus::timed_out);
      EXPECT_EQ(error_is<Cancelled>(e), c.status == RecvStatus::stopped);
    }
  }
  EXPECT_EQ(Recv<int>::of(3).take(), 3);
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissed) {
  auto [tx, slow] = Broadcast<int>::create(2);
  auto fast = tx.subscribe();
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(tx.send(i), 2u);
    EXPECT_EQ(*fast.recv(), i);
  }
  // With room for 2 values, sending 1 to 5 leaves 4 and 5, so 3 were missed. The lag is reported
  // once, and reading then goes on at the oldest kept value. The other receiver read after every
  // send and so did not lag.
  auto lag = slow.recv();
  EXPECT_EQ(lag.status(), RecvStatus::lagged);
  EXPECT_EQ(lag.missed(), 3u);
  EXPECT_EQ(*slow.recv(), 4);
  EXPECT_EQ(*slow.recv(), 5);
  EXPECT_EQ(slow.try_recv().status(), RecvStatus::empty);

  tx.send(6);
  tx = {};
  EXPECT_EQ(*slow.recv(), 6) << "kept values are read before closed";
  EXPECT_EQ(slow.recv().status(), RecvStatus::closed);
  EXPECT_EQ(*fast.recv(), 6);
  EXPECT_EQ(fast.recv().status(), RecvStatus::closed);
}

TEST(Broadcast, SubscribersSeeOnlyLaterValuesAndCopiesShareNothing) {
  auto [tx, rx] = Broadcast<std::string>::create(8);
  tx.send("early");
  auto late = tx.subscribe();
  auto copy = rx;  // same position as rx, then independent
  tx.send("later");
  EXPECT_EQ(*late.recv(), "later");
  EXPECT_EQ(*rx.recv(), "early");
  EXPECT_EQ(*copy.recv(), "early");
  EXPECT_EQ(*copy.recv(), "later");
  EXPECT_EQ(tx.receiver_count(), 3u);

  rx = {};
  late = {};
  copy = {};
  // With no receiver left, send reports 0 and the value is gone: the subscriber made next starts
  // out empty.
  EXPECT_EQ(tx.send("nobody"), 0u);
  auto fresh = tx.subscribe();
  EXPECT_EQ(fresh.try_recv().status(), RecvStatus::empty);
}

TEST(Broadcast, BlockedReceiverWakesOnSendAndOnClose) {
  auto [tx, rx] = Broadcast<int>::create(4);
  // Moving the sender leaves none behind in the test, so the assignment inside the thread closes
  // the channel. The lambda is mutable because it changes its captured sender.
  std::jthread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.send(9);
    std::this_thread::sleep_for(20ms);
    tx = {};
  });
  EXPECT_EQ(*rx.recv_for(5s), 9);
  EXPECT_EQ(rx.recv_for(5s).status(), RecvStatus::closed);
}

TEST(Oneshot, DroppedSenderYieldsChannelClosed) {
  auto [tx, rx] = Oneshot<int>::create();
  std::jthread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx = {};
  });
  auto r = rx.recv();
  EXPECT_EQ(r.status(), RecvStatus::closed);
  try {
    std::move(r).take();
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(error_is<ChannelClosed>(e));
    EXPECT_EQ(e.chain(), "channel closed");
  }
}

TEST(Oneshot, DeliversOnceAcrossThreads) {
  auto [tx, rx] = Oneshot<std::string>::create();
  EXPECT_EQ(rx.try_recv().status(), RecvStatus::empty);
  std::jthread sender([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(tx.send("answer"));
    EXPECT_FALSE(tx.send("again"));
  });
  EXPECT_EQ(rx.recv_for(5s).take(), "answer");
  // After the join both sends have run, so the next receive sees the state left by a taken value
  // and a refused second send.
  sender.join();
  EXPECT_EQ(rx.recv().status(), RecvStatus::closed) << "the value is taken once";

  auto [tx2, rx2] = Oneshot<int>::create();
  rx2 = {};
  EXPECT_TRUE(tx2.is_closed());
  EXPECT_FALSE(tx2.send(1));
}

TEST(Watch, ReceiversSeeTheLatestValueAndWaitForChanges) {
  auto [tx, rx] = Watch<int>::create(0);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.changed_for(20ms), RecvStatus::timed_out);

  // Two sends before the receiver looks count as one change, and only the later value can be read.
  tx.send(1);
  tx.send(2);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.changed(), RecvStatus::value);
  EXPECT_EQ(rx.borrow(), 2) << "intermediate values may be skipped";
  EXPECT_FALSE(rx.has_changed());

  // A new subscriber counts the current 2 as seen, so it waits for the modify and reads 2 + 40 =
  // 42.
  auto other = tx.subscribe();
  std::jthread sender([&tx = tx] {
    std::this_thread::sleep_for(20ms);
    tx.modify([](int& v) { v += 40; });
  });
  EXPECT_EQ(other.changed_for(5s), RecvStatus::value);
  EXPECT_EQ(other.borrow_and_update(), 42);
  // The thread uses tx by reference, so it has to end before tx is dropped below.
  sender.join();

  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(other.changed(stop.get_token()), RecvStatus::stopped);

  // rx last looked at 2 and has missed both 42 and 7. It gets one report for the two, then closed.
  tx.send(7);
  tx = {};
  EXPECT_EQ(rx.changed(), RecvStatus::value) << "an unseen change is reported before closed";
  EXPECT_EQ(rx.borrow(), 7);
  EXPECT_EQ(rx.changed(), RecvStatus::closed);
}

}  // namespace
}  // namespace orvex
