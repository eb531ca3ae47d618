// Provider classes and model limits, and the environment a provider key reaches the agent
// child through: which variable, which names are refused, and which inherited secrets go.
#include "codex/provider.h"

#include <gtest/gtest.h>

#include "codex/provider_env.h"
#include "fake_agent.h"

namespace orvex::codex {
namespace {

using test::error_message;

// These tests feed hand-built session requests to the provider functions and compare each result
// with a literal. The first half covers pure lookups: the class of a provider name, the shape of
// the responses URL, the limits of a model, and where compaction is offered. The second half
// checks the edits made to the agent's environment, first for the single key variable and then for
// a whole inherited environment. The requests come from one helper that fills in session,
// workspace, base URL and model, so a test sets just the fields its case depends on.
CodexSessionStartRequest request(std::string model = "gpt-5.5") {
  CodexSessionStartRequest r;
  r.session_id = "s1";
  r.workspace = "/w";
  r.base_url = "http://127.0.0.1:7333";
  r.model = std::move(model);
  return r;
}

// Case is ignored but nothing is trimmed or matched by prefix: " openrouter" and "openrouter-eu"
// both fall to Custom, as do a missing and an empty name.
TEST(Provider, ClassesComeFromTheWholeNameInAnyCase) {
  const std::pair<std::optional<std::string>, ProviderClass> cases[] = {
      {"local-devure", ProviderClass::LocalDevure},     {"Orvex-Cloud", ProviderClass::OrvexCloud},
      {"OpenRouter", ProviderClass::OpenRouter},        {"OPENAI-CODEX-OAUTH", ProviderClass::CodexOauth},
      {" openrouter", ProviderClass::Custom},           {"openrouter-eu", ProviderClass::Custom},
      {std::nullopt, ProviderClass::Custom},            {"", ProviderClass::Custom},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(provider_class(name), expected) << name.value_or("<none>");
}

// Trailing slashes, however many, do not survive, and an existing "/v1" is not doubled: "/v1/"
// comes out as "/v1", while "/api" becomes "/api/v1". An empty base still gets the suffix.
TEST(Provider, ResponsesBaseUrlEndsInOneV1) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:7333/", "http://127.0.0.1:7333/v1"},
      {"http://127.0.0.1:7333/v1/", "http://127.0.0.1:7333/v1"},
      {"http://127.0.0.1:7333///", "http://127.0.0.1:7333/v1"},
      {"https://gw.example/api", "https://gw.example/api/v1"},
      {"", "/v1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(responses_base_url(in), out) << in;
}

// A requested threshold is used as it stands until it passes nine tenths of the window, and the
// fraction is dropped: 1048576 * 0.9 = 943718.4 gives 943718. Small requests are not raised, so
// 1000 stays 1000. With no request the model's own default applies, and an unknown model gets
// 262144 * 0.8 = 209715.2, cut to 209715.
TEST(Provider, ModelLimitsFollowTheFirstKnownFragment) {
  struct Case {
    std::string model;
    std::optional<std::uint64_t> requested;
    std::uint32_t window;
    std::uint64_t threshold;
  };
  const Case cases[] = {
      {"GPT-5.6-Luna", std::nullopt, 1050000, 250000},
      {"devure-xs-2.1", std::nullopt, 262144, 150000},
      {"devure-xs-2.1", 400000, 262144, 235929},  // capped at nine tenths of the window
      {"devure-xs-2.1", 1000, 262144, 1000},
      {"muse-spark-1.2", std::nullopt, 1048576, 250000},
      {"muse-spark-1.2", 2000000, 1048576, 943718},
      {"devure-s-2.1", 2000000, 1050000, 945000},
      {"something-else", std::nullopt, 262144, 209715},  // four fifths of the default window
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    CodexSessionStartRequest r = request(c.model);
    // An empty optional selects the default threshold, which is a different case from any number.
    r.auto_compact_token_limit = c.requested;
    EXPECT_EQ(model_context_window(c.model), c.window);
    EXPECT_EQ(auto_compact_token_limit(r), c.threshold);
  }
}

// The spelling rules differ by field. "openai" counts only in lower case as a name and "OpenAI"
// only in that form as a title, whereas "azure" counts in either field in any case. Failing those,
// the URL decides: an azure-api.net host qualifies with an "/openai" path but not with "/other".
TEST(Provider, CompactionAtTheProviderAndResponseStorage) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> title;
    std::string base_url;
    bool compacts;
  };
  const Case cases[] = {
      {"openai", std::nullopt, "http://x", true},
      {"OpenAI", std::nullopt, "http://x", false},
      {std::nullopt, "OpenAI", "http://x", true},
      {std::nullopt, "openai", "http://x", false},
      {std::nullopt, "AZURE", "http://x", true},
      {"Azure", std::nullopt, "http://x", true},
      {"custom", "Mine", "https://team.OpenAI.Azure.com/openai/v1", true},
      {"custom", "Mine", "https://apim.azure-api.net/openai/deployments", true},
      {"custom", "Mine", "https://apim.azure-api.net/other", false},
      {"orvex-cloud", "Orvex Cloud", "https://gw.example/v1", false},
  };
  for (const Case& c : cases) {
    CodexSessionStartRequest r = request();
    r.provider_name = c.name;
    r.provider_title = c.title;
    r.base_url = c.base_url;
    EXPECT_EQ(supports_provider_compaction(r), c.compacts) << c.name.value_or("-") << " " << c.title.value_or("-")
                                                          << " " << c.base_url;
  }
  // The storage rule goes by provider name and ignores case, so the upper-case spelling must still
  // match.
  CodexSessionStartRequest cloud = request();
  cloud.provider_name = "ORVEX-CLOUD";
  EXPECT_TRUE(requires_disabled_response_storage(cloud));
  cloud.provider_name = "openrouter";
  EXPECT_FALSE(requires_disabled_response_storage(cloud));
}

TEST(ProviderEnv, TheKeyGoesIntoOneCheckedVariable) {
  CodexSessionStartRequest r = request();
  r.api_key = "sk-test";
  using Pair = std::optional<std::pair<std::string, std::string>>;
  // With no variable named, the key goes into the default one.
  EXPECT_EQ(provider_child_env(r), Pair({"ORVEX_DEVURE_API_KEY", "sk-test"}));
  r.provider_env_key = "ORVEX_DESKTOP_PROVIDER_LEASE";
  EXPECT_EQ(provider_child_env(r), Pair({"ORVEX_DESKTOP_PROVIDER_LEASE", "sk-test"}));
  r.provider_env_key = "MY_GATEWAY_KEY2";
  EXPECT_EQ(provider_child_env(r), Pair({"MY_GATEWAY_KEY2", "sk-test"}));

  // Without a key, or for the subscription provider, nothing is set whatever the name.
  r.provider_env_key = "PATH";
  // PATH would be refused below, so an empty result here shows that the provider and the key are
  // looked at before the variable name is checked.
  r.provider_name = "openai-codex-oauth";
  EXPECT_EQ(provider_child_env(r), std::nullopt);
  r.provider_name = std::nullopt;
  r.api_key = "";
  EXPECT_EQ(provider_child_env(r), std::nullopt);
  // The key is put back because without one the name check is never reached and the refusals below
  // would not occur.
  r.api_key = "sk-test";

  // This name is well formed but has its own message, which points to the broker, so it is kept
  // apart from the loop.
  r.provider_env_key = "OPENAI_API_KEY";
  EXPECT_EQ(error_message([&] { provider_child_env(r); }),
            "OPENAI_API_KEY would be written to this session's Codex shell snapshot. Route the provider through the "
            "credential broker instead of exporting its key (see credential_broker::apply_brokered_credential).");
  // The list mixes reserved names with malformed ones: lower case, a leading digit, empty, a dash,
  // an equals sign. An empty string is refused and does not mean the default, unlike an unset
  // name.
  for (const char* refused : {"PATH", "HOME", "CODEX_HOME", "LD_PRELOAD", "ORVEX_DESKTOP_DATA_ROOT", "ORVEX_CODEX_BIN",
                              "lower_case", "9LIVES", "", "KEY-WITH-DASH", "KEY=VALUE"}) {
    r.provider_env_key = refused;
    // Searching backwards from position 0 can match only at the start, so this compares the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(error_message([&] { provider_child_env(r); }).rfind("provider key variable \"", 0), 0u) << refused;
  }
}

TEST(ProviderEnv, TheChildInheritsNoOtherProviderSecret) {
  CodexSessionStartRequest r = request();
  r.api_key = "lease-token";
  r.provider_env_key = "ORVEX_DESKTOP_PROVIDER_LEASE";
  const std::vector<std::string> inherited = {"PATH",          "HOME",           "OPENAI_API_KEY", "OPENROUTER_API_KEY",
                                              "ORVEX_API_KEY", "ORVEX_EVAL_EXEC_WORKER_API_KEY", "ORVEX_DESKTOP_DATA_ROOT",
                                              "ORVEX_DEVURE_API_KEY", "ORVEX_DESKTOP_PROVIDER_LEASE", "LANG"};
  using Edits = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // Order matters: removals follow the inherited order and the assignment comes last. The lease
  // variable appears twice, removed and then set, so applying the edits in sequence leaves the new
  // token and not the inherited one. PATH, HOME, LANG and the data root produce no edit.
  EXPECT_EQ(agent_child_env(r, inherited), (Edits{{"OPENAI_API_KEY", std::nullopt},
                                                  {"OPENROUTER_API_KEY", std::nullopt},
                                                  {"ORVEX_API_KEY", std::nullopt},
                                                  {"ORVEX_EVAL_EXEC_WORKER_API_KEY", std::nullopt},
                                                  {"ORVEX_DEVURE_API_KEY", std::nullopt},
                                                  {"ORVEX_DESKTOP_PROVIDER_LEASE", std::nullopt},
                                                  {"ORVEX_DESKTOP_PROVIDER_LEASE", "lease-token"}}));
}

}  // namespace
}  // namespace orvex::codex
