/*
 * Assembles lines from the chunks, reads each as a field and gives out an event at a blank line.
 * feed keeps an unfinished line in line_ between calls, take_line splits name from value,
 * take_field stores the value, and dispatch builds the event and clears its parts. The id and the
 * retry delay outlive the event, until finish resets the whole parser.
 */
#include "core/sse.h"

#include <charconv>

namespace orvex {

std::vector<SseEvent> SseParser::feed(std::string_view chunk) {
  std::vector<SseEvent> out;
  if (!started_ && !chunk.empty()) {
    // The stream may start with a UTF-8 byte order mark; it is not part of the first line.
    static constexpr std::string_view bom = "\xEF\xBB\xBF";
    // line_ holds the bytes of the mark seen so far: after a lone 0xEF, up to two more are taken
    // from this chunk. If they do not fit, line_ stays as the start of the first line.
    std::string_view head = chunk.substr(0, bom.size() - line_.size());
    std::string probe = line_ + std::string(head);
    if (bom.substr(0, probe.size()) == probe) {
      if (probe.size() < bom.size()) {
        line_ = probe;  // could still become a BOM; decide with the next chunk
        return out;
      }
      line_.clear();
      chunk.remove_prefix(head.size());
    }
    started_ = true;
  }
  size_t start = 0;
  for (size_t i = 0; i < chunk.size(); ++i) {
    char c = chunk[i];
    if (c != '\r' && c != '\n') continue;
    // Without this, a CRLF would count as a line end and then a blank line, closing the event
    // early.
    if (c == '\n' && after_cr_ && i == start && line_.empty()) {
      // The LF of a CRLF whose CR ended the previous line.
      after_cr_ = false;
      start = i + 1;
      continue;
    }
    line_.append(chunk.substr(start, i - start));
    take_line(line_, out);
    line_.clear();
    after_cr_ = c == '\r';
    start = i + 1;
  }
  if (start < chunk.size()) {
    line_.append(chunk.substr(start));
    after_cr_ = false;
  }
  return out;
}

std::optional<SseEvent> SseParser::finish() {
  std::vector<SseEvent> unused;  // a non-empty line never completes an event
  if (!line_.empty()) take_line(line_, unused);
  std::optional<SseEvent> last = dispatch();
  *this = SseParser();
  return last;
}

void SseParser::take_line(std::string_view line, std::vector<SseEvent>& out) {
  if (line.empty()) {
    if (auto event = dispatch()) out.push_back(std::move(*event));
    return;
  }
  if (line[0] == ':') return;  // a comment
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    take_field(line, {});
    return;
  }
  std::string_view value = line.substr(colon + 1);
  // Just one space goes, so a value that starts with two keeps the second.
  if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  take_field(line.substr(0, colon), value);
}

void SseParser::take_field(std::string_view name, std::string_view value) {
  if (name == "event") {
    type_ = std::string(value);
  } else if (name == "data") {
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) last_event_id_ = std::string(value);
  } else if (name == "retry") {
    std::uint64_t ms = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // The whole value must be a number that fits: "5s" or an overflow leaves the earlier delay in
    // place.
    if (!value.empty() && ec == std::errc() && end == value.data() + value.size()) retry_ms_ = ms;
  }
}

std::optional<SseEvent> SseParser::dispatch() {
  std::optional<SseEvent> event;
  // Without a data field no event comes out, yet its type is dropped; an empty data field still
  // makes an event.
  if (has_data_) {
    event.emplace();
    if (!type_.empty()) event->type = type_;
    event->data = std::move(data_);
    event->id = last_event_id_;
  }
  data_.clear();
  type_.clear();
  has_data_ = false;
  return event;
}

}  // namespace orvex
