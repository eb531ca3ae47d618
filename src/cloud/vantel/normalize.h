// A remote research-agent event made ready for the journal: its identity and ordering values
// kept apart from the payload, and the payload stamped with where it came from, so that every
// journaled payload names its remote event, runtime and state generation. Pure and infallible.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/vantel/models.h"

namespace orvex::cloud::vantel {

struct NormalizedVantelEvent {
  std::string event_id;
  std::string event_kind;
  std::string command_id;
  std::string created_at;
  std::string runtime_id;
  /// Always an object holding the provenance member "vantel".
  nlohmann::json payload;
  std::uint64_t sequence = 0;
  std::uint64_t state_generation = 0;

  bool operator==(const NormalizedVantelEvent&) const = default;
};

/// An object payload is kept; any other payload is wrapped as {"value": payload}. Its member
/// "vantel" becomes an object (a non-object is replaced, an object keeps its members) holding
/// "eventId", "runtimeKind" ("async" or "sync"), "runtimeId" and "stateGeneration".
NormalizedVantelEvent normalize_event(VantelEvent event);

}  // namespace orvex::cloud::vantel
