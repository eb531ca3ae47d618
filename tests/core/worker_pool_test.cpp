#include "core/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/error.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, ReturnsResultsAndFailuresThroughTheHandle) {
  WorkerPool pool(2);
  auto sum = pool.submit([] { return 40 + 2; });
  auto fails = pool.submit([]() -> int { throw Error("root").context("outer"); });
  auto nothing = pool.submit([] {});
  EXPECT_EQ(sum.get(), 42);
  nothing.get();
  try {
    fails.get();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "outer: root");
  }
}

TEST(WorkerPool, FixedThreadsServeSubmittedWork) {
  WorkerPool pool(3);
  EXPECT_EQ(pool.thread_count(), 3u);
  std::mutex m;
  std::set<std::thread::id> ids;
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 60; ++i) {
    tasks.push_back(pool.submit([&] {
      std::this_thread::sleep_for(1ms);
      std::lock_guard lock(m);
      ids.insert(std::this_thread::get_id());
    }));
  }
  for (auto& t : tasks) t.get();
  EXPECT_LE(ids.size(), 3u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

TEST(WorkerPool, BlockingWorkDoesNotStarveTheFixedThreads) {
  WorkerPool pool(1);
  // Four blocking jobs that can only finish together: they need four threads at once.
  std::latch all_running(4);
  std::vector<Task<int>> jobs;
  for (int i = 0; i < 4; ++i) {
    jobs.push_back(pool.spawn_blocking([&, i] {
      all_running.arrive_and_wait();
      return i;
    }));
  }
  auto quick = pool.submit([] { return 7; });
  ASSERT_TRUE(quick.wait_for(5s));
  EXPECT_EQ(quick.get(), 7);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(jobs[i].wait_for(5s));
    EXPECT_EQ(jobs[i].get(), i);
  }
  // Idle blocking threads are reused.
  EXPECT_EQ(pool.spawn_blocking([] { return 1; }).get(), 1);
}

TEST(WorkerPool, TaskHandleRequestsAStop) {
  WorkerPool pool(1);
  std::atomic<bool> started{false};
  auto task = pool.submit([&](std::stop_token stop) {
    started = true;
    int rounds = 0;
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(1ms);
      ++rounds;
    }
    return rounds;
  });
  while (!started) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(task.ready());
  task.request_stop();
  ASSERT_TRUE(task.wait_for(5s));
  EXPECT_GE(task.get(), 0);
}

TEST(WorkerPool, ShutdownStopsRunningTasksDrainsQueuedOnesAndRefusesNewOnes) {
  auto pool = std::make_unique<WorkerPool>(WorkerPool::Options{.threads = 1});
  std::atomic<bool> started{false};
  auto running = pool->submit([&](std::stop_token stop) {
    started = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    return std::string("stopped");
  });
  auto queued = pool->submit([](std::stop_token stop) { return stop.stop_requested(); });
  auto blocking = pool->spawn_blocking([](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    return 1;
  });
  while (!started) std::this_thread::sleep_for(1ms);

  pool->shutdown();
  EXPECT_EQ(running.get(), "stopped");
  EXPECT_TRUE(queued.get()) << "a queued task still runs, seeing the stop";
  EXPECT_EQ(blocking.get(), 1);
  EXPECT_TRUE(pool->stop_token().stop_requested());
  try {
    pool->submit([] {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "worker pool is shut down");
  }
  pool.reset();  // a second shutdown through the destructor is harmless
}

}  // namespace
}  // namespace orvex
