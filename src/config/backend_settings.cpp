/*
 * Checks and saves the backend settings and reports the ones in effect. get() resolves the
 * backend, rereads the same config.toml for values the resolution does not carry, and describes
 * keys by flag, fingerprint and source. update() first puts each field of the request through its
 * own check, then edits the document inside update_toml, where a trial resolution can still call
 * off the write. An entered key goes to the env file after that. update() ends in get(), so its
 * caller receives what a fresh read yields.
 */
#include "config/backend_settings.h"

#include <fmt/format.h>

#include <cctype>

#include "config/api_key.h"
#include "config/backend.h"
#include "config/config_file.h"
#include "config/env_file.h"
#include "core/digest.h"
#include "core/error.h"
#include "core/files.h"
#include "core/text.h"

namespace orvex::config {

namespace {

namespace fs = std::filesystem;

constexpr char32_t kKelvinSign = U'\u212A';

// Trimmed and lower-cased; only ASCII letters, digits, "-" and "_" may remain. The Kelvin sign is
// the one character outside ASCII whose lower case is an ASCII letter.
std::string checked_profile(std::string_view text) {
  const std::string_view trimmed = trim(text);
  std::string out;
  for (size_t pos = 0; pos < trimmed.size();) {
    const Utf8Unit unit = decode_utf8(trimmed, pos);
    pos += unit.length;
    const char32_t c = unit.valid && unit.scalar == kKelvinSign ? U'k' : unit.scalar;
    // The range test must come first: std::isalnum is defined only for unsigned char values and
    // EOF, and a decoded scalar can be far larger.
    const bool allowed = c < 0x80 && (std::isalnum(static_cast<int>(c)) || c == '-' || c == '_');
    if (!allowed) throw Error("profile must use letters, numbers, - or _");
    out.push_back(static_cast<char>(std::tolower(static_cast<int>(c))));
  }
  // Blank input never enters the loop, so it needs its own refusal.
  if (out.empty()) throw Error("profile must use letters, numbers, - or _");
  // The lookup is case-sensitive, so it gets the folded name: " Local-Slot1 " arrives here as
  // "local-slot1" and is found.
  if (!find_backend_profile(out)) {
    throw Error(fmt::format("Desktop profile `{}` has no source-owned backend route; network access is blocked", out));
  }
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Case is kept, since environment names are case-sensitive. The empty test guards front(). "_KEY9"
// passes, while "9KEY" fails on its first character and "MY-KEY" on the hyphen.
std::string checked_variable_name(std::string_view text) {
  const std::string_view name = trim(text);
  bool valid = !name.empty() && (is_ascii_letter(name.front()) || name.front() == '_');
  for (char c : name) valid = valid && (is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_');
  if (!valid) throw Error("API key environment name is invalid");
  return std::string(name);
}

// not_a_directory counts as absent so that the climb in check_env_file_location goes on to the
// file that blocks the path and can name it. For /a/f/x/.env with /a/f a regular file, /a/f/x is
// "missing" and /a/f is then reported as not a folder.
bool missing(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// The env file must be a regular file, or a name in a folder where one can be created (the
// nearest existing ancestor is a folder). Symbolic links are followed as writing would.
void check_env_file_location(const fs::path& path) {
  // A path that ends in a separator, such as "/a/keys/", has no file name and is refused before
  // the disk is inspected.
  if (!path.has_filename()) throw Error(fmt::format("env file path must name a file: {}", path.string()));
  const fs::path resolved = weakly_canonical_path(path);
  std::error_code ec;
  const fs::file_status status = fs::status(resolved, ec);
  if (!ec) {
    if (!fs::is_regular_file(status)) {
      throw Error(fmt::format("env file path must name a regular file: {}", path.string()));
    }
    return;
  }
  if (!missing(ec)) throw Error(fmt::format("env file path cannot be inspected: {}", path.string()));
  // Climbs to the nearest ancestor that exists. With only /a present, /a/b/c/.env tries /a/b/c and
  // /a/b, then accepts at /a; no folder is created here.
  for (fs::path folder = resolved.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    const fs::file_status above = fs::status(folder, ec);
    if (!ec) {
      if (!fs::is_directory(above)) {
        throw Error(fmt::format("env file cannot be created at {}: {} is not a folder", path.string(),
                                folder.string()));
      }
      return;
    }
    if (!missing(ec)) throw Error(fmt::format("env file path cannot be inspected: {}", path.string()));
    // The root is its own parent, so without this break the loop would not end there.
    if (folder == folder.parent_path()) break;
  }
}

// Adds an empty table for an absent key but refuses a value of another type instead of overwriting
// it. toml++ holds each value in a node of its own, so the returned reference stays valid while
// other keys are added to the parent.
toml::table& child_table(toml::table& parent, std::string_view key, std::string_view message) {
  if (!parent.contains(key)) parent.insert(key, toml::table{});
  toml::table* table = parent[key].as_table();
  if (!table) throw Error(std::string(message));
  return *table;
}

std::optional<std::string> fingerprint_of(const std::optional<std::string>& secret) {
  if (!secret) return std::nullopt;
  return secret_fingerprint(*secret);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const BackendSettings& s) {
  // ordered_json keeps insertion order, so the sequence of the assignments below is the order of
  // the keys in the output.
  j = nlohmann::ordered_json::object();
  j["configPath"] = s.config_path;
  j["envFile"] = s.env_file;
  j["profile"] = s.profile;
  j["backendUrl"] = s.backend_url;
  j["apiKeyEnv"] = s.api_key_env;
  j["apiKeyConfigured"] = s.api_key_configured;
  j["apiKeyFingerprint"] = s.api_key_fingerprint ? nlohmann::ordered_json(*s.api_key_fingerprint) : nullptr;
  j["apiKeySource"] = s.api_key_source ? nlohmann::ordered_json(*s.api_key_source) : nullptr;
  j["workerKeyConfigured"] = s.worker_key_configured;
  j["openrouterApiKeyConfigured"] = s.openrouter_api_key_configured;
  j["openrouterApiKeyFingerprint"] =
      s.openrouter_api_key_fingerprint ? nlohmann::ordered_json(*s.openrouter_api_key_fingerprint) : nullptr;
  j["openrouterApiKeySource"] =
      s.openrouter_api_key_source ? nlohmann::ordered_json(*s.openrouter_api_key_source) : nullptr;
}

const json::RecordSpec<BackendSettingsUpdate>& backend_settings_update_spec() {
  using R = BackendSettingsUpdate;
  // Built once, on the first call, so the returned reference stays valid for later callers. Only
  // apiKey goes through defaulted(), which lets a request leave it out.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("BackendSettingsUpdate")
                                              .field("profile", &R::profile)
                                              .field("backendUrl", &R::backend_url)
                                              .field("envFile", &R::env_file)
                                              .field("apiKeyEnv", &R::api_key_env)
                                              .defaulted("apiKey", &R::api_key);
  return spec;
}

// The same secret gives the same text each time, so a changed key can be noticed without showing
// it. Eight hex digits are 32 bits, so equal fingerprints do not prove equal keys.
std::string secret_fingerprint(std::string_view secret) {
  return std::string(kSha256Prefix) + sha256_hex(secret).substr(0, 8);
}

BackendSettings get() {
  const ResolvedBackend backend = resolve();
  const toml::table document = read_toml(backend.config_path);
  // Read from the document rather than through selected_profile. With "prod" in the file and
  // ORVEX_VANTEL_PROFILE=staging, this stays "prod" while backend_url follows staging, so a form
  // that sends back the shown profile does not save the override.
  std::string profile = kDefaultProfile;
  if (const toml::table* vantel = document["vantel"].as_table()) {
    if (const auto* value = (*vantel)["profile"].as_string()) profile = value->get();
  }
  const std::string key_env = api_key_env_name(document);
  const SecretLookup key = resolve_secret(key_env, backend.env_file);
  const SecretLookup openrouter = resolve_openrouter_secret(backend.env_file);

  BackendSettings settings;
  settings.config_path = backend.config_path.string();
  settings.env_file = backend.env_file.string();
  settings.profile = std::move(profile);
  settings.backend_url = backend.backend_url;
  settings.api_key_env = key_env;
  settings.api_key_configured = key.value.has_value();
  settings.api_key_fingerprint = fingerprint_of(key.value);
  settings.api_key_source = key.source;
  settings.worker_key_configured = backend.worker_api_key.has_value();
  settings.openrouter_api_key_configured = openrouter.value.has_value();
  settings.openrouter_api_key_fingerprint = fingerprint_of(openrouter.value);
  settings.openrouter_api_key_source = openrouter.source;
  return settings;
}

BackendSettings update(BackendSettingsUpdate request) {
  const std::string profile = checked_profile(request.profile);
  const std::string backend_url = validate_url(request.backend_url);
  const std::string key_env = checked_variable_name(request.api_key_env);
  const fs::path path = config_path();
  fs::path base = path.parent_path();
  // A bare "config.toml" has an empty parent path; "." stands in for it. env_file_path picks its
  // base in the same way, so a relative env file is checked here at the place where later reads
  // will look for it.
  if (base.empty()) base = ".";
  const fs::path env_file = expand_path(request.env_file, base);
  check_env_file_location(env_file);
  std::optional<std::string> api_key;
  // An absent key leaves the env file alone. An entered one goes through checked_api_key even when
  // it is empty.
  if (request.api_key) {
    api_key = checked_api_key(*request.api_key);
    // Everything the key's write needs is checked before config.toml changes: a refused key must
    // not leave the settings pointing at an env file that cannot take it.
    check_env_file_readable(env_file);
  }

  update_toml(path, [&](toml::table& document) {
    toml::table& vantel = child_table(document, "vantel", "[vantel] must be a TOML table");
    toml::table& endpoints = child_table(vantel, "endpoints", "[vantel.endpoints] must be a TOML table");
    vantel.insert_or_assign("profile", profile);
    vantel.insert_or_assign("env_file", path_for_toml(env_file));
    vantel.insert_or_assign("api_key_env", key_env);
    // The URL is filed under the profile's name, so entries for other profiles stay as they were.
    endpoints.insert_or_assign(profile, backend_url);
    // The document as it will be written must resolve (a profile forced by the environment
    // included), so that a refused setting never reaches the file.
    resolve_document(path, document);
  });
  // Runs after config.toml names this env file and variable. If the edit or its write throws, this
  // line is not reached and the key is not stored.
  if (api_key) store_api_key_at(env_file, key_env, *api_key);
  return get();
}

}  // namespace orvex::config
