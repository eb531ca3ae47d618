// The stateless pieces of the subscription sign-in and the credential stores.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/secret_store.h"
#include "core/base64.h"
#include "credentials/oauth_credential.h"
#include "credentials/oauth_flow.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/roots.h"

namespace orvex::credentials::oauth {
namespace {

TEST(Pkce, VerifierStateAndChallengeHaveTheirForms) {
  // SHA-256 of "abc" is ba7816bf...f20015ad; the challenge is those bytes in URL-safe Base64.
  EXPECT_EQ(pkce_challenge("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  // The argument counts random bytes, not characters. Unpadded Base64 carries 6 bits per
  // character, so 32 bytes (256 bits) need 43 characters and 24 bytes (192 bits) exactly 32.
  std::string verifier = random_urlsafe(32);
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(random_urlsafe(24).size(), 32u);
  EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(verifier, random_urlsafe(32));
}

TEST(ParseCallback, AcceptsTheRedirectInEveryPastedFormAndNothingElse) {
  struct Case {
    std::string text;
    std::string code;  // empty: the call fails with `error`
    std::optional<std::string> state;
    std::string error;
  };
  const Case cases[] = {
      {"http://localhost:1455/auth/callback?code=abc&state=xyz", "abc", "xyz", ""},
      {"  http://127.0.0.1:1455/auth/callback?state=s&code=c%2Fd&code=last\n", "last", "s", ""},
      {"/auth/callback?code=abc&state=", "abc", "", ""},
      {"code=abc", "abc", std::nullopt, ""},
      {"abc#xyz", "abc", "xyz", ""},
      {"https://localhost:1455/auth/callback?code=a+b&state=x", "a b", "x", ""},
      {"   ", "", std::nullopt, "Paste the full redirect URL from the browser"},
      {"just-a-code", "", std::nullopt, "Paste a redirect URL containing code and state"},
      {"http://localhost:1456/auth/callback?code=a&state=b", "", std::nullopt,
       "OAuth callback must use http://localhost:1455/auth/callback"},
      {"http://localhost/auth/callback?code=a&state=b", "", std::nullopt,
       "OAuth callback must use http://localhost:1455/auth/callback"},
      {"http://localhost:1455/callback?code=a&state=b", "", std::nullopt,
       "OAuth callback must use http://localhost:1455/auth/callback"},
      {"http://evil.test:1455/auth/callback?code=a&state=b", "", std::nullopt,
       "OAuth callback must use http://localhost:1455/auth/callback"},
      {"/auth/callback?code=&state=x", "", std::nullopt, "OAuth callback is missing code"},
      {"/auth/callback?state=x", "", std::nullopt, "OAuth callback is missing code"},
  };
  for (const Case& c : cases) {
    if (c.code.empty()) {
      EXPECT_EQ(test::error_message([&] { parse_callback(c.text); }), c.error) << c.text;
      continue;
    }
    CallbackParams got = parse_callback(c.text);
    EXPECT_EQ(got.code, c.code) << c.text;
    // The state is optional on purpose: "code=abc" carries none, which differs from a state
    // parameter that is present without a value.
    EXPECT_EQ(got.state, c.state) << c.text;
  }
}

// Header and signature are fixed text; only the payload between the dots varies, encoded without
// padding as JWT segments are.
std::string jwt(const nlohmann::json& claims) {
  return "eyJhbGciOiJub25lIn0." + base64_encode(claims.dump(), Base64::UrlSafeNoPad) + ".sig";
}

TEST(IdentityToken, ClaimsAndAccountIdInTheirOrderOfPreference) {
  const std::string ns = "https://api.vendor.test/auth";
  EXPECT_EQ(jwt_claims(jwt({{"email", "a@b.c"}}))["email"], "a@b.c");
  // Two segments are enough, and the payload may be any JSON value. That is why account_id must
  // cope with claims that are not an object, as the array case below checks.
  EXPECT_EQ(jwt_claims("x." + base64_encode("[1]", Base64::UrlSafeNoPad)), nlohmann::json::array({1}));
  EXPECT_EQ(test::error_message([] { jwt_claims("nodots"); }), "identity token was not a JWT");
  // Padding makes the segment invalid, and it gives the same message as characters outside the
  // alphabet.
  EXPECT_EQ(test::error_message([] { jwt_claims("a.e30=.c"); }), "identity token payload was invalid");
  EXPECT_EQ(test::error_message([] { jwt_claims("a.!!!.c"); }), "identity token payload was invalid");

  struct Case {
    nlohmann::json claims;
    std::optional<std::string> id;
  };
  // The order is the namespaced flat key, the plain key, account_id, and last the object nested
  // under the namespace. A value that is not a string is passed over, so 5 in the first place
  // gives "plain". An object under another namespace is not consulted.
  const Case cases[] = {
      {{{ns + "/chatgpt_account_id", "top"}, {"chatgpt_account_id", "plain"}}, "top"},
      {{{ns + "/chatgpt_account_id", 5}, {"chatgpt_account_id", "plain"}, {"account_id", "acc"}}, "plain"},
      {{{"account_id", "acc"}, {ns, {{"chatgpt_account_id", "nested"}}}}, "acc"},
      {{{ns, {{"chatgpt_account_id", "nested"}}}}, "nested"},
      {{{"account_id", ""}}, ""},
      {{{"https://other.test/auth", {{"chatgpt_account_id", "x"}}}}, std::nullopt},
      {nlohmann::json::array(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(account_id(c.claims, ns), c.id) << c.claims.dump();
}

TEST(CredentialJson, WritesKeysInOrderAndReadsLeniently) {
  // Fields are set by position: three tokens, expiry, account id, account hint, last refresh.
  // Reordering the struct's members would silently mix up the strings.
  Credential credential{"at", "rt", "it", 1700000000000, "acct", std::nullopt, 1699999000000};
  // The text is compared exactly, so key order matters, and an absent hint is written as null
  // rather than left out.
  EXPECT_EQ(credential_json(credential),
            R"({"access_token":"at","refresh_token":"rt","id_token":"it","expires_ms":1700000000000,)"
            R"("account_id":"acct","account_hint":null,"last_refresh_ms":1699999000000})");
  EXPECT_EQ(credential_from_json(credential_json(credential)), credential);

  // The keys come in another order with an unknown one among them; reading depends on neither.
  Credential hinted = credential_from_json(
      R"({"last_refresh_ms":2,"account_hint":"me@x","extra":[1],"account_id":"a","expires_ms":1,"id_token":"i",)"
      R"("refresh_token":"r","access_token":"t"})");
  EXPECT_EQ(hinted.account_hint, "me@x");
  EXPECT_EQ(hinted.last_refresh_ms, 2);

  EXPECT_NE(test::error_message([] {
              credential_from_json(R"({"access_token":"t","refresh_token":"r","id_token":"i","expires_ms":1,)"
                                   R"("account_id":"a"})");
            }).find("missing field"),
            std::string::npos);
  // A repeated key is refused instead of one of its two values being picked silently.
  EXPECT_NE(test::error_message([] {
              credential_from_json(R"({"access_token":"t","access_token":"u","refresh_token":"r","id_token":"i",)"
                                   R"("expires_ms":1,"account_id":"a","last_refresh_ms":1})");
            }).find("duplicate field"),
            std::string::npos);

  TokenResponse minimal = token_response_from_json(R"({"access_token":"t","scope":"x"})");
  EXPECT_EQ(minimal.access_token, "t");
  // The negated "or" holds only if all three optional fields are absent.
  EXPECT_FALSE(minimal.refresh_token || minimal.id_token || minimal.expires_in);
  EXPECT_NE(test::error_message([] { token_response_from_json(R"({"refresh_token":"r"})"); }).find("missing field"),
            std::string::npos);
}

TEST(CredentialStores, KeychainKeepsOneOwnerOnlyEntryAndRefusesADamagedOne) {
  test::TempRoots roots;
  const std::filesystem::path file = roots.root() / "secrets.json";
  auto secrets = std::make_shared<config::FileSecretStore>(file);
  // The test keeps its own pointer to the store behind the keychain, so it can inspect the raw
  // entry and damage it later.
  SystemKeychain keychain("svc", secrets);

  EXPECT_EQ(keychain.load(), std::nullopt);
  keychain.remove();  // nothing stored is no error

  Credential credential{"at", "rt", "it", 5, "acct", "me@x", 4};
  keychain.save(credential);
  EXPECT_EQ(keychain.load(), credential);
  // The entry is the credential's JSON as it stands, under this fixed account name within the
  // service.
  EXPECT_EQ(secrets->load("svc", "openai-codex-oauth"), credential_json(credential));
  EXPECT_EQ(test::mode_of(file), 0600u);

  // Valid JSON that lacks required fields. load must report it with a general message and must not
  // delete or rewrite it.
  secrets->save("svc", "openai-codex-oauth", R"({"access_token":"t"})");
  EXPECT_EQ(test::error_message([&] { keychain.load(); }), "invalid Codex OAuth keychain entry");
  EXPECT_EQ(secrets->load("svc", "openai-codex-oauth"), R"({"access_token":"t"})") << "left as it was";
  // Removal works on an entry that load rejects, so a damaged one can be cleared and signing in
  // started afresh.
  keychain.remove();
  EXPECT_EQ(keychain.load(), std::nullopt);

  // This store has nothing to load and refuses to save, but remove stays a harmless call, so code
  // signing out needs no special case.
  LocalInstanceCredentialStore isolated;
  EXPECT_EQ(isolated.load(), std::nullopt);
  EXPECT_EQ(test::error_message([&] { isolated.save(credential); }),
            "ChatGPT sign-in is unavailable in an isolated local Forgeway instance");
  isolated.remove();
}

TEST(CredentialStores, TheEnvironmentChoosesStoreAndService) {
  test::TempRoots roots;
  struct Case {
    std::optional<std::string> value;
    std::string service;
  };
  // Letters, digits, dot, underscore and hyphen pass, up to 128 characters. Anything else falls
  // back to the default name as a whole: 129 characters are not cut to 128, and a space or a
  // non-ASCII letter is not stripped.
  const Case cases[] = {
      {std::nullopt, "orvex-desktop"},
      {"my.Service_1-x", "my.Service_1-x"},
      {std::string(128, 'a'), std::string(128, 'a')},
      {std::string(129, 'a'), "orvex-desktop"},
      {"", "orvex-desktop"},
      {"with space", "orvex-desktop"},
      {"caf\xc3\xa9", "orvex-desktop"},
  };
  for (const Case& c : cases) {
    if (c.value) {
      roots.env().set("ORVEX_DESKTOP_OAUTH_KEYCHAIN_SERVICE", *c.value);
    } else {
      roots.env().unset("ORVEX_DESKTOP_OAUTH_KEYCHAIN_SERVICE");
    }
    EXPECT_EQ(keychain_service(), c.service) << c.value.value_or("(unset)");
  }
  roots.env().set("ORVEX_DESKTOP_INSTANCE", "");
  // The factory returns a base pointer; the cast gives null for any other type, which fails the
  // expectation.
  EXPECT_TRUE(std::dynamic_pointer_cast<LocalInstanceCredentialStore>(production_store()));
  roots.env().unset("ORVEX_DESKTOP_INSTANCE");
  EXPECT_TRUE(std::dynamic_pointer_cast<SystemKeychain>(production_store()));
}

}  // namespace
}  // namespace orvex::credentials::oauth
