#include "codex/provider_prep.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "codex/local_catalog.h"
#include "codex/provider.h"
#include "codex/provider_env.h"
#include "config/api_key.h"
#include "config/backend.h"
#include "config/multi_agent.h"
#include "core/error.h"
#include "core/text.h"
#include "instance/environment.h"
#include "instance/resources.h"
#include "scope/operations.h"
#include "scope/paths.h"
#include "scope/records.h"

namespace orvex::codex {

namespace {

constexpr std::string_view kDefaultOpenRouterBase = "https://openrouter.ai/api/v1";
constexpr std::string_view kDefaultSubscriptionBase = "https://chatgpt.com/backend-api/codex";
constexpr std::array<std::string_view, 3> kSubscriptionModels = {"gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna"};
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

}  // namespace

std::string subscription_api_base() {
  return instance::env_text("ORVEX_CODEX_OAUTH_BASE_URL").value_or(std::string(kDefaultSubscriptionBase));
}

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
  std::string base(without_trailing_slashes(trim(gateway)));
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

CodexSessionStartRequest prepare_codex_provider(CodexSessionStartRequest request, devure::LocalServer* local,
                                                SubscriptionCredentials* subscription) {
  request.local_model_catalog.reset();
  if (!request.multi_agent_version) request.multi_agent_version = config::resolve_model_multi_agent(request.model);
  switch (provider_class(request.provider_name)) {
    case ProviderClass::Custom:
      break;
    case ProviderClass::OpenRouter:
      apply_openrouter_provider(request, config::openrouter_api_key());
      break;
    case ProviderClass::OrvexCloud: {
      const config::ResolvedBackend backend = config::resolve();
      apply_orvex_cloud_provider(request, config::require_responses_gateway_url(backend), backend.api_key);
      break;
    }
    case ProviderClass::CodexOauth: {
      const std::optional<std::string> credential = subscription ? subscription->fresh_credential_json() : std::nullopt;
      if (!credential) throw Error("Reconnect ChatGPT subscription in Settings → Models");
      const bool offered = std::any_of(kSubscriptionModels.begin(), kSubscriptionModels.end(),
                                       [&](std::string_view model) { return equals_ignore_ascii_case(model, request.model); });
      if (!offered) throw Error("This model is not available through the ChatGPT subscription target");
      request.base_url = subscription_api_base();
      request.api_key = *credential;
      request.provider_name = std::string(kCodexOauthProvider);
      request.provider_title = "ChatGPT subscription (Codex OAuth)";
      request.provider_env_key.reset();
      request.broker_credential = false;
      break;
    }
    case ProviderClass::LocalDevure: {
      const std::filesystem::path resources = instance::forgeway_root();
      if (!local) throw Error("Devure Responses server is unavailable");
      apply_local_devure_provider(request, local->selected_model_id());
      const std::optional<std::string> base = local->ensure_for_turn(resources);
      if (!base) throw Error("Devure Responses server is unavailable");
      request.base_url = *base;
      const std::optional<std::string> key = local->api_key();
      if (!key) throw Error("Devure daemon credential is unavailable after ensure");
      request.api_key = *key;
      apply_local_devure_catalog_metadata(request, local->codex_model_catalog(request.base_url, request.api_key));
      break;
    }
  }
  return request;
}

CodexSessionStartRequest prepare_codex_start(CodexSessionStartRequest request, devure::LocalServer* local,
                                             SubscriptionCredentials* subscription,
                                             const session::SessionPersistence& core) {
  request.writable_roots.clear();
  std::optional<scope::ConversationWorkspaceScope> persisted;
  if (const storage::Database* db = core.database()) persisted = scope::get(*db, request.session_id);
  const std::string canonical = utf8_lossy(scope::canonical_directory(request.workspace).string());
  if (!persisted) {
    request.workspace = canonical;
  } else {
    if (canonical != persisted->workspace) throw Error("requested workspace does not match the conversation's persisted scope");
    request.workspace = persisted->workspace;
    request.writable_roots = scope::writable_roots(*persisted);
  }
  return prepare_codex_provider(std::move(request), local, subscription);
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

std::string provider_display_name(const CodexSessionStartRequest& request) {
  switch (provider_class(request.provider_name)) {
    case ProviderClass::OpenRouter: return "OpenRouter";
    case ProviderClass::OrvexCloud: return "Orvex Cloud";
    case ProviderClass::LocalDevure: return "Devure XS";
    case ProviderClass::CodexOauth: return "ChatGPT";
    case ProviderClass::Custom: break;
  }
  return provider_label(request);
}

void apply_brokered_credential(CodexSessionStartRequest& request, CredentialLeases& leases) {
  const Url endpoint = validated_provider_endpoint(request);
  const LeaseGrant lease =
      leases.lease(request.session_id, endpoint.origin(), request.api_key, provider_display_name(request));
  request.base_url = lease.base_url + std::string(without_trailing_slashes(endpoint.path()));
  request.api_key = lease.token;
  request.provider_env_key = std::string(kProviderLeaseEnvKey);
  request.broker_credential = false;
}

}  // namespace orvex::codex
