/*
 * Checks two ways of telling instances apart: an application id that depends on the data root, and
 * a lock file that gives a second taker nothing until the first holder lets go.
 */
#include "shell/single_instance.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/error.h"
#include "support/temp_dir.h"

namespace orvex::shell {
namespace {

TEST(ApplicationId, TheDataRootSeparatesInstances) {
  EXPECT_EQ(application_id("com.orvex.desktop", std::nullopt), "com.orvex.desktop");
  std::string a = application_id("com.orvex.desktop", std::filesystem::path("/tmp/orvex-a"));
  EXPECT_TRUE(std::regex_match(a, std::regex(R"(com\.orvex\.desktop\.r[0-9a-f]{16})"))) << a;
  // A trailing slash or a `..` step still names the same folder, so the id must not change with
  // the spelling.
  EXPECT_EQ(application_id("com.orvex.desktop", std::filesystem::path("/tmp/orvex-a/")), a);
  EXPECT_EQ(application_id("com.orvex.desktop", std::filesystem::path("/tmp/x/../orvex-a")), a);
  EXPECT_NE(application_id("com.orvex.desktop", std::filesystem::path("/tmp/orvex-b")), a);
}

TEST(InstanceLock, OneHolderAtATime) {
  orvex::test::TempDir dir;
  std::filesystem::path file = dir / "nested" / "orvex-desktop.lock";
  std::optional<InstanceLock> first = InstanceLock::acquire(file);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(InstanceLock::acquire(file).has_value());
  // Destroying the held lock is what frees the file; the next acquire on the same path then
  // succeeds.
  first.reset();
  EXPECT_TRUE(InstanceLock::acquire(file).has_value());
}

TEST(InstanceLock, AnUnusableLocationIsAnError) {
  orvex::test::TempDir dir;
  std::filesystem::create_directories(dir / "taken.lock");  // a folder where the file should be
  EXPECT_THROW(InstanceLock::acquire(dir / "taken.lock"), Error);
}

}  // namespace
}  // namespace orvex::shell
