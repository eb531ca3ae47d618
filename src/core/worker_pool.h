// The worker pool: the application's thread model. Two kinds of threads serve two kinds of work.
//
//   spawn_blocking(): anything that may wait. Page commands, agent turns, approvals, container
//     probes, child-process and HTTP waits, database jobs and long-lived tasks (forwarders,
//     relays) each run on a task thread of their own. Task threads are started on demand, reused
//     while idle (an idle one ends after `blocking_keep_alive`) and capped at
//     `max_blocking_threads` (512 by default). At the cap the pool does not queue: the call
//     throws Error typed PoolSaturated, "worker pool is saturated: all {n} task threads are
//     busy", so that the caller can refuse its request clearly instead of waiting behind others.
//     A slow task therefore delays only itself.
//   submit(): short CPU work that never waits on I/O or on other tasks (parsing, rendering,
//     hashing in memory). A fixed set of threads (as many as CPUs, at least 2) serves it in order;
//     a waiting task put here would hold up every task queued behind it.
//
// A task running on a task thread may wait as long as it needs; work that must wait again (a
// database job started from a command, say) runs inline on that thread rather than on another
// (see on_task_thread()).
//
// Every task gets its own std::stop_token (when the callable takes one): the task's handle can
// request a stop, and shutting the pool down requests it for every task. Stopping is
// cooperative; a task ends when it notices.
//
// Thread safety: submit, spawn_blocking and shutdown may be called from any thread. Task handles
// are single-owner values (like std::future).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

namespace orvex {

/// The handle of a submitted task: its result and a way to ask it to stop. Dropping the handle
/// neither stops nor waits for the task.
template <class T>
class Task {
 public:
  Task() = default;
  Task(std::future<T> future, std::stop_source stop) : future_(std::move(future)), stop_(std::move(stop)) {}

  bool valid() const { return future_.valid(); }

  /// Waits for the task; returns its result or rethrows its failure. Call at most once.
  T get() { return future_.get(); }

  void wait() const { future_.wait(); }

  /// Waits at most `timeout`; returns true when the task has finished.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    return future_.wait_for(timeout) == std::future_status::ready;
  }
  bool ready() const { return wait_for(std::chrono::seconds(0)); }

  /// Asks the task to stop: the stop_token it was given reports stop_requested().
  void request_stop() { stop_.request_stop(); }
  std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  std::future<T> future_;
  std::stop_source stop_;
};

/// The result type of a pool callable, which takes either a std::stop_token or nothing.
template <class F>
using task_result_t = typename std::conditional_t<std::is_invocable_v<F&, std::stop_token>,
                                                  std::invoke_result<F&, std::stop_token>,
                                                  std::invoke_result<F&>>::type;

class WorkerPool {
 public:
  struct Options {
    std::size_t threads = 0;                               // 0: the number of CPUs, at least 2
    std::size_t max_blocking_threads = 512;                // cap on task threads (spawn_blocking)
    std::chrono::milliseconds blocking_keep_alive{10000};  // idle time before one ends
    std::string name = "orvex-worker";                     // thread name prefix (15 bytes kept)
  };

  explicit WorkerPool(Options options);
  explicit WorkerPool(std::size_t threads) : WorkerPool(Options{threads}) {}
  WorkerPool() : WorkerPool(Options{}) {}
  /// Shuts the pool down (see shutdown()).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Runs `fn` (callable as fn(std::stop_token) or fn()) on one of the fixed threads. Throws
  /// Error("worker pool is shut down") after shutdown began.
  template <class F>
  Task<task_result_t<std::decay_t<F>>> submit(F&& fn) {
    return start(std::forward<F>(fn), false);
  }

  /// Runs `fn` (callable as fn(std::stop_token) or fn()) on a task thread of its own: an idle
  /// one when there is one, else a new one. Throws Error typed PoolSaturated when all
  /// max_blocking_threads task threads are busy, and Error("worker pool is shut down") after
  /// shutdown began; the task has not run then.
  template <class F>
  Task<task_result_t<std::decay_t<F>>> spawn_blocking(F&& fn) {
    return start(std::forward<F>(fn), true);
  }

  /// Graceful shutdown: refuses new tasks, requests a stop on every task's token, lets queued
  /// and running tasks finish (they see the stop and may end early) and joins every thread.
  /// Idempotent. Must not be called from one of the pool's own threads.
  void shutdown();

  /// The number of fixed threads.
  std::size_t thread_count() const;

  /// The number of task threads alive now (busy or idle), and of those waiting for a task.
  std::size_t task_thread_count() const;
  std::size_t idle_task_thread_count() const;

  /// A token that is stopped when shutdown begins.
  std::stop_token stop_token() const;

 private:
  struct Job {
    std::function<void(std::stop_token)> run;
    std::stop_source stop;
  };

  template <class F>
  Task<task_result_t<std::decay_t<F>>> start(F&& fn, bool blocking) {
    using Fn = std::decay_t<F>;
    using R = task_result_t<Fn>;
    auto work = std::make_shared<std::packaged_task<R(std::stop_token)>>(
        [f = Fn(std::forward<F>(fn))](std::stop_token token) mutable -> R {
          if constexpr (std::is_invocable_v<Fn&, std::stop_token>) {
            return f(std::move(token));
          } else {
            return f();
          }
        });
    std::stop_source stop;
    Task<R> task(work->get_future(), stop);
    enqueue(Job{[work](std::stop_token token) { (*work)(std::move(token)); }, std::move(stop)}, blocking);
    return task;
  }

  void enqueue(Job job, bool blocking);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The marker of a spawn_blocking() refused because every task thread is busy.
struct PoolSaturated {
  std::size_t max_threads = 0;
};

/// Whether the calling thread is a task thread of some pool: there, waiting is expected, so a
/// blocking job may run inline instead of occupying a second thread.
bool on_task_thread();

/// The process-wide pool that asynchronous commands, background tasks and blocking work (SQLite,
/// files, child processes) share. Created on first use and never destroyed, so work still running
/// at exit is not joined from a static destructor.
WorkerPool& process_pool();

/// Ends the process with `status`, as each program of ours does once its own work is done and
/// drained: standard output and error are flushed, and the process exits at once, without the
/// destructors of static objects or the libraries' own clean-ups at exit (the crypto library's
/// frees its locks). Tasks of the pool may still be running then (start-up tasks are detached),
/// and would find that state freed under them.
[[noreturn]] void end_process(int status);

}  // namespace orvex
