// The subscription sign-in against a fake token endpoint on 127.0.0.1: the browser flow through
// the callback listener, pasted redirects, renewal and disconnect, and the page commands.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "codex/home.h"
#include "codex/home_files.h"
#include "codex/manager.h"
#include "config/secret_store.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/url.h"
#include "credentials/commands.h"
#include "credentials/oauth_flow.h"
#include "credentials/oauth_manager.h"
#include "ipc/loopback_server.h"
#include "support/command_harness.h"
#include "support/errors.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/ports.h"
#include "support/raw_http.h"
#include "support/roots.h"
#include "support/test_app.h"

namespace orvex::credentials::oauth {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNamespace = "https://api.vendor.test/auth";
constexpr std::int64_t kMinute = 60'000;

std::string jwt(const nlohmann::json& claims) {
  return "eyJhbGciOiJub25lIn0." + base64_encode(claims.dump(), Base64::UrlSafeNoPad) + ".sig";
}

std::string identity(const std::string& account, std::optional<std::string> email = std::nullopt) {
  nlohmann::json claims = {{std::string(kNamespace), {{"chatgpt_account_id", account}}}};
  if (email) claims["email"] = *email;
  return jwt(claims);
}

std::map<std::string, std::string> form_of(const std::string& body) {
  std::map<std::string, std::string> out;
  for (auto& [key, value] : Url::parse("http://x/?" + body).query_pairs()) out[key] = value;
  return out;
}

// A port nobody listens on right now, for the callback listener of one test.
std::uint16_t free_port() { return static_cast<std::uint16_t>(test::free_port()); }

struct SignIn : ::testing::Test {
  test::TempRoots roots;
  test::HttpServer vendor;
  std::shared_ptr<ManualClock> time = std::make_shared<ManualClock>();
  ManualClock& clock = *time;
  std::shared_ptr<config::FileSecretStore> secrets =
      std::make_shared<config::FileSecretStore>(roots.root() / "secrets.json");
  std::shared_ptr<CredentialStore> store = std::make_shared<SystemKeychain>("test-svc", secrets);
  std::shared_ptr<Manager> manager = Manager::create(store, settings(), time);

  SignIn() { roots.env().set("ORVEX_CODEX_HOME", (roots.root() / "codex").string()); }
  // A listener still waiting stops with its attempt.
  ~SignIn() override { manager->cancel(); }

  OauthSettings settings() {
    OauthSettings s;
    s.authorize_url = vendor.url("/oauth/authorize");
    s.token_url = vendor.url("/oauth/token");
    s.client_id = "client-test";
    s.claim_namespace = std::string(kNamespace);
    s.callback_port = free_port();
    return s;
  }

  std::int64_t now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  }

  void store_expiring_in(std::int64_t ms, std::string account = "acct-1234567890") {
    store->save(Credential{"old-at", "old-rt", identity(account), now_ms() + ms, account, "me@x.test", now_ms() - kMinute});
  }

  // The token endpoint answers every request with `reply`.
  void token_reply(test::Reply reply) { vendor.on("POST", "/oauth/token", std::move(reply)); }
  void token_reply(int status, const nlohmann::json& body) { token_reply(test::Reply::json(status, body.dump())); }

  std::map<std::string, std::string> query_of(const std::string& url) {
    std::map<std::string, std::string> out;
    for (auto& [key, value] : Url::parse(url).query_pairs()) out[key] = value;
    return out;
  }
};

