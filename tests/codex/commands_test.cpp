// The agent's page commands through the real dispatcher: how a bad request is refused, the
// typed failure of a send, reads answered unchanged, and the default workspace folder.
#include <gtest/gtest.h>

#include "codex/commands.h"
#include "core/files.h"
#include "pump_fixture.h"
#include "support/command_harness.h"
#include "support/files.h"
#include "support/test_app.h"

namespace orvex::codex {
namespace {

using nlohmann::json;

class CommandsTest : public test::PumpTest {
 protected:
  std::shared_ptr<CodexManager> codex = std::make_shared<CodexManager>(core, leases, broker, receipts);
  orvex::test::CommandHarness harness{register_commands, std::make_shared<orvex::test::TestApp>()};

  CommandsTest() {
    harness.shared().put(codex);
    harness.shared().put(std::make_shared<AgentCommandContext>(AgentCommandContext{page, nullptr, nullptr}));
    harness.shared().put(broker);
  }
};

TEST_F(CommandsTest, UndecodableRequestsAreRefusedWithText) {
  struct Case {
    const char* command;
    const char* arguments;
    const char* text;
  };
  const Case cases[] = {
      {"codex_session_start", R"({"request": null})",
       "invalid args `request` for command `codex_session_start`: invalid type: null, expected struct "
       "CodexSessionStartRequest"},
      {"codex_turn_start", "{}",
       "invalid args `request` for command `codex_turn_start`: command codex_turn_start missing required key request"},
      {"codex_thread_compact", R"({"request": {"model": "m"}})",
       "invalid args `request` for command `codex_thread_compact`: missing field `sessionId`"},
      {"codex_turn_send", R"({"request": {"prompt": 5}})",
       "invalid args `request` for command `codex_turn_send`: invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    const orvex::test::PageAnswer answer = harness.call(c.command, c.arguments);
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.value, json(c.text)) << c.command;
  }
}

TEST_F(CommandsTest, ASendFailsWithTheTypedFailure) {
  const json start = {{"sessionId", kSession}, {"workspace", roots.root().string()}, {"baseUrl", "http://127.0.0.1:9/"},
                      {"model", "m-1"}};
  orvex::test::PageAnswer blank =
      harness.call("codex_turn_send", json{{"request", {{"start", start}, {"prompt", " "}}}}.dump());
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.body, R"({"code":"codex_turn_start_failed","message":"prompt must not be empty","sessionId":"s1",)"
                        R"("detail":"prompt must not be empty"})");

  json cloud = start;
  cloud["providerName"] = "orvex-cloud";
  orvex::test::PageAnswer unavailable =
      harness.call("codex_turn_send", json{{"request", {{"start", cloud}, {"prompt", "go"}}}}.dump());
  EXPECT_FALSE(unavailable.ok);
  EXPECT_EQ(unavailable.code(), "codex_provider_unavailable");
  EXPECT_EQ(unavailable.value["sessionId"], kSession);
  EXPECT_TRUE(of_kind("message.created").empty());
}

TEST_F(CommandsTest, TheDefaultWorkspaceIsCreatedAndCanonical) {
  const std::filesystem::path target = roots.root() / "real-ws";
  std::filesystem::create_directories(target);
  std::filesystem::create_symlink(target, roots.root() / "link-ws");
  roots.env().set("ORVEX_DESKTOP_WORKSPACE", (roots.root() / "link-ws").string());
  EXPECT_EQ(harness.result("codex_default_workspace"), std::filesystem::canonical(target).string());

  roots.env().set("ORVEX_DESKTOP_WORKSPACE", (roots.root() / "new" / "ws").string());
  const nlohmann::ordered_json created = harness.result("codex_default_workspace");
  EXPECT_EQ(created, std::filesystem::canonical(roots.root() / "new" / "ws").string());

  write_file_atomic(roots.root() / "a-file", "x");
  roots.env().set("ORVEX_DESKTOP_WORKSPACE", (roots.root() / "a-file").string());
  const orvex::test::PageAnswer file = harness.call("codex_default_workspace");
  EXPECT_EQ(file.code(), "io");
  EXPECT_TRUE(file.message().starts_with("Cannot create the default workspace: ")) << file.message();
  roots.env().set("ORVEX_DESKTOP_WORKSPACE", "");
  EXPECT_TRUE(harness.call("codex_default_workspace").message().starts_with("Default workspace is unavailable: "));
}

TEST_F(CommandsTest, ThreadReadsAnswerTheAgentsResult) {
  test::FakeAgent agent(json{{"rules", {{{"method", "thread/read"}, {"actions", {{{"reply", {{"turns", {1, 2}}}}}}}}}}});
  auto live = std::make_shared<Session>();
  live->thread_id = "thr-1";
  live->attachment_id = "a";
  live->server = agent.start();
  codex->sessions()->map[kSession] = live;
  EXPECT_EQ(harness.result("codex_thread_read", R"({"request": {"sessionId": "s1", "threadId": "thr-1"}})"),
            nlohmann::ordered_json({{"turns", {1, 2}}}));
  EXPECT_EQ(harness.call("codex_thread_read", R"({"request": {"sessionId": "s1", "threadId": "x"}})").message(),
            "thread x is not owned by session s1");
}

}  // namespace
}  // namespace orvex::codex
