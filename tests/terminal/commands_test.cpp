// The six terminal commands through the real dispatcher, with a window handle as the shell
// gives it: argument decoding, the JSON forms of the records, null answers, and AppErrors.
#include "terminal/commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/json.h"
#include "page_recorder.h"
#include "support/command_harness.h"
#include "support/roots.h"
#include "support/test_app.h"
#include "terminal/terminal_manager.h"

namespace orvex::terminal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvex::test::CommandHarness;
using orvex::test::PageAnswer;

// Members are built in declaration order: `page` has to stand before `terminals`, whose
// initialiser calls `page->sender()`. The constructor body runs after all of them, so the
// environment, the workspace and the shared manager are ready before a test makes its first call.
class TerminalCommandsTest : public ::testing::Test {
 protected:
  TerminalCommandsTest() {
    // Fixes the shell, so that the literal "/bin/sh" in the expected records holds whatever shell
    // the person running the tests uses.
    roots.env().set("SHELL", "/bin/sh");
    // A created terminal reports its canonical folder, so the expected path has to be canonical as
    // well; a temporary folder reached through a symbolic link would otherwise differ.
    workspace = fs::canonical(roots.root());
    harness.shared().put(terminals);
  }

  // Arguments go in as JSON text, so each call also passes through the dispatcher's own decoding.
  PageAnswer call(const std::string& command, const json& arguments) { return harness.call(command, arguments.dump()); }

  json create_request() { return {{"workspaceId", "w"}, {"workspaceRoot", workspace.string()}}; }

  orvex::test::TempRoots roots;
  fs::path workspace;
  std::shared_ptr<test::PageRecorder> page = std::make_shared<test::PageRecorder>();
  std::shared_ptr<TerminalManager> terminals = std::make_shared<TerminalManager>(page->sender());
  CommandHarness harness{register_commands, std::make_shared<orvex::test::TestApp>()};
};

TEST_F(TerminalCommandsTest, CommandsAnswerTheRecordsInTheirWireForm) {
  json request = create_request();
  // A null `cols` has to count as not given, and a key the request does not know has to be
  // ignored; the creation below must succeed with both.
  request["cols"] = nullptr;
  request["unknown"] = true;
  PageAnswer created = call("terminal_create", {{"request", request}});
  ASSERT_TRUE(created.ok) << created.body;
  EXPECT_EQ(harness.mismatches("terminal_create", created), std::vector<std::string>{});
  const std::string id = created.value["id"];
  // Compares the text and not the parsed value, so that the order of the keys and the explicit
  // null of `exitCode` are covered too. The id and the creation time differ on each run and are
  // taken from the answer; the title is the last component of the folder.
  EXPECT_EQ(created.body, fmt::format(R"({{"id":"{}","workspaceId":"w","cwd":"{}","shell":"/bin/sh","title":"{}",)"
                                      R"("status":"running","createdAt":{},"exitCode":null}})",
                                      id, workspace.string(), workspace.filename().string(),
                                      created.value["createdAt"].get<std::uint64_t>()));

  // A null filter and a missing one both list every workspace, while a workspace without terminals
  // gives an empty array, not an error.
  EXPECT_EQ(call("terminal_list", {{"workspaceId", nullptr}}).value, json::array({created.value}));
  EXPECT_EQ(call("terminal_list", json::object()).value, json::array({created.value}));
  EXPECT_EQ(call("terminal_list", {{"workspaceId", "nobody"}}).value, json::array());

  const std::vector<std::pair<std::string, json>> calls = {
      {"terminal_write", {{"terminalId", id}, {"data", "echo hi\n"}}},
      {"terminal_resize", {{"terminalId", id}, {"cols", 70}, {"rows", 20}}},
  };
  for (const auto& [command, arguments] : calls) {
    PageAnswer answer = call(command, arguments);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.body;
    EXPECT_EQ(answer.body, "null") << command;
  }
  // The terminal turns the newline into CR LF. Waiting here ensures that at least one output event
  // is recorded before the snapshot is taken.
  page->wait_for_output(id, "hi\r\n");

  PageAnswer all = call("terminal_snapshot", {{"terminalId", id}});
  ASSERT_TRUE(all.ok) << all.body;
  EXPECT_EQ(harness.mismatches("terminal_snapshot", all), std::vector<std::string>{});
  ASSERT_FALSE(all.value.empty());
  EXPECT_EQ(all.value[0]["sequence"], 1);
  // Cuts the first event out of the raw body, because the comparison is also about key order:
  // `terminalId` comes first, which sorted keys would not give.
  std::string first = orvex::json::dump_compact(orvex::json::parse_document(all.body)[0]);
  EXPECT_EQ(first, fmt::format(R"({{"terminalId":"{}","sequence":1,"kind":"output","dataBase64":"{}",)"
                               R"("exitCode":null,"message":null}})",
                               id, all.value[0]["dataBase64"].get<std::string>()));
  // The bound is exclusive: asking for what follows `newest` must not return the event `newest`
  // itself.
  const std::uint64_t newest = all.value.back()["sequence"];
  // The shell may still be printing its prompt, so later snapshots can only grow past what was seen.
  for (const json& event : call("terminal_snapshot", {{"terminalId", id}, {"afterSequence", newest}}).value) {
    EXPECT_GT(event["sequence"].get<std::uint64_t>(), newest);
  }
  // A null `afterSequence` means from the beginning. Output may have arrived in between, so the
  // earlier snapshot only has to be a prefix of this one.
  json again = call("terminal_snapshot", {{"terminalId", id}, {"afterSequence", nullptr}}).value;
  ASSERT_GE(again.size(), all.value.size());
  for (std::size_t i = 0; i < all.value.size(); ++i) EXPECT_EQ(again[i], all.value[i]);

  PageAnswer closed = call("terminal_close", {{"terminalId", id}});
  EXPECT_TRUE(closed.ok);
  EXPECT_EQ(closed.body, "null");
  json exit = page->wait_for_exit(id);
  // The exit event is the last one a terminal sends, and this test has a single terminal, so the
  // last payload is the exit. Its code 129 is 128 + 1, the number of SIGHUP, which the close sends
  // to the shell.
  EXPECT_EQ(orvex::json::dump_compact(orvex::json::parse_document(page->payloads().back())),
            fmt::format(R"({{"terminalId":"{}","sequence":{},"kind":"exit","dataBase64":null,"exitCode":129,)"
                        R"("message":null}})",
                        id, exit["sequence"].get<std::uint64_t>()));
}

