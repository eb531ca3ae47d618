/*
 * Wraps a remote event's payload in an object if it isn't one already, stamps the event's origin
 * into it, and hands the remaining fields over; the stamp copies the ids, so it must be written
 * before they are moved out.
 */
#include "cloud/vantel/normalize.h"

#include <utility>

namespace orvex::cloud::vantel {

NormalizedVantelEvent normalize_event(VantelEvent event) {
  nlohmann::json payload;
  if (event.payload.is_object()) {
    payload = std::move(event.payload);
  } else {
    payload = nlohmann::json::object();
    payload["value"] = std::move(event.payload);
  }
  // Indexing adds a null member when "vantel" is absent, so the check below covers both a missing
  // member and one of another type.
  nlohmann::json& provenance = payload["vantel"];
  if (!provenance.is_object()) provenance = nlohmann::json::object();
  provenance["eventId"] = event.event_id;
  provenance["runtimeKind"] = runtime_kind_text(event.runtime_kind);
  provenance["runtimeId"] = event.runtime_id;
  provenance["stateGeneration"] = event.state_generation;

  NormalizedVantelEvent out;
  out.event_id = std::move(event.event_id);
  out.event_kind = std::move(event.event_kind);
  out.command_id = std::move(event.command_id);
  out.created_at = std::move(event.created_at);
  out.runtime_id = std::move(event.runtime_id);
  out.payload = std::move(payload);
  out.sequence = event.sequence;
  out.state_generation = event.state_generation;
  return out;
}

}  // namespace orvex::cloud::vantel
