// The evaluation runtime's standard output as its worker follows it: the runtime writes into a
// file of the run's folder, which outlives the application (a quit or a kill loses nothing the
// runtime wrote), and the worker reads what the file gained since its last look, whole lines
// only while the runtime may still be writing. One thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/process.h"

namespace orvex::optimizers::eval_recipes {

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
  std::uint64_t lines_from(std::uint64_t from) const;
  /// The lines skipped for their length.
  std::size_t skipped() const { return skipped_; }

 private:
  UniqueFd fd_;
  std::size_t max_line_;
  std::uint64_t offset_ = 0;  // bytes read from the file into buffer_ or past it
  std::string buffer_;        // the start of a line not complete yet
  bool skipping_ = false;     // dropping the rest of an overlong line
  std::size_t skipped_ = 0;
};

}  // namespace orvex::optimizers::eval_recipes
