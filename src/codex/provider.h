// Which kind of model provider a conversation uses and which context limits its model has. The
// agent home, provider preparation, the agent start and the turn telemetry all decide by these
// small pure functions, so that they agree. Nothing here keeps state, touches a file or fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codex/proto.h"

namespace orvex::codex {

enum class ProviderClass {
  LocalDevure,  ///< "local-devure": the local inference server
  OrvexCloud,   ///< "orvex-cloud": the maker's Responses gateway, metered per turn
  OpenRouter,   ///< "openrouter": the router with the user's OpenRouter key
  CodexOauth,   ///< "openai-codex-oauth": the agent vendor's subscription
  Custom,       ///< any other name, or none: the endpoint exactly as the page sent it
};

/// "openai-codex-oauth": the subscription provider's name.
inline constexpr std::string_view kCodexOauthProvider = "openai-codex-oauth";

/// The class of a provider name, compared ASCII case-insensitively as a whole (no trimming).
ProviderClass provider_class(const std::optional<std::string>& provider_name);

/// The endpoint with every trailing "/" removed and "/v1" appended unless it already ends so:
/// "http://127.0.0.1:7333/" gives "http://127.0.0.1:7333/v1"; "" gives "/v1".
std::string responses_base_url(std::string_view base_url);

/// The host-name fragments (lower case) that mark an Azure OpenAI endpoint.
std::span<const std::string_view> azure_host_markers();

/// True when the provider compacts conversations itself: the name "openai" or the title
/// "OpenAI" (exact), the name or title "azure" (any case), or an Azure host in the base URL.
bool supports_provider_compaction(const CodexSessionStartRequest& request);

/// True exactly for the hosted cloud, which must not store responses at the provider.
bool requires_disabled_response_storage(const CodexSessionStartRequest& request);

/// The model's context window in tokens, by the first known fragment of its lower-cased id
/// (262144 when none matches).
std::uint32_t model_context_window(std::string_view model);

/// The automatic compaction threshold: the request's own limit or the model's default, capped
/// at nine tenths of the model's context window.
std::uint64_t auto_compact_token_limit(const CodexSessionStartRequest& request);

}  // namespace orvex::codex
