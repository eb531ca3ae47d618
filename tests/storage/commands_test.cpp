// The storage rows as the application registers them: the record that core_diagnostics sends,
// its keys in their order, and its description.
#include "storage/commands.h"

#include <gtest/gtest.h>

#include "storage/storage.h"
#include "storage/store_wait.h"
#include "support/command_harness.h"
#include "support/temp_dir.h"

namespace orvex::storage {
namespace {

TEST(StorageRows, CoreDiagnosticsMatchesItsDescription) {
  test::TempDir dir;
  test::CommandHarness rows{register_commands};
  auto store = std::make_shared<StoreWait>();
  rows.shared().put(store);
  // While the start waits for room to open the store, the diagnostics name the full disk.
  store->waiting("the disk holding /data is full (0 B of 16.0 MiB free)");
  const test::PageAnswer waiting = rows.call("core_diagnostics");
  EXPECT_FALSE(waiting.ok);
  EXPECT_EQ(waiting.code(), "io");
  EXPECT_EQ(waiting.message(), "the disk holding /data is full (0 B of 16.0 MiB free)");
  EXPECT_TRUE(store->wait_for_retry(std::chrono::milliseconds(0))) << "the look did not ask the start to try again";

  store->opened(std::make_shared<Storage>(Storage::open(dir.path())));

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
