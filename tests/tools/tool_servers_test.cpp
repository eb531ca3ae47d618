// The six tool servers as the agent meets them: each program's "initialize" answer and its tool
// list byte for byte against the list written out by hand (fixtures/{server}_tool_list.json),
// and the table of servers the agent home is written from.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "core/json.h"
#include "core/process.h"
#include "support/files.h"
#include "tools/servers.h"
#include "tools/tool_servers.h"

namespace orvex::tools {
namespace {

std::filesystem::path bin_dir() {
  // getenv gives a null pointer for an unset variable, and a path must not be built from one, so
  // the check comes first and the exception names the variable to set.
  const char* bin = std::getenv("ORVEX_TEST_BIN_DIR");
  if (bin == nullptr) throw std::runtime_error("ORVEX_TEST_BIN_DIR is not set");
  return bin;
}

// Parsing the list, rather than comparing its text, lets one fixture file serve both the compact
// form on the wire and the indented form of "--dump-tools".
nlohmann::json fixture(const std::string& name) {
  return json::parse_value(orvex::test::slurp(std::filesystem::path(ORVEX_TOOLS_FIXTURES) / (name + "_tool_list.json")));
}

TEST(ToolServerPrograms, AnswerInitializeAndListTheirToolsByteForByte) {
  for (std::string name : {"optimizers", "containers", "session", "diagnostics", "plugins", "traces"}) {
    SCOPED_TRACE(name);
    const std::string program = "orvex-" + name + "-mcp";
    RunOptions run;
    // Four lines go in and three come back: the notification has no id, so it gets no answer. The
    // list is asked for twice, so the second answer must repeat the first exactly.
    run.input =
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2024-11-05\"}}\n"
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/list\"}\n";
    RunOutput output = run_to_completion({(bin_dir() / program).string()}, SpawnOptions{}, std::chrono::seconds(30), run);
    EXPECT_EQ(output.status.code(), 0);
    const std::string list = json::dump_compact(fixture(name));
    EXPECT_EQ(output.out,
              "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{}},\"protocolVersion\":"
              "\"2024-11-05\",\"serverInfo\":{\"name\":\"" + program + "\",\"version\":\"0.4.0\"}}}\n"
              "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":" + list + "}\n"
              "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":" + list + "}\n");
    EXPECT_EQ(output.err, "");

    RunOutput dump = run_to_completion({(bin_dir() / program).string(), "--dump-tools"}, SpawnOptions{},
                                       std::chrono::seconds(30), RunOptions{});
    EXPECT_EQ(dump.out, json::dump_pretty(fixture(name)) + "\n");
  }
}

TEST(ToolServerTable, NamesSevenBuiltExecutablesWithDistinctKeys) {
  // A set drops repeats, so if two of seven entries shared a key the size below would be 6.
  std::set<std::string_view> keys;
  for (const ToolServerEntry& entry : kToolServers) {
    keys.insert(entry.key);
    EXPECT_TRUE(std::filesystem::exists(bin_dir() / entry.executable)) << entry.executable;
  }
  EXPECT_EQ(keys.size(), 7u);
  // These checks go by position in the table, so moving a server to another row means changing the
  // indexes here too.
  EXPECT_EQ(kToolServers[2].connection_variable, "ORVEX_VISUALS_IPC_FILE");
  EXPECT_TRUE(kToolServers[1].enabled_tools.empty());  // containers: no enabled_tools line
  // Stops the test here when the size is wrong, since the next line reads index 2.
  ASSERT_EQ(kToolServers[3].enabled_tools.size(), 3u);
  EXPECT_EQ(kToolServers[3].enabled_tools[2], "optimizer_start_recipe");
}

}  // namespace
}  // namespace orvex::tools
