// A terminal's scrollback: the events already sent to the page, oldest first, kept while the
// raw output bytes they carry total at most a fixed budget, so that a page that missed events can
// fetch them again. Recording stamps each event with the terminal's next sequence number.
//
// The number of events is capped as well: a program that writes a byte at a time makes one event
// per byte, and each event costs far more than the byte it carries, so a budget of bytes alone
// would let such output hold hundreds of megabytes. Output in chunks of 128 bytes or more is
// trimmed by its bytes before the cap is reached.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "terminal/records.h"

namespace orvex::terminal {

class Scrollback {
 public:
  /// 2 MiB of raw output.
  static constexpr std::size_t kDefaultBudget = 2 * 1024 * 1024;
  /// The most events kept: the budget in chunks of 128 bytes.
  static constexpr std::size_t kDefaultMaxEvents = kDefaultBudget / 128;

  explicit Scrollback(std::size_t budget = kDefaultBudget, std::size_t max_events = kDefaultMaxEvents)
      : budget_(budget), max_events_(max_events) {}

  /// Stamps `event` with the next sequence (1 for the first), appends it with `byte_count` (the
  /// raw output bytes it carries, 0 for other events), drops the oldest entries while the total
  /// exceeds the budget or there are more than the most events (never the newest), and returns
  /// the stamped event.
  TerminalEvent record(TerminalEvent event, std::size_t byte_count);

  /// The kept events whose sequence is greater than `after`, oldest first.
  std::vector<TerminalEvent> after(std::uint64_t after) const;

  /// The raw output bytes the kept events carry.
  std::size_t bytes() const;

 private:
  struct Entry {
    std::size_t bytes;
    TerminalEvent event;
  };

  const std::size_t budget_;
  const std::size_t max_events_;
  mutable std::mutex mutex_;
  std::uint64_t last_sequence_ = 0;
  std::deque<Entry> entries_;
  std::size_t total_ = 0;
};

}  // namespace orvex::terminal
