// The tool-server loop: the protocol's answers line by line, tool results with their image
// hand-over, the breaker around calls, and the loop over real pipes.
#include "tools/stdio_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/error.h"
#include "core/json.h"
#include "core/process.h"
#include "tools/schema.h"

namespace orvex::tools {
namespace {

using nlohmann::json;

// A server whose calls are recorded and answered by `answer`.
struct Fake {
  std::vector<std::pair<std::string, json>> calls;
  std::function<json(const std::string&, const json&)> answer = [](const std::string&, const json&) {
    return json::object();
  };

  ToolServer server() {
    ToolServer s;
    s.name = "orvex-test-mcp";
    s.version = "9.9.9";
    s.tools = [] { return json{{"tools", json::array({json{{"name", "echo"}}})}}; };
    s.call_tool = [this](const std::string& name, const json& arguments) {
      calls.emplace_back(name, arguments);
      return answer(name, arguments);
    };
    return s;
  }
};

TEST(StdioServer, AnswersTheProtocolLineByLine) {
  const std::string kParseError = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  const std::string kInvalid = R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})";
  Fake fake;
  StdioSession session(fake.server());
  struct Case {
    std::string line;
    std::optional<std::string> reply;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":"a-1","method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
       R"({"id":"a-1","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
       R"("serverInfo":{"name":"orvex-test-mcp","version":"9.9.9"}}})"},
      {R"({"id":7,"method":"tools/list","params":{"cursor":"x"}})",
       R"({"id":7,"jsonrpc":"2.0","result":{"tools":[{"name":"echo"}]}})"},
      {R"({"method":"notifications/initialized"})", std::nullopt},
      {R"({"id":3,"method":"notifications/cancelled","params":{"requestId":1}})", std::nullopt},
      {R"({"id":2,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"unknown method resources/list"},"id":2,"jsonrpc":"2.0"})"},
      // A message without an id is a notification: nobody waits for an answer.
      {R"({"method":"notifications/progress"})", std::nullopt},
      {R"({"method":"tools/list"})", std::nullopt},
      {R"({"id":null,"method":"tools/list"})", R"({"id":null,"jsonrpc":"2.0","result":{"tools":[{"name":"echo"}]}})"},
      {R"({"id":4,"method":17})", R"({"error":{"code":-32601,"message":"unknown method "},"id":4,"jsonrpc":"2.0"})"},
      // Batches are not served, and other values are not requests.
      {R"([{"id":1,"method":"tools/list"},{"id":2,"method":"initialize"}])", kInvalid},
      {"[]", kInvalid},
      {"7", kInvalid},
      {" \t {\"id\":5,\"method\":\"initialize\"}\t  \r",
       R"({"id":5,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
       R"("serverInfo":{"name":"orvex-test-mcp","version":"9.9.9"}}})"},
      {"   ", std::nullopt},
      // A line that is not JSON cannot name its id.
      {"{", kParseError},
      {"not json", kParseError},
      {R"({"id":6,"method":"tools/list"} {"id":7})", kParseError},
      {"{\"id\":6,\"method\":\"initialize\",\"x\":\"\xff\"}", kParseError},  // not UTF-8
      // Ids past 64 bits come back as written, not rounded.
      {R"({"id":18446744073709551616,"method":"tools/list"})",
       R"({"id":18446744073709551616,"jsonrpc":"2.0","result":{"tools":[{"name":"echo"}]}})"},
      {R"({"method":"nope","id":-123456789012345678901234567890,"params":{"id":99999999999999999999999}})",
       R"({"error":{"code":-32601,"message":"unknown method nope"},"id":-123456789012345678901234567890,)"
       R"("jsonrpc":"2.0"})"},
      {R"({"id":2.5,"method":"tools/list"})", R"({"id":2.5,"jsonrpc":"2.0","result":{"tools":[{"name":"echo"}]}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(session.handle_line(c.line), c.reply) << c.line;
  EXPECT_TRUE(fake.calls.empty());
}

TEST(StdioServer, PassesTheCallsNameAndArgumentsOn) {
  Fake fake;
  StdioSession session(fake.server());
  session.handle_line(R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{"a":[1]}}})");
  session.handle_line(R"({"id":2,"method":"tools/call"})");
  session.handle_line(R"({"id":3,"method":"tools/call","params":[1]})");
  session.handle_line(R"({"id":4,"method":"tools/call","params":{"name":5,"arguments":null}})");
  // A call sent as a notification is made all the same; only its answer is dropped.
  EXPECT_EQ(session.handle_line(R"({"method":"tools/call","params":{"name":"echo","arguments":{"b":2}}})"),
            std::nullopt);
  std::vector<std::pair<std::string, json>> expected = {{"echo", json{{"a", {1}}}},
                                                        {"", json::object()},
                                                        {"", json::object()},
                                                        {"", nullptr},
                                                        {"echo", json{{"b", 2}}}};
  EXPECT_EQ(fake.calls, expected);
}

