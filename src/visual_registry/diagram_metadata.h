// The metadata members that describe a diagram visual's kind and timing, written at creation and
// again by every successful render. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "artifacts/scene.h"

namespace orvex::visual_registry {

/// "systems-dynamic" for "diagram.systems.dynamic.v1", "systems" otherwise.
std::string visual_kind(std::string_view template_id);

/// {"durationMs", "posterTimeMs", "beatCount", "reducedMotion"} of a dynamic scene; absent
/// values are null.
nlohmann::json dynamic_scene_keys(const artifacts::systems::Scene& scene);

}  // namespace orvex::visual_registry