TEST_F(SignIn, BrowserFlowFromBeginThroughTheCallbackToReady) {
  token_reply(200, {{"access_token", "at-1"},
                    {"refresh_token", "rt-1"},
                    {"id_token", identity("acct-1234567890", "me@x.test")},
                    {"expires_in", 600}});

  BeginResult begun = manager->begin();
  EXPECT_EQ(begun.mode, "auto");
  std::map<std::string, std::string> query = query_of(begun.authorize_url);
  EXPECT_TRUE(begun.authorize_url.starts_with(vendor.url("/oauth/authorize?response_type=code&client_id=client-test")))
      << begun.authorize_url;
  EXPECT_EQ(query["redirect_uri"], "http://localhost:" + std::to_string(manager->settings().callback_port) + "/auth/callback");
  EXPECT_EQ(query["scope"], "openid profile email offline_access");
  EXPECT_EQ(query["code_challenge_method"], "S256");
  EXPECT_EQ(query["originator"], "codex_cli_rs");
  EXPECT_NE(begun.authorize_url.find("scope=openid+profile+email+offline_access"), std::string::npos);
  EXPECT_EQ(manager->status().state, AuthState::authenticating);
  EXPECT_EQ(test::error_message([&] { manager->begin(); }), "A ChatGPT subscription sign-in is already in progress");

  // The browser asks for its icon first: answered 404, and the listener keeps waiting.
  const std::uint16_t port = manager->settings().callback_port;
  test::RawReply icon = test::raw_exchange(port, "GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(icon.status, 404);
  EXPECT_EQ(manager->status().state, AuthState::authenticating);
  // A connection that says nothing before it closes (a browser's speculative one) is passed over.
  {
    test::RawConnection silent(port);
  }
  EXPECT_EQ(manager->status().state, AuthState::authenticating);

  test::RawReply callback = test::raw_exchange(
      port, "GET /auth/callback?code=the-code&state=" + query["state"] + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(callback.status, 200);
  EXPECT_EQ(callback.body, "ChatGPT subscription connected. You can close this window.");
  EXPECT_EQ(callback.header("content-type"), "text/plain; charset=utf-8");

  ASSERT_EQ(vendor.requests().size(), 1u);
  std::map<std::string, std::string> form = form_of(vendor.requests()[0].body);
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["client_id"], "client-test");
  EXPECT_EQ(form["code"], "the-code");
  EXPECT_EQ(form["redirect_uri"], query["redirect_uri"]);
  EXPECT_EQ(pkce_challenge(form["code_verifier"]), query["code_challenge"]);

  Status status = manager->status();
  EXPECT_EQ(status.state, AuthState::ready);
  EXPECT_EQ(status.action, AuthAction::none);
  EXPECT_TRUE(status.can_use_models);
  EXPECT_TRUE(status.configured);
  EXPECT_EQ(status.account_hint, "me@x.test");
  EXPECT_EQ(status.expires_at, "2025-01-01T00:10:00Z");
  EXPECT_EQ(status.last_refresh, "2025-01-01T00:00:00Z");
  std::optional<Credential> stored = store->load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, "at-1");
  EXPECT_EQ(stored->account_id, "acct-1234567890");
  EXPECT_EQ(stored->expires_ms, now_ms() + 600'000);
  EXPECT_EQ(test::mode_of(secrets->file()), 0600u);
}

TEST_F(SignIn, AFailedCallbackEndsTheAttemptWithMaskedGuidance) {
  token_reply(200, {{"access_token", "at"}, {"refresh_token", "rt"}, {"id_token", jwt({{"email", "x"}})}});
  manager->begin();
  test::RawReply reply = test::raw_exchange(manager->settings().callback_port,
                                            "GET /auth/callback?code=c&state=wrong HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body,
            "ChatGPT subscription sign-in failed: OAuth state did not match; no credentials were stored. Return to "
            "Forgeway and try again.");
  Status status = manager->status();
  EXPECT_EQ(status.state, AuthState::refresh_failed);
  EXPECT_EQ(status.guidance,
            "ChatGPT sign-in failed: OAuth state did not match; no credentials were stored. Re-sync from Settings → "
            "Models.");
  EXPECT_EQ(test::error_message([&] { manager->complete_manual("code=a#b"); }),
            "No ChatGPT subscription sign-in is in progress");
  EXPECT_TRUE(vendor.requests().empty());
  EXPECT_EQ(manager->begin().mode, "auto") << "the listener gave the port back";
  EXPECT_EQ(manager->status().state, AuthState::authenticating) << "a new attempt clears the failure";
}

TEST_F(SignIn, TheListenerGivesUpAfterItsWait) {
  manager->begin();
  // The listener measures its wait from its own start; keep moving time until it has passed.
  ASSERT_TRUE(test::eventually([&] {
    clock.advance(5min);
    return manager->status().state == AuthState::refresh_failed;
  }));
  EXPECT_EQ(manager->status().guidance,
            "ChatGPT sign-in timed out. Choose Start over in Settings → Models to create a fresh authorization "
            "attempt.");
  EXPECT_EQ(test::error_message([&] { manager->complete_manual("code=a#b"); }),
            "No ChatGPT subscription sign-in is in progress");
}

TEST_F(SignIn, PastedRedirectsThatFailLeaveTheAttemptOpen) {
  std::string state;
  {
    // The callback port is taken by another program: the user pastes instead.
    ipc::LoopbackListener squatter = ipc::LoopbackListener::bind(manager->settings().callback_port);
    BeginResult begun = manager->begin();
    EXPECT_EQ(begun.mode, "manual");
    state = query_of(begun.authorize_url)["state"];
  }
  const std::string redirect = "http://localhost:" + std::to_string(manager->settings().callback_port) +
                               "/auth/callback?code=secret-code&state=" + state;
  struct Case {
    test::Reply reply;
    std::string pasted;
    std::string error;
  };
  const Case cases[] = {
      {test::Reply::json(200, "{}"), "", "Paste the full redirect URL from the browser"},
      {test::Reply::json(200, "{}"), "code=abc", "OAuth callback is missing state; no credentials were stored"},
      {test::Reply::json(200, "{}"), "abc#not-the-state", "OAuth state did not match; no credentials were stored"},
      {test::Reply::json(400, R"({"error":"invalid_grant"})"), redirect,
       "Codex OAuth token exchange was rejected (400 Bad Request)"},
      {test::Reply::json(200, R"({"refresh_token":"r"})"), redirect, "Codex OAuth token response was invalid"},
      {test::Reply::json(200, R"({"access_token":"a","refresh_token":"r"})"), redirect,
       "Codex OAuth response omitted the identity token"},
      {test::Reply::json(200, nlohmann::json{{"access_token", "a"}, {"refresh_token", "r"}, {"id_token", jwt({{"email", "e"}})}}.dump()),
       redirect, "Codex OAuth identity did not include a ChatGPT account id"},
      {test::Reply::json(200, nlohmann::json{{"access_token", "a"}, {"id_token", identity("acct")}}.dump()), redirect,
       "Codex OAuth response omitted the refresh token"},
  };
  for (const Case& c : cases) {
    token_reply(c.reply);
    EXPECT_EQ(test::error_message([&] { manager->complete_manual(c.pasted); }), c.error) << c.pasted;
    EXPECT_EQ(manager->status().state, AuthState::authenticating) << c.error;
    EXPECT_FALSE(store->load()) << c.error;
  }
  EXPECT_EQ(vendor.requests().size(), 5u);
  for (const test::RecordedRequest& request : vendor.requests()) {
    EXPECT_EQ(form_of(request.body)["code"], "secret-code");
  }

  // Pasted as code#state, the same attempt completes.
  token_reply(200, {{"access_token", "a"}, {"refresh_token", "r"}, {"id_token", identity("acct-12345678")}});
  EXPECT_EQ(manager->complete_manual("secret-code#" + state).state, AuthState::ready);
}

TEST_F(SignIn, RenewsOnlyWithinFiveMinutesOfExpiry) {
  token_reply(200, {{"access_token", "at-2"}});
  store_expiring_in(5 * kMinute + 1);
  EXPECT_EQ(manager->fresh_credential()->access_token, "old-at");
  EXPECT_TRUE(vendor.requests().empty());
  EXPECT_EQ(manager->status().state, AuthState::ready);

  store_expiring_in(5 * kMinute);
  EXPECT_EQ(manager->status().state, AuthState::expiring);
  std::optional<Credential> renewed = manager->fresh_credential();
  ASSERT_TRUE(renewed);
  std::map<std::string, std::string> form = form_of(vendor.requests().at(0).body);
  EXPECT_EQ(form, (std::map<std::string, std::string>{
                      {"grant_type", "refresh_token"}, {"client_id", "client-test"}, {"refresh_token", "old-rt"}}));
  // Without refresh token, identity token and lifetime in the reply, the old ones stay and
  // the lifetime is an hour.
  EXPECT_EQ(renewed->access_token, "at-2");
  EXPECT_EQ(renewed->refresh_token, "old-rt");
  EXPECT_EQ(renewed->id_token, identity("acct-1234567890"));
  EXPECT_EQ(renewed->account_hint, "me@x.test");
  EXPECT_EQ(renewed->last_refresh_ms, now_ms());
  EXPECT_EQ(renewed->expires_ms, now_ms() + 3'600'000);
  EXPECT_EQ(store->load(), renewed);

  store->remove();
  EXPECT_EQ(manager->fresh_credential(), std::nullopt);
  EXPECT_EQ(vendor.requests().size(), 1u);
}

TEST_F(SignIn, RefreshFailuresRecordGuidanceUntilASuccess) {
  struct Case {
    test::Reply reply;
    std::string error;
    bool recorded;
  };
  const std::string retry = ". Retry from Settings → Models; Forgeway will not fall back to another provider.";
  const std::string rejected =
      "ChatGPT subscription authorization expired. Reauthenticate in Settings → Models; Forgeway will not fall back to "
      "another provider.";
  const Case cases[] = {
      {test::Reply::json(401, R"({"error":"refresh_token_expired"})"), rejected, true},
      {test::Reply::json(400, "{}"), rejected, true},
      {test::Reply::json(403, "{}"), "ChatGPT subscription refresh failed (HTTP 403 Forbidden)" + retry, true},
      {test::Reply::json(503, "{}"), "ChatGPT subscription refresh failed (HTTP 503 Service Unavailable)" + retry, true},
      {test::Reply::json(200, "not json"), "Codex OAuth refresh response was invalid", false},
      {test::Reply::json(200, nlohmann::json{{"access_token", "a"}, {"id_token", identity("acct-other")}}.dump()),
       "Codex OAuth refresh returned a different ChatGPT account", false},
  };
  for (const Case& c : cases) {
    manager = Manager::create(store, settings(), time);
    store_expiring_in(kMinute);
    token_reply(c.reply);
    EXPECT_EQ(test::error_message([&] { manager->fresh_credential(); }), c.error);
    EXPECT_EQ(manager->failure(), c.recorded ? std::optional<std::string>(c.error) : std::nullopt) << c.error;
    EXPECT_EQ(store->load()->access_token, "old-at") << c.error;
    Status status = manager->status();
    EXPECT_EQ(status.state, c.recorded ? AuthState::refresh_failed : AuthState::expiring) << c.error;
    if (c.recorded) {
      EXPECT_EQ(status.action, AuthAction::retry);
    }
  }

  token_reply(test::Reply::json(401, "{}"));
  EXPECT_EQ(test::error_message([&] { manager->fresh_credential(); }), rejected);
  token_reply(200, {{"access_token", "fresh"}, {"expires_in", 3600}});
  ASSERT_TRUE(manager->fresh_credential());
  EXPECT_EQ(manager->failure(), std::nullopt);
  EXPECT_EQ(manager->status().state, AuthState::ready);
}

TEST_F(SignIn, AnUnreachableTokenEndpointIsASendFailureWithoutSecrets) {
  OauthSettings unreachable = settings();
  {
    test::HttpServer gone;
    unreachable.token_url = gone.url("/oauth/token?refresh_token=leak");
  }
  manager = Manager::create(store, unreachable, time);
  store_expiring_in(kMinute);
  std::string error = test::error_message([&] { manager->fresh_credential(); });
  EXPECT_TRUE(error.starts_with("ChatGPT subscription refresh failed: ")) << error;
  EXPECT_TRUE(error.ends_with(". Retry from Settings → Models; Forgeway will not fall back to another provider."));
  EXPECT_EQ(error.find("old-rt"), std::string::npos) << error;
  EXPECT_EQ(error.find("leak"), std::string::npos) << error;
  EXPECT_EQ(manager->failure(), error);
}

TEST_F(SignIn, StatusShowsExpiryAndAccountAsThePageExpectsThem) {
  struct Case {
    std::int64_t left_ms;
    std::string account;
    std::optional<std::string> hint;
    AuthState state;
    std::string shown;
  };
  const Case cases[] = {
      {5 * kMinute + 1, "acct-123", std::nullopt, AuthState::ready, "Connected account"},
      {5 * kMinute, "acct-1234567890", std::nullopt, AuthState::expiring, "acct…7890"},
      {0, "acct-1234567890", "me@x", AuthState::expired, "me@x"},
      {-kMinute, "äbcdefghij", std::nullopt, AuthState::expired, "äbcd…ghij"},
  };
  for (const Case& c : cases) {
    store->save(Credential{"a", "r", "i", now_ms() + c.left_ms, c.account, c.hint, now_ms()});
    Status status = manager->status();
    EXPECT_EQ(status.state, c.state) << c.left_ms;
    EXPECT_EQ(status.account_hint, c.shown) << c.account;
    EXPECT_EQ(status.can_use_models, c.state == AuthState::ready || c.state == AuthState::expiring);
  }
  store->remove();
  nlohmann::ordered_json shown = manager->status();
  EXPECT_EQ(shown.dump(),
            R"({"state":"disconnected","action":"connect","canUseModels":false,"guidance":"Connect a ChatGPT )"
            R"(subscription in Settings → Models. Forgeway will not fall back to another provider.","configured":false,)"
            R"("accountHint":null,"lastRefresh":null,"expiresAt":null})");
}

