// runtime_contracts through the dispatcher, over a stand-in for the optimizer manager and the
// plugin registry (areas above this one).
#include "session/runtime_contracts_command.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "session/runtime_install_state.h"
#include "support/command_harness.h"

namespace orvex::session {
namespace {

// Calls the runtime_contracts command through a page harness and checks the two rows it answers
// with. The fake below replaces the source of the dev flag and the installed version, and the
// fixture puts it into the shared state before a test calls the command. Tests change the fake's
// fields and call again, so the command has to ask it on each call.
struct FakeInstall : RuntimeInstallState {
  bool dev = false;
  std::optional<std::string> version;
  bool fail = false;
  bool dev_channel() const override { return dev; }
  std::optional<std::string> installed_optimizer_version() const override {
    if (fail) throw Error("read the optimizer runtime selection");
    return version;
  }
};

struct RuntimeContracts : ::testing::Test {
  test::CommandHarness page{register_runtime_contracts};
  std::shared_ptr<FakeInstall> install = std::make_shared<FakeInstall>();
  // Stored under the interface type, while the fixture keeps its own pointer to the same fake, so
  // later field changes reach the command.
  RuntimeContracts() { page.shared().put<RuntimeInstallState>(install); }

  nlohmann::json rows() {
    test::PageAnswer got = page.call("runtime_contracts");
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(got.ok) << got.body;
    EXPECT_EQ(page.mismatches("runtime_contracts", got), std::vector<std::string>{});
    EXPECT_EQ(got.value.size(), 2u);
    return got.value;
  }
};

TEST_F(RuntimeContracts, OfficialChannelNothingInstalled) {
  const nlohmann::json r = rows();
  EXPECT_EQ(r[0]["runtimeId"], "optimizers");
  EXPECT_EQ(r[0]["releaseChannel"], "official");
  EXPECT_EQ(r[0]["expected"], "0.2.14");
  EXPECT_EQ(r[0]["minSupported"], "0.2.14");
  EXPECT_TRUE(r[0]["installed"].is_null());
  EXPECT_EQ(r[0]["meetsFloor"], false);
  EXPECT_EQ(r[1]["runtimeId"], "eval");
  EXPECT_TRUE(r[1]["installed"].is_null());
  EXPECT_EQ(r[1]["meetsFloor"], true);
  EXPECT_EQ(r[1]["managed"], false);
}

TEST_F(RuntimeContracts, FloorFollowsTheInstalledVersion) {
  struct Case {
    bool dev;
    const char* installed;
    const char* expected;
    bool meets;
  };
  const Case cases[] = {
      {true, "0.2.9.dev20260814", "0.2.9.dev20260814", true},
      {false, "0.2.13", "0.2.14", false},
      {false, "0.2.14", "0.2.14", true},
      {false, "0.3", "0.2.14", true},
      {false, "0.2.9.dev20260814", "0.2.14", true},
  };
  // The channel sets "expected" while the version text sets the floor. In the last case a dev
  // version on the official channel shows 0.2.14 as expected and still meets its own dev floor.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed);
    install->dev = c.dev;
    install->version = c.installed;
    const nlohmann::json r = rows();
    EXPECT_EQ(r[0]["installed"], c.installed);
    EXPECT_EQ(r[0]["expected"], c.expected);
    EXPECT_EQ(r[0]["minSupported"], "0.2.14");
    EXPECT_EQ(r[0]["meetsFloor"], c.meets);
    EXPECT_TRUE(r[1]["installed"].is_null());  // never passed to an unmanaged row
  }
}

TEST_F(RuntimeContracts, FailingManagerCountsAsNothingInstalled) {
  // 0.3 would meet the floor, so a false result shows that the thrown error discarded it, while
  // rows() checks that the command itself still succeeds.
  install->version = "0.3";
  install->fail = true;
  const nlohmann::json r = rows();
  EXPECT_TRUE(r[0]["installed"].is_null());
  EXPECT_EQ(r[0]["meetsFloor"], false);
}

}  // namespace
}  // namespace orvex::session
