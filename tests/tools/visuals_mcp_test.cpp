// orvex-visuals-mcp as the agent meets it: the exact "initialize" answer, its tool list byte for
// byte against the list written out by hand (fixtures/visuals_tool_list.json), and
// "--dump-tools".
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/json.h"
#include "core/process.h"
#include "support/files.h"
#include "tools/visuals_tools.h"

namespace orvex::tools::visuals {
namespace {

using nlohmann::json;

std::string program() {
  const char* bin = std::getenv("ORVEX_TEST_BIN_DIR");
  if (bin == nullptr) throw std::runtime_error("ORVEX_TEST_BIN_DIR is not set");
  return (std::filesystem::path(bin) / "orvex-visuals-mcp").string();
}

json expected_list() {
  return orvex::json::parse_value(orvex::test::slurp(std::filesystem::path(ORVEX_TOOLS_FIXTURES) / "visuals_tool_list.json"));
}

TEST(VisualsMcp, AnswersInitializeAndListsItsToolsOnStandardStreams) {
  RunOptions run;
  run.input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2024-11-05\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n";
  RunOutput output = run_to_completion({program()}, SpawnOptions{}, std::chrono::seconds(30), run);
  EXPECT_EQ(output.status.code(), 0);

  const std::string list_reply = "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":" + orvex::json::dump_compact(expected_list()) + "}";
  EXPECT_EQ(output.out,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{}},\"protocolVersion\":\"2024-11-05\","
            "\"serverInfo\":{\"name\":\"orvex-visuals-mcp\",\"version\":\"0.4.0\"}}}\n" +
                list_reply + "\n");
  EXPECT_EQ(output.err, "");
}

TEST(VisualsMcp, DumpsItsToolListWithoutReadingInput) {
  SpawnOptions options;
  options.std_in = Stdio::pipe();  // held open: the dump must not wait for it
  options.std_out = Stdio::pipe();
  Child child = spawn({program(), "--verbose", "--dump-tools"}, options);
  std::string out;
  char buffer[8192];
  ssize_t n;
  while ((n = ::read(child.std_out().get(), buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  std::optional<ExitStatus> status = child.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 0);

  EXPECT_EQ(out, orvex::json::dump_pretty(expected_list()) + "\n");
  // What the agent reads, byte for byte: keys in byte order, whole-number bounds, the em dash
  // as its UTF-8 bytes.
  EXPECT_TRUE(out.starts_with("{\n  \"tools\": [\n    {\n      \"annotations\": {\n        \"destructiveHint\": false,"));
  EXPECT_NE(out.find("\"maximum\": 2400,\n"), std::string::npos);
  EXPECT_NE(out.find("\"minimum\": 320,\n"), std::string::npos);
  EXPECT_NE(out.find("missing projections stay \xe2\x80\x94.\""), std::string::npos);
  EXPECT_NE(out.find("\"data\": {},"), std::string::npos);
}

TEST(VisualsToolList, OffersEveryVisualOperationAndHintsByName) {
  json list = tools();
  EXPECT_EQ(list, tools());
  const json& descriptors = list["tools"];
  ASSERT_EQ(descriptors.size(), 39u);

  // visual_manage offers the whole operation table, the two tools without a descriptor included.
  json offered = descriptors[0]["inputSchema"]["properties"]["operation"]["enum"];
  ASSERT_EQ(offered.size(), visual_operations().size());
  for (std::size_t i = 0; i < offered.size(); ++i) EXPECT_EQ(offered[i], visual_operations()[i].operation);
  for (const VisualOperation& row : visual_operations()) {
    bool described = false;
    for (const json& d : descriptors) described = described || d["name"] == row.tool;
    EXPECT_EQ(described, row.tool != "visual_save" && row.tool != "visual_render") << row.tool;
  }
}

}  // namespace
}  // namespace orvex::tools::visuals
