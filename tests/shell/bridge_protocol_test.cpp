#include "shell/bridge_protocol.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace orvex::shell {
namespace {

using nlohmann::json;

TEST(BridgeMessage, ReadsCallsAndRefusesMalformedOnes) {
  BridgeMessage call = parse_bridge_message(json::parse(R"({"id": 7, "command": "core_diagnostics", "args": [1]})"));
  EXPECT_EQ(call.id, 7u);
  EXPECT_EQ(call.command, "core_diagnostics");
  EXPECT_EQ(call.args, json::parse("[1]"));  // any JSON value is passed on as it is
  EXPECT_EQ(parse_bridge_message(json::parse(R"({"id": 1, "command": "x"})")).args, json::object());

  for (const char* bad : {R"([1])", R"({"command": "x"})", R"({"id": 0, "command": "x"})",
                          R"({"id": -3, "command": "x"})", R"({"id": 1.5, "command": "x"})",
                          R"({"id": "1", "command": "x"})", R"({"id": 1, "command": 5})"}) {
    EXPECT_THROW(parse_bridge_message(json::parse(bad)), Error) << bad;
  }
}

TEST(BridgeScripts, LiteralsStayAsciiAndCannotBreakTheScript) {
  json value = {{"text", "</script>\u2028\u2029 é \"quoted\"\n"}};
  std::string literal = script_literal(value);
  for (unsigned char c : literal) EXPECT_LT(c, 0x80) << literal;
  EXPECT_EQ(literal.find('\n'), std::string::npos);
  EXPECT_EQ(json::parse(literal), value);
  // Text that is not UTF-8 is replaced rather than failing the answer.
  EXPECT_EQ(script_literal(json(std::string("a\xFF"))), "\"a\\ufffd\"");
}

TEST(BridgeScripts, SettleAndDeliverCallThePageBridge) {
  EXPECT_EQ(settle_script(12, true, json{{"a", 1}}),
            "window.__orvexIpc && window.__orvexIpc.settle(12, true, {\"a\":1});");
  EXPECT_EQ(settle_script(3, false, "Command x not found"),
            "window.__orvexIpc && window.__orvexIpc.settle(3, false, \"Command x not found\");");
  EXPECT_EQ(deliver_script({4, 9}, "runtime:event", json{{"origin", "desktop"}}),
            "window.__orvexIpc && window.__orvexIpc.deliver([4,9], "
            "{\"event\":\"runtime:event\",\"payload\":{\"origin\":\"desktop\"}});");
}

TEST(BridgeScripts, EventNames) {
  for (const char* good : {"runtime:event", "visual:show", "devure/status", "a-b_c", "X9"}) {
    EXPECT_TRUE(is_valid_event_name(good)) << good;
  }
  for (const char* bad : {"", "has space", "quote'", "dot.name", "emoji\xF0\x9F\x98\x80"}) {
    EXPECT_FALSE(is_valid_event_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvex::shell
