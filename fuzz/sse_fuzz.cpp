// The server-sent events parser: a stream gives the same events, the same last event id and
// reconnection delay, and the same unfinished event at its end, however it is cut into chunks.
// Input: one byte that seeds the chunk sizes, then the stream.
#include <optional>
#include <string>
#include <vector>

#include "core/sse.h"
#include "fuzz_check.h"

namespace {

using orvex::SseEvent;
using orvex::SseParser;

struct Outcome {
  std::vector<SseEvent> events;
  std::optional<SseEvent> last;
  std::optional<std::uint64_t> retry;
  std::string id;
  bool operator==(const Outcome&) const = default;
};

// Feeds `stream` in chunks whose sizes come from `next_size`.
template <class NextSize>
Outcome read(std::string_view stream, NextSize next_size) {
  SseParser parser;
  Outcome out;
  while (!stream.empty()) {
    size_t n = std::min(next_size(), stream.size());
    for (SseEvent& e : parser.feed(stream.substr(0, n))) out.events.push_back(std::move(e));
    stream.remove_prefix(n);
  }
  out.last = parser.finish();
  out.retry = parser.retry_ms();
  out.id = parser.last_event_id();
  return out;
}

std::string describe(const Outcome& o) {
  std::string s = std::to_string(o.events.size()) + " events";
  for (const SseEvent& e : o.events) s += " [" + e.type + "|" + e.data + "|" + e.id + "]";
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Parts parts(data, size);
  unsigned seed = parts.byte() | 1u;
  std::string_view stream = parts.rest();

  Outcome whole = read(stream, [&] { return stream.size(); });
  Outcome bytes = read(stream, [] { return size_t{1}; });
  unsigned state = seed;
  Outcome chunks = read(stream, [&] {
    state = state * 1103515245u + 12345u;
    return size_t{1} + (state >> 16) % 17;
  });
  FUZZ_CHECK(bytes == whole, describe(bytes) + " / " + describe(whole));
  FUZZ_CHECK(chunks == whole, describe(chunks) + " / " + describe(whole));
  return 0;
}
