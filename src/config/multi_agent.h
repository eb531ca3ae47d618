// The model catalogue and its multi-agent modes. Six built-in models carry a preset mode (none,
// v1 or v2); the user may override the mode per model in [models.multi_agent] of config.toml,
// keyed by canonical model id. Any form of a model name ("openai/gpt-5.6-luna",
// "GPT_5.6_SOL") maps to one canonical id. Nothing is cached: each call reads config.toml.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"

namespace orvex::config {

enum class MultiAgentVersion { None, V1, V2 };

/// "none", "v1" or "v2".
std::string_view multi_agent_version_text(MultiAgentVersion version);
/// Reads a version: the exact word, or an object whose one member is the word with null.
const json::EnumSpec<MultiAgentVersion>& multi_agent_version_spec();

struct MultiAgentModel {
  std::string_view id;
  std::string_view display_name;
  MultiAgentVersion preset;
};

/// The six built-in models, in their fixed order.
std::span<const MultiAgentModel> multi_agent_models();

/// One row of the page's list.
struct ModelMultiAgentSetting {
  std::string model_id;
  std::string display_name;
  MultiAgentVersion preset = MultiAgentVersion::None;
  MultiAgentVersion effective = MultiAgentVersion::None;
  bool overridden = false;
};
void to_json(nlohmann::ordered_json& j, const ModelMultiAgentSetting& setting);

/// The page's change: a version, or nothing to remove the override.
struct ModelMultiAgentUpdate {
  std::string model_id;
  std::optional<MultiAgentVersion> version;
};
/// Reads {modelId, version?} or [modelId, version]; version null or absent means removal.
const json::RecordSpec<ModelMultiAgentUpdate>& model_multi_agent_update_spec();

/// Trimmed, ASCII lower-cased, "_" as "-"; then the first built-in id found inside, else the
/// part after the last "/" (possibly empty).
std::string canonical_model_id(std::string_view name);

/// A stored override value: trimmed and ASCII lower-cased, "none" or "disabled" is None, "v1" V1,
/// "v2" V2; anything else is no version.
std::optional<MultiAgentVersion> parse_multi_agent_version(std::string_view text);

/// The effective version of any model name: the override, else the built-in preset, else None.
/// Throws the reader's orvex::Error when config.toml cannot be read or parsed.
MultiAgentVersion resolve_model_multi_agent(std::string_view model);

/// The six rows in table order.
std::vector<ModelMultiAgentSetting> model_multi_agent_settings();

/// Sets or removes one override and returns the list read back. Throws orvex::Error "modelId is
/// required", "[models] must be a TOML table", "[models.multi_agent] must be a TOML table", or
/// the reader's or writer's error; nothing is written on failure.
std::vector<ModelMultiAgentSetting> update_model_multi_agent(const ModelMultiAgentUpdate& request);

}  // namespace orvex::config
