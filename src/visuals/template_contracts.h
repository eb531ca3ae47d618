// The observation contract a visual template may declare: what a rendered view of a visual made
// from it must show before the visual can be marked ready. The template registry reads it from
// the "observationContract" member of template.json (and refuses the template when it does not
// decode); the loopback server's readiness gate compares the page's rendered observation with
// its thresholds. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::visuals {

/// The thresholds of readiness; every member may be left out and takes the default shown.
struct TemplateReadinessContract {
  /// Transport states of a rendered observation that disqualify it.
  std::vector<std::string> reject_transport_states;
  std::uint64_t minimum_rollout_count = 0;
  std::uint64_t minimum_rendered_frame_count = 0;
  std::uint64_t minimum_semantic_event_count = 0;
  /// The observation must carry terminal evidence.
  bool require_terminal = false;

  bool operator==(const TemplateReadinessContract&) const = default;
};

/// The contract as the template states it; both members are required.
struct TemplateObservationContract {
  /// The contract's schema id as written by the template author; not compared with anything.
  std::string schema_version;
  TemplateReadinessContract readiness;

  bool operator==(const TemplateObservationContract&) const = default;
};

/// Readers from an object (camelCase keys, others ignored, null never a default) or from a
/// positional array: two elements exactly for the observation contract, up to five for the
/// readiness thresholds (missing trailing ones take their defaults).
const json::RecordSpec<TemplateReadinessContract>& template_readiness_contract_spec();
const json::RecordSpec<TemplateObservationContract>& template_observation_contract_spec();

/// Written with every member, camelCase keys in declaration order.
void to_json(nlohmann::ordered_json& j, const TemplateReadinessContract& contract);
void to_json(nlohmann::json& j, const TemplateReadinessContract& contract);
void to_json(nlohmann::ordered_json& j, const TemplateObservationContract& contract);
void to_json(nlohmann::json& j, const TemplateObservationContract& contract);

/// Describes both records for the page.
void describe_template_contracts(contract::CommandRegistry& registry);

}  // namespace orvex::visuals
