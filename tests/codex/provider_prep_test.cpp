// The host's side of provider binding: the router's and the cloud's rewrites with their keys
// staged for the credential proxy, the exchange for a lease, the last check before a start, and
// endpoints masked in messages.
#include "codex/provider_prep.h"

#include <gtest/gtest.h>

#include "pump_fixture.h"
#include "scope/operations.h"
#include "support/errors.h"
#include "support/roots.h"

namespace orvex::codex {
namespace {

using orvex::test::error_message;
using orvex::test::kNoError;

CodexSessionStartRequest base_request(const std::string& workspace = "/") {
  CodexSessionStartRequest r;
  r.session_id = "s1";
  r.workspace = workspace;
  r.model = "m-1";
  r.base_url = "https://api.example/v1";
  r.auto_compact_token_limit = 100000;
  return r;
}

TEST(ProviderPrep, TheRouterGetsItsBaseAndAStagedKey) {
  orvex::test::ScopedEnv env;
  env.unset("ORVEX_OPENROUTER_BASE_URL");
  CodexSessionStartRequest r = base_request();
  r.provider_name = "OpenRouter";
  r.provider_env_key = "KEPT_KEY";
  apply_openrouter_provider(r, std::string("  sk-or-1  "));
  EXPECT_EQ(r.base_url, "https://openrouter.ai/api/v1");
  EXPECT_EQ(r.provider_name, "openrouter");
  EXPECT_EQ(r.provider_title, "OpenRouter Responses");
  EXPECT_EQ(r.api_key, "sk-or-1");
  EXPECT_TRUE(r.broker_credential);
  EXPECT_EQ(r.provider_env_key, "KEPT_KEY");

  for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    CodexSessionStartRequest missing = base_request();
    EXPECT_EQ(error_message([&] { apply_openrouter_provider(missing, key); }),
              "OpenRouter API key is not configured. Add it in Orvex backend settings.");
    EXPECT_FALSE(missing.broker_credential);
  }
}

TEST(ProviderPrep, TheCloudGatewayIsNormalised) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://0.0.0.0:8000/api/v1/responses/", "http://127.0.0.1:8000/api/v1"},
      {" https://gw.example/api/v1 ", "https://gw.example/api/v1"},
      {"https://gw.example/api/v1/api/v1", "https://gw.example/api/v1/api/v1"},  // one suffix only
      {"https://gw.example", "https://gw.example/api/v1"},
  };
  for (const auto& [gateway, base] : cases) {
    CodexSessionStartRequest r = base_request();
    apply_orvex_cloud_provider(r, gateway, std::string(" key-1 "));
    EXPECT_EQ(r.base_url, base) << gateway;
    EXPECT_EQ(r.provider_name, "orvex-cloud");
    EXPECT_EQ(r.provider_title, "Orvex Cloud Responses");
    EXPECT_EQ(r.api_key, "key-1");
    EXPECT_TRUE(r.broker_credential);
  }
  CodexSessionStartRequest r = base_request();
  EXPECT_EQ(error_message([&] { apply_orvex_cloud_provider(r, "https://gw.example", std::nullopt); }),
            "Orvex API key not configured — Settings → Account");
  // A gateway that is no URL is refused with its label, the key left unstaged.
  EXPECT_EQ(error_message([&] { apply_orvex_cloud_provider(r, "gw example", std::string("key-1")); }),
            "Orvex Cloud Responses could not start because its endpoint is invalid: gw example/api/v1. Update it in "
            "Settings → Account → Backend API.");
  EXPECT_FALSE(r.broker_credential);
}

