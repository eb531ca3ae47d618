// Which hosted backend and Responses gateway this instance talks to, and the API keys that go
// with them. The user (or ORVEX_VANTEL_PROFILE) chooses only a profile name; the URLs of each
// profile are fixed in the program, so no setting can point the application's keys at another
// host. Resolution reads the environment, config.toml and the env file afresh at every call.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <toml++/toml.h>

namespace orvex::config {

inline constexpr const char* kProfileVariable = "ORVEX_VANTEL_PROFILE";
inline constexpr const char* kWorkerKeyVariable = "ORVEX_EVAL_EXEC_WORKER_API_KEY";
inline constexpr const char* kDefaultWorkerKeyEnv = "TMQ_WORKER_API_KEY";
inline constexpr const char* kDefaultProfile = "prod";

/// One built-in backend profile: its name, backend route and Responses gateway.
struct BackendProfile {
  std::string_view name;
  std::string_view backend_url;
  std::optional<std::string_view> responses_gateway_url;
};

/// The five built-in profiles: prod (the default), production, staging, local, local-slot1.
std::span<const BackendProfile> backend_profiles();

/// The profile of exactly this name (case-sensitive, no aliases), or nullptr.
const BackendProfile* find_backend_profile(std::string_view name);

/// The effective backend. It holds secrets: it has no printable or serialized form, and its
/// keys must never be logged or sent to the page.
struct ResolvedBackend {
  std::filesystem::path config_path;
  std::filesystem::path env_file;
  std::string backend_url;
  std::optional<std::string> responses_gateway_url;
  std::optional<std::string> api_key;
  std::optional<std::string> worker_api_key;
};

/// Resolves the backend from the environment, config.toml and the env file. Throws
/// orvex::Error: the reader's error for an unreadable or invalid config.toml, "Desktop profile
/// `{name}` has no source-owned backend route; network access is blocked", "env file path is
/// required", or a validate_url error.
ResolvedBackend resolve();

/// The same resolution over an already read document of the file at `config_file` (used to
/// check a document before it is written).
ResolvedBackend resolve_document(const std::filesystem::path& config_file, const toml::table& document);

/// The profile the environment or `document` selects: ORVEX_VANTEL_PROFILE when it is set to a
/// UTF-8 value that is not blank (unchanged), else [vantel].profile when it is a string, else
/// "prod".
std::string selected_profile(const toml::table& document);

/// The backend URL rule: surrounding white space and every trailing "/" removed, then parsed as
/// a URL; it must carry no credentials, must have a host, and must use https (http only for a
/// loopback host: "localhost" in any case or 127.0.0.0/8). Returns the trimmed text unchanged
/// otherwise. Throws orvex::Error "backend URL must be a valid http:// or https:// URL",
/// "backend URL must not contain credentials", "backend URL must include a host" or "backend URL
/// must use https (http is allowed only for loopback development)".
std::string validate_url(std::string_view text);

/// The gateway for cloud inference, or orvex::Error "This Desktop profile has no checked-in Orvex
/// Responses gateway. Cloud inference is blocked to prevent an unmetered backend fallback."
/// Never falls back to the backend URL.
std::string require_responses_gateway_url(const ResolvedBackend& backend);

}  // namespace orvex::config
