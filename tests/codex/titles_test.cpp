// Automatic conversation titles: the title a prompt gives, and how a turn start applies it to
// the record, the agent's thread and the session row, or takes it back when the agent refuses.
#include "codex/titles.h"

#include <gtest/gtest.h>

#include "pump_fixture.h"

namespace orvex::codex {
namespace {

using nlohmann::json;

TEST(AutomaticTitle, FromTheFirstLineOfThePrompt) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"please fix the build.", "Fix the build"},
      {"## Can you summarize the report?", "Summarize the report"},
      {"PLEASE Rename the module", "Rename the module"},
      {"please can you fix it", "Can you fix it"},  // one opening at most
      {"Use $pdf-tools to extract tables from report.pdf", "Extract tables from report"},
      {"use $a To go", "Go"},
      {"Use the $notes to plan", "Use the to plan"},  // not the skill-call form: only "$" words go
      {"Summarize $notes quickly", "Summarize quickly"},
      {"  \r\n- > refactor: the parser \u2014 \r\nsecond line", "Refactor: the parser"},
      {"*#>- - hello   world", "Hello world"},
      {"...", std::nullopt},
      {"$only", std::nullopt},
      {" \n\t\n", std::nullopt},
      {"", std::nullopt},
      {"\u00dftra\u00dfe \u00f6ffnen", "SStra\u00dfe \u00f6ffnen"},
      {"\u00e9t\u00e9 chaud", "\u00c9t\u00e9 chaud"},
      {std::string(60, 'a'), std::nullopt},
      {std::string(56, 'b'), std::string(1, 'B') + std::string(55, 'b')},
  };
  for (const auto& [prompt, title] : cases) {
    EXPECT_EQ(automatic_thread_title(prompt), title) << prompt;
  }

  // 70 characters of short words: the longest run of whole words within 56 characters.
  std::string words;
  while (words.size() < 70) words += words.empty() ? "abcd" : " abcd";
  const std::optional<std::string> cut = automatic_thread_title(words);
  ASSERT_TRUE(cut);
  std::string expected = "Abcd";
  for (int i = 0; i < 10; ++i) expected += " abcd";
  EXPECT_EQ(*cut, expected);
  EXPECT_EQ(cut->size(), 54u);
  // Counted in characters, not bytes.
  const std::optional<std::string> wide = automatic_thread_title(std::string(20, ' ') + "\u00e9" + std::string(55, 'x'));
  EXPECT_EQ(wide, "\u00c9" + std::string(55, 'x'));
}

class SetTitleTest : public test::PumpTest {
 protected:
  /// The conversation with the title origin `origin`, attached to a fake agent whose answer to
  /// "thread/name/set" is `answer`.
  std::shared_ptr<Session> attach(const std::optional<std::string>& origin, json answer) {
    conversation("ready", session::SessionStatus::Ready);
    manager->records()->map[kSession].title_origin = origin;
    agent_ = std::make_unique<test::FakeAgent>(
        json{{"rules", {{{"method", "thread/name/set"}, {"actions", {std::move(answer)}}}}}});
    auto live = std::make_shared<Session>();
    live->thread_id = "thr-1";
    live->server = agent_->start();
    return live;
  }
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const std::string& line : agent_->received()) out.push_back(line);
    return out;
  }
  CodexSessionRecord record() const { return manager->records()->map.at(kSession); }

  std::unique_ptr<test::FakeAgent> agent_;
};

TEST_F(SetTitleTest, ADefaultTitleBecomesTheAutomaticOneEverywhere) {
  auto live = attach("default", {{"reply", json::object()}});
  manager->set_automatic_title(kSession, "please fix the build.", *live);

  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"({"id":1,"jsonrpc":"2.0","method":"thread/name/set","params":{"name":"Fix the build","threadId":"thr-1"}})"}));
  EXPECT_EQ(record().title, "Fix the build");
  EXPECT_EQ(record().title_origin, "automatic");
  EXPECT_EQ(home::load_records(manager->records_path()).at(kSession).title_origin, "automatic");
  EXPECT_EQ(core.get_session(kSession)->title, "Fix the build");
  EXPECT_EQ(of_kind("session.title_changed").size(), 1u);
  // Broadcast after its commit.
  std::vector<std::string> broadcast;
  while (auto event = events.second.try_recv()) broadcast.push_back(event->kind);
  EXPECT_EQ(broadcast, (std::vector<std::string>{"session.title_changed"}));
  live->server->stop();
}

