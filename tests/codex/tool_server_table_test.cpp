// The agent home's tool-server entries and the tool servers' own table name the same seven
// servers, in the same order, with the same variables and enabled tools.
#include <gtest/gtest.h>

#include "codex/home_config.h"
#include "tools/tool_servers.h"

namespace orvex::codex {
namespace {

TEST(ToolServerTable, TheAgentHomeListsTheToolServersAsBuilt) {
  const std::span<const home::ToolServer> entries = home::tool_servers();
  ASSERT_EQ(entries.size(), tools::kToolServers.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const tools::ToolServerEntry& built = tools::kToolServers[i];
    SCOPED_TRACE(built.key);
    EXPECT_EQ(entries[i].key, built.key);
    EXPECT_EQ(entries[i].executable, built.executable);
    EXPECT_EQ(entries[i].ipc_variable, built.connection_variable);
    EXPECT_TRUE(std::equal(entries[i].enabled_tools.begin(), entries[i].enabled_tools.end(), built.enabled_tools.begin(),
                           built.enabled_tools.end()));
  }
}

}  // namespace
}  // namespace orvex::codex