// A listed tool is called only with the arguments its schema names; the others are refused by
// name before it runs. Tools that are not listed, or whose schema takes any member, get every
// argument.
TEST(StdioServer, RefusesArgumentsTheToolsSchemaDoesNotName) {
  Fake fake;
  ToolServer server = fake.server();
  server.tools = [] {
    return json{{"tools", json::array({schema::tool("strict", "", schema::input({{"b", schema::string()}, {"a", schema::string()}})),
                                       schema::tool("bare", "", schema::input({})),
                                       schema::tool("open", "", schema::open_object())})}};
  };
  StdioSession session(server);
  const std::pair<std::string, json> refusals[] = {
      {"unknown argument `c` for strict; it takes a, b", json{{"a", "x"}, {"c", 1}}},
      {"unknown arguments `B`, `z` for strict; it takes a, b", json{{"z", 1}, {"B", 2}}},
      {"unknown argument `a` for bare; it takes no arguments", json{{"a", 1}}},
  };
  for (const auto& [message, arguments] : refusals) {
    const std::string tool = message.find("bare") != std::string::npos ? "bare" : "strict";
    EXPECT_EQ(session.call(tool, arguments)["structuredContent"]["error"], message);
  }
  EXPECT_TRUE(fake.calls.empty());
  for (const std::string tool : {"strict", "open", "unlisted"}) session.call(tool, json{{"a", "x"}});
  session.call("strict", json::array({1}));  // not an object: the tool's to judge
  EXPECT_EQ(fake.calls.size(), 4u);
}

TEST(StdioServer, TurnsValuesIntoToolResultsWithAnImageWhenOneIsHandedOver) {
  Fake fake;
  StdioSession session(fake.server());

  fake.answer = [](const std::string&, const json&) {
    return json{{"n", 1}, {"_mcpImage", {{"data", "iVBORw0="}, {"mimeType", "image/png"}}}};
  };
  EXPECT_EQ(orvex::json::dump_compact(session.call("capture", json::object())),
            R"({"content":[{"text":"{\n  \"n\": 1\n}","type":"text"},)"
            R"({"data":"iVBORw0=","mimeType":"image/png","type":"image"}],"structuredContent":{"n":1}})");

  // An incomplete image is dropped, and still taken out of the value.
  for (json image : {json{{"data", "AAAA"}}, json{{"data", 5}, {"mimeType", "image/png"}}, json("AAAA")}) {
    fake.answer = [image](const std::string&, const json&) { return json{{"n", 1}, {"_mcpImage", image}}; };
    json result = session.call("capture", json::object());
    EXPECT_EQ(result["content"].size(), 1u) << image;
    EXPECT_EQ(result["content"][0]["text"], "{\n  \"n\": 1\n}");
    EXPECT_EQ(result["structuredContent"], json({{"n", 1}}));
  }

  fake.answer = [](const std::string&, const json&) { return json::array({1, "two"}); };
  json result = session.call("list", json::object());
  EXPECT_EQ(result, json({{"content", {{{"type", "text"}, {"text", "[\n  1,\n  \"two\"\n]"}}}},
                          {"structuredContent", {1, "two"}}}));
  EXPECT_FALSE(result.contains("isError"));
}

TEST(StdioServer, StopsAToolAfterTwoFailuresThatDifferOnlyInNumbers) {
  Fake fake;
  int failures = 0;
  fake.answer = [&](const std::string& name, const json&) -> json {
    if (name == "fine") return json{{"ok", true}};
    if (name == "crash") throw std::runtime_error("boom 1");
    throw Error("visual vis_" + std::to_string(++failures * 1000) + " not found");
  };
  StdioSession session(fake.server());

  json first = session.call("visual_get", json::object());
  EXPECT_EQ(first["structuredContent"], json({{"error", "visual vis_1000 not found"}, {"terminal", false}}));
  session.call("visual_get", json::object());
  ASSERT_EQ(fake.calls.size(), 2u);

  const std::string refusal =
      "ToolLoopBreaker: visual_get stopped before invocation after 2 repeated failures: visual vis_# not found. "
      "Change approach or fix the reported cause before retrying.";
  for (int i = 0; i < 2; ++i) {
    json refused = session.call("visual_get", json{{"visual_id", "other"}});
    EXPECT_EQ(refused, tool_error_result(refusal, true));
  }
  EXPECT_EQ(fake.calls.size(), 2u);  // refused calls never ran

  // Other tools still run, and an exception that is not an Error is a failure too.
  EXPECT_EQ(session.call("fine", json::object())["structuredContent"], json({{"ok", true}}));
  EXPECT_EQ(session.call("crash", json::object())["structuredContent"]["error"], "boom 1");
  EXPECT_EQ(session.call("crash", json::object())["isError"], true);
  EXPECT_EQ(session.call("crash", json::object())["structuredContent"]["terminal"], true);
  EXPECT_EQ(fake.calls.size(), 5u);
}

