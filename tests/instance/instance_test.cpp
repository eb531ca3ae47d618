/*
 * Checks how the roots, the identity and the environment of child processes follow from
 * environment variables. A TempRoots supplies the environment of each test, and changes go through
 * roots.env(). The functions under test give a new answer after each change, so one test can walk
 * through many values, and nothing they return may be cached.
 */
#include "instance/instance.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "core/process.h"
#include "instance/environment.h"
#include "instance/user_dirs.h"
#include "instance/withheld.h"
#include "support/roots.h"

namespace orvex::instance {
namespace {

using std::filesystem::path;

// The value is used byte for byte: an empty one gives an empty path instead of counting as unset,
// spaces stay, and a byte that is not UTF-8 survives.
TEST(InstanceRoots, DataRootVariableMovesBothRootsUnchanged) {
  test::TempRoots roots;
  for (const char* value : {"/tmp/x", "", " relative/dir ", "/tmp/\xff-bytes"}) {
    roots.env().set(kDataRootVariable, value);
    EXPECT_EQ(state_root(), path(value));
    EXPECT_EQ(data_root(), path(value));
  }
}

TEST(InstanceRoots, DefaultsFollowHomeAndXdgDataHome) {
  test::TempRoots roots;
  roots.env().unset(kDataRootVariable);
  roots.env().set("HOME", "/home/u");
  roots.env().set("XDG_DATA_HOME", "/data/xdg");
  EXPECT_EQ(state_root(), path("/home/u/.orvex-desktop"));
  EXPECT_EQ(data_root(), path("/data/xdg/Orvex Desktop"));

  // A relative or empty XDG_DATA_HOME is not usable; the XDG default applies.
  for (const char* xdg : {"relative/share", ""}) {
    roots.env().set("XDG_DATA_HOME", xdg);
    EXPECT_EQ(data_root(), path("/home/u/.local/share/Orvex Desktop"));
  }
  roots.env().unset("XDG_DATA_HOME");
  EXPECT_EQ(data_root(), path("/home/u/.local/share/Orvex Desktop"));
}

TEST(InstanceRoots, EmptyHomeFallsBackToPasswordDatabase) {
  // A user id may have no entry, and the comparison below dereferences the result, so the test is
  // skipped in that case.
  if (getpwuid(getuid()) == nullptr) GTEST_SKIP() << "no password entry for this user";
  test::TempRoots roots;
  roots.env().unset(kDataRootVariable);
  roots.env().unset("XDG_DATA_HOME");
  roots.env().set("HOME", "");
  std::optional<path> home = home_dir();
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(*home, path(getpwuid(getuid())->pw_dir));
  EXPECT_EQ(state_root(), *home / ".orvex-desktop");
}

// Surrounding whitespace is trimmed first, Unicode spaces included. What remains must start with a
// lower-case ASCII letter and go on with such letters, digits or hyphens, 32 characters at most.
// Empty braces in the table mean that no name results.
TEST(InstanceIdentity, NameRule) {
  const std::string max(32, 'a');
  const std::string too_long(33, 'a');
  struct Case {
    std::string raw;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"  dev-2  ", "dev-2"}, {"a", "a"},      {"a-", "a-"},         {"a--b", "a--b"},
      {max, max},             {too_long, {}},  {"Dev", {}},          {"1dev", {}},
      {"-dev", {}},           {"dev_2", {}},   {"dev.2", {}},        {"dev 2", {}},
      {"", {}},               {"d\xc3\xa9v", {}}, {"\tdev\xe2\x80\x83", "dev"},  // U+2003 em space
      {"dev\xff", {}},
  };
  test::TempRoots roots;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    roots.env().set(kInstanceVariable, c.raw);
    EXPECT_EQ(name(), c.name);
    // A refused name is not reported here; the display name just falls back to the plain one.
    EXPECT_EQ(display_name(), c.name ? "Orvex Desktop \u00b7 " + *c.name : "Orvex Desktop");
  }
}

TEST(InstanceIdentity, DisplayNameAndBundleId) {
  test::TempRoots roots;
  EXPECT_EQ(display_name(), "Orvex Desktop");
  EXPECT_EQ(bundle_id(), std::nullopt);

  roots.env().set(kInstanceVariable, "dev-2");
  // An explicit application name wins over the instance name and is trimmed; blank text counts as
  // absent, which brings the instance name back.
  roots.env().set(kAppNameVariable, "  My Lab  ");
  EXPECT_EQ(display_name(), "My Lab");
  roots.env().set(kAppNameVariable, "   ");
  EXPECT_EQ(display_name(), "Orvex Desktop \u00b7 dev-2");
  roots.env().set(kAppNameVariable, "bad \xff name");  // not UTF-8: absent
  EXPECT_EQ(display_name(), "Orvex Desktop \u00b7 dev-2");

  roots.env().set(kBundleIdVariable, "   ");
  EXPECT_EQ(bundle_id(), std::nullopt);
  roots.env().set(kBundleIdVariable, " com.example.lab\n");
  EXPECT_EQ(bundle_id(), "com.example.lab");
}

// Provider keys and the application's secrets leave the environment children inherit, while
// the application still reads them; a user's other variables stay for the children.
TEST(InstanceEnvironment, SecretsAreWithheldFromChildrenAndStillRead) {
  test::TempRoots roots;
  // The flag says whether children must miss the variable. The ending decides for the ORVEX_
  // names: _KEY is withheld, _KEY_PREFIX and _KEYCHAIN are not.
  const std::vector<std::pair<std::string, bool>> names = {
      {"WITHHELD_TEST_API_KEY", true},         {"ORVEX_WITHHELD_TEST_KEY", true},
      {"ORVEX_WITHHELD_TEST_LEASE", true},     {"ORVEX_WITHHELD_TEST_TOKEN", true},
      {"WITHHELD_TEST_GITHUB_TOKEN", false},   {"ORVEX_WITHHELD_TEST_KEY_PREFIX", false},
      {"ORVEX_WITHHELD_TEST_KEYCHAIN", false},
      // A credential the application knows by name, whatever its name's form.
      {"OPTIMIZERS_BETA_SERVICE_TOKEN", true},
  };
  for (const auto& [name, secret] : names) roots.env().set(name, "value-of-" + name);
  withhold_secrets_from_children();

  const std::string seen = run_to_completion({"env"}, {}, std::chrono::seconds(60)).out;
  for (const auto& [name, secret] : names) {
    // The "=" in the searched text keeps ORVEX_WITHHELD_TEST_KEY from matching the line of
    // ORVEX_WITHHELD_TEST_KEY_PREFIX.
    EXPECT_EQ(seen.find(name + "=value-of-" + name) == std::string::npos, secret) << name;
    EXPECT_EQ(env_text(name.c_str()), "value-of-" + name) << name;
  }
}

}  // namespace
}  // namespace orvex::instance
