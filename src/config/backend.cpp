/*
 * Works out which backend the program talks to and with which keys. A profile name, from the
 * environment or the config document, selects a row of a fixed table; resolve_document combines
 * that row with the env file's location and the secrets found. The config can thus choose among
 * the routes but not add one.
 */
#include "config/backend.h"

#include <fmt/format.h>

#include <array>

#include "config/config_file.h"
#include "config/env_file.h"
#include "core/error.h"
#include "core/text.h"
#include "core/url.h"
#include "instance/environment.h"

namespace orvex::config {

namespace {

// The hosted origins are fixed in the program: the profile is the only thing a user chooses.
constexpr std::string_view kProdApi = "https://api.orvex.dev";
constexpr std::string_view kProductionBackend = "https://backend.orvex.dev";
constexpr std::string_view kStagingBackend = "https://api.staging.orvex.dev";
constexpr std::string_view kProductionGateway = "https://responses.orvex.dev";
constexpr std::string_view kStagingGateway = "https://responses.staging.orvex.dev";
constexpr std::string_view kLocalGateway = "http://127.0.0.1:41124";

// "prod" and "production" differ in their backend but share a gateway; the two local rows do the
// same.
constexpr std::array<BackendProfile, 5> kProfiles = {{
    {"prod", kProdApi, kProductionGateway},
    {"production", kProductionBackend, kProductionGateway},
    {"staging", kStagingBackend, kStagingGateway},
    {"local", "http://127.0.0.1:8000", kLocalGateway},
    {"local-slot1", "http://127.0.0.1:41109", kLocalGateway},
}};

const toml::table* vantel_table(const toml::table& document) { return document["vantel"].as_table(); }

// Gives nothing when the table or key is missing or the value is not a string, so a number under a
// key falls back to the caller's default like an absent one.
std::optional<std::string> vantel_string(const toml::table& document, std::string_view key) {
  if (const toml::table* vantel = vantel_table(document)) {
    if (const auto* value = (*vantel)[key].as_string()) return value->get();
  }
  return std::nullopt;
}

}  // namespace

std::span<const BackendProfile> backend_profiles() { return kProfiles; }

// Compares names exactly, so "Staging" finds nothing. The pointer is into the static table and
// stays valid for the program's life.
const BackendProfile* find_backend_profile(std::string_view name) {
  for (const BackendProfile& profile : kProfiles) {
    if (profile.name == name) return &profile;
  }
  return nullptr;
}

// A non-blank environment value wins over the document; a blank one is passed over as if not set.
std::string selected_profile(const toml::table& document) {
  if (std::optional<std::string> value = instance::env_text(kProfileVariable)) {
    if (!is_blank(*value)) return *value;
  }
  return vantel_string(document, "profile").value_or(kDefaultProfile);
}

ResolvedBackend resolve() {
  const std::filesystem::path path = config_path();
  return resolve_document(path, read_toml(path));
}

ResolvedBackend resolve_document(const std::filesystem::path& config_file, const toml::table& document) {
  const std::string profile_name = selected_profile(document);
  const BackendProfile* profile = find_backend_profile(profile_name);
  // An unknown name stops here, before a secret is looked up, instead of falling back to a default
  // route.
  if (!profile) {
    throw Error(fmt::format("Desktop profile `{}` has no source-owned backend route; network access is blocked",
                            profile_name));
  }
  ResolvedBackend backend;
  backend.config_path = config_file;
  backend.env_file = env_file_path(document, config_file);
  const std::string key_env = api_key_env_name(document);
  const std::string worker_env = vantel_string(document, "worker_key_env").value_or(kDefaultWorkerKeyEnv);
  backend.backend_url = validate_url(profile->backend_url);
  if (profile->responses_gateway_url) backend.responses_gateway_url = std::string(*profile->responses_gateway_url);
  backend.api_key = resolve_secret(key_env, backend.env_file).value;
  // The fixed variable is tried first; the name from the config counts only when that gives no
  // value.
  backend.worker_api_key = resolve_secret(kWorkerKeyVariable, backend.env_file).value;
  if (!backend.worker_api_key) backend.worker_api_key = resolve_secret(worker_env, backend.env_file).value;
  return backend;
}

// Returns the trimmed text itself, not a form rebuilt from the parsed URL. White space goes first,
// so that slashes standing before it are cut as well.
std::string validate_url(std::string_view text) {
  std::string_view trimmed = trim(text);
  trimmed = without_trailing_slashes(trimmed);
  std::optional<Url> url = Url::try_parse(trimmed);
  if (!url) throw Error("backend URL must be a valid http:// or https:// URL");
  if (url->has_credentials()) throw Error("backend URL must not contain credentials");
  if (!url->has_host()) throw Error("backend URL must include a host");
  // Plain http passes for a loopback host, as the local profiles need, and is refused for other
  // hosts.
  const bool allowed = url->scheme() == "https" || (url->scheme() == "http" && url->is_loopback_host());
  if (!allowed) throw Error("backend URL must use https (http is allowed only for loopback development)");
  return std::string(trimmed);
}

std::string require_responses_gateway_url(const ResolvedBackend& backend) {
  if (backend.responses_gateway_url) return *backend.responses_gateway_url;
  throw Error(
      "This Desktop profile has no checked-in Orvex Responses gateway. Cloud inference is blocked to prevent an "
      "unmetered backend fallback.");
}

}  // namespace orvex::config
