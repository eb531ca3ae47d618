// The plugin status: the optimizer manager's view, its capability document and active runs, the
// registry's flag, channel and last receipt, joined into one document.
#include <gtest/gtest.h>

#include <thread>

#include "core/time.h"
#include "fixture.h"

namespace orvex::plugins {
namespace {

// Checks how service().status() derives one document from the manager's sidecar, capabilities and
// active runs and from the registry. Each test writes these sources directly through the fixture
// and then asks for a status. A status reflects the values present at that call, so one test can
// change a source and ask again.
class Status : public test_support::PluginTest {};

TEST_F(Status, ThePluginPhaseFoldsTheEnabledFlagIntoTheRuntimePhase) {
  // The first three fields are written to the registry and the sidecar; phase and started are what
  // the status must show for them.
  struct Case {
    bool enabled;
    std::string runtime;
    std::optional<std::string> version;
    std::string phase;
    bool started;
  } cases[] = {
      {false, "stopped", "0.2.14", "disabled", false},
      {false, "ready", "0.2.14", "ready", true},  // disabling leaves a running service alone
      {true, "unknown", std::nullopt, "not_installed", false},
      {true, "unknown", "0.2.14", "installed", false},
      {true, "starting", "0.2.14", "starting", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime);
    registry.set_enabled(c.enabled);
    manager->sidecar.phase = c.runtime;
    manager->sidecar.version = c.version;
    PluginStatus status = service().status();
    EXPECT_EQ(status.enabled, c.enabled);
    EXPECT_EQ(status.phase, c.phase);
    // The service part keeps the unfolded runtime phase: a disabled plugin on a stopped service
    // reads disabled outside and stopped here.
    EXPECT_EQ(status.service.phase, c.runtime);
    EXPECT_EQ(status.installed_version, c.version);
    EXPECT_EQ(status.service.started_at.has_value(), c.started);
  }
}

TEST_F(Status, AReadyServiceCarriesTheTimeOfEachStatus) {
  manager->sidecar.phase = "ready";
  PluginStatus first = service().status();
  // The strict comparison below needs two different clock readings; without the pause both
  // statuses could carry the same timestamp.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  PluginStatus second = service().status();
  ASSERT_TRUE(first.service.started_at && second.service.started_at);
  EXPECT_LT(time::parse_rfc3339(*first.service.started_at), time::parse_rfc3339(*second.service.started_at));
  EXPECT_TRUE(first.service.started_at->ends_with("+00:00"));
}

TEST_F(Status, JoinsCapabilitiesRunsDigestsDetailAndTheRegistry) {
  manager->sidecar = {"stopped", std::nullopt, "0.2.14", "sha256:inst", "probe Bearer tok-1 failed", 5};
  // The entries 3 and null are not strings and are dropped, which leaves gepa and other.
  manager->capabilities = {{"digest", "abc"},
                           {"algorithms", {"gepa", 3, nullptr, "other"}},
                           {"compatibleTemplateIds", {"optimizer.run.v1"}}};
  manager->active_runs = {"run-a", "run-b"};
  registry.set_release_channel("dev");
  PluginActionReceipt receipt;
  receipt.receipt_id = "plugin_action_x";
  registry.record_receipt(receipt);

  PluginStatus status = service().status();
  EXPECT_EQ(status.digest, "sha256:inst");
  // The bare abc gains the sha256: prefix, while the sidecar's digest, which already has one, is
  // passed through unchanged.
  EXPECT_EQ(status.capabilities_digest, "sha256:abc");
  EXPECT_EQ(status.algorithms, (std::vector<std::string>{"gepa", "other"}));
  EXPECT_EQ(status.templates, std::vector<std::string>{"optimizer.run.v1"});
  EXPECT_EQ(status.service.active_runs, 2u);
  // The word Bearer and the token after it are replaced together, and the text around them
  // survives.
  EXPECT_EQ(status.detail, "probe [redacted] failed");
  EXPECT_EQ(status.release_channel, "dev");
  EXPECT_EQ(status.selected_version, "0.2.9.dev20260814");
  EXPECT_EQ(status.catalog_version, "0.2.9.dev20260814");
  EXPECT_EQ(status.last_action_receipt_id, "plugin_action_x");

  // A number for the digest, a string where a list belongs and an absent template list each count
  // as not given, so the status is still produced.
  manager->capabilities = {{"digest", 7}, {"algorithms", "gepa"}};
  status = service().status();
  EXPECT_FALSE(status.capabilities_digest);
  EXPECT_TRUE(status.algorithms.empty());
  EXPECT_TRUE(status.templates.empty());
}

}  // namespace
}  // namespace orvex::plugins
