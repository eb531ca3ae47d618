// The live-evaluation secret walk over JSON documents.
#include "visuals/live_secrets.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "support/roots.h"

namespace orvex::visuals {
namespace {

std::string walk(const std::string& document, std::string_view key = "") {
  try {
    walk_for_live_secrets(nlohmann::json::parse(document), key);
    return "ok";
  } catch (const Error& e) {
    return e.what();
  }
}

TEST(LiveSecrets, SecretBearingMembersMayOnlyBeEmpty) {
  const std::string refused = "token must never appear in live eval log or bindings";
  struct Case {
    std::string document;
    std::string result;
  };
  const std::vector<Case> cases = {
      {R"({"Authorization":""})", "ok"},
      {R"({"x_api_token":null})", "ok"},
      {R"({"Authorization":"abc"})", refused + " (Authorization)"},
      {R"({"upstream_bearer":0})", refused + " (upstream_bearer)"},
      {R"({"nested":[{"worker_token":{}}]})", refused + " (worker_token)"},
      {R"({"DELVEBENCH_API_TOKEN":false})", refused + " (DELVEBENCH_API_TOKEN)"},
      {R"({"access_token":"abc"})", "ok"},
      {R"({"xapi_token":"abc"})", "ok"},  // a suffix counts only after an underscore
      {R"({"note":"use Bearer xyz"})", refused},
      {R"({"note":"BEARER\ttab"})", "ok"},
      {R"({"note":"bearer-token"})", "ok"},
      {R"({"list":["fine","DELVEBENCH_API_TOKEN=1"]})", refused},
      {R"({"note":"delvebench_api_token"})", "ok"},  // the text marker is case-sensitive
      {R"({"a":"Bearer x","authorization":"y"})", refused},  // members in key order: "a" first
      {R"(["Bearer x"])", refused},
      {R"(12)", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(c.document), c.result) << c.document;
  // Array items stand under the array's key.
  EXPECT_EQ(walk(R"(["x"])", "api_token"), "token must never appear in live eval log or bindings (api_token)");
  EXPECT_EQ(walk(R"("")", "Bearer"), "ok");
}

TEST(LiveSecrets, TheSecretKeyPrefixIsASetting) {
  test::ScopedEnv env;
  env.unset(kLiveSecretKeyPrefixVariable);
  EXPECT_EQ(walk(R"({"k":"zq9_kx_abc"})"), "ok");
  env.set(kLiveSecretKeyPrefixVariable, "zq9_kx_");
  EXPECT_EQ(walk(R"({"k":"key zq9_kx_abc"})"), "token must never appear in live eval log or bindings");
  EXPECT_EQ(walk(R"({"k":"ZQ9_KX_abc"})"), "ok");  // compared with case
}

}  // namespace
}  // namespace orvex::visuals
