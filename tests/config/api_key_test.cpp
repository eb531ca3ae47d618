// Storing and removing the backend API key in the resolved env file, and the OpenRouter lookup.
#include "config/api_key.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/error.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/roots.h"

namespace orvex::config {
namespace {

using test::TempRoots;
namespace fs = std::filesystem;

using test::slurp;
using test::spit;
using test::error_message;

// Only the configured variable's line is ever touched, so a store under a new name adds a line
// beside the old one.
TEST(ApiKey, StoreTrimsAndFollowsTheConfiguredName) {
  TempRoots roots;
  const fs::path env_file = roots.root() / ".env";
  store_api_key("  sk-1  ");
  EXPECT_EQ(slurp(env_file), "ORVEX_API_KEY=sk-1\n");

  // From here the config names another variable, so the second key is appended under OTHER_KEY and
  // the line of the first key stays in place.
  spit(roots.config_path(), "[vantel]\napi_key_env = \"OTHER_KEY\"\n");
  store_api_key("sk-2");
  EXPECT_EQ(slurp(env_file), "ORVEX_API_KEY=sk-1\nOTHER_KEY=sk-2\n");

  // A value of only spaces and tabs trims to nothing, and a lone carriage return counts as a
  // newline. Both are refused before the file is written.
  EXPECT_EQ(error_message([] { store_api_key(" \t "); }), "pairing returned an empty API key");
  EXPECT_EQ(error_message([] { store_api_key("a\rb"); }), "API key cannot contain a newline");
  EXPECT_EQ(slurp(env_file), "ORVEX_API_KEY=sk-1\nOTHER_KEY=sk-2\n");
}

TEST(ApiKey, RemoveRespectsTheProcessEnvironment) {
  TempRoots roots;
  const fs::path env_file = roots.root() / ".env";
  remove_api_key();  // no env file: success, nothing created
  EXPECT_FALSE(fs::exists(env_file));

  spit(env_file, "ORVEX_API_KEY=sk-1\nKEEP=1\n");
  // A key in the process environment wins over the file, so deleting the line would not sign the
  // user out. Removal is refused and the file keeps its content.
  roots.env().set("ORVEX_API_KEY", "from-launcher");
  EXPECT_EQ(error_message([] { remove_api_key(); }),
            "the API key comes from the process environment; remove ORVEX_API_KEY from the launching environment "
            "to sign out");
  EXPECT_EQ(slurp(env_file), "ORVEX_API_KEY=sk-1\nKEEP=1\n");

  roots.env().set("ORVEX_API_KEY", "  ");  // blank: does not count
  remove_api_key();
  EXPECT_EQ(slurp(env_file), "KEEP=1\n");
}

TEST(ApiKey, OpenRouterKeyFromTheEnvironment) {
  TempRoots roots;
  EXPECT_EQ(openrouter_api_key(), std::nullopt);
  roots.env().set("OPENROUTER_API_KEY", "or-1");
  EXPECT_EQ(openrouter_api_key(), "or-1");
  // The variable is still set, yet a profile without a route makes the lookup throw. Callers must
  // expect an error as well as an empty optional.
  spit(roots.config_path(), "[vantel]\nprofile = \"nope\"\n");
  EXPECT_NE(error_message([] { openrouter_api_key(); }).find("no source-owned backend route"), std::string::npos);
}

}  // namespace
}  // namespace orvex::config
