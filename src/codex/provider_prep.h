// Binding a start request to its model provider, the host's side: the page names a provider
// and a model, and the host decides the endpoint and the key. The router and the hosted cloud
// get their configured endpoint and key, the key staged for the credential proxy (the agent
// later holds only a lease token for the proxy, never the key); the local provider gets the
// selected local model; a custom endpoint stays as the page sent it. validate_start is the last
// check before an agent is started; endpoints in messages are masked by safe_endpoint_label.
//
// The functions change only the request they are given (apply_brokered_credential also
// registers a lease with the proxy). Each failure is an orvex::Error whose message is the
// text the user sees.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "codex/manager.h"
#include "codex/proto.h"
#include "core/url.h"
#include "devure/local_server.h"

namespace orvex::codex {

/// The subscription's endpoint: ORVEX_CODEX_OAUTH_BASE_URL when set, else
/// https://chatgpt.com/backend-api/codex.
std::string subscription_api_base();

/// The router's API base: ORVEX_OPENROUTER_BASE_URL when set, else https://openrouter.ai/api/v1.
std::string openrouter_api_base();

/// `text` safe for a message: trimmed, cut before "?" or "#", user information after "://"
/// replaced by "[credentials]", at most 160 characters (159 and "…" when longer).
std::string safe_endpoint_label(std::string_view text);

/// The request's baseUrl as an absolute URL. Throws "{label} could not start because its
/// endpoint is invalid: {endpoint}. Update it in Settings → Account → Backend API.", the label
/// being providerTitle, else providerName, else "Selected provider".
Url validated_provider_endpoint(const CodexSessionStartRequest& request);

/// Checks the endpoint, then keeps `key` as apiKey to be exchanged for a lease at start.
void stage_brokered_credential(CodexSessionStartRequest& request, const std::string& key);

/// The router: its API base, "openrouter", "OpenRouter Responses", the trimmed key staged.
/// Throws "OpenRouter API key is not configured. Add it in Orvex backend settings." without a
/// key, and the endpoint error.
void apply_openrouter_provider(CodexSessionStartRequest& request, const std::optional<std::string>& key);

/// The hosted cloud: the gateway normalised (trimmed, trailing "/" removed, the first
/// "http://0.0.0.0:" made "http://127.0.0.1:", one "/api/v1/responses" or "/api/v1" suffix
/// removed) followed by "/api/v1", "orvex-cloud", "Orvex Cloud Responses", the trimmed key
/// staged. Throws "Orvex API key not configured — Settings → Account" without a key.
void apply_orvex_cloud_provider(CodexSessionStartRequest& request, std::string_view gateway,
                                const std::optional<std::string>& key);

/// The local provider: the selected model, no service tier and no catalogue yet.
void apply_local_devure_provider(CodexSessionStartRequest& request, const std::string& model_id);

/// Binds the request to its provider: the multi-agent version filled in from the model, then
/// by provider class the router's or the cloud's endpoint with the key staged, the fresh
/// subscription credential (models gpt-5.6-sol, -terra and -luna only), the local server with
/// its selected model and checked catalogue, or a custom endpoint left as sent. A null
/// `local` or `subscription` counts as a provider that is not available. Throws the first
/// failure's message.
CodexSessionStartRequest prepare_codex_provider(CodexSessionStartRequest request, devure::LocalServer* local,
                                                SubscriptionCredentials* subscription);

/// prepare_codex_provider after the host-owned fields: the page's writable roots discarded;
/// the workspace made canonical and, when the conversation has a persisted scope, required to
/// be its folder ("requested workspace does not match the conversation's persisted scope"),
/// whose read-write attachments become the writable roots.
CodexSessionStartRequest prepare_codex_start(CodexSessionStartRequest request, devure::LocalServer* local,
                                             SubscriptionCredentials* subscription,
                                             const session::SessionPersistence& core);

/// The last check before an agent starts: ids, the workspace folder, the service tier, the
/// compaction threshold (unless the provider compacts itself) and an https or loopback
/// endpoint. Throws the first defect's message.
void validate_start(const CodexSessionStartRequest& request);

/// The provider as the user knows it, for failures and the log: "OpenRouter", "Orvex Cloud",
/// "Devure XS", "ChatGPT", else the request's provider title, else its name, else "Selected
/// provider".
std::string provider_display_name(const CodexSessionStartRequest& request);

/// Exchanges the staged key for a lease of the credential proxy: the endpoint becomes the
/// proxy's base URL followed by the endpoint's path, the key the lease token under
/// ORVEX_DESKTOP_PROVIDER_LEASE. Throws the endpoint error.
void apply_brokered_credential(CodexSessionStartRequest& request, CredentialLeases& leases);

}  // namespace orvex::codex
