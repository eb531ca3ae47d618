#include "codex/stderr_journal.h"

#include <utility>

namespace orvex::codex {

StderrJournal::StderrJournal(StderrLimits limits, std::function<void(std::vector<StderrEntry>&)> journal)
    : limits_(limits), journal_(std::move(journal)) {}

StderrJournal::~StderrJournal() { end(); }

void StderrJournal::close_span(std::chrono::steady_clock::time_point now, bool force) {
  if (!span_open_ || (!force && now < span_end_)) return;
  if (dropped_in_span_ > 0) queue_.push_back(StderrEntry{{}, dropped_in_span_});
  span_open_ = false;
  kept_in_span_ = 0;
  dropped_in_span_ = 0;
}

void StderrJournal::take(std::string line, bool always) {
  {
    std::lock_guard lock(mutex_);
    if (ending_) return;
    const auto now = std::chrono::steady_clock::now();
    close_span(now, false);
    if (!span_open_) {
      span_open_ = true;
      span_end_ = now + limits_.span;
    }
    const bool fits = queue_.empty() || queued_bytes_ + line.size() <= limits_.queued_bytes;
    if (always || (kept_in_span_ < limits_.lines_per_span && fits)) {
      queued_bytes_ += line.size();
      queue_.push_back(StderrEntry{std::move(line), 0});
      ++kept_in_span_;
    } else {
      ++dropped_in_span_;
    }
    // Started with the first line: most agents write none.
    if (!worker_.joinable()) worker_ = std::thread(&StderrJournal::run, this);
  }
  changed_.notify_one();
}

void StderrJournal::end() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_one();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void StderrJournal::run() {
  std::vector<StderrEntry> batch;
  std::unique_lock lock(mutex_);
  while (true) {
    const auto ready = [&] { return !queue_.empty() || ending_; };
    // A span with lines counted is told when it ends, even if nothing more comes.
    if (span_open_ && dropped_in_span_ > 0) {
      changed_.wait_until(lock, span_end_, ready);
    } else {
      changed_.wait(lock, ready);
    }
    close_span(std::chrono::steady_clock::now(), ending_);
    if (queue_.empty()) {
      if (ending_) return;
      continue;
    }
    // Whatever came while the last batch was journaled goes in one batch.
    batch.swap(queue_);
    queued_bytes_ = 0;
    lock.unlock();
    journal_(batch);
    batch.clear();
    lock.lock();
  }
}

}  // namespace orvex::codex
