// The model catalogue the agent gets for the local Devure provider: the local inference server
// describes its models (GET /v1/models, {"models": [...]}) in the agent's own catalogue format;
// the entry of the selected model is checked strictly, one message per defect, its default
// service tier is taken into the start request, and a catalogue holding just that entry is
// written as model-catalog.json into the conversation's agent home, which config.toml then
// names. Preparation checks the answer and keeps it in the request; the start checks it again
// and writes the file.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "codex/proto.h"

namespace orvex::codex {

/// The file name of the catalogue in an agent home.
inline constexpr const char* kModelCatalogFile = "model-catalog.json";

/// {"models": [the entry]} for the one entry of `answer`["models"] whose "slug" is `model_id`
/// (byte for byte), after checking every field the agent needs. Throws the first defect:
/// "Devure /v1/models omitted its native Codex `models` envelope", "... must contain exactly
/// one native Codex entry for `{model}`", "Devure native Codex model omitted required
/// `{field}`", "... had invalid required `{field}`", "... default reasoning level is not
/// advertised as supported", "... advertised no input modalities".
nlohmann::json local_devure_catalog(const nlohmann::json& answer, const std::string& model_id);

/// Checks `answer` for the request's model, then sets the request's serviceTier to the entry's
/// default_service_tier and keeps the whole answer as its local_model_catalog. Throws the
/// check's error with the request unchanged.
void apply_local_devure_catalog_metadata(CodexSessionStartRequest& request, nlohmann::json answer);

/// For the local Devure provider: checks the request's local_model_catalog again and writes the
/// one-entry catalogue, pretty-printed with sorted keys, to `home`/model-catalog.json (the home
/// created when missing). Other providers leave the home alone. Throws "authenticated Devure
/// native Codex model catalog was not prepared" without a kept answer, the check's error, the
/// folder's I/O error, or "materialize validated local Devure model catalog" over the write's.
void install_local_devure_catalog(const std::filesystem::path& home, const CodexSessionStartRequest& request);

}  // namespace orvex::codex
