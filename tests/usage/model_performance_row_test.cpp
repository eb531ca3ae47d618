// model_performance_get resolves the backend for each call: without a key it asks the user to
// sign in, and a backend that cannot be resolved is named as such.
#include <gtest/gtest.h>

#include <fstream>

#include "support/command_harness.h"
#include "support/roots.h"
#include "usage/commands.h"

namespace orvex::usage {
namespace {

TEST(ModelPerformanceRow, NeedsAResolvedBackendWithAKey) {
  test::TempRoots roots;
  test::CommandHarness page{register_commands};
  test::PageAnswer got = page.call("model_performance_get", R"({"windowMinutes": 30})");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.message(), "Sign in to read Orvex Cloud model telemetry");

  std::ofstream(roots.config_path()) << "[vantel]\nprofile = \"elsewhere\"\n";
  got = page.call("model_performance_get");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.message(), "resolve Orvex backend");
  EXPECT_NE(got.value["detail"].get<std::string>().find("`elsewhere`"), std::string::npos) << got.body;

  got = page.call("model_performance_get", R"({"windowMinutes": 70000})");
  EXPECT_FALSE(got.ok);
  EXPECT_NE(got.message().find("windowMinutes"), std::string::npos) << got.body;
}

}  // namespace
}  // namespace orvex::usage
