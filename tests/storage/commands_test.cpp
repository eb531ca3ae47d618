// The storage rows as the application registers them: the record that core_diagnostics sends,
// its keys in their order, and its description.
#include "storage/commands.h"

#include <gtest/gtest.h>

#include "storage/storage.h"
#include "support/command_harness.h"
#include "support/temp_dir.h"

namespace orvex::storage {
namespace {

TEST(StorageRows, CoreDiagnosticsMatchesItsDescription) {
  test::TempDir dir;
  test::CommandHarness rows{register_commands};
  rows.shared().put(std::make_shared<Storage>(Storage::open(dir.path())));

  nlohmann::ordered_json body = rows.result("core_diagnostics");
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"databasePath", "schemaVersion", "integrityOk", "contentStorePath",
                                            "journalHead", "sessionCount", "runCount", "visualCount",
                                            "migrationComplete"}));
  EXPECT_EQ(body["integrityOk"], true);
  EXPECT_EQ(body["databasePath"], (dir.path() / "orvex.sqlite3").string());
  EXPECT_EQ(rows.mismatches("core_diagnostics", body), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvex::storage
