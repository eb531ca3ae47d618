// Sending a turn through the manager: attaching when needed, one fresh agent after a lost
// process, the typed failure after two, and compaction before a model switch. The scripted
// fake agent is started as the configured agent program, reading the scenario in the
// conversation's home when it starts.
#include <gtest/gtest.h>

#include <thread>

#include "agent_scenario.h"
#include "codex/home_files.h"
#include "codex/send_turn.h"
#include "codex/turn_images.h"
#include "core/chosen_files.h"
#include "core/files.h"
#include "pump_fixture.h"
#include "support/errors.h"
#include "support/files.h"

namespace orvex::codex {
namespace {

using nlohmann::json;
using test::reply;
using test::rule;

const json kExit = json::array({{{"exit", 1}}});

class SendTurnTest : public test::PumpTest {
 protected:
  orvex::test::TempDir workspace;
  std::filesystem::path home;

  SendTurnTest() {
    roots.env().set("ORVEX_CODEX_BIN", test::fake_codex_program().string());
    manager = std::make_unique<CodexManager>(core, leases, broker, receipts);
    home = home::home_path(manager->root(), kSession);
    scenario(reply({{"turn", {{"id", "turn-1"}}}}));
  }
  ~SendTurnTest() override {
    try {
      manager->close(kSession);
    } catch (...) {
    }
  }

  /// The scenario the next agent process reads, with `turn_start` as its answer to a turn.
  void scenario(json turn_start, json extra = json::array()) {
    test::write_scenario(home, std::move(turn_start), std::move(extra));
  }
  CodexTurnSendRequest request(std::string model = "m-1", bool compact = false) const {
    CodexTurnSendRequest r;
    r.start.session_id = kSession;
    r.start.workspace = workspace.path().string();
    r.start.base_url = "http://127.0.0.1:7333/";
    r.start.model = std::move(model);
    r.prompt = "fix it";
    r.compact_before_model_switch = compact;
    return r;
  }
  std::size_t count(const std::string& method) const {
    const auto all = test::received_methods(home);
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), method));
  }
};

TEST_F(SendTurnTest, AFirstSendAttachesAndStartsWithoutCompacting) {
  const SendResult result = send_turn(*manager, page, request("m-1", true));
  ASSERT_TRUE(std::holds_alternative<CodexSessionInfo>(result));
  EXPECT_EQ(std::get<CodexSessionInfo>(result).turn_id, "turn-1");
  EXPECT_EQ(count("thread/start"), 1u);
  EXPECT_EQ(count("thread/compact/start"), 0u);
  EXPECT_EQ(count("turn/start"), 1u);
  EXPECT_EQ(of_kind("message.created").size(), 1u);  // journaled once, before attaching
}

TEST_F(SendTurnTest, AfterAQuitWhileAnApprovalWaitedTheNextStartTakesANewPromptAtOnce) {
  // What the quit left on the data root: the conversation, its run and its record "running",
  // an approval asked for and never answered.
  conversation("running", session::SessionStatus::Ready, "r-old");
  manager->persist_records();
  core.append_boundary_event(*page, kSession, storage::EventSource::Codex, "approval.requested",
                             {{"approvalId", "approval-1"}, {"kind", "shell_command"}});

  // The next start, on the same data root.
  broker = std::make_shared<approvals::ApprovalBroker>(core);
  manager = std::make_unique<CodexManager>(core, leases, broker, receipts);
  broker->expire_restored(*page);
  manager->settle_orphaned_turns(*page);
  EXPECT_EQ(core.get_run("r-old")->status, "interrupted");
  EXPECT_EQ(of_kind("approval.expired").size(), 1u);

  const SendResult result = send_turn(*manager, page, request());
  ASSERT_TRUE(std::holds_alternative<CodexSessionInfo>(result));
  EXPECT_EQ(count("turn/start"), 1u);
  const std::optional<session::SessionRecord> row = core.get_session(kSession);
  ASSERT_TRUE(row->active_run_id);
  EXPECT_NE(*row->active_run_id, "r-old");
  EXPECT_EQ(core.get_run(*row->active_run_id)->status, "running");
}

TEST_F(SendTurnTest, RefusedBeforeTheLockAndTheJournal) {
  CodexTurnSendRequest blank = request();
  blank.prompt = " \t ";
  CodexTurnSendRequest effort = request();
  effort.effort = "extreme";
  for (const auto& [r, message] : {std::pair{blank, "prompt must not be empty"},
                                   std::pair{effort, "unsupported reasoning effort: extreme"}}) {
    const SendResult result = send_turn(*manager, page, r);
    ASSERT_TRUE(std::holds_alternative<CodexTurnFailure>(result));
    EXPECT_EQ(std::get<CodexTurnFailure>(result).code, "codex_turn_start_failed");
    EXPECT_EQ(std::get<CodexTurnFailure>(result).message, message);
  }
  EXPECT_TRUE(of_kind("message.created").empty());
  EXPECT_FALSE(attached());
}

