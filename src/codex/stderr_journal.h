// What an agent writes on its standard error, taken from the reader of that stream without ever
// making it wait, and handed to a journaling thread of its own in batches. An agent whose
// standard error is not read blocks as soon as the pipe is full (a chatty agent, or a tool it
// runs, may write thousands of lines in a turn), so the reader only puts each line in a queue
// and goes back to reading; the journal's pace, a busy database or one held by another writer
// never reaches the agent.
//
// Stored lines are bounded per span of `span`, a span beginning with the first line after the
// last one ended: its first lines and its last lines are kept, `lines_per_span` in all, and the
// lines between them are counted, not kept. The count is handed on in their place, between the
// span's first lines and its last, once the span ends or the stream does; so what an agent
// writes just before it dies (a panic, its last error) is always stored. A line longer than
// `line_bytes` is stored cut, saying so. The lines held at once, waiting for the journal or held
// as a span's last lines, never pass `queued_bytes`: a line longer than that is counted (but a
// line the application must act on, kept cut), and while the journal is slow a first line that
// finds no room is counted as well, and so are the oldest of the last lines.
//
// Thread safety: take and end are called by the stream's reader, one at a time; the batches are
// handed on from the journaling thread; latest from any thread. Destruction waits for that
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/text.h"

namespace orvex::codex {

struct StderrLimits {
  /// The most lines stored in one span: its first ones and its `last_lines` last ones.
  std::size_t lines_per_span = 256;
  std::size_t last_lines = 64;
  std::chrono::milliseconds span{10'000};
  /// The most bytes of lines held at once; a quarter of it is kept for the span's last lines.
  std::size_t queued_bytes = std::size_t{4} << 20;
  /// The most bytes of one stored line, the note of its cut included.
  std::size_t line_bytes = std::size_t{64} << 10;
};

/// One entry of a batch: a line, or (`dropped` > 0) the count of the lines of a span not kept,
/// standing where they were.
struct StderrEntry {
  std::string line;
  std::size_t dropped = 0;
};

/// `line` cut to at most `max_bytes` (never inside a character, and back to a white space, so
/// that no key is kept in part), ending with a note of how many bytes were left out; a line that
/// fits is left as it is.
std::string cut_line(std::string_view line, std::size_t max_bytes);

class StderrJournal {
 public:
  /// How many of the latest lines `latest` gives, and the most bytes of each.
  static constexpr std::size_t kLatestLines = 10;
  static constexpr std::size_t kLatestLineBytes = 1000;

  /// `journal` stores one batch, oldest entry first; it runs on the journaling thread, one batch
  /// at a time, and must not throw.
  StderrJournal(StderrLimits limits, std::function<void(std::vector<StderrEntry>&)> journal);
  ~StderrJournal();
  StderrJournal(const StderrJournal&) = delete;
  StderrJournal& operator=(const StderrJournal&) = delete;

  /// Queues `line`, holds it as one of its span's last lines, or counts it, as the bounds say;
  /// `first` keeps it among the span's first lines even when they are all taken (a line the
  /// application must act on), as long as there is room for its bytes. Never waits for the
  /// journal.
  void take(std::string line, bool first = false);

  /// The stream ended: returns once everything taken is journaled and the last count told.
  void end();

  /// The last lines taken, oldest first, each cut to kLatestLineBytes, whether stored or not.
  std::vector<std::string> latest() const;

 private:
  void run();
  /// Closes the span when it is over (now, or `ending`), queuing its count and its last lines.
  void close_span(std::chrono::steady_clock::time_point now, bool ending);
  /// Queues the count of the span's lines not kept so far, then its last lines held: all of them
  /// (`all`), or the newest that leave `reserve` bytes of room, the others counted too.
  void flush_span(bool all, std::size_t reserve);
  void queue_line(std::string line);

  const StderrLimits limits_;
  const std::function<void(std::vector<StderrEntry>&)> journal_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<StderrEntry> queue_;
  std::size_t queued_bytes_ = 0;
  bool span_open_ = false;
  std::chrono::steady_clock::time_point span_end_;
  std::size_t seen_in_span_ = 0;
  std::size_t dropped_in_span_ = 0;
  // The span's last lines so far, past its first ones.
  std::deque<std::string> last_;
  std::size_t last_bytes_ = 0;
  std::deque<std::string> latest_;
  bool ending_ = false;
  std::thread worker_;
};

/// What takes secrets out of a line of the agent's standard error before it is stored or shown:
/// the keys given (the session's own, which its environment hands the agent, and the
/// application's) wherever they stand; sign-in codes and tokens (redact_text); bearer values,
/// vendor-prefixed keys, passwords in URLs and PEM blocks (diagnostics::redact_text); and the
/// value given to a word that names a credential ("api_key = \"...\"", "OPENAI_API_KEY=...",
/// "\"password\": \"...\""). Each becomes "<redacted>". Immutable; any thread.
class StderrRedaction {
 public:
  /// Keys shorter than 8 bytes are not looked for.
  explicit StderrRedaction(std::vector<std::string> keys = {});
  std::string line(std::string_view text) const;

 private:
  TextRedactor keys_;
};

}  // namespace orvex::codex
