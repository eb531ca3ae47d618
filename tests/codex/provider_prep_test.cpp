// The host's side of provider binding: the router's and the cloud's rewrites with their keys
// staged for the credential proxy, the exchange for a lease, the last check before a start, and
// endpoints masked in messages.
#include "codex/provider_prep.h"

#include <gtest/gtest.h>

#include "pump_fixture.h"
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

}  // namespace
}  // namespace orvex::codex
