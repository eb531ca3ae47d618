// What an agent writes on its standard error, taken from the reader of that stream without ever
// making it wait, and handed to a journaling thread of its own in batches. An agent whose
// standard error is not read blocks as soon as the pipe is full (a chatty agent, or a tool it
// runs, may write thousands of lines in a turn), so the reader only puts each line in a queue
// and goes back to reading; the journal's pace, a busy database or one held by another writer
// never reaches the agent.
//
// Stored lines are bounded: at most `lines_per_span` lines in each span of `span`, a span
// beginning with the first line after the last one ended. Lines past that (and lines that find
// the queue holding `queued_bytes` already, while the journal is slow) are counted, not kept, and
// the count is handed on once, when their span ends or the stream does.
//
// Thread safety: take and end are called by the stream's reader, one at a time; the batches are
// handed on from the journaling thread. Destruction waits for that thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvex::codex {

struct StderrLimits {
  /// The most lines stored in one span.
  std::size_t lines_per_span = 256;
  std::chrono::milliseconds span{10'000};
  /// The most bytes of lines waiting for the journal (a line always goes into an empty queue).
  std::size_t queued_bytes = std::size_t{4} << 20;
};

/// One entry of a batch: a line, or (`dropped` > 0) the count of the lines of a span not kept.
struct StderrEntry {
  std::string line;
  std::size_t dropped = 0;
};

class StderrJournal {
 public:
  /// `journal` stores one batch, oldest entry first; it runs on the journaling thread, one batch
  /// at a time, and must not throw.
  StderrJournal(StderrLimits limits, std::function<void(std::vector<StderrEntry>&)> journal);
  ~StderrJournal();
  StderrJournal(const StderrJournal&) = delete;
  StderrJournal& operator=(const StderrJournal&) = delete;

  /// Queues `line`, or counts it when its span has had its lines; `always` keeps it in any case
  /// (a line the application must act on). Never waits for the journal.
  void take(std::string line, bool always = false);

  /// The stream ended: returns once everything taken is journaled and the last count told.
  void end();

 private:
  void run();
  /// Closes the span when it is over (now, or `force`), queuing its count.
  void close_span(std::chrono::steady_clock::time_point now, bool force);

  const StderrLimits limits_;
  const std::function<void(std::vector<StderrEntry>&)> journal_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<StderrEntry> queue_;
  std::size_t queued_bytes_ = 0;
  bool span_open_ = false;
  std::chrono::steady_clock::time_point span_end_;
  std::size_t kept_in_span_ = 0;
  std::size_t dropped_in_span_ = 0;
  bool ending_ = false;
  std::thread worker_;
};

}  // namespace orvex::codex
