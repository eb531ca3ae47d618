// The shell's command handler over the runtime's command table: answers travel back to the
// shell's responder as JSON text, and a name the table does not know is left to the shell.
#include "app/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/startup.h"
#include "support/roots.h"

namespace orvex::app {
namespace {

using nlohmann::json;

struct Answer {
  bool ok = false;
  json value;
};

class CommandHandlerTest : public ::testing::Test {
 protected:
  // Calls `command` through the shell's handler; nullopt when the handler declined it.
  std::optional<Answer> call(const std::string& command, json args = json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answer = promise->get_future();
    shell::PageCall page_call{command, std::move(args),
                              shell::Responder(command, [promise](bool ok, std::string text) {
                                promise->set_value(Answer{ok, json::parse(text)});
                              })};
    shell::Responder kept = page_call.responder;  // the shell keeps one to answer an unknown name
    if (!handler_(std::move(page_call))) {
      EXPECT_FALSE(kept.answered()) << command;
      return std::nullopt;
    }
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << command;
    return answer.get();
  }

  test::TempRoots roots_;
  Application application_;
  shell::CommandHandler handler_ = application_.command_handler();
};

TEST_F(CommandHandlerTest, AnswersSyncAndAsyncCommandsOnceSetUpHasShared) {
  // Before set-up, a command that needs the runtime is refused, not lost.
  std::optional<Answer> early = call("core_diagnostics");
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->ok);

  set_up(application_.shared(), application_.handle(), application_.handle());
  // The bootstrap task journals "runtime.ready" on its own; the journal read (an asynchronous
  // command, answered from the process pool) sees it.
  json events;
  for (int i = 0; i < 200 && events.empty(); ++i) {
    std::optional<Answer> read = call("core_events_after", {{"afterSequence", 0}});
    ASSERT_TRUE(read && read->ok);
    events = read->value;
    if (events.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "runtime.ready");

  std::optional<Answer> diagnostics = call("core_diagnostics");
  ASSERT_TRUE(diagnostics);
  EXPECT_TRUE(diagnostics->ok) << diagnostics->value.dump();
  EXPECT_EQ(diagnostics->value["schemaVersion"], 19);
  EXPECT_EQ(diagnostics->value["journalHead"], 1);
  EXPECT_EQ(diagnostics->value["databasePath"], (roots_.root() / "orvex.sqlite3").string());

  // A failure reaches the page as the error value, here a decoding rejection in plain text.
  std::optional<Answer> bad = call("core_events_after", {{"afterSequence", "x"}});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  EXPECT_TRUE(bad->value.is_string()) << bad->value.dump();

  // The About rows come from the install state start-up registers: nothing installed.
  std::optional<Answer> contracts = call("runtime_contracts");
  ASSERT_TRUE(contracts);
  ASSERT_TRUE(contracts->ok) << contracts->value.dump();
  ASSERT_EQ(contracts->value.size(), 2u);
  EXPECT_EQ(contracts->value[0]["installed"], nullptr);
  EXPECT_EQ(contracts->value[0]["releaseChannel"], "official");
  EXPECT_EQ(contracts->value[0]["meetsFloor"], false);
}

TEST_F(CommandHandlerTest, LeavesUnknownNamesUnansweredForTheShell) {
  for (const char* name : {"no_such_command", "Core_diagnostics", "core_diagnostics ", ""}) {
    EXPECT_FALSE(call(name)) << name;
  }
}

}  // namespace
}  // namespace orvex::app
