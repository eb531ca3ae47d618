// The storage rows as the application registers them: the record that core_diagnostics sends
// matches its description.

#include <gtest/gtest.h>

#include "contract/description.h"
#include "contract/registry.h"
#include "storage/commands.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace orvex::contract {
namespace {

TEST(StorageRows, CoreDiagnosticsMatchesItsDescription) {
  CommandRegistry registry;
  storage::register_commands(registry);
  const CommandEntry* entry = registry.find("core_diagnostics");
  ASSERT_NE(entry, nullptr);

  orvex::test::TempDir dir;
  nlohmann::ordered_json sample = storage::Storage::open(dir.path()).diagnostics();
  EXPECT_EQ(sample_mismatches(registry.types(), entry->result, sample), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvex::contract
