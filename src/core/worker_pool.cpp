#include "core/worker_pool.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/error.h"

namespace orvex {

namespace {

thread_local bool t_task_thread = false;

}  // namespace

bool on_task_thread() { return t_task_thread; }

struct WorkerPool::Impl {
  Options options;
  std::mutex mutex;
  std::stop_source stop;
  bool accepting = true;

  std::condition_variable work_ready;
  std::deque<Job> queue;
  std::vector<std::thread> workers;

  std::condition_variable blocking_ready;
  std::deque<Job> blocking_queue;
  std::vector<std::thread> blocking_threads;  // live ones and ended ones not yet joined
  std::vector<std::thread::id> blocking_ended;
  std::size_t blocking_live = 0;
  std::size_t blocking_idle = 0;

  void name_thread(const char* suffix) const {
    std::string name = (options.name + suffix).substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
  }

  void run(Job& job) {
    // A stop of the whole pool reaches the task through its own token.
    std::stop_callback forward(stop.get_token(), [&job] { job.stop.request_stop(); });
    job.run(job.stop.get_token());
  }

  void worker_loop() {
    name_thread("");
    for (;;) {
      std::unique_lock lock(mutex);
      work_ready.wait(lock, [&] { return !queue.empty() || !accepting; });
      if (queue.empty()) return;  // shutting down and drained
      Job job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      run(job);
    }
  }

  void blocking_loop() {
    name_thread("-t");
    t_task_thread = true;
    std::unique_lock lock(mutex);
    for (;;) {
      ++blocking_idle;
      bool woke = blocking_ready.wait_for(lock, options.blocking_keep_alive,
                                          [&] { return !blocking_queue.empty() || !accepting; });
      --blocking_idle;
      if (!woke || blocking_queue.empty()) break;  // idle too long, or shutting down and drained
      Job job = std::move(blocking_queue.front());
      blocking_queue.pop_front();
      lock.unlock();
      run(job);
      lock.lock();
    }
    --blocking_live;
    blocking_ended.push_back(std::this_thread::get_id());
  }

  /// Takes the ended blocking threads out of the list (under the lock) for joining outside it.
  std::vector<std::thread> take_ended() {
    std::vector<std::thread> ended;
    for (auto id : blocking_ended) {
      auto it = std::find_if(blocking_threads.begin(), blocking_threads.end(),
                             [&](const std::thread& t) { return t.get_id() == id; });
      if (it == blocking_threads.end()) continue;
      ended.push_back(std::move(*it));
      blocking_threads.erase(it);
    }
    blocking_ended.clear();
    return ended;
  }
};

WorkerPool::WorkerPool(Options options) : impl_(std::make_unique<Impl>()) {
  if (options.threads == 0) options.threads = std::max(2u, std::thread::hardware_concurrency());
  if (options.max_blocking_threads == 0) options.max_blocking_threads = 1;
  impl_->options = std::move(options);
  for (std::size_t i = 0; i < impl_->options.threads; ++i) {
    impl_->workers.emplace_back([this] { impl_->worker_loop(); });
  }
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::enqueue(Job job, bool blocking) {
  std::vector<std::thread> ended;
  std::optional<Error> saturated;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->accepting) throw Error("worker pool is shut down");
    if (!blocking) {
      impl_->queue.push_back(std::move(job));
      impl_->work_ready.notify_one();
      return;
    }
    ended = impl_->take_ended();
    // Queued jobs are those that idle threads have not taken yet: a new job needs either an
    // idle thread nobody claimed or a new thread; at the cap it is refused, never queued.
    if (impl_->blocking_queue.size() < impl_->blocking_idle) {
      impl_->blocking_queue.push_back(std::move(job));
      impl_->blocking_ready.notify_one();
    } else if (impl_->blocking_live < impl_->options.max_blocking_threads) {
      impl_->blocking_queue.push_back(std::move(job));
      ++impl_->blocking_live;
      impl_->blocking_threads.emplace_back([this] { impl_->blocking_loop(); });
    } else {
      std::size_t cap = impl_->options.max_blocking_threads;
      saturated = Error::typed(PoolSaturated{cap}, "worker pool is saturated: all " + std::to_string(cap) +
                                                       " task threads are busy");
    }
  }
  for (auto& t : ended) t.join();
  if (saturated) throw std::move(*saturated);
}

void WorkerPool::shutdown() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->accepting = false;
  }
  impl_->stop.request_stop();
  impl_->work_ready.notify_all();
  impl_->blocking_ready.notify_all();
  for (auto& t : impl_->workers) {
    if (t.joinable()) t.join();
  }
  std::vector<std::thread> blocking;
  {
    std::lock_guard lock(impl_->mutex);
    blocking.swap(impl_->blocking_threads);
    impl_->blocking_ended.clear();
  }
  for (auto& t : blocking) t.join();
}

std::size_t WorkerPool::thread_count() const { return impl_->workers.size(); }

std::size_t WorkerPool::task_thread_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->blocking_live;
}

std::size_t WorkerPool::idle_task_thread_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->blocking_idle;
}

std::stop_token WorkerPool::stop_token() const { return impl_->stop.get_token(); }

WorkerPool& process_pool() {
  static WorkerPool* pool = new WorkerPool(WorkerPool::Options{.name = "orvex-pool"});
  return *pool;
}

void end_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace orvex