TEST(ProviderPrep, TheStagedKeyBecomesALeaseOfTheProxy) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://openrouter.ai/api/v1/", "http://127.0.0.1:4555/api/v1"},
      {"https://gw.example:8443/?q=1#f", "http://127.0.0.1:4555"},
  };
  for (const auto& [endpoint, proxied] : cases) {
    test::RecordingLeases leases;
    CodexSessionStartRequest r = base_request();
    r.base_url = endpoint;
    r.api_key = "sk-upstream";
    r.broker_credential = true;
    apply_brokered_credential(r, leases);
    EXPECT_EQ(r.base_url, proxied);
    EXPECT_EQ(r.api_key, "lease-1");
    EXPECT_EQ(r.provider_env_key, "ORVEX_DESKTOP_PROVIDER_LEASE");
    EXPECT_FALSE(r.broker_credential);
    ASSERT_EQ(leases.leased.size(), 1u);
    EXPECT_EQ(leases.leased[0][0], "s1");
    EXPECT_EQ(leases.leased[0][2], "sk-upstream");
  }
  test::RecordingLeases leases;
  CodexSessionStartRequest r = base_request();
  r.base_url = "https://gw.example:8443/x";
  apply_brokered_credential(r, leases);
  EXPECT_EQ(leases.leased[0][1], "https://gw.example:8443");

  // The lease names the provider, so the proxy's failures and log lines say which one failed.
  const std::pair<std::optional<std::string>, std::optional<std::string>> named[] = {
      {"openrouter", "OpenRouter Responses"}, {"orvex-cloud", "Orvex Cloud Responses"},
      {"my-gateway", "My gateway"},          {"my-gateway", std::nullopt},
      {std::nullopt, std::nullopt}};
  const char* shown[] = {"OpenRouter", "Orvex Cloud", "My gateway", "my-gateway", "Selected provider"};
  for (std::size_t i = 0; i < std::size(named); ++i) {
    test::RecordingLeases recorded;
    CodexSessionStartRequest request = base_request();
    request.base_url = "https://gw.example/v1";
    std::tie(request.provider_name, request.provider_title) = named[i];
    apply_brokered_credential(request, recorded);
    EXPECT_EQ(recorded.leased.at(0)[3], shown[i]);
  }
}

TEST(ProviderPrep, TheLastCheckBeforeAStart) {
  orvex::test::TempDir workspace;
  const auto with = [&](auto change) {
    CodexSessionStartRequest r = base_request(workspace.path().string());
    change(r);
    return error_message([&] { validate_start(r); });
  };
  using R = CodexSessionStartRequest;
  EXPECT_EQ(with([](R&) {}), kNoError);
  EXPECT_EQ(with([](R& r) { r.model = "  "; }), "sessionId and model are required");
  EXPECT_EQ(with([](R& r) { r.session_id = ""; }), "sessionId and model are required");
  EXPECT_EQ(with([&](R& r) { r.workspace = (workspace.path() / "missing").string(); }),
            "workspace must be an existing directory");
  EXPECT_EQ(with([](R& r) { r.service_tier = "Fast"; }), "serviceTier must be default or fast");
  EXPECT_EQ(with([](R& r) { r.service_tier = "fast"; }), kNoError);
  EXPECT_EQ(with([](R& r) { r.auto_compact_token_limit = 15999; }),
            "autoCompactTokenLimit must be between 16000 and 235929 for m-1");
  EXPECT_EQ(with([](R& r) { r.auto_compact_token_limit = 235929; }), kNoError);
  EXPECT_EQ(with([](R& r) {
              r.auto_compact_token_limit = 15999;
              r.provider_name = "azure";
            }),
            kNoError);
  EXPECT_EQ(with([](R& r) { r.base_url = "http://127.0.0.1:7333/v1"; }), kNoError);
  EXPECT_EQ(with([](R& r) { r.base_url = "http://localhost:7333"; }), kNoError);
  const std::string plain_http =
      " could not start because its endpoint is invalid: http://[credentials]@models.example/v1. Use an HTTPS "
      "endpoint, or a local endpoint such as http://127.0.0.1:<port>. Update it in Settings → Account → Backend API.";
  EXPECT_EQ(with([](R& r) { r.base_url = "http://user:pw@models.example/v1?key=x"; }), "Selected provider" + plain_http);
  EXPECT_EQ(with([](R& r) {
              r.base_url = "http://user:pw@models.example/v1";
              r.provider_name = "mine";
            }),
            "mine" + plain_http);
  EXPECT_NE(with([](R& r) { r.base_url = "http://localhost/"; }), kNoError);
}

