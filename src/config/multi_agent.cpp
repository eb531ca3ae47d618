/*
 * Works out which multi-agent mode a model runs with and edits the user's overrides. Every model
 * name first goes through canonical_model_id, so lookups and updates agree on the key under
 * [models.multi_agent]. A stored override wins over the preset in kModels, and an override that
 * cannot be understood counts as absent. Updates change the document inside the update_toml
 * callback, then build their answer from a fresh read of the file.
 */
#include "config/multi_agent.h"

#include <array>

#include "config/config_file.h"
#include "core/error.h"
#include "core/text.h"

namespace orvex::config {

namespace {

using V = MultiAgentVersion;

// Ids must be lower case with "-" rather than "_", because canonical_model_id searches for them in
// text already changed that way. Row order decides which id wins when a name contains two.
constexpr std::array<MultiAgentModel, 6> kModels = {{
    {"gpt-5.6-sol", "GPT-5.6 Sol", V::V2},
    {"gpt-5.6-terra", "GPT-5.6 Terra", V::V2},
    {"gpt-5.6-luna", "GPT 5.6 Luna", V::V1},
    {"devure-xs-2.1", "Devure XS 2.1", V::None},
    {"devure-s-2.1", "Devure S 2.1", V::None},
    {"muse-spark-1.2", "Muse Spark 1.2", V::None},
}};

// [models.multi_agent] when both levels are tables.
const toml::table* override_table(const toml::table& document) {
  const toml::table* models = document["models"].as_table();
  return models ? (*models)["multi_agent"].as_table() : nullptr;
}

std::optional<V> override_for(const toml::table* overrides, std::string_view id) {
  if (!overrides) return std::nullopt;
  const auto* value = (*overrides)[id].as_string();
  // A misspelt stored word yields no version, so the caller falls back to the preset instead of
  // failing.
  return value ? parse_multi_agent_version(value->get()) : std::nullopt;
}

toml::table& child_table(toml::table& parent, std::string_view key, std::string_view message) {
  // Only a missing key gets a new table. An existing value of another type is left as it is and
  // raises the error, so user data is not overwritten.
  if (!parent.contains(key)) parent.insert(key, toml::table{});
  toml::table* table = parent[key].as_table();
  if (!table) throw Error(std::string(message));
  return *table;
}

}  // namespace

std::string_view multi_agent_version_text(MultiAgentVersion version) {
  switch (version) {
    case V::None:
      return "none";
    case V::V1:
      return "v1";
    case V::V2:
      return "v2";
  }
  return "none";
}

const json::EnumSpec<MultiAgentVersion>& multi_agent_version_spec() {
  static const json::EnumSpec<V> spec("MultiAgentVersion", {{"none", V::None}, {"v1", V::V1}, {"v2", V::V2}});
  return spec;
}

std::span<const MultiAgentModel> multi_agent_models() { return kModels; }

void to_json(nlohmann::ordered_json& j, const ModelMultiAgentSetting& s) {
  j = nlohmann::ordered_json::object();
  j["modelId"] = s.model_id;
  j["displayName"] = s.display_name;
  j["preset"] = multi_agent_version_text(s.preset);
  j["effective"] = multi_agent_version_text(s.effective);
  j["overridden"] = s.overridden;
}

const json::RecordSpec<ModelMultiAgentUpdate>& model_multi_agent_update_spec() {
  using R = ModelMultiAgentUpdate;
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("ModelMultiAgentUpdate")
                                              .field("modelId", &R::model_id)
                                              .field("version", &R::version, multi_agent_version_spec());
  return spec;
}

std::string canonical_model_id(std::string_view name) {
  std::string text = ascii_lower(trim(name));
  for (char& c : text) {
    if (c == '_') c = '-';
  }
  for (const MultiAgentModel& model : kModels) {
    // A match anywhere in the name is enough, so "openai/GPT_5.6_SOL-fast" becomes "gpt-5.6-sol".
    // Without a match, "acme/My_Model" becomes "my-model" and "acme/" becomes empty.
    if (text.find(model.id) != std::string::npos) return std::string(model.id);
  }
  const size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

std::optional<MultiAgentVersion> parse_multi_agent_version(std::string_view text) {
  const std::string word = ascii_lower(trim(text));
  if (word == "none" || word == "disabled") return V::None;
  if (word == "v1") return V::V1;
  if (word == "v2") return V::V2;
  return std::nullopt;
}

MultiAgentVersion resolve_model_multi_agent(std::string_view model) {
  const std::string id = canonical_model_id(model);
  const toml::table document = read_toml(config_path());
  // Checked before the catalogue, so an override also works for a model that has no built-in row.
  if (std::optional<V> version = override_for(override_table(document), id)) return *version;
  for (const MultiAgentModel& row : kModels) {
    if (row.id == id) return row.preset;
  }
  return V::None;
}

std::vector<ModelMultiAgentSetting> model_multi_agent_settings() {
  const toml::table document = read_toml(config_path());
  // Points into document, which must live as long as the overrides are used.
  const toml::table* overrides = override_table(document);
  std::vector<ModelMultiAgentSetting> rows;
  for (const MultiAgentModel& model : kModels) {
    const std::optional<V> chosen = override_for(overrides, model.id);
    rows.push_back({std::string(model.id), std::string(model.display_name), model.preset,
                    chosen.value_or(model.preset), chosen.has_value()});
  }
  return rows;
}

std::vector<ModelMultiAgentSetting> update_model_multi_agent(const ModelMultiAgentUpdate& request) {
  const std::string id = canonical_model_id(request.model_id);
  // Catches blank names as well as names ending in "/", such as "openai/", before the file is
  // opened for change.
  if (id.empty()) throw Error("modelId is required");
  update_toml(config_path(), [&](toml::table& document) {
    toml::table& models = child_table(document, "models", "[models] must be a TOML table");
    toml::table& overrides = child_table(models, "multi_agent", "[models.multi_agent] must be a TOML table");
    if (request.version) {
      overrides.insert_or_assign(id, std::string(multi_agent_version_text(*request.version)));
    } else {
      // Erasing an id that has no override changes nothing, so removal can be repeated.
      overrides.erase(id);
    }
  });
  return model_multi_agent_settings();
}

}  // namespace orvex::config
