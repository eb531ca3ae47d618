// The normalizer: optimizer events of every shape (canonical events in snake or camel case,
// canonical events wrapped by their source, "event_stream_record.v1" records, older log events)
// become OptimizerEventEnvelopes, or nothing when an event has no usable sequence number or no
// recognised shape. Also the canonical algorithm ids, usage deltas, child container references,
// loose unsigned numbers and the reading of a cloud run object into its mirror.
// Pure functions: they never fail and never throw on any input; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "optimizers/runs/models.h"

namespace orvex::optimizers {

/// Each value through normalize_event, the nothings dropped, sorted by sequence number
/// (ascending, stable: equal numbers keep their input order). Duplicates stay.
std::vector<OptimizerEventEnvelope> normalize_events(const std::vector<nlohmann::json>& events, std::string_view run_id,
                                                     std::string_view algorithm_id);

/// One value as an envelope. `run_id` and `algorithm_id` are the fallbacks for events that name
/// neither. Anything but a non-empty object of a recognised shape gives nothing.
std::optional<OptimizerEventEnvelope> normalize_event(const nlohmann::json& event, std::string_view run_id,
                                                      std::string_view algorithm_id);

/// The mapping of a canonical event (also the payload of a wrapped one).
std::optional<OptimizerEventEnvelope> normalize_canonical(const nlohmann::json& event, std::string_view run_id,
                                                          std::string_view algorithm_id);

/// Trimmed and ASCII-lowered; empty is "unknown"; "ro-ro", "go_ex", "goex" and "vask" are
/// "ro-ro".
std::string normalize_algorithm_id(std::string_view value);

/// The usage delta of a source object: at most "cost_usd", "prompt_tokens", "completion_tokens",
/// "rollouts" and "wall_time_ms"; nothing when it holds no usage key.
std::optional<nlohmann::json> extract_usage(const nlohmann::json& source);

/// Copies a complete "child_eval_ref" to "child_resource_ref" unless that already holds a
/// complete container resource reference.
void lift_child_resource_ref(nlohmann::json& delta);

/// A complete "orvex.resource-ref.v1" reference of kind "container_rollout".
bool is_container_resource_ref(const nlohmann::json& value);

/// Loose unsigned reading: a non-negative integer as itself, a negative one as 0, a decimal text
/// ("+" allowed, digits only, no overflow) as its value; floats, other texts and other values
/// give nothing. A null pointer (absent) gives nothing.
std::optional<std::uint64_t> as_u64(const nlohmann::json* value);

/// What the mirror of a cloud optimizer run needs of the cloud's run object.
struct CloudRunMirror {
  std::string id;
  std::string algorithm_id;
  std::string status;
  std::uint64_t cursor_seq = 0;
  std::optional<std::string> objective;

  bool operator==(const CloudRunMirror&) const = default;
};

/// Reads a cloud run object; nothing when it has no text id ("run_id", else "id").
std::optional<CloudRunMirror> cloud_run_to_mirror(const nlohmann::json& run);

}  // namespace orvex::optimizers
