/*
 * Derives a diagram's kind from its template id and its timing members from a parsed scene.
 */
#include "visual_registry/diagram_metadata.h"

namespace orvex::visual_registry {

namespace systems = artifacts::systems;

std::string visual_kind(std::string_view template_id) {
  return systems::template_kind(template_id) == systems::TemplateKind::Dynamic ? "systems-dynamic" : "systems";
}

nlohmann::json dynamic_scene_keys(const systems::Scene& scene) {
  // Absent values become null instead of being left out, so merging the result also replaces an
  // older value.
  auto or_null = [](const auto& value) { return value ? nlohmann::json(*value) : nlohmann::json(nullptr); };
  return {{"durationMs", or_null(scene.duration_ms)},
          {"posterTimeMs", or_null(scene.poster_time_ms)},
          {"beatCount", scene.beats.size()},
          {"reducedMotion", or_null(scene.reduced_motion)}};
}

}  // namespace orvex::visual_registry
