// The four plugin page commands through the real dispatcher, as the page calls them.
#include "plugins/commands.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "support/command_harness.h"
#include "support/test_app.h"

namespace orvex::plugins {
namespace {

using nlohmann::json;

// Runs the plugin commands through a CommandHarness made from register_commands, over the state
// that PluginTest owns. The constructor fills the harness's shared store with a copy of the
// registry, the fake manager under its interface type and the broker. The two registry objects
// meet in the file on disk, so a test can change state through the fixture and see it in a
// command's answer, or call a command and read the file afterwards.
class Commands : public test_support::PluginTest {
 protected:
  std::shared_ptr<test::TestApp> app = std::make_shared<test::TestApp>();
  test::CommandHarness rows{register_commands, app};

  Commands() {
    rows.shared().put(std::make_shared<PluginRegistry>(registry));
    // The type is spelled out because deduction from `manager` would give FakeOptimizerManager,
    // not the interface.
    rows.shared().put<OptimizerManager>(manager);
    rows.shared().put(broker);
  }
};

TEST_F(Commands, StatusAndListAnswerTheStatusInItsOwnKeyOrder) {
  registry.set_enabled(false);
  const nlohmann::ordered_json status = rows.result("plugins_status");
  EXPECT_TRUE(rows.mismatches("plugins_status", status).empty());
  EXPECT_EQ(status.begin().key(), "schemaVersion");
  EXPECT_EQ(status["phase"], "disabled");
  // A null id and the plugin's own id answer the same as no arguments at all.
  for (const char* same : {R"({"pluginId": null})", R"({"pluginId": "optimizers"})"}) {
    EXPECT_EQ(rows.result("plugins_status", same), status) << same;
  }
  // Ids are compared with their case, so a capital O already makes the plugin unknown.
  test::PageAnswer other = rows.call("plugins_status", R"({"pluginId": "Optimizers"})");
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.code(), "internal");
  EXPECT_EQ(other.message(), "unknown plugin_id `Optimizers`");

  const nlohmann::ordered_json list = rows.result("plugins_list");
  EXPECT_TRUE(rows.mismatches("plugins_list", list).empty());
  EXPECT_EQ(list, nlohmann::ordered_json::array({status}));
}

TEST_F(Commands, TheReleaseChannelIsStoredAndAnswered) {
  const nlohmann::ordered_json status = rows.result("plugins_set_release_channel", R"({"pluginId": "optimizers", "channel": "dev"})");
  EXPECT_EQ(status["releaseChannel"], "dev");
  EXPECT_EQ(status["selectedVersion"], "0.2.9.dev20260814");
  EXPECT_EQ(registry.load().release_channel, "dev");
  // Taken after the accepted change, so the two refusals below must leave exactly this text.
  const std::optional<std::string> before = file_text();

  test::PageAnswer beta = rows.call("plugins_set_release_channel", R"({"pluginId": "optimizers", "channel": "beta"})");
  EXPECT_EQ(beta.message(), "unknown optimizer release channel `beta`");
  test::PageAnswer other = rows.call("plugins_set_release_channel", R"({"pluginId": "other", "channel": "beta"})");
  EXPECT_EQ(other.message(), "unknown plugin_id `other`");  // checked before the channel
  EXPECT_EQ(file_text(), before);
}

TEST_F(Commands, ManageRunsTheServiceAndAnswersItsValueUnchanged) {
  // on-request grants an enable by itself, so the call returns without a page decision to wait
  // for.
  set_policy("on-request");
  test::PageAnswer enabled =
      rows.call("plugins_manage", R"({"operation": "enable", "pluginId": "optimizers", "sessionId": "s1"})");
  ASSERT_TRUE(enabled.ok) << enabled.body;
  EXPECT_EQ(enabled.value["result"], "ok");
  EXPECT_EQ(enabled.value["status"]["enabled"], true);
  RegistryState state = registry.load();
  ASSERT_EQ(state.receipts.size(), 1u);
  EXPECT_EQ(file_text(), encode_registry(state));
  // The stored receipt is the very value the page got. It passes through the sorted json type
  // because `enabled.value` has that type, while the receipt is written in its own key order.
  EXPECT_EQ(json(nlohmann::ordered_json(state.receipts[0])), enabled.value);

  // Generic JSON: keys in ascending order at every level.
  test::PageAnswer status = rows.call("plugins_manage", R"({"operation": "status", "pluginId": "optimizers"})");
  // "algorithms" sorts first here, whereas plugins_status begins with "schemaVersion".
  EXPECT_TRUE(status.body.starts_with(R"({"algorithms":[],"catalogVersion":"0.2.14","enabled":true,)")) << status.body;

  test::PageAnswer unknown = rows.call("plugins_manage", R"({"operation": "reinstall", "pluginId": "optimizers"})");
  EXPECT_EQ(unknown.message(), "unknown plugin operation `reinstall`");
  // A refusal of readiness reaches the page as its JSON text.
  test::PageAnswer capabilities = rows.call("plugins_manage", R"({"operation": "capabilities", "pluginId": "optimizers"})");
  EXPECT_EQ(capabilities.code(), "internal");
  // The plugin is enabled by now, but the fake manager still reports not_installed, so the
  // suggested step is install.
  EXPECT_EQ(capabilities.message(), PluginNotReady("not_installed", "install").text());

  for (const char* incomplete : {R"({"pluginId": "optimizers"})", R"({"operation": "status"})"}) {
    test::PageAnswer rejected = rows.call("plugins_manage", incomplete);
    EXPECT_FALSE(rejected.ok);
    EXPECT_TRUE(rejected.value.is_string()) << rejected.body;  // the dispatcher's argument error
  }
}

TEST_F(Commands, ManageUnderUntrustedWithoutASessionChangesNothing) {
  set_policy("untrusted");
  test::PageAnswer refused = rows.call("plugins_manage", R"({"operation": "enable", "pluginId": "optimizers"})");
  // Under untrusted an enable has to be asked for, and no sessionId was given to ask in.
  EXPECT_EQ(refused.message(), "plugin mutations require a session to request approval");
  // Nothing was written at all, neither the flag nor a receipt of the refusal.
  EXPECT_FALSE(file_text());
}

}  // namespace
}  // namespace orvex::plugins
