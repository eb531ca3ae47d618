/*
 * Converts the two observation-contract records to and from JSON and describes them to the command
 * registry. Reading goes through the two specs, where the outer spec hands its readiness member to
 * the inner one. Writing goes through two templates shared by the ordered and the plain JSON type,
 * with the outer writer calling the inner. The key names in the specs and the writers must stay
 * equal, or a written contract no longer reads back.
 */
#include "visuals/template_contracts.h"

#include "contract/registry.h"

namespace orvex::visuals {
namespace {

template <class J>
void write_readiness(J& j, const TemplateReadinessContract& c) {
  // Replaces whatever j held. With ordered_json the order of the assignments below is the order of
  // the output; plain json sorts its keys.
  j = J::object();
  j["rejectTransportStates"] = c.reject_transport_states;
  j["minimumRolloutCount"] = c.minimum_rollout_count;
  j["minimumRenderedFrameCount"] = c.minimum_rendered_frame_count;
  j["minimumSemanticEventCount"] = c.minimum_semantic_event_count;
  j["requireTerminal"] = c.require_terminal;
}

template <class J>
void write_observation(J& j, const TemplateObservationContract& c) {
  j = J::object();
  j["schemaVersion"] = c.schema_version;
  J readiness;
  write_readiness(readiness, c.readiness);
  j["readiness"] = std::move(readiness);
}

}  // namespace

// Every key is defaulted, so an empty object reads as a contract with no rejected states and zero
// minimums.
const json::RecordSpec<TemplateReadinessContract>& template_readiness_contract_spec() {
  using R = TemplateReadinessContract;
  static const json::RecordSpec<R> spec =
      json::RecordSpec<R>("TemplateReadinessContract")
          .defaulted("rejectTransportStates", &R::reject_transport_states)
          .defaulted("minimumRolloutCount", &R::minimum_rollout_count)
          .defaulted("minimumRenderedFrameCount", &R::minimum_rendered_frame_count)
          .defaulted("minimumSemanticEventCount", &R::minimum_semantic_event_count)
          .defaulted("requireTerminal", &R::require_terminal);
  return spec;
}

const json::RecordSpec<TemplateObservationContract>& template_observation_contract_spec() {
  using R = TemplateObservationContract;
  // Built once, on the first call. The inner spec is finished before this one, so it is also
  // destroyed after it.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("TemplateObservationContract")
                                              .field("schemaVersion", &R::schema_version)
                                              .field("readiness", &R::readiness, template_readiness_contract_spec());
  return spec;
}

// The JSON library finds these overloads by argument type; the two JSON types are distinct, so
// each record needs one for either.
void to_json(nlohmann::ordered_json& j, const TemplateReadinessContract& c) { write_readiness(j, c); }
void to_json(nlohmann::json& j, const TemplateReadinessContract& c) { write_readiness(j, c); }
void to_json(nlohmann::ordered_json& j, const TemplateObservationContract& c) { write_observation(j, c); }
void to_json(nlohmann::json& j, const TemplateObservationContract& c) { write_observation(j, c); }

// Uses the C++ member names in snake_case, not the camelCase keys of the writers. A renamed or
// added member has to be changed here as well as in the spec and the writer.
void describe_template_contracts(contract::CommandRegistry& registry) {
  constexpr std::string_view kModule = "orvex::visuals::templates";
  registry.structure("TemplateObservationContract", kModule)
      .field("schema_version", "text")
      .field("readiness", "TemplateReadinessContract");
  // Every threshold takes its empty value when the key is missing; the counts reach the page
  // as opaque values.
  registry.structure("TemplateReadinessContract", kModule)
      .optional_field("reject_transport_states", "[text]")
      .optional_field("minimum_rollout_count", "json")
      .optional_field("minimum_rendered_frame_count", "json")
      .optional_field("minimum_semantic_event_count", "json")
      .optional_field("require_terminal", "bool");
}

}  // namespace orvex::visuals
