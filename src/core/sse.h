// Server-sent events: turns the bytes of a "text/event-stream" body into whole events. Bytes
// may arrive in chunks of any size, split anywhere (inside a line, between CR and LF); lines
// may end in CRLF, LF or CR. Comment lines (": ...") are skipped, several "data" lines join
// with line feeds, and "event", "id" and "retry" fields are honoured as browsers do.
//
// One parser reads one stream; it is not safe to feed from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

struct SseEvent {
  /// The "event" field, "message" when the event has none.
  std::string type = "message";
  /// The "data" lines joined with '\n' (bytes as received).
  std::string data;
  /// The last event id seen on the stream up to this event (ids persist across events).
  std::string id;

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

class SseParser {
 public:
  /// Feeds the next bytes of the stream and returns the events they complete, in order.
  std::vector<SseEvent> feed(std::string_view chunk);

  /// Ends the stream. An unfinished last line is read as a line; an event that was never
  /// closed by a blank line is returned here (a browser would drop it, so callers that follow
  /// the browser ignore it). The parser is ready for a new stream afterwards.
  std::optional<SseEvent> finish();

  /// The reconnection delay from the last valid "retry" field, in milliseconds.
  std::optional<std::uint64_t> retry_ms() const { return retry_ms_; }
  /// The last event id seen on the stream ("" before any).
  const std::string& last_event_id() const { return last_event_id_; }

 private:
  void take_line(std::string_view line, std::vector<SseEvent>& out);
  void take_field(std::string_view name, std::string_view value);
  std::optional<SseEvent> dispatch();

  std::string line_;
  bool after_cr_ = false;     // the last byte was CR, so a leading LF belongs to it
  bool started_ = false;      // a byte order mark is only skipped at the very start
  bool has_data_ = false;
  std::string data_;
  std::string type_;
  std::string last_event_id_;
  std::optional<std::uint64_t> retry_ms_;
};

}  // namespace orvex
