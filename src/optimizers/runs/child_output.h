// What a child process of the optimizers printed, made safe to store and show: every key the
// application holds (its secret variables, withheld or not, the backend's keys from its env file,
// and the recipes' keys from their trusted env files) replaced by "[redacted]". The one redaction
// of every text a runtime, recipe, worker or evaluation process produced before it enters a run
// event, a run record, a diagnostic, an error, a reply or a log file the application keeps.
//
// `ChildRedaction` reads the keys once, for the many texts of one operation, and takes them all
// out of a text in one pass; the free functions read them on each call. `RedactedLog` is the log
// file of one child stream: the child writes into a pipe, a thread of the log writes what arrives
// to the file with every key replaced, keeping only the newest part of a log that grows too
// large. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "core/text.h"

namespace orvex::optimizers {

/// Values shorter than this (after trimming) are not treated as keys.
inline constexpr std::size_t kMinRedactedChars = 8;

/// The key values a child may have seen, longest first.
std::vector<std::string> child_secret_values();

/// The keys as read when it was made, applied to any number of texts.
class ChildRedaction {
 public:
  ChildRedaction();
  explicit ChildRedaction(std::vector<std::string> secrets);
  /// The application's keys (child_secret_values) and beside them `also`, keys of a child's own
  /// (a runtime's API key, say), under the same rule.
  static ChildRedaction with(std::vector<std::string> also);

  /// `text` with every occurrence of each key (as it is, and as JSON writes it inside a string)
  /// replaced by "[redacted]"; keys that overlap in the text are hidden under one marker.
  std::string text(std::string_view text) const;
  /// A stream of text redacted as it arrives, under the same rule (see TextRedactor::Stream). It
  /// refers to this redaction, which must outlive it.
  TextRedactor::Stream stream() const { return TextRedactor::Stream(redactor_); }
  /// Every string inside `value` redacted in place, object keys included (two keys that become
  /// the same keep the later member).
  void json(nlohmann::json& value) const;
  /// The longest key in bytes (0 without keys).
  std::size_t longest() const { return redactor_.longest(); }

 private:
  TextRedactor redactor_;
};

/// The keys a run's processes were started with, kept in the system's secret store (the
/// Secret Service, else the state root's secret file) under the run's id until they are
/// forgotten: what the processes wrote and the application has not taken in yet may hold them,
/// and the application's keys may have changed by the time it is taken in (a start after the
/// application was killed). Keeping them is best effort: a failure is reported on standard error,
/// and a run whose keys cannot be read recalls none. No keys, nothing kept.
void remember_run_keys(const std::string& run_id, const std::vector<std::string>& keys);
std::vector<std::string> recall_run_keys(const std::string& run_id);
void forget_run_keys(const std::string& run_id);
/// The ids of the runs whose keys the store keeps; none when it cannot be read (reported).
std::vector<std::string> kept_run_keys();

/// `text` with every occurrence of each key replaced by "[redacted]".
std::string redact_child_output(std::string text);
/// Every string inside `value`, object keys included, redacted in place.
void redact_child_output(nlohmann::json& value);

/// The most a redacted log holds on disk unless its maker says otherwise.
inline constexpr std::uint64_t kRedactedLogBytes = 64ull << 20;

/// The log file of one standard stream of a child: give child_end() to the spawn (Stdio::fd),
/// then release_child_end(); what the child writes reaches the file with every key replaced, a
/// line as soon as it is complete. The file is created (0600 when new), truncated or appended to;
/// it lies where a child may write too, so what stands at its path is taken only if it is a
/// regular file of a single name (open_file_for_writing: never waiting on a FIFO, never following
/// a link). A log that passes `max_bytes` keeps its newest part, about half of that from the
/// start of a line, under a first line that says how many bytes of earlier output were dropped.
/// Move-only; going away waits for the stream's end, and at most `quiet` of silence (at most
/// `limit` in all) when a process that outlived the child still holds it open.
class RedactedLog {
 public:
  enum class Mode { truncate, append };

  /// Throws Error when the file cannot be opened as above or the pipe cannot be made. `also` are
  /// keys of the child's own to take out beside the application's (a runtime's API key, say).
  /// `max_bytes` is at least 4 KiB.
  RedactedLog(const std::filesystem::path& path, Mode mode, std::vector<std::string> also = {},
              std::uint64_t max_bytes = kRedactedLogBytes);
  RedactedLog(RedactedLog&&) noexcept;
  RedactedLog& operator=(RedactedLog&&) = delete;
  ~RedactedLog();

  /// The pipe's writing end, for the child's stream.
  int child_end() const;
  /// Closes this process's copy of the writing end once the child holds its own.
  void release_child_end();
  /// The writing end itself, handed over to a spawn that takes ownership of it.
  UniqueFd take_child_end();
  /// Waits until the stream ends (or stays silent as the class comment says) and everything
  /// read is in the file. Called by the destructor; later calls do nothing.
  void finish(std::chrono::milliseconds quiet = std::chrono::seconds(2),
              std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvex::optimizers
