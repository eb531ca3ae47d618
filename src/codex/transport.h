// The JSON-RPC 2.0 client of one coding agent child, spoken one JSON object per line over the
// child's standard streams. AppServer owns the child, writes every line to its standard input
// (compact JSON, keys in byte order, one line feed) and keeps the table of requests waiting for
// their answer; each request waits at most a time limit.
//
// Two reader threads per child read its output with a cap on the line length: the standard
// output reader completes waiting requests from the agent's answers and hands every other
// message (notifications, the agent's own requests) to an AgentOutput; the standard error
// reader hands over each line. When the output ends, the AgentOutput hears of it first, then
// every request still waiting fails as detached. The readers hold the input writer and the
// pending table, not the AppServer, so they never keep a child alive: the child is killed when
// the last holder of its AppServer lets go, and every child is reaped.
//
// Thread safety: an AppServer is shared by the conversation's live attachment, every request
// in flight and the readers; all its members may be called from any thread at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/channels.h"
#include "core/error.h"
#include "core/line_reader.h"
#include "core/process.h"

namespace orvex::codex {

/// Marker of every failure that means the conversation has no working agent process. Callers
/// drop the stale attachment and attach again, or report the typed detached failure.
struct SessionDetached {
  static constexpr const char* kText = "the local codex app-server is not attached";
};

/// A chain whose only link is SessionDetached.
Error session_detached();
/// True when any link of the chain is SessionDetached.
bool is_detached_failure(const Error& error);

/// How long a request waits for its answer, counted from the end of its write.
inline constexpr std::chrono::milliseconds kRequestTimeout{30000};
/// The longest line read from the agent; a longer one is reported and skipped.
inline constexpr std::size_t kMaxAgentLine = std::size_t{32} << 20;
/// The error text with which requests fail when the agent's output ends.
inline constexpr std::string_view kStdoutClosed = "codex app-server stdout closed";

/// The agent's answer to one request: its "result" (null when absent), or the compact JSON
/// text of its "error" member.
struct AgentAnswer {
  nlohmann::json result;
  std::optional<std::string> error;
};

/// The child's standard input. Every line to the agent goes through write_message, one whole
/// line per holding of the lock, so lines from requests and answers never interleave.
class AgentInput {
 public:
  explicit AgentInput(UniqueFd fd) : fd_(std::move(fd)) {}

  /// Writes `value` as compact JSON and one line feed. Throws the I/O error ("write: Broken
  /// pipe" when the agent closed its input).
  void write_message(const nlohmann::json& value);

