// The inference telemetry of the local server: what model is resident, its queue, the
// generation holding its single GPU admission slot and rolling aggregates. The server sends the
// record as one snapshot or as the data of server-sent events; the application passes every
// value to the page unchanged, dropping only keys the records do not know. Also the framing of
// the event stream, bounded so that a stream without event boundaries cannot grow without end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sse.h"

namespace orvex::devure {

struct DevureGeneration {
  std::optional<std::string> generation_id;
  std::optional<std::string> phase;
  std::optional<double> queued_at;
  std::optional<double> started_at;
  std::optional<double> first_token_at;
  std::optional<double> last_token_at;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> cached_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<double> cache_hit_ratio;
  std::optional<double> prefill_tokens_per_second;
  std::optional<double> decode_tokens_per_second;
  std::optional<double> elapsed_ms;

  bool operator==(const DevureGeneration&) const = default;
};

struct DevureRollingStats {
  std::optional<std::uint64_t> requests_completed;
  std::optional<std::uint64_t> requests_failed;
  std::optional<std::uint64_t> requests_cancelled;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cached_tokens;
  std::optional<double> ttft_p50_ms;
  std::optional<double> ttft_p95_ms;
  std::optional<double> decode_tps_p50;
  std::optional<double> decode_tps_p95;
  std::optional<double> latency_p50_ms;
  std::optional<double> latency_p95_ms;

  bool operator==(const DevureRollingStats&) const = default;
};

struct DevureInference {
  std::optional<std::string> model;
  bool resident = false;
  std::optional<std::uint64_t> resident_bytes;
  std::optional<std::uint32_t> queue_depth;
  std::optional<std::uint32_t> queue_capacity;
  std::optional<DevureGeneration> active;
  DevureRollingStats rolling;

  bool operator==(const DevureInference&) const = default;
};

/// Every key written, in the records' order, an absent value as null.
void to_json(nlohmann::ordered_json& j, const DevureGeneration& g);
void to_json(nlohmann::ordered_json& j, const DevureRollingStats& r);
void to_json(nlohmann::ordered_json& j, const DevureInference& i);

/// Reads a record from JSON text: missing keys take their defaults, unknown keys are ignored, a
/// key given twice, a null `resident` or `rolling`, or a number of the wrong form (1.5 or 1e3
/// for a count) refuses the whole payload. Throws the reader's Error.
DevureInference parse_inference(std::string_view text);

/// Cuts a telemetry stream into the data of its events. Lines may end in CRLF, LF or CR and
/// chunks may split anything, multi-byte characters included; several data lines join with a
/// line feed; comments and the other fields are ignored, as is an event whose data is blank.
/// When more than `limit` bytes arrive without an event ending, what is pending is dropped.
class TelemetryFrames {
 public:
  static constexpr std::size_t kDefaultLimit = 1 << 20;
  explicit TelemetryFrames(std::size_t limit = kDefaultLimit) : limit_(limit) {}

  /// The payloads (as UTF-8, invalid bytes replaced) of the events `chunk` completes, in order.
  std::vector<std::string> feed(std::string_view chunk);

 private:
  std::size_t limit_;
  std::size_t pending_ = 0;
  SseParser parser_;
};

}  // namespace orvex::devure
