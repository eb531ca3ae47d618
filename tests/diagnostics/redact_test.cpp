// Redaction: credentials in text, credential, content and environment keys in details, and the
// bounds on what details may hold.
#include "diagnostics/redact.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace orvex::diagnostics {
namespace {

using nlohmann::json;

TEST(Redaction, ReplacesCredentialsInText) {
  const std::pair<std::string, std::string> cases[] = {
      // Bearer tokens: the word keeps its case, the token goes up to its delimiter.
      {"Authorization: Bearer abc.def-123", "Authorization: Bearer <redacted>"},
      {"BEARER xyz;rest", "BEARER <redacted>;rest"},
      {"bearer  x", "bearer  x"},
      {"bearer \"q\" then bearer tok", "bearer \"q\" then bearer <redacted>"},
      {"Bearer tok\u00A0after", "Bearer <redacted>\u00A0after"},  // a non-ASCII blank ends it too
      // Vendor keys: the prefix goes too; only long enough tokens count; no word boundary.
      {"key sk-abcdefgh12345678, next", "key <redacted>, next"},
      {"sk-1234567", "sk-1234567"},
      {"(sk-12345678)", "(<redacted>)"},
      {"task-abcdefgh1", "ta<redacted>"},
      // Passwords in URLs: only the password; every URL of the text, an e-mail address before
      // it or not; a user name alone or an empty password stays.
      {"https://alice:s3cret@example.com/x", "https://alice:<redacted>@example.com/x"},
      {"https://alice@example.com/x", "https://alice@example.com/x"},
      {"https://alice:@example.com", "https://alice:@example.com"},
      {"me@home then https://bob:pw@host", "me@home then https://bob:<redacted>@host"},
      {"https://user@host:8080/path@x", "https://user@host:8080/path@x"},
      {"postgres://u:p@h and redis://v:q@g", "postgres://u:<redacted>@h and redis://v:<redacted>@g"},
      // PEM blocks: through the armour line of the closing marker, else to the end.
      {"k -----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\nafter", "k <redacted>after"},
      {"x -----BEGIN PRIVATE KEY-----\nabc", "x <redacted>"},
      {"x -----BEGIN KEY-----\nabc\n-----END KEY----- no newline", "x <redacted>"},
      // Several credentials are replaced in order.
      {"a Bearer t1234 and sk-abcdefghijk b", "a Bearer <redacted> and <redacted> b"},
      {"Bearer sk-abcdefghijkl", "Bearer <redacted>"},
      {"nothing to see here", "nothing to see here"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(redact_text(text), expected) << text;
}

TEST(Redaction, KnowsEveryVendorPrefix) {
  const char* keys[] = {
      "sk-proj0123456789",       "sk_live_0123456789",  "rk_live_0123456789", "pk_live_0123456789",
      "ghp_0123456789abcdef",    "gho_0123456789abcd",  "ghu_0123456789abcd", "ghs_0123456789abcd",
      "ghr_0123456789abcd",      "xoxb-0123456789-ab",  "xoxp-0123456789-ab", "xoxa-0123456789-ab",
      "xapp-1-A0123456789",      "AKIAIOSFODNN7EXAMPLE", "ASIAIOSFODNN7EXAMPLE",
      "orvex_0123456789abcdef",  "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln",
  };
  for (const char* key : keys) {
    EXPECT_EQ(redact_text(std::string("token=") + key + " end"), "token=<redacted> end") << key;
  }
}

TEST(Redaction, ClassifiesDetailKeys) {
  json details = {
      {"api_key", "k"},
      {"Api-Key", "k"},
      {"Authorization", "Basic abc"},
      {"session", "ses_1"},
      {"session_id", "ses_1"},
      {"X_AUTH_HEADER", "v"},
      {"MONKEY", "banana"},
      {"monkey", "banana"},
      {"author", "ada"},
      {"cookie", "c=1"},
      {"env", {{"PATH", "/bin"}}},
      {"prompt", "abc"},
      {"messages", json::array({{{"role", "user"}}})},
      {"wrapper", {{"OPENAI_API_KEY", "sk-x"}, {"note", "Bearer abc123"}}},
      {"items", json::array({{{"url", "https://u:pw@h"}}, 5, nullptr})},
  };
  json out = redact_details(details);
  EXPECT_EQ(out["api_key"], "<redacted>");
  EXPECT_EQ(out["Api-Key"], "<redacted>");
  EXPECT_EQ(out["Authorization"], "<redacted>");
  EXPECT_EQ(out["session"], "<redacted>");
  EXPECT_EQ(out["session_id"], "ses_1");
  EXPECT_EQ(out["X_AUTH_HEADER"], "<redacted>");
  EXPECT_EQ(out["MONKEY"], "<redacted>");
  EXPECT_EQ(out["monkey"], "banana");
  EXPECT_EQ(out["author"], "ada");
  EXPECT_EQ(out["cookie"], "<redacted>");
  EXPECT_EQ(out["env"], json({{"redacted", "environment_snapshot"}}));
  // SHA-256 of "abc" begins ba7816bf8f01cfea.
  EXPECT_EQ(out["prompt"], json({{"digest", "sha256:ba7816bf8f01cfea"}, {"length", 3}, {"redacted", "prompt_content"}}));
  EXPECT_EQ(out["messages"]["length"], std::string(R"([{"role":"user"}])").size());
  EXPECT_EQ(out["messages"]["redacted"], "prompt_content");
  EXPECT_EQ(out["wrapper"], json({{"OPENAI_API_KEY", "<redacted>"}, {"note", "Bearer <redacted>"}}));
  EXPECT_EQ(out["items"], json::parse(R"([{"url":"https://u:<redacted>@h"},5,null])"));
  EXPECT_EQ(redact_value("prompt", "héllo", 0)["length"], 5);
}

TEST(Redaction, ReplacesEnvironmentSnapshots) {
  json environment = json::object();
  for (const char* key : {"PATH", "HOME", "USER", "SHELL", "LANG", "TERM", "PWD", "EDITOR", "HOSTNAME", "TZ_NAME"}) {
    environment[key] = "value";
  }
  EXPECT_EQ(redact_value("snapshot", environment, 0), json({{"redacted", "environment_snapshot"}}));

  // Half of eight keys in environment style is enough; fewer than half, or fewer than eight
  // entries, is not a snapshot.
  json half = {{"A_1", 1}, {"B_2", 2}, {"C_3", 3}, {"D_4", 4}, {"e", 5}, {"f", 6}, {"g", 7}, {"h", 8}};
  EXPECT_EQ(redact_value("x", half, 0), json({{"redacted", "environment_snapshot"}}));
  half.erase("D_4");
  half["i"] = 9;
  EXPECT_EQ(redact_value("x", half, 0), half);
  json small = {{"PATH", "/bin"}, {"HOME", "/home/u"}};
  EXPECT_EQ(redact_value("x", small, 0), small);
}

TEST(Redaction, BoundsDepthSizeAndCount) {
  // Seven maps deep: the value under the seventh key has depth 6.
  json nested = 1;
  for (int level = 7; level >= 1; --level) nested = json{{"k" + std::to_string(level), nested}};
  json out = redact_details(nested);
  EXPECT_EQ(out["k1"]["k2"]["k3"]["k4"]["k5"]["k6"]["k7"], "<depth-limited>");
  EXPECT_EQ(redact_details({{"a", {{"b", nullptr}}}}), json({{"a", {{"b", nullptr}}}}));

  json many = json::object();
  for (int i = 0; i < 40; ++i) many["k" + std::to_string(100 + i)] = i;
  out = redact_details(many);
  EXPECT_EQ(out.size(), 33u);
  EXPECT_TRUE(out.contains("k131"));
  EXPECT_FALSE(out.contains("k132"));
  EXPECT_EQ(out["details_dropped_keys"], 8);

  json wide = json::object();
  for (int i = 0; i < 40; ++i) wide["k" + std::to_string(100 + i)] = i;
  json long_array = json::array();
  for (int i = 0; i < 100; ++i) long_array.push_back(i);
  out = redact_details({{"wide", wide}, {"list", long_array}, {"text", std::string(2500, 't')}});
  EXPECT_EQ(out["wide"].size(), 32u);
  EXPECT_FALSE(out["wide"].contains("details_dropped_keys"));
  EXPECT_EQ(out["list"].size(), 64u);
  EXPECT_EQ(out["text"], std::string(1999, 't') + "…");

  // Five texts of 1990 characters: {"a":"x..x",...} is 5 * 1996 + 4 + 2 = 9986 bytes.
  json big = json::object();
  for (const char* key : {"a", "b", "c", "d", "e"}) big[key] = std::string(1990, 'x');
  EXPECT_EQ(redact_details(big),
            json({{"details_omitted", "oversized"}, {"details_bytes", 9986}, {"details_keys", {"a", "b", "c", "d", "e"}}}));
  EXPECT_EQ(redact_details(json::array({1})), json::object());
}

TEST(Redaction, NormalizesKeys) {
  EXPECT_EQ(normalize_key("Api-Key"), "apikey");
  EXPECT_EQ(normalize_key("api_key"), "apikey");
  EXPECT_EQ(normalize_key("X-Émoji_9"), "xmoji9");
}

}  // namespace
}  // namespace orvex::diagnostics
