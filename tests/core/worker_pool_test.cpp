#include "core/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/digest.h"
#include "core/error.h"
#include "core/ids.h"
#include "support/eventually.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;

// Opens a latch when it goes away, so that tasks still waiting on it let their pool shut down
// even when the test ends early.
struct OpenOnExit {
  std::latch& latch;
  ~OpenOnExit() {
    if (latch.try_wait()) return;
    latch.count_down();
  }
};

// Waits (up to ten seconds) until `count` task threads have gone back to waiting for work.
void wait_until_idle(const WorkerPool& pool, std::size_t count) {
  ASSERT_TRUE(test::eventually([&] { return pool.idle_task_thread_count() >= count; }, 10s));
  ASSERT_EQ(pool.idle_task_thread_count(), count);
}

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

TEST(WorkerPool, TaskThreadsStartOnDemandAreReusedAndRefuseBeyondTheCap) {
  std::latch release(1);
  WorkerPool pool(WorkerPool::Options{.threads = 1, .max_blocking_threads = 3});
  OpenOnExit opened{release};
  EXPECT_EQ(pool.task_thread_count(), 0u);

  // A finished task's thread takes the next task instead of a new thread starting.
  std::thread::id first = pool.spawn_blocking([] { return std::this_thread::get_id(); }).get();
  wait_until_idle(pool, 1);
  std::thread::id second = pool.spawn_blocking([] { return std::this_thread::get_id(); }).get();
  EXPECT_EQ(first, second);
  EXPECT_EQ(pool.task_thread_count(), 1u);

  // Three waiting tasks fill the cap; a fourth is refused at once rather than queued.
  wait_until_idle(pool, 1);
  std::vector<Task<bool>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(pool.spawn_blocking([&] {
      release.wait();
      return on_task_thread();
    }));
  }
  EXPECT_EQ(pool.task_thread_count(), 3u);
  try {
    pool.spawn_blocking([] {});
    FAIL() << "a task beyond the cap was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "worker pool is saturated: all 3 task threads are busy");
    ASSERT_TRUE(error_is<PoolSaturated>(e));
    EXPECT_EQ(e.find<PoolSaturated>()->max_threads, 3u);
  }
  release.count_down();
  for (auto& task : waiting) EXPECT_TRUE(task.get());
  EXPECT_FALSE(on_task_thread());
  EXPECT_FALSE(pool.submit([] { return on_task_thread(); }).get()) << "fixed threads are not task threads";

  // Once they are idle again, the same threads serve new tasks.
  wait_until_idle(pool, 3);
  EXPECT_EQ(pool.spawn_blocking([] { return 5; }).get(), 5);
  EXPECT_EQ(pool.task_thread_count(), 3u);
}

TEST(WorkerPool, IdleTaskThreadsEndAfterTheirKeepAlive) {
  WorkerPool pool(WorkerPool::Options{.threads = 1, .blocking_keep_alive = 20ms});
  pool.spawn_blocking([] {}).get();
  EXPECT_TRUE(test::eventually([&] { return pool.task_thread_count() == 0; }, 5s));
  EXPECT_EQ(pool.spawn_blocking([] { return 2; }).get(), 2);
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

// A program of ours ends while work it detached still runs on other threads (the desktop's
// start-up tasks). Exiting the usual way, the crypto library's clean-up frees its locks under a
// thread still hashing, and the process dies of a segmentation fault instead of ending with its
// status; end_process ends it with the status whatever those threads are doing.
TEST(WorkerPool, EndProcessEndsWithItsStatusWhileOtherThreadsStillWork) {
  for (int round = 0; round < 20; ++round) {
    EXPECT_EXIT(
        {
          std::atomic<int> started{0};
          for (int i = 0; i < 4; ++i) {
            std::thread([&started] {
              started.fetch_add(1);
              for (;;) {
                (void)sha256_hex("x");
                (void)hmac_sha256("key", "message");
                (void)random_bytes(16);
              }
            }).detach();
          }
          while (started.load() < 4) std::this_thread::yield();
          end_process(3);
        },
        ::testing::ExitedWithCode(3), "");
  }
}

}  // namespace
}  // namespace orvex