TEST_F(SendTurnTest, ALostAgentIsReplacedOnceAndTwiceIsATypedFailure) {
  // The running agent dies at the next turn; the one started after it answers.
  scenario(kExit);
  manager->start(page, request().start);
  const std::string first = manager->session(kSession)->attachment_id;
  scenario(reply({{"turn", {{"id", "turn-2"}}}}));
  const SendResult recovered = send_turn(*manager, page, request());
  ASSERT_TRUE(std::holds_alternative<CodexSessionInfo>(recovered));
  EXPECT_EQ(std::get<CodexSessionInfo>(recovered).turn_id, "turn-2");
  EXPECT_NE(manager->session(kSession)->attachment_id, first);
  EXPECT_TRUE(of_kind("session/unhealthy").empty());

  // Both agents die: the page gets the detached failure and the journal says why.
  manager->discard_attachment(kSession, std::nullopt);
  scenario(kExit);
  manager->start(page, request().start);
  const SendResult lost = send_turn(*manager, page, request());
  ASSERT_TRUE(std::holds_alternative<CodexTurnFailure>(lost));
  const CodexTurnFailure& failure = std::get<CodexTurnFailure>(lost);
  EXPECT_EQ(failure.code, "codex_session_detached");
  EXPECT_EQ(failure.message, "The local agent process disconnected before the turn started. Retry to reconnect.");
  EXPECT_EQ(failure.session_id, kSession);
  ASSERT_TRUE(journaled("session/unhealthy"));
  EXPECT_EQ(of_kind("session/unhealthy").at(0).payload["reason"], "turn_start_detached");
  EXPECT_FALSE(attached());
}

TEST_F(SendTurnTest, AModelSwitchCompactsOnTheOldModelFirst) {
  // Refused compaction: no turn, the old model stays, the prompt is journaled.
  scenario(reply({{"turn", {{"id", "turn-1"}}}}),
           {rule("thread/compact/start", json::array({{{"error", {{"code", -32000}, {"message", "no"}}}}}))});
  manager->start(page, request().start);
  const SendResult refused = send_turn(*manager, page, request("m-2", true));
  ASSERT_TRUE(std::holds_alternative<CodexTurnFailure>(refused));
  EXPECT_EQ(std::get<CodexTurnFailure>(refused).code, "codex_turn_start_failed");
  EXPECT_EQ(std::get<CodexTurnFailure>(refused).message, "thread/compact/start failed; staying on the current model");
  EXPECT_EQ(manager->session(kSession)->model, "m-1");
  EXPECT_EQ(count("turn/start"), 0u);
  EXPECT_EQ(of_kind("message.created").size(), 1u);

  // The same model never compacts, whatever the request asks.
  const SendResult same = send_turn(*manager, page, request("m-1", true));
  ASSERT_TRUE(std::holds_alternative<CodexSessionInfo>(same)) << std::get<CodexTurnFailure>(same).detail;
  EXPECT_EQ(count("thread/compact/start"), 1u);

  // Accepted and reported done: the agent is started again on the new model.
  manager->discard_attachment(kSession, std::nullopt);
  scenario(reply({{"turn", {{"id", "turn-9"}}}}),
           {rule("thread/compact/start", {{{"reply", json::object()}},
                                          {{"notify", "thread/compact/completed"}, {"params", {{"threadId", "thr-new"}}}}})});
  manager->start(page, request().start);
  const std::size_t revoked = leases->revoked.size();
  const SendResult switched = send_turn(*manager, page, request("m-2", true));
  EXPECT_EQ(count("thread/compact/start"), 2u);
  EXPECT_EQ(manager->session(kSession)->model, "m-2");
  // The old agent is stopped and its lease withdrawn, but the conversation is not closed: the
  // turn on the new model starts.
  EXPECT_EQ(leases->revoked.size(), revoked + 1);
  ASSERT_TRUE(std::holds_alternative<CodexSessionInfo>(switched)) << std::get<CodexTurnFailure>(switched).message;
  EXPECT_EQ(std::get<CodexSessionInfo>(switched).turn_id, "turn-9");
  EXPECT_EQ(manager->list().at(0).status, "running");
}

