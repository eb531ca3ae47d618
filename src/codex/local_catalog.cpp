/*
 * Turns the local inference server's model list into a catalogue with the one selected model,
 * refusing it at the first defect. One check does the work for both callers: preparation runs it
 * and keeps the whole answer in the request, and the start runs it again on that kept answer
 * before it writes the file. The field tables drive the check, and the later steps read fields
 * without looking for them because the tables have been gone through first.
 */
#include "codex/local_catalog.h"

#include <array>

#include "codex/provider.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace orvex::codex {

namespace {

constexpr std::array<const char*, 7> kTextFields = {"slug",          "display_name",          "description",
                                                    "base_instructions", "default_reasoning_level",
                                                    "default_service_tier", "shell_type"};
constexpr std::array<const char*, 3> kListFields = {"supported_reasoning_levels", "service_tiers", "input_modalities"};
constexpr std::array<const char*, 2> kSizeFields = {"context_window", "max_context_window"};
constexpr std::array<const char*, 3> kFlagFields = {"supported_in_api", "supports_parallel_tool_calls",
                                                    "supports_search_tool"};

// Serves for a field that is missing, of the wrong type or, for text, blank; sizes have a message
// of their own.
Error omitted(const char* field) { return Error(std::string("Devure native Codex model omitted required `") + field + "`"); }

/// A whole number above 0, however the JSON value holds it.
bool is_positive_integer(const nlohmann::json& value) {
  // The unsigned case comes first because is_number_integer is true for it too, and a value above
  // the signed range would turn negative there. 4096 passes; 0, -1 and 4096.0 do not.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() > 0;
  return value.is_number_integer() && value.get<std::int64_t>() > 0;
}

// The pointer leads into `entry` and lives no longer than it. A field holding JSON null is found,
// so callers still check the type.
const nlohmann::json* field(const nlohmann::json& entry, const char* name) {
  const auto it = entry.find(name);
  return it == entry.end() ? nullptr : &*it;
}

}  // namespace

nlohmann::json local_devure_catalog(const nlohmann::json& answer, const std::string& model_id) {
  const nlohmann::json* models = answer.is_object() ? field(answer, "models") : nullptr;
  if (!models || !models->is_array()) throw Error("Devure /v1/models omitted its native Codex `models` envelope");

  const nlohmann::json* entry = nullptr;
  std::size_t matches = 0;
  for (const nlohmann::json& candidate : *models) {
    // Entries that are no objects or have no text slug are passed over, so a foreign entry does
    // not spoil the list.
    if (!candidate.is_object()) continue;
    const nlohmann::json* slug = field(candidate, "slug");
    if (slug && slug->is_string() && slug->get_ref<const std::string&>() == model_id) {
      entry = &candidate;
      ++matches;
    }
  }
  // Two entries with the same slug are refused like none at all, as nothing says which one counts.
  // Past this line `entry` is never null.
  if (matches != 1) {
    throw Error("Devure /v1/models must contain exactly one native Codex entry for `" + model_id + "`");
  }

  for (const char* name : kTextFields) {
    const nlohmann::json* value = field(*entry, name);
    if (!value || !value->is_string() || is_blank(value->get_ref<const std::string&>())) throw omitted(name);
  }
  for (const char* name : kListFields) {
    const nlohmann::json* value = field(*entry, name);
    if (!value || !value->is_array()) throw omitted(name);
  }
  for (const char* name : kSizeFields) {
    const nlohmann::json* value = field(*entry, name);
    if (!value || !is_positive_integer(*value)) {
      throw Error(std::string("Devure native Codex model had invalid required `") + name + "`");
    }
  }
  for (const char* name : kFlagFields) {
    const nlohmann::json* value = field(*entry, name);
    if (!value || !value->is_boolean()) throw omitted(name);
  }

  // Reading a missing key of a const JSON object with [] is undefined, so this must stay below the
  // loops that prove the fields are there.
  const std::string& level = (*entry)["default_reasoning_level"].get_ref<const std::string&>();
  bool advertised = false;
  for (const nlohmann::json& supported : (*entry)["supported_reasoning_levels"]) {
    const nlohmann::json* effort = supported.is_object() ? field(supported, "effort") : nullptr;
    // With the default "medium", {"effort": "medium"} counts, while a plain string "medium" in the
    // list does not. An empty list therefore fails here.
    if (effort && effort->is_string() && effort->get_ref<const std::string&>() == level) advertised = true;
  }
  if (!advertised) throw Error("Devure native Codex model default reasoning level is not advertised as supported");
  if ((*entry)["input_modalities"].empty()) throw Error("Devure native Codex model advertised no input modalities");

  return nlohmann::json{{"models", nlohmann::json::array({*entry})}};
}

void apply_local_devure_catalog_metadata(CodexSessionStartRequest& request, nlohmann::json answer) {
  // Runs before the first assignment, so a throw leaves the request as it was.
  const nlohmann::json catalog = local_devure_catalog(answer, request.model);
  request.service_tier = catalog["models"][0]["default_service_tier"].get<std::string>();
  // The whole answer is kept, not the reduced catalogue, and moved last because the check above
  // still reads it.
  request.local_model_catalog = std::move(answer);
}

void install_local_devure_catalog(const std::filesystem::path& home, const CodexSessionStartRequest& request) {
  if (provider_class(request.provider_name) != ProviderClass::LocalDevure) return;
  if (!request.local_model_catalog) throw Error("authenticated Devure native Codex model catalog was not prepared");
  const nlohmann::json catalog = local_devure_catalog(*request.local_model_catalog, request.model);
  // The folder is made only after the check, so a refused catalogue creates no home.
  std::filesystem::create_directories(home);
  const std::string text = catalog.dump(2);
  with_context("materialize validated local Devure model catalog",
               [&] { write_file_atomic(home / kModelCatalogFile, text); });
}

}  // namespace orvex::codex
