// The live-evaluation secret walk over JSON documents.
#include "visuals/live_secrets.h"

#include <gtest/gtest.h>

#include "support/errors.h"
#include "support/roots.h"

namespace orvex::visuals {
namespace {

// The optional key is the name the root value is taken to stand under, so a bare value or array
// can be tested as if it were a member.
std::string walk(const std::string& document, std::string_view key = "") {
  return test::error_message([&] { walk_for_live_secrets(nlohmann::json::parse(document), key); });
}

TEST(LiveSecrets, SecretBearingMembersMayOnlyBeEmpty) {
  const std::string refused = "token must never appear in live eval log or bindings";
  struct Case {
    std::string document;
    std::string result;
  };
  // A marked member name is refused for every value tried here except an empty string and null, so
  // 0, false and {} fail as well. A refusal caused by the name ends with that name in brackets;
  // one caused by a text value does not.
  const std::vector<Case> cases = {
      {R"({"Authorization":""})", test::kNoError},
      {R"({"x_api_token":null})", test::kNoError},
      {R"({"Authorization":"abc"})", refused + " (Authorization)"},
      {R"({"upstream_bearer":0})", refused + " (upstream_bearer)"},
      {R"({"nested":[{"worker_token":{}}]})", refused + " (worker_token)"},
      {R"({"DELVEBENCH_API_TOKEN":false})", refused + " (DELVEBENCH_API_TOKEN)"},
      {R"({"access_token":"abc"})", test::kNoError},
      {R"({"xapi_token":"abc"})", test::kNoError},  // a suffix counts only after an underscore
      {R"({"note":"use Bearer xyz"})", refused},
      {R"({"note":"BEARER\ttab"})", test::kNoError},
      {R"({"note":"bearer-token"})", test::kNoError},
      {R"({"list":["fine","DELVEBENCH_API_TOKEN=1"]})", refused},
      {R"({"note":"delvebench_api_token"})", test::kNoError},  // the text marker is case-sensitive
      {R"({"a":"Bearer x","authorization":"y"})", refused},  // members in key order: "a" first
      {R"(["Bearer x"])", refused},
      {R"(12)", test::kNoError},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(c.document), c.result) << c.document;
  // Array items stand under the array's key.
  EXPECT_EQ(walk(R"(["x"])", "api_token"), "token must never appear in live eval log or bindings (api_token)");
  EXPECT_EQ(walk(R"("")", "Bearer"), test::kNoError);
}

TEST(LiveSecrets, TheSecretKeyPrefixIsASetting) {
  test::ScopedEnv env;
  // Unset first, so that a value inherited from the shell cannot decide the next expectation.
  env.unset(kLiveSecretKeyPrefixVariable);
  EXPECT_EQ(walk(R"({"k":"zq9_kx_abc"})"), test::kNoError);
  // The variable changes between two walks of one process, so a walk that kept the setting from
  // the first call would fail the next check.
  env.set(kLiveSecretKeyPrefixVariable, "zq9_kx_");
  // The prefix counts inside the text too: here it follows "key ".
  EXPECT_EQ(walk(R"({"k":"key zq9_kx_abc"})"), "token must never appear in live eval log or bindings");
  EXPECT_EQ(walk(R"({"k":"ZQ9_KX_abc"})"), test::kNoError);  // compared with case
}

}  // namespace
}  // namespace orvex::visuals
