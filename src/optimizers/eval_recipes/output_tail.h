// The evaluation runtime's standard output as its worker follows it: the runtime writes into a
// file of the run's folder, which outlives the application (a quit or a kill loses nothing the
// runtime wrote), and the worker reads what the file gained since its last look, whole lines
// only while the runtime may still be writing. A runtime may cut its own output (ftruncate of its
// standard output) and write on: a file now shorter than what was read, or whose last bytes read
// are no longer there, is read on from its new start (a line cut in the middle is counted). The
// part already taken in can be given back to the disk (a hole punched in the file) as the run
// goes, so the file holds little more than what waits. One thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/process.h"

namespace orvex::optimizers::eval_recipes {

/// How many lines the file open as `fd` holds from byte `from` to its end, a last one without its
/// line feed among them, counted without keeping them. Throws Error "read: {reason}".
std::uint64_t count_lines(int fd, std::uint64_t from);

class OutputTail {
 public:
  /// Follows the file open as `fd` (owned from now on) from its start; a line may hold up to
  /// `max_line` bytes, not counting its line feed.
  OutputTail(UniqueFd fd, std::size_t max_line);

  /// The lines the file gained since the last call, in order, without their "\n" (nor a "\r"
  /// just before it): at most about `max_bytes` of them, and nothing at or after byte `end` when
  /// it is given. With `writer_gone` a last line without its line feed counts too. A line over
  /// the cap is skipped and counted (skipped()). Throws Error "read: {reason}".
  std::vector<std::string> take(std::size_t max_bytes, bool writer_gone, std::optional<std::uint64_t> end = std::nullopt);
  /// The file's size now.
  std::uint64_t size() const;
  /// The bytes of the file handed out as lines (or skipped) so far: where the next line begins.
  std::uint64_t consumed() const { return offset_ - buffer_.size(); }
  /// How many lines the file holds from byte `from` to its end, a last one without its line feed
  /// among them, counted without keeping them. Throws Error "read: {reason}".
  std::uint64_t lines_from(std::uint64_t from) const { return count_lines(fd_.get(), from); }
  /// The lines skipped for their length, and those cut short when the file was cut.
  std::size_t skipped() const { return skipped_; }
  /// How often the file was found cut (read on from its start since).
  std::size_t rewrites() const { return rewrites_; }
  /// The bytes the runtime wrote in all: those of the file now and those it cut away.
  std::uint64_t written() const { return rewound_ + size(); }
  /// The last bytes handed out (at most kFingerprintBytes, ending where the next line begins): a
  /// later look at the same place tells whether the file still holds them.
  const std::string& fingerprint() const { return fingerprint_; }

  /// Gives the file's bytes before `upto` back to the disk (they read as zeros afterwards),
  /// keeping those of the fingerprint; returns the offset up to which the file is given back now.
  /// A file system that cannot punch holes keeps everything.
  std::uint64_t give_back(std::uint64_t upto);

  static constexpr std::size_t kFingerprintBytes = 64;

 private:
  // Whether the file was cut (or rewritten) below what was read; if so, reading starts again at
  // its start.
  void notice_rewrite();
  // Notes that `bytes`, the ones just before the next line, left the buffer.
  void handed_out(std::string_view bytes);

  UniqueFd fd_;
  std::size_t max_line_;
  std::uint64_t offset_ = 0;  // bytes read from the file into buffer_ or past it
  std::string buffer_;        // the start of a line not complete yet
  bool skipping_ = false;     // dropping the rest of an overlong line
  std::size_t skipped_ = 0;
  std::size_t rewrites_ = 0;
  std::uint64_t rewound_ = 0;     // bytes read before the file was cut
  std::string fingerprint_;
  std::uint64_t given_back_ = 0;  // the file reads as zeros before this offset
  bool can_give_back_ = true;
};

}  // namespace orvex::optimizers::eval_recipes