// --- the disconnect and the page commands ----------------------------------------------------------

struct RecordingLeases final : codex::CredentialLeases {
  std::vector<std::string> revoked;
  codex::LeaseGrant lease(const std::string&, std::string_view, std::string, std::string) override { return {}; }
  void begin_turn(const std::string&, const std::string&) override {}
  void revoke(const std::string& session_id) override { revoked.push_back(session_id); }
};

codex::CodexSessionRecord record(std::string id, std::string provider) {
  codex::CodexSessionRecord r;
  r.session_id = std::move(id);
  r.provider_name = std::move(provider);
  r.status = "ready";
  return r;
}

struct Disconnect : SignIn {
  std::shared_ptr<RecordingLeases> leases = std::make_shared<RecordingLeases>();
  std::shared_ptr<codex::CodexManager> agents;
  std::filesystem::path homes = roots.root() / "codex" / "homes";

  Disconnect() {
    agents = std::make_shared<codex::CodexManager>(session::SessionPersistence{}, leases);
    for (auto [id, provider] : {std::pair{"sub-1", "openai-codex-oauth"}, std::pair{"key-1", "openrouter"},
                                std::pair{"sub-2", "openai-codex-oauth"}}) {
      agents->records()->map[id] = record(id, provider);
      test::spit(homes / id / "config.toml", std::string("model_provider = \"") + provider + "\"\n");
      test::spit(homes / id / "auth.json", "{\"tokens\":1}");
    }
    agents->persist_records();
  }
};