TEST_F(SetTitleTest, ARefusedNameIsTakenBack) {
  auto live = attach("default", {{"error", {{"code", -32600}, {"message", "no"}}}});
  manager->records()->map[kSession].title = std::nullopt;
  manager->set_automatic_title(kSession, "please fix the build.", *live);
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(record().title, std::nullopt);
  EXPECT_EQ(record().title_origin, "default");
  EXPECT_EQ(home::load_records(manager->records_path()).at(kSession).title_origin, "default");
  EXPECT_EQ(core.get_session(kSession)->title, "Conversation");
  live->server->stop();
}

TEST_F(SetTitleTest, OnlyADefaultOriginIsRenamed) {
  for (const std::optional<std::string>& origin :
       {std::optional<std::string>("manual"), std::optional<std::string>("automatic"), std::optional<std::string>()}) {
    auto live = attach(origin, {{"reply", json::object()}});
    manager->records()->map[kSession].title = "Mine";
    manager->set_automatic_title(kSession, "please fix the build.", *live);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(record().title, "Mine");
    EXPECT_EQ(record().title_origin, origin);
    live->server->stop();
  }
  // Nor a prompt that gives no title.
  auto live = attach("default", {{"reply", json::object()}});
  manager->set_automatic_title(kSession, "...", *live);
  EXPECT_TRUE(sent().empty());
  live->server->stop();
}

// The agent names its own conversation through the session tool: the live thread, the record
// and the row take the manual title, and a later turn start no longer names it automatically.
TEST_F(SetTitleTest, AManualTitleRenamesTheThreadAndStopsAutomaticNaming) {
  auto live = attach("default", {{"reply", json::object()}});
  manager->attachments().replace(kSession, live);
  manager->set_thread_name(kSession, "  Tuning run  ");
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"({"id":1,"jsonrpc":"2.0","method":"thread/name/set","params":{"name":"Tuning run","threadId":"thr-1"}})"}));
  EXPECT_EQ(record().title, "Tuning run");
  EXPECT_EQ(record().title_origin, "manual");
  EXPECT_EQ(home::load_records(manager->records_path()).at(kSession).title_origin, "manual");
  EXPECT_EQ(core.get_session(kSession)->title, "Tuning run");
  EXPECT_EQ(core.get_session(kSession)->metadata["titleOrigin"], "manual");

  manager->set_automatic_title(kSession, "please fix the build.", *live);
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(record().title, "Tuning run");
  EXPECT_THROW(manager->set_thread_name(kSession, "   "), Error);
  live->server->stop();
}

TEST_F(SetTitleTest, ARefusedManualNameChangesNothing) {
  auto live = attach("default", {{"error", {{"code", -32600}, {"message", "no"}}}});
  manager->attachments().replace(kSession, live);
  EXPECT_THROW(manager->set_thread_name(kSession, "Tuning run"), Error);
  EXPECT_EQ(record().title_origin, "default");
  EXPECT_EQ(core.get_session(kSession)->title, "Conversation");
  live->server->stop();
}

// The presentation lands in the row and in the record (which the agent's next start writes back
// into the row), and the answer shows the stored values.
TEST_F(SetTitleTest, APresentationIsKeptInTheRowAndTheRecord) {
  conversation("ready", session::SessionStatus::Ready);
  manager->records()->map[kSession].presentation_summary = "Old words";
  json answer = manager->set_presentation(kSession, session::PresentationChange::set(" working "),
                                          session::PresentationChange::keep());
  EXPECT_EQ(answer, json({{"sessionId", kSession}, {"title", "Conversation"}, {"emotion", "working"}, {"summary", nullptr}}));
  EXPECT_EQ(record().presentation_emotion, "working");
  EXPECT_EQ(record().presentation_summary, std::nullopt);  // the row holds none
  EXPECT_EQ(home::load_records(manager->records_path()).at(kSession).presentation_emotion, "working");
  EXPECT_EQ(of_kind("session.presented").size(), 1u);

  answer = manager->set_presentation(kSession, session::PresentationChange::clear(),
                                     session::PresentationChange::set("Tuning the prompt"));
  EXPECT_EQ(answer["emotion"], nullptr);
  EXPECT_EQ(answer["summary"], "Tuning the prompt");
  EXPECT_EQ(record().presentation_emotion, std::nullopt);
  EXPECT_EQ(record().presentation_summary, "Tuning the prompt");

  // A refused value changes neither store.
  EXPECT_THROW(manager->set_presentation(kSession, session::PresentationChange::set("happy"),
                                         session::PresentationChange::keep()),
               Error);
  EXPECT_EQ(record().presentation_summary, "Tuning the prompt");
}

}  // namespace
}  // namespace orvex::codex
