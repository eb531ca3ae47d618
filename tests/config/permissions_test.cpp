// Desktop permissions, workspace access, the default workspace rule and container declarations.
#include "config/permissions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "config/commands.h"
#include "config/config_file.h"
#include "support/command_harness.h"
#include "support/files.h"
#include "support/roots.h"

namespace orvex::config {
namespace {

using test::CommandHarness;
using test::TempRoots;
namespace fs = std::filesystem;

using test::slurp;
using test::spit;

struct Permissions : ::testing::Test {
  TempRoots roots;
  CommandHarness page{register_commands};
  // The second place settings are looked up, apart from the file in use that roots.config_path()
  // names.
  fs::path home_config() const { return roots.home() / ".orvex-desktop" / "config.toml"; }

  // Gives the pair as a JSON array, approval policy first, so that a test can compare both
  // settings in one step.
  nlohmann::json effective() {
    test::PageAnswer got = page.call("desktop_permissions_get");
    EXPECT_TRUE(got.ok) << got.body;
    EXPECT_EQ(got.value["configPath"], roots.config_path().string());
    return {got.value["approvalPolicy"], got.value["sandboxMode"]};
  }
};

TEST_F(Permissions, DefaultsWithoutAnyFile) {
  test::PageAnswer got = page.call("desktop_permissions_get");
  ASSERT_TRUE(got.ok) << got.body;
  EXPECT_EQ(page.mismatches("desktop_permissions_get", got), std::vector<std::string>{});
  EXPECT_EQ(effective(), (nlohmann::json{"untrusted", "workspace-write"}));
  got = page.call("workspace_access_get");
  EXPECT_EQ(got.value, (nlohmann::json{{"allowedRoots", nlohmann::json::array()}}));
  EXPECT_EQ(container_capability_declaration("http://127.0.0.1:1"), std::nullopt);
  // Reading must not create the configuration file; the defaults come from the code alone.
  EXPECT_FALSE(fs::exists(roots.config_path()));
}

// Each key is looked up on its own: first in [desktop.permissions] of the file in use, then at its
// top level, then in the home file, then as the built-in default. Two keys of one answer can thus
// come from different places, as in the third row, where the policy comes from the table and the
// mode from the top level.
TEST_F(Permissions, KeyByKeyLookup) {
  struct Case {
    const char* file;
    const char* home;
    nlohmann::json expected;
  };
  const Case cases[] = {
      {"approval_policy = \"never\"\n", "", {"never", "workspace-write"}},
      // An invalid value in the table is unset; the top level is not consulted for that key.
      {"approval_policy = \"never\"\n[desktop.permissions]\napproval_policy = \"Never\"\n", "",
       {"untrusted", "workspace-write"}},
      {"sandbox_mode = \"read-only\"\n[desktop.permissions]\napproval_policy = \"on-request\"\n", "",
       {"on-request", "read-only"}},
      // The home configuration file fills what the file in use leaves unset.
      {"[desktop.permissions]\napproval_policy = \"never\"\n",
       "[desktop.permissions]\napproval_policy = \"on-request\"\nsandbox_mode = \"danger-full-access\"\n",
       {"never", "danger-full-access"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    spit(roots.config_path(), c.file);
    // Written for every row, even when empty, so that no row sees the home file of the one before.
    spit(home_config(), c.home);
    EXPECT_EQ(effective(), c.expected);
  }
  // The file in use still leaves sandbox_mode open here, so the home file is needed, and one that
  // does not parse fails the call instead of counting as unset.
  spit(home_config(), "not toml [");
  EXPECT_FALSE(page.call("desktop_permissions_get").ok);
}

TEST_F(Permissions, UpdateChecksBeforeWritingAndKeepsTheRest) {
  spit(roots.config_path(), "[other]\nx = 1\n");
  struct Case {
    const char* policy;
    const char* mode;
    const char* message;
  };
  // Values must match exactly, without trimming or case folding. The policy is checked before the
  // mode, so the row with two bad values reports the policy.
  const Case refused[] = {
      {"Never", "read-only", "unsupported approval policy"},
      {" never", "read-only", "unsupported approval policy"},
      {"bogus", "bogus", "unsupported approval policy"},
      {"never", "full", "unsupported sandbox mode"},
  };
  for (const Case& c : refused) {
    test::PageAnswer got = page.call("desktop_permissions_update",
                                     nlohmann::json{{"request", {{"approvalPolicy", c.policy}, {"sandboxMode", c.mode}}}}.dump());
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.message(), c.message);
    EXPECT_EQ(got.code(), "internal");
  }
  EXPECT_EQ(slurp(roots.config_path()), "[other]\nx = 1\n");

  // The positional form is accepted too.
  test::PageAnswer got = page.call("desktop_permissions_update", R"({"request": ["never", "read-only"]})");
  ASSERT_TRUE(got.ok) << got.body;
  EXPECT_EQ(got.value["approvalPolicy"], "never");
  EXPECT_EQ(got.value["sandboxMode"], "read-only");
  // Parsed again from disk, to show that the update reached the file and left the unrelated
  // [other] table alone.
  const toml::table document = read_toml(roots.config_path());
  EXPECT_EQ(document["other"]["x"].value<int64_t>(), 1);
  EXPECT_EQ(document["desktop"]["permissions"]["sandbox_mode"].value<std::string>(), "read-only");

  // A `desktop` that is not a table cannot take the permissions; the update fails rather than
  // overwrite the user's value.
  spit(roots.config_path(), "desktop = 3\n");
  got = page.call("desktop_permissions_update", R"({"request": ["never", "read-only"]})");
  EXPECT_EQ(got.message(), "[desktop] must be a TOML table");
  EXPECT_EQ(slurp(roots.config_path()), "desktop = 3\n");
}

TEST_F(Permissions, WorkspaceAccessRoundTrip) {
  const fs::path project = roots.home() / "project";
  fs::create_directories(project);
  // Expected values go through canonical() because the temporary folder may itself be reached
  // through a link.
  const std::string canonical = fs::canonical(project).string();
  // Three entries shrink to one: the first is trimmed and its `~` expanded, the second loses its
  // trailing slash and turns out to be the same folder, and the blank one is dropped.
  const nlohmann::json request = {{"request", {{"allowedRoots", {"  ~/project  ", project.string() + "/", ""}}}}};
  test::PageAnswer got = page.call("workspace_access_update", request.dump());
  ASSERT_TRUE(got.ok) << got.body;
  EXPECT_EQ(page.mismatches("workspace_access_update", got), std::vector<std::string>{});
  EXPECT_EQ(got.value["allowedRoots"], nlohmann::json::array({canonical}));
  EXPECT_EQ(page.call("workspace_access_get").value["allowedRoots"], nlohmann::json::array({canonical}));

  got = page.call("workspace_access_update", R"({"request": {"allowedRoots": ["  ", ""]}})");
  EXPECT_EQ(got.value["allowedRoots"], nlohmann::json::array());
  // Clearing the list stores an empty array; the key is not removed from the file.
  EXPECT_EQ(read_toml(roots.config_path())["workspace"]["allowed_roots"].as_array()->size(), 0u);

  // Hand-edited entries come back as written; other types are skipped.
  spit(roots.config_path(), "[workspace]\nallowed_roots = [\"~/x\", 5]\n");
  // `~/x` is neither expanded nor checked for existence, as only an update normalizes entries.
  EXPECT_EQ(page.call("workspace_access_get").value["allowedRoots"], nlohmann::json::array({"~/x"}));
}

TEST_F(Permissions, WorkspaceAccessRefusals) {
  spit(roots.root() / "file", "x");
  spit(roots.config_path(), "[workspace]\nallowed_roots = []\n");
  const std::string before = slurp(roots.config_path());
  const fs::path missing = roots.root() / "missing";
  struct Case {
    std::string entry;
    std::string message;
  };
  // A path that exists is reported in canonical form. A missing one cannot be resolved, so its
  // message repeats the path that was asked for.
  const Case cases[] = {
      {"relative/path", "workspace root must be an absolute path: relative/path"},
      {(roots.root() / "file").string(),
       "workspace root must be a directory: " + fs::canonical(roots.root() / "file").string()},
      {missing.string(), "workspace root does not exist: " + missing.string()},
  };
  for (const Case& c : cases) {
    // The first entry is valid in every case, so one bad entry refuses the whole list and nothing
    // of it is stored.
    nlohmann::json request = {{"request", {{"allowedRoots", {roots.home().string(), c.entry}}}}};
    test::PageAnswer got = page.call("workspace_access_update", request.dump());
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.message(), c.message);
    EXPECT_EQ(slurp(roots.config_path()), before);
  }
  EXPECT_FALSE(page.call("workspace_access_update", R"({"request": [["/a"], 1]})").ok);
}

// The first allowed root wins over everything else. Without one, full access prefers the home
// folder and then the override, while other modes take the override and then the managed folder
// and never the home folder.
TEST(DefaultWorkspace, Choice) {
  const fs::path home = "/home/u", managed = "/state/workspaces/default", override_path = "/override";
  EXPECT_EQ(select_default_workspace_path({"/first", "/second"}, "danger-full-access", override_path, home, managed),
            "/first");
  EXPECT_EQ(select_default_workspace_path({}, "workspace-write", std::nullopt, home, managed), managed);
  EXPECT_EQ(select_default_workspace_path({}, "workspace-write", override_path, home, managed), override_path);
  EXPECT_EQ(select_default_workspace_path({}, "danger-full-access", override_path, home, managed), home);
  // With no home folder known, full access falls back to the override.
  EXPECT_EQ(select_default_workspace_path({}, "danger-full-access", override_path, std::nullopt, managed),
            override_path);
}

TEST(ContainerDeclaration, MatchingByNormalizedBaseUrl) {
  TempRoots roots;
  spit(roots.config_path(),
       "[[containers.capability_declaration]]\nbase_url = 5\n"
       "[[containers.capability_declaration]]\nbase_url = \"http://127.0.0.1:7000/\"\ntools = [\"a\", \"b\"]\n"
       "limit = 2\nratio = 0.5\n[containers.capability_declaration.extra]\non = true\n"
       "[[containers.capability_declaration]]\nbase_url = \"http://127.0.0.1:7000\"\nsecond = true\n");
  // The first entry is skipped because its base_url is not a string. Of the two that share a URL,
  // the earlier one is used alone, so `second` does not appear. base_url is left out of the
  // result, and the nested table becomes a nested object.
  const nlohmann::json expected = {{"tools", {"a", "b"}}, {"limit", 2}, {"ratio", 0.5}, {"extra", {{"on", true}}}};
  EXPECT_EQ(container_capability_declaration("  http://127.0.0.1:7000  "), expected);
  EXPECT_EQ(container_capability_declaration("HTTP://127.0.0.1:7000"), std::nullopt);
  // Normalizes to an empty text, which matches no declaration.
  EXPECT_EQ(container_capability_declaration(" /// "), std::nullopt);
}

}  // namespace
}  // namespace orvex::config
