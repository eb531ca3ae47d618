// The worker's "eval.worker-event.v1" lines mapped to events of the evaluation family. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "optimizers/runs/models.h"

namespace orvex::optimizers::eval_recipes {

struct CanonicalEvent {
  std::string type;
  std::string level;
  nlohmann::json delta = nlohmann::json::object();
  std::optional<nlohmann::json> item;
  std::optional<nlohmann::json> snapshot;
  std::optional<nlohmann::json> usage_delta;
};

/// The worker event's sequence number: "seq" when a non-negative integer, else 0.
std::uint64_t worker_seq(const nlohmann::json& event);
std::optional<CanonicalEvent> canonicalize(const nlohmann::json& event);
std::vector<nlohmann::json> artifact_refs(const nlohmann::json& event);
std::optional<OptimizerEventEnvelope> envelope_for(const std::string& run_id, std::uint64_t sequence,
                                                   std::uint64_t worker_sequence, nlohmann::json event);

}  // namespace orvex::optimizers::eval_recipes