TEST(ProviderPrep, EndpointLabelsHideCredentialsQueriesAndLength) {
  EXPECT_EQ(safe_endpoint_label("  https://u:p@host.example/v1?token=x#frag "), "https://[credentials]@host.example/v1");
  EXPECT_EQ(safe_endpoint_label("https://host.example/v1?user=a@b"), "https://host.example/v1");
  EXPECT_EQ(safe_endpoint_label("no scheme@host"), "no scheme@host");
  const std::string long_url = "https://host.example/" + std::string(200, 'a');
  const std::string label = safe_endpoint_label(long_url);
  EXPECT_EQ(label, long_url.substr(0, 159) + "\u2026");
}

TEST(ProviderPrep, TheLocalProviderTakesTheSelectedModel) {
  CodexSessionStartRequest r = base_request();
  r.service_tier = "fast";
  r.local_model_catalog = nlohmann::json::object();
  apply_local_devure_provider(r, "razavevi/devure-xs");
  EXPECT_EQ(r.model, "razavevi/devure-xs");
  EXPECT_FALSE(r.service_tier);
  EXPECT_FALSE(r.local_model_catalog);
}

/// The local inference server as preparation sees it.
class FakeLocalRuntime final : public devure::LocalServer {
 public:
  std::string selected_model_id() override { return "razavevi/devure-xs"; }
  std::optional<std::string> ensure_for_turn(const std::filesystem::path&) override { return base; }
  std::optional<std::string> api_key() const override { return key; }
  nlohmann::json codex_model_catalog(const std::string& base_url, const std::string& key) override {
    asked = {base_url, key};
    return catalog;
  }
  std::optional<std::string> base = "http://127.0.0.1:7333";
  std::optional<std::string> key;
  nlohmann::json catalog;
  std::pair<std::string, std::string> asked;
};

class FakeSubscription final : public SubscriptionCredentials {
 public:
  std::optional<std::string> fresh_credential_json() override { return credential; }
  void sync_from_session(const std::string&) override {}
  std::optional<std::string> credential;
};

class PrepareTest : public ::testing::Test {
 protected:
  orvex::test::TempRoots roots;
  orvex::test::TempDir workspace;
  CodexSessionStartRequest request(const std::string& provider, const std::string& model = "m-1") {
    CodexSessionStartRequest r = base_request(workspace.path().string());
    r.provider_name = provider;
    r.model = model;
    r.multi_agent_version = config::MultiAgentVersion::V1;
    return r;
  }
};

TEST_F(PrepareTest, EachProviderClassIsBoundByTheHost) {
  roots.env().set("OPENROUTER_API_KEY", "sk-or-env");
  const CodexSessionStartRequest routed = prepare_codex_provider(request("OpenRouter"), nullptr, nullptr);
  EXPECT_EQ(routed.provider_name, "openrouter");
  EXPECT_EQ(routed.api_key, "sk-or-env");
  EXPECT_TRUE(routed.broker_credential);
  EXPECT_EQ(routed.multi_agent_version, config::MultiAgentVersion::V1);  // the page's value is kept

  CodexSessionStartRequest custom = request(" openrouter");
  custom.multi_agent_version.reset();
  const CodexSessionStartRequest kept = prepare_codex_provider(custom, nullptr, nullptr);
  EXPECT_EQ(kept.base_url, custom.base_url);
  EXPECT_FALSE(kept.broker_credential);
  EXPECT_TRUE(kept.multi_agent_version);  // filled from the model

  FakeSubscription subscription;
  EXPECT_EQ(error_message([&] { prepare_codex_provider(request("openai-codex-oauth", "nope"), nullptr, &subscription); }),
            "Reconnect ChatGPT subscription in Settings → Models");
  subscription.credential = R"({"access_token":"at"})";
  EXPECT_EQ(error_message([&] { prepare_codex_provider(request("openai-codex-oauth", "gpt-4"), nullptr, &subscription); }),
            "This model is not available through the ChatGPT subscription target");
  CodexSessionStartRequest oauth = request("openai-codex-oauth", "GPT-5.6-Sol");
  oauth.provider_env_key = "X_KEY";
  oauth = prepare_codex_provider(oauth, nullptr, &subscription);
  EXPECT_EQ(oauth.api_key, *subscription.credential);
  EXPECT_EQ(oauth.provider_title, "ChatGPT subscription (Codex OAuth)");
  EXPECT_FALSE(oauth.provider_env_key);
  EXPECT_FALSE(oauth.broker_credential);
}

