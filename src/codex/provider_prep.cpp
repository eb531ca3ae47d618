#include "codex/provider_prep.h"

#include <filesystem>

#include "codex/provider.h"
#include "codex/provider_env.h"
#include "core/error.h"
#include "core/text.h"
#include "instance/environment.h"

namespace orvex::codex {

namespace {

constexpr std::string_view kDefaultOpenRouterBase = "https://openrouter.ai/api/v1";
constexpr std::size_t kMaxEndpointLabel = 160;
constexpr std::uint64_t kMinCompactLimit = 16000;

std::string provider_label(const CodexSessionStartRequest& request) {
  if (request.provider_title) return *request.provider_title;
  if (request.provider_name) return *request.provider_name;
  return "Selected provider";
}

std::optional<std::string> trimmed_key(const std::optional<std::string>& key) {
  if (!key || is_blank(*key)) return std::nullopt;
  return std::string(trim(*key));
}

std::string without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::string openrouter_api_base() {
  return instance::env_text("ORVEX_OPENROUTER_BASE_URL").value_or(std::string(kDefaultOpenRouterBase));
}

std::string safe_endpoint_label(std::string_view text) {
  text = trim(text);
  text = text.substr(0, text.find_first_of("?#"));
  std::string label(text);
  if (const std::size_t scheme = label.find("://"); scheme != std::string::npos) {
    if (const std::size_t at = label.find('@', scheme + 3); at != std::string::npos) {
      label = label.substr(0, scheme) + "://[credentials]@" + label.substr(at + 1);
    }
  }
  if (scalar_count(label) > kMaxEndpointLabel) label = std::string(take_scalars(label, kMaxEndpointLabel - 1)) + "\u2026";
  return label;
}

Url validated_provider_endpoint(const CodexSessionStartRequest& request) {
  if (std::optional<Url> url = Url::try_parse(request.base_url)) return *url;
  throw Error(provider_label(request) + " could not start because its endpoint is invalid: " +
              safe_endpoint_label(request.base_url) + ". Update it in Settings → Account → Backend API.");
}

void stage_brokered_credential(CodexSessionStartRequest& request, const std::string& key) {
  validated_provider_endpoint(request);
  request.api_key = key;
  request.broker_credential = true;
}

void apply_openrouter_provider(CodexSessionStartRequest& request, const std::optional<std::string>& key) {
  const std::optional<std::string> usable = trimmed_key(key);
  if (!usable) throw Error("OpenRouter API key is not configured. Add it in Orvex backend settings.");
  request.base_url = openrouter_api_base();
  request.provider_name = "openrouter";
  request.provider_title = "OpenRouter Responses";
  stage_brokered_credential(request, *usable);
}

void apply_orvex_cloud_provider(CodexSessionStartRequest& request, std::string_view gateway,
                                const std::optional<std::string>& key) {
  const std::optional<std::string> usable = trimmed_key(key);
  if (!usable) throw Error("Orvex API key not configured — Settings → Account");
  std::string base = without_trailing_slashes(trim(gateway));
  if (const std::size_t at = base.find("http://0.0.0.0:"); at != std::string::npos) {
    base.replace(at, std::string_view("http://0.0.0.0:").size(), "http://127.0.0.1:");
  }
  if (base.ends_with("/api/v1/responses")) {
    base.resize(base.size() - std::string_view("/api/v1/responses").size());
  } else if (base.ends_with("/api/v1")) {
    base.resize(base.size() - std::string_view("/api/v1").size());
  }
  request.base_url = base + "/api/v1";
  request.provider_name = "orvex-cloud";
  request.provider_title = "Orvex Cloud Responses";
  stage_brokered_credential(request, *usable);
}

void apply_local_devure_provider(CodexSessionStartRequest& request, const std::string& model_id) {
  request.model = model_id;
  request.service_tier.reset();
  request.local_model_catalog.reset();
}

void validate_start(const CodexSessionStartRequest& request) {
  if (is_blank(request.session_id) || is_blank(request.model)) throw Error("sessionId and model are required");
  std::error_code ec;
  if (!std::filesystem::is_directory(request.workspace, ec)) throw Error("workspace must be an existing directory");
  if (request.service_tier && *request.service_tier != "default" && *request.service_tier != "fast") {
    throw Error("serviceTier must be default or fast");
  }
  if (!supports_provider_compaction(request)) {
    const std::uint64_t threshold = auto_compact_token_limit(request);
    const std::uint32_t ceiling = static_cast<std::uint32_t>(model_context_window(request.model) * 9u) / 10u;
    if (threshold < kMinCompactLimit || threshold > ceiling) {
      throw Error("autoCompactTokenLimit must be between 16000 and " + std::to_string(ceiling) + " for " +
                  request.model);
    }
  }
  const std::string_view base = request.base_url;
  if (!base.starts_with("http://127.0.0.1:") && !base.starts_with("http://localhost:") &&
      !base.starts_with("https://")) {
    throw Error(provider_label(request) + " could not start because its endpoint is invalid: " +
                safe_endpoint_label(request.base_url) +
                ". Use an HTTPS endpoint, or a local endpoint such as http://127.0.0.1:<port>. Update it in "
                "Settings → Account → Backend API.");
  }
}

void apply_brokered_credential(CodexSessionStartRequest& request, CredentialLeases& leases) {
  const Url endpoint = validated_provider_endpoint(request);
  const CredentialLeases::Lease lease = leases.lease(request.session_id, endpoint.origin(), request.api_key);
  request.base_url = lease.base_url + without_trailing_slashes(endpoint.path());
  request.api_key = lease.token;
  request.provider_env_key = std::string(kProviderLeaseEnvKey);
  request.broker_credential = false;
}

}  // namespace orvex::codex
