// Backend resolution and orvex_config_get: profiles, environment overrides, key lookups and
// fingerprints, and the backend URL rule.
#include "config/backend.h"

#include <gtest/gtest.h>

#include <fstream>

#include "config/commands.h"
#include "core/error.h"
#include "support/command_harness.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/roots.h"

namespace orvex::config {
namespace {

using test::CommandHarness;
using test::TempRoots;
using test::spit;
using test::error_message;

// No observer is registered here, because reading the settings works without one. Only the update
// command asks for it.
struct Settings : ::testing::Test {
  TempRoots roots;
  CommandHarness page{register_commands};
};

TEST_F(Settings, FreshStateRoot) {
  test::PageAnswer got = page.call("orvex_config_get");
  ASSERT_TRUE(got.ok) << got.body;
  EXPECT_EQ(page.mismatches("orvex_config_get", got), std::vector<std::string>{});
  const nlohmann::json& s = got.value;
  EXPECT_EQ(s["profile"], "prod");
  EXPECT_EQ(s["apiKeyEnv"], "ORVEX_API_KEY");
  EXPECT_EQ(s["configPath"], roots.config_path().string());
  EXPECT_EQ(s["envFile"], (roots.root() / ".env").string());
  for (const char* flag : {"apiKeyConfigured", "workerKeyConfigured", "openrouterApiKeyConfigured"}) {
    EXPECT_EQ(s[flag], false) << flag;
  }
  for (const char* absent :
       {"apiKeyFingerprint", "apiKeySource", "openrouterApiKeyFingerprint", "openrouterApiKeySource"}) {
    // Values that are not set are sent as null and not left out. That matters here too: s is
    // const, and operator[] on a const json object may only be given keys that exist.
    EXPECT_TRUE(s[absent].is_null()) << absent;
  }
  const ResolvedBackend backend = resolve();
  EXPECT_EQ(s["backendUrl"], backend.backend_url);
  // With a start position of 0, rfind can match only at the beginning, so a result of 0 means the
  // string has this prefix.
  EXPECT_EQ(backend.backend_url.rfind("https://", 0), 0u);
  EXPECT_TRUE(backend.responses_gateway_url.has_value());
  EXPECT_FALSE(backend.api_key || backend.worker_api_key);
  // Neither the command nor resolve() may create the config file. Reading the settings leaves a
  // fresh state root as it was.
  EXPECT_FALSE(std::filesystem::exists(roots.config_path()));
}

TEST_F(Settings, EachProfileHasItsOwnRoute) {
  std::map<std::string, std::string> backends, gateways;
  for (const char* name : {"prod", "production", "staging", "local", "local-slot1"}) {
    spit(roots.config_path(), std::string("[vantel]\nprofile = \"") + name + "\"\n");
    test::PageAnswer got = page.call("orvex_config_get");
    ASSERT_TRUE(got.ok) << name << ": " << got.body;
    EXPECT_EQ(got.value["profile"], name);
    backends[name] = got.value["backendUrl"];
    const ResolvedBackend backend = resolve();
    EXPECT_EQ(backend.backend_url, backends[name]);
    // Throws when a profile has no gateway, so the loop also proves that each of these five
    // profiles has one.
    gateways[name] = require_responses_gateway_url(backend);
  }
  EXPECT_EQ(backends["local"], "http://127.0.0.1:8000");
  EXPECT_EQ(backends["local-slot1"], "http://127.0.0.1:41109");
  EXPECT_EQ(gateways["local"], "http://127.0.0.1:41124");
  EXPECT_EQ(gateways["local-slot1"], "http://127.0.0.1:41124");
  // These two names are not aliases: each has a backend of its own, although both share one
  // gateway.
  EXPECT_NE(backends["prod"], backends["production"]);
  EXPECT_EQ(gateways["prod"], gateways["production"]);
  EXPECT_NE(gateways["staging"], gateways["prod"]);
  for (const char* hosted : {"prod", "production", "staging"}) {
    // Hosted routes are https origins: no path, no trailing slash.
    const std::string& url = backends[hosted];
    EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
    EXPECT_EQ(url.find('/', 8), std::string::npos) << url;
  }
}

TEST_F(Settings, EnvironmentOverridesTheFileProfileButNotTheShownOne) {
  spit(roots.config_path(), "[vantel]\nprofile = \"staging\"\n[vantel.endpoints]\nlocal = \"http://127.0.0.1:9999\"\n");
  roots.env().set(kProfileVariable, "local");
  test::PageAnswer got = page.call("orvex_config_get");
  ASSERT_TRUE(got.ok) << got.body;
  // The page is shown the profile written in the file, while the URL beside it comes from the
  // overriding one. The two fields can therefore describe different profiles.
  EXPECT_EQ(got.value["profile"], "staging");
  // The endpoint stored in the file for local, port 9999, is not used. The built-in route of the
  // profile decides.
  EXPECT_EQ(got.value["backendUrl"], "http://127.0.0.1:8000");

  roots.env().set(kProfileVariable, "  \t");  // blank: the file's profile applies
  EXPECT_EQ(resolve().backend_url, find_backend_profile("staging")->backend_url);

  // Trimming only decides whether the value is blank. Any other value is used exactly as it
  // stands, so the leading space becomes part of the name and the lookup fails.
  roots.env().set(kProfileVariable, " local");
  got = page.call("orvex_config_get");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.message(), "Desktop profile ` local` has no source-owned backend route; network access is blocked");
}

TEST_F(Settings, FileProfileIsExactAndWrongTypesCountAsUnset) {
  // An update lowercases the profile it is sent, but a name read from the file is matched as
  // written, so a capital letter put in by hand leaves the app without a route.
  spit(roots.config_path(), "[vantel]\nprofile = \"Prod\"\n");
  EXPECT_EQ(error_message([] { resolve(); }),
            "Desktop profile `Prod` has no source-owned backend route; network access is blocked");

  // Each of the three keys has the wrong type and falls back to its own default without an error.
  spit(roots.config_path(), "[vantel]\nprofile = 7\nenv_file = 3\napi_key_env = false\n");
  const ResolvedBackend backend = resolve();
  EXPECT_EQ(backend.backend_url, find_backend_profile("prod")->backend_url);
  EXPECT_EQ(backend.env_file, roots.root() / ".env");

  spit(roots.config_path(), "vantel = \"not a table\"\n");
  EXPECT_EQ(resolve().backend_url, find_backend_profile("prod")->backend_url);

  // A string is the right type, so a blank path does not fall back to the default as the number
  // above did. It is reported.
  spit(roots.config_path(), "[vantel]\nenv_file = \"  \"\n");
  EXPECT_EQ(error_message([] { resolve(); }), "env file path is required");
}

TEST_F(Settings, KeysFingerprintsAndSources) {
  const std::filesystem::path env_file = roots.root() / ".env";
  // Two variables hold the same key, so their fingerprints must match: the name of the variable
  // plays no part in the hash. The worker key is reported only as present or not.
  spit(env_file, "ORVEX_API_KEY=abc\nOPENROUTER_API_KEY=abc\nTMQ_WORKER_API_KEY=w2\n");
  test::PageAnswer got = page.call("orvex_config_get");
  ASSERT_TRUE(got.ok) << got.body;
  // SHA-256 of "abc" begins ba7816bf.
  EXPECT_EQ(got.value["apiKeyFingerprint"], "sha256:ba7816bf");
  EXPECT_EQ(got.value["apiKeySource"], env_file.string());
  EXPECT_EQ(got.value["openrouterApiKeyFingerprint"], "sha256:ba7816bf");
  EXPECT_EQ(got.value["workerKeyConfigured"], true);
  EXPECT_EQ(got.body.find("abc"), std::string::npos) << "a key reached the page";

  // The environment wins, and its value is fingerprinted as it stands.
  roots.env().set("ORVEX_API_KEY", " abc");
  got = page.call("orvex_config_get");
  EXPECT_EQ(got.value["apiKeySource"], "process environment");
  const std::string fingerprint = got.value["apiKeyFingerprint"];
  // "sha256:" takes 7 characters and the first 8 hex digits of the hash follow, which makes 15.
  EXPECT_EQ(fingerprint.size(), 15u);
  // The leading space is hashed along with the key, so the result differs from that of the bare
  // "abc" in the file.
  EXPECT_NE(fingerprint, "sha256:ba7816bf");

  // The first worker variable wins over the configured second one.
  roots.env().set(kWorkerKeyVariable, "w1");
  EXPECT_EQ(resolve().worker_api_key, "w1");
}

TEST(ValidateUrl, WhatwgCases) {
  struct Case {
    std::string input;
    std::string result;  // the normalized URL, or the error message
  };
  const std::string https_only = "backend URL must use https (http is allowed only for loopback development)";
  const Case cases[] = {
      {"  http://127.0.0.1:8000/// ", "http://127.0.0.1:8000"},
      {"http://LOCALHOST:3000/api/", "http://LOCALHOST:3000/api"},
      {"http://127.9.8.7", "http://127.9.8.7"},
      // IPv4 hosts in the shortened, hexadecimal and single-number forms browsers accept.
      {"http://127.1:8000", "http://127.1:8000"},
      {"http://0x7f.0.0.1", "http://0x7f.0.0.1"},
      {"http://2130706433/", "http://2130706433"},
      {"https://Example.COM/Path", "https://Example.COM/Path"},
      {"http://[::1]:8000", https_only},
      {"ftp://127.0.0.1", https_only},
      {"http://example.com", https_only},
      {"http://128.0.0.1", https_only},
      {"/", "backend URL must be a valid http:// or https:// URL"},
      {"", "backend URL must be a valid http:// or https:// URL"},
      {"not a url", "backend URL must be a valid http:// or https:// URL"},
      {"data:text/plain,hello", "backend URL must include a host"},
      {"https://user@example.com", "backend URL must not contain credentials"},
      {"https://:secret@example.com", "backend URL must not contain credentials"},
      // Look-alike hosts: loopback is what the host names, however it is written.
      {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1:8000", "http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1:8000"},
      {"http://%31%32%37.0.0.1:8000", "http://%31%32%37.0.0.1:8000"},
      {"http://0177.0.0.1:8000", "http://0177.0.0.1:8000"},
      {"http://localhost.:8000", https_only},
      {"http://127.0.0.1.evil.com", https_only},
      {"http://localhost%2eevil.com", https_only},
      {"http://evil.com\\@127.0.0.1", https_only},
      {"http://evil.com#@127.0.0.1", https_only},
      {"http://[::ffff:127.0.0.1]", https_only},
      {"http://127.0.0.1:80@evil.com", "backend URL must not contain credentials"},
      {"http://192.168.0.257", "backend URL must be a valid http:// or https:// URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::string got;
    // Results and error texts land in the same string, so one comparison serves both kinds of
    // case. An accepted URL where an error was expected fails just as the reverse does.
    try {
      got = validate_url(c.input);
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.result);
  }
}

TEST(Gateway, MissingGatewayBlocksCloudInference) {
  // Only the backend URL is filled in, so the gateway stays empty. The function must throw and not
  // hand back the backend URL in its place.
  ResolvedBackend backend;
  backend.backend_url = "https://example.com";
  EXPECT_EQ(error_message([&] { require_responses_gateway_url(backend); }),
            "This Desktop profile has no checked-in Orvex Responses gateway. Cloud inference is blocked to "
            "prevent an unmetered backend fallback.");
}

}  // namespace
}  // namespace orvex::config
