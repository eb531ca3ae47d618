/*
 * Classifies a conversation's provider and works out its model's context limits from constant
 * tables and the request alone. Provider names are compared as a whole, while the model and Azure
 * lookups search lower-cased text for fragments, so a table entry must be lower case to match at
 * all. auto_compact_token_limit builds on model_context_window, so a changed window also moves the
 * compaction cap.
 */
#include "codex/provider.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "core/url.h"

namespace orvex::codex {

namespace {

struct ModelLimit {
  std::string_view fragment;
  std::uint64_t tokens;
};

constexpr std::array<ModelLimit, 4> kContextWindows = {{
    {"devure-xs", 262144},
    {"muse-spark-1.2", 1048576},
    {"devure-s-2.1", 1050000},
    {"gpt-5.6-luna", 1050000},
}};
constexpr std::uint32_t kDefaultContextWindow = 262144;

constexpr std::array<ModelLimit, 4> kCompactionThresholds = {{
    {"devure-s-2.1", 250000},
    {"gpt-5.6-luna", 250000},
    {"muse-spark-1.2", 250000},
    {"devure-xs", 150000},
}};

constexpr std::array<std::string_view, 6> kAzureHostMarkers = {
    "openai.azure.com",     "cognitiveservices.azure.com", "services.ai.azure.com",
    "api.cognitive.microsoft.com", "azure-api.net/openai", "azurefd.net",
};

template <std::size_t N>
std::optional<std::uint64_t> first_match(const std::array<ModelLimit, N>& table, std::string_view model) {
  const std::string lowered = ascii_lower(model);
  // The first hit wins, so a longer fragment must stand before a shorter one it contains: a
  // "gpt-5.6" entry would have to follow "gpt-5.6-luna".
  for (const auto& entry : table) {
    if (lowered.find(entry.fragment) != std::string::npos) return entry.tokens;
  }
  return std::nullopt;
}

bool is_named(const std::optional<std::string>& text, std::string_view word) {
  return text && equals_ignore_ascii_case(*text, word);
}

}  // namespace

ProviderClass provider_class(const std::optional<std::string>& provider_name) {
  if (is_named(provider_name, "local-devure")) return ProviderClass::LocalDevure;
  if (is_named(provider_name, "orvex-cloud")) return ProviderClass::OrvexCloud;
  if (is_named(provider_name, "openrouter")) return ProviderClass::OpenRouter;
  if (is_named(provider_name, kCodexOauthProvider)) return ProviderClass::CodexOauth;
  return ProviderClass::Custom;
}

std::string responses_base_url(std::string_view base_url) {
  std::string out(without_trailing_slashes(base_url));
  if (!out.ends_with("/v1")) out += "/v1";
  return out;
}

std::span<const std::string_view> azure_host_markers() { return kAzureHostMarkers; }

bool supports_provider_compaction(const CodexSessionStartRequest& request) {
  if (request.provider_name == "openai" || request.provider_title == "OpenAI") return true;
  if (is_named(request.provider_name, "azure") || is_named(request.provider_title, "azure")) return true;
  const std::string url = ascii_lower(request.base_url);
  // Searches the whole URL, because the marker "azure-api.net/openai" reaches into the path.
  return std::any_of(kAzureHostMarkers.begin(), kAzureHostMarkers.end(),
                     [&](std::string_view marker) { return url.find(marker) != std::string::npos; });
}

bool requires_disabled_response_storage(const CodexSessionStartRequest& request) {
  return provider_class(request.provider_name) == ProviderClass::OrvexCloud;
}

std::uint32_t model_context_window(std::string_view model) {
  return static_cast<std::uint32_t>(first_match(kContextWindows, model).value_or(kDefaultContextWindow));
}

std::uint64_t auto_compact_token_limit(const CodexSessionStartRequest& request) {
  const std::uint64_t window = model_context_window(request.model);
  // A model in neither table has a window of 262144, so its default is 262144 * 4 / 5 = 209715.
  const std::uint64_t wanted = request.auto_compact_token_limit
                                   ? *request.auto_compact_token_limit
                                   : first_match(kCompactionThresholds, request.model).value_or(window * 4 / 5);
  // The cap binds explicit limits too: 1000000 requested for "gpt-5.6-luna" becomes 1050000 * 9 /
  // 10 = 945000.
  return std::min(wanted, window * 9 / 10);
}

}  // namespace orvex::codex