TEST_F(TerminalCommandsTest, TheRequestDecodesFromAnObjectOrAnArray) {
  const std::string ws = workspace.string();
  struct Case {
    json request;
    std::string rejection;  // empty: accepted
  };
  // The array form gives the fields by position, with null for the optional folder. 65535 is the
  // largest u16 and must be accepted; 70000 must be refused by name, where a plain narrowing would
  // quietly turn it into 4464 (70000 - 65536), and -1 into 65535.
  const Case cases[] = {
      {json::array({"w", ws, nullptr, 80, 24}), ""},
      {{{"workspaceId", "w"}, {"workspaceRoot", ws}, {"cols", 65535}}, ""},
      {{{"workspaceId", "w"}, {"workspaceRoot", ws}, {"cols", 70000}}, "invalid value: integer `70000`, expected u16"},
      {{{"workspaceId", "w"}, {"workspaceRoot", ws}, {"rows", -1}}, "invalid value: integer `-1`, expected u16"},
      {{{"workspaceId", "w"}}, "missing field `workspaceRoot`"},
      {{{"workspaceId", 5}, {"workspaceRoot", ws}}, "invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    PageAnswer answer = call("terminal_create", {{"request", c.request}});
    if (c.rejection.empty()) {
      EXPECT_TRUE(answer.ok) << answer.body;
      // Closes what was opened, so that it does not count towards the limit of terminals in
      // workspace "w".
      if (answer.ok) call("terminal_close", {{"terminalId", answer.value["id"]}});
    } else {
      EXPECT_FALSE(answer.ok);
      // A decoding failure answers with a bare string, not with the object of code and message
      // that an AppError has.
      EXPECT_EQ(answer.value, "invalid args `request` for command `terminal_create`: " + c.rejection);
    }
  }
  // No terminal "x" exists, yet the complaint is about `cols`: arguments are decoded before the
  // terminal is looked up. `cols` is an argument of its own here, so the message names it
  // directly, whereas a bad field of the creation is reported under `request`.
  PageAnswer resize = call("terminal_resize", {{"terminalId", "x"}, {"cols", 70000}, {"rows", 1}});
  EXPECT_FALSE(resize.ok);
  EXPECT_EQ(resize.value,
            "invalid args `cols` for command `terminal_resize`: invalid value: integer `70000`, expected u16");
}

TEST_F(TerminalCommandsTest, FailuresReachThePageAsInternalAppErrors) {
  json missing = create_request();
  missing["workspaceRoot"] = (workspace / "missing").string();
  PageAnswer answer = call("terminal_create", {{"request", missing}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.code(), "internal");
  EXPECT_EQ(answer.message(), "workspace folder does not exist");
  // The system's reason stays out of the message and travels in `detail`.
  EXPECT_NE(answer.value["detail"].get<std::string>().find("No such file or directory"), std::string::npos)
      << answer.body;

  // The arguments are all valid, so the unknown id is the only thing that can fail.
  for (const auto& [command, arguments] : std::vector<std::pair<std::string, json>>{
           {"terminal_write", {{"terminalId", "gone"}, {"data", "x"}}},
           {"terminal_resize", {{"terminalId", "gone"}, {"cols", 1}, {"rows", 1}}},
           {"terminal_snapshot", {{"terminalId", "gone"}}},
           {"terminal_close", {{"terminalId", "gone"}}}}) {
    PageAnswer unknown = call(command, arguments);
    EXPECT_FALSE(unknown.ok) << command;
    EXPECT_EQ(unknown.code(), "internal") << command;
    EXPECT_EQ(unknown.message(), "Unknown terminal: gone") << command;
  }

  // Without a window nothing is opened.
  CommandHarness windowless(register_commands);
  // Shares the fixture's manager, so that the empty list at the end shows that the refused call
  // opened nothing there.
  windowless.shared().put(terminals);
  PageAnswer refused = windowless.call("terminal_create", json{{"request", create_request()}}.dump());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "the application handle is not available to command `terminal_create`");
  EXPECT_TRUE(terminals->list(std::nullopt).empty());
}

}  // namespace
}  // namespace orvex::terminal