TEST_F(Disconnect, ClosesSubscriptionConversationsAndRemovesEveryCopy) {
  store_expiring_in(kMinute);
  token_reply(test::Reply::json(401, "{}"));
  EXPECT_FALSE(test::error_from([&] { manager->fresh_credential(); }) == std::nullopt);
  manager->begin();

  Status status = manager->disconnect(*agents);

  EXPECT_EQ(status.state, AuthState::disconnected);
  EXPECT_FALSE(status.configured);
  EXPECT_EQ(store->load(), std::nullopt);
  EXPECT_EQ(leases->revoked, (std::vector<std::string>{"sub-1", "sub-2"}));
  std::map<std::string, std::string> statuses;
  for (const codex::CodexSessionRecord& r : agents->list()) statuses[r.session_id] = r.status;
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{{"key-1", "ready"}, {"sub-1", "closed"}, {"sub-2", "closed"}}));
  EXPECT_FALSE(std::filesystem::exists(homes / "sub-1" / "auth.json"));
  EXPECT_FALSE(std::filesystem::exists(homes / "sub-2" / "auth.json"));
  EXPECT_TRUE(std::filesystem::exists(homes / "key-1" / "auth.json"));
  EXPECT_EQ(test::error_message([&] { manager->complete_manual("code=a#b"); }),
            "No ChatGPT subscription sign-in is in progress");

  EXPECT_EQ(manager->disconnect(*agents).state, AuthState::disconnected) << "a second disconnect succeeds";
}