TEST_F(SendTurnTest, TwoSendsAtOnceRunOneAfterTheOther) {
  // The agent takes its time over the first turn, then ends it; the second gets its own turn.
  const json ended = {{"notify", "turn/completed"}, {"params", {{"turn", {{"id", "turn-1"}}}}}};
  scenario(json::array({{{"sleep_ms", 300}}, {{"reply", {{"turn", {{"id", "turn-1"}}}}}}, ended}),
           {rule("turn/start", reply({{"turn", {{"id", "turn-2"}}}}))});
  json written = json::parse(read_file(home / "fake-codex-scenario.json"));
  for (json& r : written["rules"]) {
    if (r["method"] == "turn/start") {
      r["times"] = 1;  // the first turn/start rule serves once; the extra one answers the next
      break;
    }
  }
  write_file_atomic(home / "fake-codex-scenario.json", written.dump());

  SendResult results[2];
  std::thread sends[2];
  for (int i = 0; i < 2; ++i) {
    sends[i] = std::thread([this, i, &results] {
      CodexTurnSendRequest r = request();
      r.prompt = i == 0 ? "first" : "second";
      results[i] = send_turn(*manager, page, r);
    });
  }
  for (std::thread& t : sends) t.join();

  std::vector<std::string> turn_ids;
  for (const SendResult& result : results) {
    ASSERT_TRUE(std::holds_alternative<CodexSessionInfo>(result)) << std::get<CodexTurnFailure>(result).detail;
    turn_ids.push_back(std::get<CodexSessionInfo>(result).turn_id.value_or(""));
  }
  std::sort(turn_ids.begin(), turn_ids.end());
  EXPECT_EQ(turn_ids, (std::vector<std::string>{"turn-1", "turn-2"}));
  // One agent for both, and each prompt journaled only once the turn before it was accepted.
  EXPECT_EQ(count("initialize"), 1u);
  std::vector<std::string> order;
  for (const std::string& kind : kinds()) {
    if (kind == "message.created" || kind == "turn/accepted") order.push_back(kind);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"message.created", "turn/accepted", "message.created", "turn/accepted"}));
}

TEST_F(SendTurnTest, ImagesReachTheAgentAsLocalImagesFromTheConversationsFoldersOnly) {
  namespace fs = std::filesystem;
  const fs::path shot = workspace / "shot.png";
  write_file_atomic(shot, "png bytes");
  const fs::path pasted = manager->attachment_store() / "pasted.WEBP";
  fs::create_directories(pasted.parent_path());
  write_file_atomic(pasted, "webp bytes");
  orvex::test::TempDir elsewhere;
  write_file_atomic(elsewhere / "outside.png", "png bytes");
  write_file_atomic(workspace / "notes.txt", "secret");
  fs::create_directory_symlink(elsewhere.path(), workspace / "linked");
  fs::create_symlink(workspace / "notes.txt", workspace / "notes.png");

  // Refused before anything is journaled or sent, each with the path it names.
  const std::string outside = "lies outside this conversation's folders; attach its folder to the conversation first";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"shot.png", "Image paths must be absolute: shot.png"},
      {(elsewhere / "outside.png").string(), "Image " + (elsewhere / "outside.png").string() + " " + outside},
      {(workspace / "linked" / "outside.png").string(),
       "Image " + (workspace / "linked" / "outside.png").string() + " " + outside},
      {(workspace / "notes.txt").string(),
       "Image " + (workspace / "notes.txt").string() + " is not a png, jpg, jpeg, webp or gif file"},
      {(workspace / "notes.png").string(),
       "Image " + (workspace / "notes.png").string() + " is not a png, jpg, jpeg, webp or gif file"},
      {(workspace / "gone.png").string(), "Image " + (workspace / "gone.png").string() + " is not a readable file"},
  };
  for (const auto& [image, message] : refused) {
    CodexTurnSendRequest r = request();
    r.images = {shot.string(), image};
    const SendResult result = send_turn(*manager, page, r);
    ASSERT_TRUE(std::holds_alternative<CodexTurnFailure>(result)) << image;
    EXPECT_EQ(std::get<CodexTurnFailure>(result).message, message);
  }
  EXPECT_TRUE(of_kind("message.created").empty());
  EXPECT_EQ(count("turn/start"), 0u);

  CodexTurnSendRequest r = request();
  r.images = {(workspace / "." / "shot.png").string(), pasted.string(), shot.string()};
  ASSERT_TRUE(std::holds_alternative<CodexSessionInfo>(send_turn(*manager, page, r)));
  const std::string shot_path = fs::canonical(shot).string(), pasted_path = fs::canonical(pasted).string();
  json input;
  for (const json& message : test::received_messages(home)) {
    if (message.value("method", "") == "turn/start") input = message["params"]["input"];
  }
  EXPECT_EQ(input, json({{{"type", "text"}, {"text", "fix it"}, {"textElements", json::array()}},
                         {{"type", "localImage"}, {"path", shot_path}},
                         {{"type", "localImage"}, {"path", pasted_path}}}));
  EXPECT_EQ(of_kind("message.created").at(0).payload["images"], json({shot_path, pasted_path}));

  // A file the user picked in the window's open dialog is taken from anywhere; its neighbours
  // are not.
  write_file_atomic(elsewhere / "other.png", "png bytes");
  remember_chosen_file(elsewhere / "outside.png");
  EXPECT_EQ(checked_images({(elsewhere / "outside.png").string()}, {workspace.path()}),
            std::vector<std::string>{fs::canonical(elsewhere / "outside.png").string()});
  EXPECT_EQ(test::error_message([&] { checked_images({(elsewhere / "other.png").string()}, {workspace.path()}); }),
            "Image " + (elsewhere / "other.png").string() + " " + outside);
}

}  // namespace
}  // namespace orvex::codex
