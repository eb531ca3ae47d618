// Reads lines from a descriptor (typically a child's output pipe) with a cap on the length of a
// line, so a peer that never sends a line feed cannot make us buffer without bound. A line over
// the cap is reported as an error and skipped; reading then goes on with the next line.
//
// Thread safety: one reader belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>

#include "core/process.h"

namespace orvex {

/// Marker of a line longer than the reader's cap.
struct LineTooLong {
  std::size_t limit;
};

class LineReader {
 public:
  /// Reads from `fd` (owned from now on). A line may hold up to `max_line` bytes, not counting
  /// its line feed.
  LineReader(UniqueFd fd, std::size_t max_line);

  /// Returns the next line without its "\n" (and without a "\r" just before it). A last line
  /// without a line feed is returned too. Returns nullopt at the end of the stream or when
  /// `stop` is requested. A line longer than the cap fails with Error(LineTooLong) "line longer
  /// than {max} bytes"; its remaining bytes are skipped, and the next call returns the line
  /// after it. A read failure throws Error "read: {reason}". With a `deadline`, a line that is
  /// not complete by then fails with Error(TimedOut) "no line before the deadline"; the bytes
  /// read so far stay buffered.
  std::optional<std::string> next(std::stop_token stop = {},
                                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  /// True when next() would not wait: a whole line is buffered, or the descriptor has bytes (or
  /// its end) ready now, or, with a `wait`, within that time. Blocks no longer than `wait`.
  bool line_ready(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const;

  int fd() const { return fd_.get(); }

 private:
  /// Reads more bytes into buffer_; false at the end of the stream or on a stop.
  bool fill(const std::stop_token& stop, const std::optional<std::chrono::steady_clock::time_point>& deadline);

  UniqueFd fd_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ already known to hold no line feed
  bool skipping_ = false;    // dropping the rest of an overlong line
  bool eof_ = false;
};

}  // namespace orvex
