// What the page says it rendered for a visual: the revision, the bindings, the state of the data
// transport, how many rollouts, frames and semantic events it showed, whether it reached
// terminal evidence and any error it displayed. The latest accepted report of each visual is kept
// in memory for the life of the process (the loopback server's review routes read it); nothing
// is written to disk.
//
// The store is one process-wide map behind a mutex, held only for one insert or one copy.
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::visual_registry {

inline constexpr std::string_view kRenderedObservationSchema = "orvex.rendered-visual-observation.v1";

struct RenderedVisualObservation {
  std::string schema_version;
  /// Kept as sent, untrimmed: it is the key of the store.
  std::string visual_id;
  std::int64_t rendered_revision = 0;
  std::string bindings_digest;
  std::string transport_state;
  std::uint64_t rollout_count = 0;
  std::uint64_t rendered_frame_count = 0;
  std::uint64_t semantic_event_count = 0;
  bool terminal = false;
  std::optional<std::string> error;
  /// As the page sent it; never read.
  std::string observed_at;

  bool operator==(const RenderedVisualObservation&) const = default;
};

/// camelCase keys, all required but "error"; also the positional array of the eleven values.
const json::RecordSpec<RenderedVisualObservation>& rendered_visual_observation_spec();

/// All eleven keys in declaration order, "error" null when absent.
void to_json(nlohmann::ordered_json& j, const RenderedVisualObservation& observation);
void to_json(nlohmann::json& j, const RenderedVisualObservation& observation);

/// Checks the report and keeps it as its visual's latest. Throws "unsupported rendered visual
/// observation schema", "rendered visual observation requires visual identity and revision" or
/// "rendered visual observation requires bindings and transport authority"; a refused report
/// leaves the earlier one in place.
void record_rendered_observation(RenderedVisualObservation observation);

/// A copy of the latest report for exactly `visual_id`. Throws "no rendered observation is
/// available for visual {visualId}".
RenderedVisualObservation rendered_observation(std::string_view visual_id);

/// Describes RenderedVisualObservation for the page.
void describe_rendered_observation(contract::CommandRegistry& registry);

}  // namespace orvex::visual_registry