 private:
  std::mutex mutex_;
  UniqueFd fd_;
};

/// The requests of one child waiting for their answer, by request id.
class PendingRequests {
 public:
  /// Registers `id` and returns the receiver of its answer. After fail_all the receiver gets
  /// fail_all's error at once: the agent's output has ended and no answer can come.
  Oneshot<AgentAnswer>::Receiver insert(std::uint64_t id);
  /// Forgets `id` (a request that gave up).
  void remove(std::uint64_t id);
  /// Removes `id` and delivers the answer. False when no request waits under that id.
  bool complete(std::uint64_t id, AgentAnswer answer);
  /// Takes every waiting request and fails each with the error text, and every later one too.
  void fail_all(std::string_view error_text);
  std::size_t size() const;
  /// Waits at most `timeout` for fail_all, which the standard output reader calls once it has
  /// handed on everything the agent wrote; true when it came.
  bool wait_closed(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable closed_changed_;
  std::map<std::uint64_t, Oneshot<AgentAnswer>::Sender> waiting_;
  bool closed_ = false;
  std::string closed_text_;
};

/// Receives what the readers find in the agent's output besides answers. Called from the two
/// reader threads of one child (standard output and standard error), so an implementation
/// must be safe across threads. Each default does nothing.
class AgentOutput {
 public:
  virtual ~AgentOutput() = default;
  /// The child's input, handed over once before either reader starts, so that the agent's own
  /// requests can be answered.
  virtual void attached(std::shared_ptr<AgentInput> input) {}
  /// A JSON object with a "method": a notification, or a request of the agent's own.
  virtual void message(nlohmann::json message) {}
  /// One line of the agent's standard error. The reader waits for this call before it reads on,
  /// so it must not wait for anything slow: the agent blocks once its standard error is full.
  virtual void stderr_line(std::string line) {}
  /// The standard error ended (or cannot be read): no more stderr_line calls come.
  virtual void stderr_ended() {}
  /// A line of standard output that was skipped: longer than the cap, or not JSON at all.
  virtual void skipped_line(const Error& why) {}
  /// Work gathered over earlier messages must be finished now: the standard output reader is
  /// about to wait for more output, or to hand an answer to a waiting request, whose caller may
  /// act on what came before it.
  virtual void flush() {}
  /// The standard output ended. Runs before the waiting requests are failed.
  virtual void ended() {}
};

/// Settings of one AppServer; tests shorten them.
struct AppServerOptions {
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  std::size_t max_line = kMaxAgentLine;
};

class AppServer {
 public:
  /// Wraps a started child whose standard input is `input`. The readers (see launch_app_server)
  /// share `input` and `pending`. The first request gets id 1.
  AppServer(Child child, std::shared_ptr<AgentInput> input, std::shared_ptr<PendingRequests> pending,
            AppServerOptions options = {});
  /// Kills the child and its process group unless it was stopped; the child is reaped in the
  /// background.
  ~AppServer();
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  /// Sends one request and waits for its answer; returns the answer's result. Throws:
  ///   SessionDetached over the write error when the request cannot be written;
  ///   "codex app-server timed out waiting for {method}" after the time limit (a later answer
  ///   is dropped);
  ///   "codex app-server {method} lost its process" over SessionDetached when the output ended;
  ///   "codex app-server {method} error: {text}" for the agent's error (secrets in the text
  ///   masked), over DatabaseLocked when the text says "database is locked".
  nlohmann::json request(std::string_view method, nlohmann::json params);

  /// Writes the notification {"jsonrpc":"2.0","method":...}. Throws the write error unchanged.
  void notify(std::string_view method);

  /// Kills the child and its process group (SIGKILL) and waits for the child's exit. Throws
  /// "stop app-server" over the failure. Stopping a child that was already reaped does nothing.
  void stop();

  /// Waits at most `timeout` until the standard output reader has handed on everything the
  /// child wrote and seen its output end (a stopped child's last messages included); true when
  /// it has. Never call it from that reader.
  bool wait_output_handled(std::chrono::milliseconds timeout) const { return pending_->wait_closed(timeout); }

  /// The child's process id.
  pid_t pid() const { return pid_; }
  const std::shared_ptr<AgentInput>& input() const { return input_; }
  const std::shared_ptr<PendingRequests>& pending() const { return pending_; }

 private:
  std::shared_ptr<AgentInput> input_;
  std::shared_ptr<PendingRequests> pending_;
  std::mutex child_mutex_;
  Child child_;
  pid_t pid_;
  std::atomic<std::uint64_t> next_id_{1};
  AppServerOptions options_;
};

/// The standard output reader of one child, on the calling thread: reads lines until the output
/// ends or cannot be read, completes the waiting request that each answer names, hands every
/// other message and every skipped line to `output` (flushing it before each answer and once the
/// output has paused for kGatherPause), then tells `output` that the output ended and fails what
/// still waits (and every later request) with kStdoutClosed. A JSON value that is not an object,
/// an answer whose "id" is not a non-negative integer or names no waiting request, and an empty
/// line are dropped silently.
void read_agent_stdout(LineReader reader, PendingRequests& pending, AgentOutput& output);
/// The pause in the agent's output after which read_agent_stdout flushes (a quarter of a frame).
inline constexpr std::chrono::milliseconds kGatherPause{4};

/// Starts `argv` as the leader of a new process group with its three standard streams piped
/// (the child is killed when its handle is released), assembles its AppServer and starts the two reader threads, which hand what they
/// find to `output` (null: nothing is handed on). Throws the spawn error ("spawn {program}:
/// {reason}"); nothing keeps running then.
std::shared_ptr<AppServer> launch_app_server(const std::vector<std::string>& argv, SpawnOptions options,
                                             std::shared_ptr<AgentOutput> output, AppServerOptions settings = {});

}  // namespace orvex::codex