TEST_F(PrepareTest, TheLocalProviderIsEnsuredAndItsCatalogueChecked) {
  std::filesystem::create_directories(roots.root() / "forgeway" / "services" / "devure-daemon" / "devure_daemon");
  roots.env().set("ORVEX_FORGEWAY_ROOT", (roots.root() / "forgeway").string());
  FakeLocalRuntime local;
  local.base.reset();
  EXPECT_EQ(error_message([&] { prepare_codex_provider(request("local-devure"), &local, nullptr); }),
            "Devure Responses server is unavailable");
  local.base = "http://127.0.0.1:7333";
  EXPECT_EQ(error_message([&] { prepare_codex_provider(request("local-devure"), &local, nullptr); }),
            "Devure daemon credential is unavailable after ensure");

  // The server's key comes from the server's manager, never from this process's environment.
  roots.env().set("ORVEX_DEVURE_API_KEY", "from-the-environment");
  local.key = "devure-key";
  local.catalog = nlohmann::json::parse(R"({"models":[{"slug":"razavevi/devure-xs","display_name":"Devure XS",
    "description":"d","base_instructions":"b","default_reasoning_level":"low","default_service_tier":"fast",
    "shell_type":"default","supported_reasoning_levels":[{"effort":"low"}],"service_tiers":[],"input_modalities":["text"],
    "context_window":131072,"max_context_window":131072,"supported_in_api":true,"supports_parallel_tool_calls":false,
    "supports_search_tool":false}]})");
  const CodexSessionStartRequest prepared = prepare_codex_provider(request("local-devure"), &local, nullptr);
  EXPECT_EQ(prepared.model, "razavevi/devure-xs");
  EXPECT_EQ(prepared.base_url, "http://127.0.0.1:7333");
  EXPECT_EQ(prepared.api_key, "devure-key");
  EXPECT_EQ(prepared.service_tier, "fast");
  EXPECT_EQ(prepared.local_model_catalog, local.catalog);
  EXPECT_EQ(local.asked, (std::pair<std::string, std::string>{"http://127.0.0.1:7333", "devure-key"}));
}

TEST_F(PrepareTest, TheWorkspaceIsCanonicalAndThePagesRootsAreDropped) {
  std::filesystem::create_directories(workspace.path() / "real");
  std::filesystem::create_directory_symlink(workspace.path() / "real", workspace.path() / "link");
  CodexSessionStartRequest r = request("custom");
  r.workspace = (workspace.path() / "link" / ".." / "link").string();
  r.writable_roots = {"/etc"};
  const CodexSessionStartRequest prepared = prepare_codex_start(r, nullptr, nullptr, session::SessionPersistence());
  EXPECT_EQ(prepared.workspace, std::filesystem::canonical(workspace.path() / "real").string());
  EXPECT_TRUE(prepared.writable_roots.empty());
  r.workspace = (workspace.path() / "missing").string();
  EXPECT_NE(error_message([&] { prepare_codex_start(r, nullptr, nullptr, session::SessionPersistence()); }), kNoError);
}

class PersistedScopeTest : public test::PumpTest {};

TEST_F(PersistedScopeTest, APersistedScopeDecidesTheWorkspace) {
  conversation("ready", session::SessionStatus::Ready);
  orvex::test::TempDir granted, other;
  scope::provision(storage.database, kSession, granted.path().string());
  CodexSessionStartRequest r = base_request(other.path().string());
  r.writable_roots = {"/etc"};
  EXPECT_EQ(error_message([&] { prepare_codex_start(r, nullptr, nullptr, core); }),
            "requested workspace does not match the conversation's persisted scope");
  r.workspace = granted.path().string();
  const CodexSessionStartRequest prepared = prepare_codex_start(r, nullptr, nullptr, core);
  EXPECT_EQ(prepared.workspace, std::filesystem::canonical(granted.path()).string());
  EXPECT_TRUE(prepared.writable_roots.empty());
}

}  // namespace
}  // namespace orvex::codex
