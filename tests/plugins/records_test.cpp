// The plugin records and their text helpers: digest references, the redaction of loopback
// addresses and credentials, the written and read forms of a status and the refusal's text.
#include "plugins/records.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/errors.h"

namespace orvex::plugins {
namespace {

// Tests the text helpers with tables of given and expected strings, then the status record in both
// directions: written as ordered JSON and read back through its spec. bare_status() supplies the
// smallest status, which the writing test fills up step by step. The last test sends a refusal
// through an Error and finds it again behind added context.
TEST(DigestRef, PrefixesOnceAfterTrimming) {
  // Trimming comes before the prefix check, so " sha256: " is recognized and not prefixed twice.
  // An empty digest still yields the bare prefix.
  const std::pair<std::string, std::string> cases[] = {
      {"  abc \n", "sha256:abc"},
      {"sha256:abc", "sha256:abc"},
      {" sha256: ", "sha256:"},
      {"", "sha256:"},
      {"SHA256:abc", "sha256:SHA256:abc"},  // the prefix is matched with its case
      {"\u00a0abc\u3000", "sha256:abc"},    // Unicode white space
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(digest_ref(given), expected) << given;
}

// A match takes the pattern itself and all that follows up to white space or a quote, so the port
// and path of a loopback address go too, while the label "Authorization:" stays. A pattern with
// nothing after it is still replaced. For a quoted assignment the name and the value are redacted
// separately, and a missing closing quote does not save the value.
TEST(RedactSecrets, ReplacesEachPatternUpToWhiteSpaceOrQuote) {
  const std::pair<std::string, std::string> cases[] = {
      {"nothing to hide here", "nothing to hide here"},
      {"Authorization: Bearer tok123 then more words", "Authorization: [redacted] then more words"},
      {"Bearer a1 and Bearer b2", "[redacted] and [redacted]"},
      {"proxy at http://127.0.0.1:8765/v1/x", "proxy at [redacted]"},
      {"url \"http://localhost:9000/health\" failed", "url \"[redacted]\" failed"},
      {"key='orvex_opt_0123456789' set", "key='[redacted]' set"},
      {"header ends in Bearer ", "header ends in [redacted]"},
      // The key prefix goes first, then the bearer pass takes the whole run.
      {"Bearer orvex_opt_secretvalue next", "[redacted] next"},
      {"ORVEX_OPTIMIZER_API_KEY=s3cret rest", "[redacted] rest"},
      // A quoted assignment keeps its quotes but not the value inside them.
      {"export ORVEX_OPTIMIZER_API_KEY=\"s3cret\"\nnext", "export [redacted]\"[redacted]\"\nnext"},
      {"ORVEX_OPTIMIZER_API_KEY='s3cret", "[redacted]'[redacted]"},
      // Unicode white space ends a run as well.
      {"Bearer t0k\u2003after", "[redacted]\u2003after"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(redact_secrets(given), expected) << given;
}

// The optional members stay unset, so this status shows which keys are written regardless.
PluginStatus bare_status() {
  PluginStatus status;
  status.enabled = false;
  status.phase = "disabled";
  status.release_channel = "official";
  status.catalog_version = "0.2.14";
  status.service.phase = "stopped";
  return status;
}

TEST(PluginStatusRecord, WritesOnlyThePresentKeysInTheirOrder) {
  // The zero run count and the empty lists are written, while unset optionals leave no key.
  // schemaVersion and pluginId come from the record's defaults, since bare_status() does not set
  // them.
  EXPECT_EQ(json::dump_compact(nlohmann::ordered_json(bare_status())),
            R"({"schemaVersion":"orvex.plugin-status.v1","pluginId":"optimizers","enabled":false,)"
            R"("phase":"disabled","releaseChannel":"official","catalogVersion":"0.2.14",)"
            R"("service":{"phase":"stopped","activeRuns":0},"algorithms":[],"templates":[]})");

  PluginStatus full = bare_status();
  full.installed_version = "0.2.14";
  full.selected_version = "0.2.14";
  full.digest = "sha256:d";
  full.service.started_at = "2026-01-02T03:04:05+00:00";
  full.service.active_runs = 2;
  full.capabilities_digest = "sha256:c";
  full.algorithms = {"gepa"};
  full.templates = {"t"};
  full.last_action_receipt_id = "plugin_action_1";
  full.detail = "d";
  // Parentheses matter here: with braces, nlohmann would take the value as an initializer list and
  // build an array around it.
  nlohmann::ordered_json written(full);
  std::vector<std::string> keys;
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "pluginId", "enabled", "phase", "installedVersion",
                                            "selectedVersion", "releaseChannel", "catalogVersion", "digest",
                                            "service", "capabilitiesDigest", "algorithms", "templates",
                                            "lastActionReceiptId", "detail"}));
  EXPECT_EQ(json::dump_compact(written["service"]),
            R"({"phase":"stopped","startedAt":"2026-01-02T03:04:05+00:00","activeRuns":2})");
  // What is written reads back as it was.
  EXPECT_EQ(plugin_status_spec().read_text(json::dump_pretty(written)), full);
}

TEST(PluginStatusRecord, ReadsDefaultsAndNamesTheFirstMissingKey) {
  // A null installedVersion reads as unset, absent lists and activeRuns take their defaults, and
  // an unknown key is ignored.
  PluginStatus read = plugin_status_spec().read_text(
      R"({"schemaVersion":"orvex.plugin-status.v1","pluginId":"optimizers","enabled":true,"phase":"ready",)"
      R"("installedVersion":null,"releaseChannel":"dev","catalogVersion":"v","service":{"phase":"ready"},)"
      R"("unknown":1})");
  EXPECT_EQ(read.service.active_runs, 0u);
  EXPECT_FALSE(read.installed_version);
  EXPECT_TRUE(read.algorithms.empty());

  // The keys before "service" are present, and the absent optional ones, such as installedVersion,
  // are not reported. Comparing only the start leaves the column in the message open.
  std::string without_service =
      R"({"schemaVersion":"s","pluginId":"p","enabled":true,"phase":"x","releaseChannel":"r","catalogVersion":"v"})";
  EXPECT_TRUE(test::error_message([&] { plugin_status_spec().read_text(without_service); })
                  .starts_with("missing field `service` at line 1"));
  // The repeated key is reported even though required keys are missing too, so it is noticed
  // before the check for missing ones.
  EXPECT_NE(test::error_message([&] {
              plugin_status_spec().read_text(R"({"schemaVersion":"s","schemaVersion":"t"})");
            }).find("duplicate field `schemaVersion`"),
            std::string::npos);
}

TEST(PluginNotReadyRecord, ItsTextIsOneLineOfSortedJsonAndItTravelsInAChain) {
  PluginNotReady refusal("disabled", "enable");
  EXPECT_EQ(refusal.text(),
            R"({"code":"plugin_not_ready","phase":"disabled","pluginId":"optimizers","suggestedOperation":"enable"})");
  Error error = plugin_not_ready_error(refusal);
  EXPECT_EQ(error.message(), refusal.text());
  // Context is added around the refusal, so the search must look through the chain and not just at
  // the outermost message.
  error.context("start recipe");
  // ASSERT stops the test here, because the next line dereferences the pointer.
  ASSERT_NE(find_plugin_not_ready(error), nullptr);
  EXPECT_EQ(*find_plugin_not_ready(error), refusal);
  EXPECT_EQ(find_plugin_not_ready(Error("other")), nullptr);
}

}  // namespace
}  // namespace orvex::plugins