// A failure scoped to its call is stopped only when that same call is sent again without a read
// of its subject between: a read of it starts the count again (also once stopped), a read of
// another subject does not, and a call that differs runs. An unscoped failure stops its tool
// whatever the arguments, and no read forgives it.
TEST(StdioServer, StopsAScopedFailureOnlyForTheSameCallSentAgainUnread) {
  Fake fake;
  fake.answer = [](const std::string& name, const json& arguments) -> json {
    if (name == "read") return json::object();
    if (name == "missing") throw Error("block x does not exist");
    throw Error::typed(ScopedFailure{{"read"}, {{"report_id", arguments["report_id"]}}},
                       "report revision conflict: expected 1, current 2; read the report again");
  };
  StdioSession session(fake.server());
  auto terminal = [&](const std::string& tool, const std::string& report) {
    return session.call(tool, json{{"report_id", report}})["structuredContent"]["terminal"];
  };

  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(terminal("write", "r1"), false) << round;
    EXPECT_EQ(terminal("read", "r1"), nullptr) << round;  // not an error: a read succeeded
  }
  EXPECT_EQ(terminal("write", "r1"), false);
  EXPECT_EQ(terminal("write", "r1"), false);
  EXPECT_EQ(terminal("write", "r1"), true);
  EXPECT_EQ(terminal("read", "r2"), nullptr);
  EXPECT_EQ(terminal("write", "r1"), true);  // another report's read changes nothing of this call
  EXPECT_EQ(fake.calls.size(), 3u * 2 + 2 + 1);
  // Stopped, it runs again once the agent has done what the failure asked: read again.
  terminal("read", "r1");
  EXPECT_EQ(terminal("write", "r1"), false);
  EXPECT_EQ(terminal("write", "r1"), false);
  EXPECT_EQ(terminal("write", "r1"), true);
  // A call that differs runs, and its failure starts a count of its own.
  EXPECT_EQ(terminal("write", "r2"), false);
  EXPECT_EQ(terminal("write", "r1"), false);
  EXPECT_EQ(fake.calls.size(), 3u * 2 + 2 + 1 + 3 + 2);

  EXPECT_EQ(terminal("missing", "r1"), false);
  terminal("read", "r1");
  EXPECT_EQ(terminal("missing", "r1"), false);
  EXPECT_EQ(terminal("missing", "r2"), true);
}

// Reads `fd` to its end.
std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

TEST(StdioServer, ServesPipesUntilTheirEndAndRefusesAnOverlongLine) {
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  UniqueFd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]);

  std::thread writer([fd = std::move(in_write)] {
    write_all(fd.get(), "{\"id\":1,\"method\":\"initialize\"}\n");
    // One line past the cap, made of a request so that only the cap can keep it from an answer.
    std::string huge = "{\"id\":2,\"method\":\"tools/list\",\"pad\":\"" + std::string(kMaxLineBytes, 'x') + "\"}\n";
    write_all(fd.get(), huge);
    write_all(fd.get(), "{\"id\":3,\"method\":\"tools/list\"}");  // the last line needs no line feed
  });
  Fake fake;
  std::thread loop([&] {
    run_stdio_server(fake.server(), in_read.get(), out_write.get());
    out_write.reset();
  });
  std::string output = drain(out_read.get());
  loop.join();
  writer.join();

  EXPECT_EQ(output,
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
            R"("serverInfo":{"name":"orvex-test-mcp","version":"9.9.9"}}})"
            "\n"
            R"({"error":{"code":-32600,"message":"Invalid Request: line longer than 16777216 bytes"},"id":null,)"
            R"("jsonrpc":"2.0"})"
            "\n"
            R"({"id":3,"jsonrpc":"2.0","result":{"tools":[{"name":"echo"}]}})"
            "\n");
}

}  // namespace
}  // namespace orvex::tools
