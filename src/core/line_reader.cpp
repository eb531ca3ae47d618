/*
 * Cuts a byte stream into lines through one buffer that always starts at a line's beginning, or
 * inside an overlong line while skipping_ is set. next() searches the buffer, then has fill()
 * append up to one chunk and searches again. Bytes after a returned line stay buffered for the
 * next call, as does a partial line when a stop or deadline interrupts.
 */
#include "core/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/cancellation.h"
#include "core/error.h"
#include "core/files.h"
#include "core/stop_waker.h"

namespace orvex {

namespace {
constexpr std::size_t kChunk = 64 * 1024;
}

LineReader::LineReader(UniqueFd fd, std::size_t max_line) : fd_(std::move(fd)), max_line_(max_line) {}

std::optional<std::string> LineReader::next(std::stop_token stop,
                                            std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    std::size_t nl = buffer_.find('\n', scanned_);
    if (skipping_) {
      if (nl != std::string::npos) {
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        skipping_ = false;
        continue;
      }
      // Dropping each chunk without a line feed keeps memory bounded however long the skipped line
      // runs.
      buffer_.clear();
      scanned_ = 0;
    } else if (nl != std::string::npos) {
      // The index equals the line's length, a carriage return included: with a cap of 3, "abc\r\n"
      // gives 4 and is refused. The whole line is already here, so skipping_ is not needed.
      if (nl > max_line_) {
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        throw Error::typed(LineTooLong{max_line_}, "line longer than " + std::to_string(max_line_) + " bytes");
      }
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    } else if (buffer_.size() > max_line_) {
      // Report at once rather than buffering the whole line; the rest is skipped later.
      buffer_.clear();
      scanned_ = 0;
      skipping_ = true;
      throw Error::typed(LineTooLong{max_line_}, "line longer than " + std::to_string(max_line_) + " bytes");
    } else {
      scanned_ = buffer_.size();
    }

    if (eof_ || !fill(stop, deadline)) {
      // What remains at the end of the stream is within the cap, since a longer buffer has thrown
      // above.
      if (skipping_ || buffer_.empty() || stop.stop_requested()) return std::nullopt;
      std::string last = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      if (last.back() == '\r') last.pop_back();
      return last;
    }
  }
}

bool LineReader::line_ready(std::chrono::milliseconds wait) const {
  // Lines already read no longer make the descriptor readable, so the buffer is checked before
  // polling.
  if (eof_ || buffer_.find('\n', scanned_) != std::string::npos) return true;
  pollfd entry{fd_.get(), POLLIN, 0};
  return poll(&entry, 1, static_cast<int>(wait.count())) > 0;
}

bool LineReader::fill(const std::stop_token& stop,
                      const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  detail::StopWaker waker(stop);
  for (;;) {
    if (waker.stopped()) return false;
    if (stop.stop_possible() || deadline) {
      int timeout = waker.needs_timer() ? 50 : -1;
      if (deadline) {
        // Rounded up, so 0.3 ms left waits 1 ms instead of counting as expired.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw Error::typed(TimedOut{}, "no line before the deadline");
        // The cap of 60 seconds makes the cast to int fit; a later deadline just takes more
        // rounds.
        int wait = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
      }
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, waker.entry()};
      int r = poll(fds, 2, timeout);
      if (r < 0 && errno != EINTR) throw Error(std::string("poll: ") + errno_text(errno));
      // A timeout, a signal or a wake by the stop alone goes back to the top, where the stop and
      // deadline are checked again.
      if (r <= 0 || fds[0].revents == 0) continue;
    }
    std::size_t old = buffer_.size();
    buffer_.resize(old + kChunk);
    ssize_t n = read(fd_.get(), buffer_.data() + old, kChunk);
    // Saved before resize, which may change errno.
    int err = errno;
    buffer_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n > 0) return true;
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      pollfd one{fd_.get(), POLLIN, 0};
      // With a stop or deadline the poll above does the waiting; otherwise a non-blocking
      // descriptor would spin here.
      if (!stop.stop_possible() && !deadline) poll(&one, 1, -1);
      continue;
    }
    throw Error(std::string("read: ") + errno_text(err));
  }
}

}  // namespace orvex
