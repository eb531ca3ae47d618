/*
 * Checks two refusals: one walks a JSON value for forbidden keys and locators, the other searches
 * a page's text for ways to reach the network. Each table row is run through a helper that turns a
 * thrown error into its message, and an empty message means the input was accepted. The messages
 * name a path or a pattern, so the tables also fix which finding is reported when an input holds
 * several.
 */
#include "artifacts/policy_scan.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "support/failure.h"

namespace orvex::artifacts {
namespace {

using nlohmann::json;

// The walk starts at "$" and adds ".key" or "[index]" on the way down, so the key in the second
// element of "rows" is reported as $.rows[1].passwordHint.
std::string scan_message(const json& value) {
  return test::failure_message([&] { scan_forbidden(value, "$"); });
}

TEST(PolicyScan, RefusesCredentialKeysAndStorageLocators) {
  const struct {
    json value;
    const char* message;
  } cases[] = {
      {{{"Client-Secret", 1}}, "seal policy forbids $.Client-Secret"},
      {{{"meta", {{"environment_name", "prod"}}}}, "seal policy forbids $.meta.environment_name"},
      {{{"rows", {1, {{"passwordHint", "x"}}}}}, "seal policy forbids $.rows[1].passwordHint"},
      {{{"Object-Key", "x"}}, "seal policy forbids $.Object-Key"},
      {{{"env", "x"}, {"token_count", 3}, {"authors", {"ada"}}}, ""},
      {{{"slots", {{{"data", "copy of s3://bucket/key"}}}}}, "seal policy forbids storage or credential locator at $.slots[0].data"},
      {{{"note", "export AWS_SECRET_ACCESS_KEY first"}}, "seal policy forbids storage or credential locator at $.note"},
      {{{"note", "S3://bucket and Gs://b"}}, ""},
      // Members in key order: the locator under "a" is found before the key "b_secret".
      {{{"b_secret", 1}, {"a", "gs://x"}}, "seal policy forbids storage or credential locator at $.a"},
      {json::array({"gs://x"}), "seal policy forbids storage or credential locator at $[0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_message(c.value), c.message) << c.value.dump();
}

TEST(PolicyScan, RefusesPagesThatCanReachTheNetwork) {
  // Patterns are matched as exact text, so "fetch (x)" with a space and "IMPORT(" are accepted. A
  // page with two matches reports one: XMLHttpRequest comes before WebSocket.
  const struct {
    const char* page;
    const char* pattern;
  } cases[] = {
      {"<script>fetch('x')</script>", "fetch("},
      {"new XMLHttpRequest(); new WebSocket(u)", "XMLHttpRequest"},
      {"new EventSource(u)", "EventSource"},
      {"a WebSocket", "WebSocket"},
      {"await import('./x.js')", "import("},
      {"<img src=\"https://x\">", "src=\"http"},
      {"<a href=\"http://x\">", "href=\"http"},
      {"<style>@import url(x)</style>", "@import"},
      {"<a href='http://x'> src=\\\"http fetch (x) IMPORT(", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::failure_message([&] { refuse_network_html(c.page); }), c.pattern ? "sealed index.html contains forbidden network capability: " + std::string(c.pattern)
                                 : std::string())
        << c.page;
  }
}

}  // namespace
}  // namespace orvex::artifacts