TEST_F(Disconnect, SyncFromSessionRemovesOneConversationsCopy) {
  manager->sync_from_session("sub-1");
  EXPECT_FALSE(std::filesystem::exists(homes / "sub-1" / "auth.json"));
  EXPECT_TRUE(std::filesystem::exists(homes / "sub-2" / "auth.json"));
  manager->sync_from_session("sub-1");  // already gone: no error
  // The copy sits in the same home folder the agent home writer uses for the conversation.
  EXPECT_EQ(codex::home::oauth_auth_path("a.b/é"),
            codex::home::home_path(roots.root() / "codex", "a.b/é") / "auth.json");
}

TEST_F(Disconnect, CommandsAnswerThePageAsDescribed) {
  auto browser = std::make_shared<test::TestApp>();
  browser->allow_browser();
  test::CommandHarness rows{credentials::register_commands, browser};
  rows.shared().put(manager);
  rows.shared().put(agents);

  EXPECT_EQ(rows.result("codex_oauth_status")["state"], "disconnected");
  EXPECT_EQ(rows.result("codex_oauth_ensure_ready")["state"], "disconnected");
  EXPECT_TRUE(vendor.requests().empty());

  nlohmann::ordered_json begun = rows.result("codex_oauth_begin");
  EXPECT_EQ(begun["mode"], "auto");
  EXPECT_EQ(browser->opened(), (std::vector<std::string>{begun["authorizeUrl"].get<std::string>()}));
  EXPECT_TRUE(rows.mismatches("codex_oauth_begin", begun).empty());
  test::PageAnswer again = rows.call("codex_oauth_begin");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.code(), "internal");
  EXPECT_EQ(again.message(), "A ChatGPT subscription sign-in is already in progress");

  test::PageAnswer empty = rows.call("codex_oauth_complete_manual", R"({"redirectUrl":""})");
  EXPECT_EQ(empty.message(), "Paste the full redirect URL from the browser");
  EXPECT_FALSE(rows.call("codex_oauth_complete_manual", "{}").ok);
  EXPECT_EQ(rows.result("codex_oauth_status")["state"], "authenticating");
  EXPECT_EQ(rows.call("codex_oauth_cancel").body, "null");
  EXPECT_EQ(rows.call("codex_oauth_cancel").body, "null");

  store_expiring_in(kMinute);
  token_reply(test::Reply::json(401, "{}"));
  nlohmann::ordered_json failed = rows.result("codex_oauth_ensure_ready");
  EXPECT_EQ(failed["state"], "refresh_failed");
  EXPECT_EQ(failed["action"], "retry");
  EXPECT_EQ(failed["guidance"],
            "ChatGPT subscription authorization expired. Reauthenticate in Settings → Models; Forgeway will not fall "
            "back to another provider.");
  EXPECT_TRUE(rows.mismatches("codex_oauth_ensure_ready", failed).empty());

  for (int i = 0; i < 2; ++i) {
    nlohmann::ordered_json gone = rows.result("codex_oauth_disconnect");
    EXPECT_EQ(gone["state"], "disconnected");
    EXPECT_EQ(gone["configured"], false);
  }
}

TEST_F(SignIn, BeginWithoutABrowserLeavesNoAttempt) {
  test::CommandHarness rows{credentials::register_commands, std::make_shared<test::TestApp>()};
  rows.shared().put(manager);
  test::PageAnswer answer = rows.call("codex_oauth_begin");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.code(), "internal");
  EXPECT_EQ(answer.message(), "no browser") << answer.body;
  EXPECT_EQ(rows.result("codex_oauth_status")["state"], "disconnected");
  EXPECT_NO_THROW(manager->begin()) << "the attempt was dropped";
}

}  // namespace
}  // namespace orvex::credentials::oauth
