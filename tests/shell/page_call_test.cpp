/*
 * Checks that a call from the page gets exactly one answer, however many copies of its Responder
 * exist. The Responder tests hand over a sink, answer through the Responder or let it go, and then
 * look at what the sink collected as pairs of success flag and JSON text.
 */
#include "shell/page_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace orvex::shell {
namespace {

struct Answers {
  std::mutex mutex;
  std::vector<std::pair<bool, std::string>> received;

  // The sink captures this, so the Answers object must outlive each Responder copy; the tests
  // declare it first. The lock is needed because the sink may be called from another thread.
  Responder::Sink sink() {
    return [this](bool ok, std::string text) {
      std::lock_guard lock(mutex);
      received.emplace_back(ok, std::move(text));
    };
  }
};

TEST(Responder, FirstAnswerWinsAcrossCopies) {
  Answers answers;
  {
    Responder responder("core_diagnostics", answers.sink());
    Responder copy = responder;
    EXPECT_FALSE(copy.answered());
    // The ratio 0.50 would come back as 0.5 if the text were parsed and written again.
    copy.resolve_json_text(R"({"schemaVersion":19,"integrityOk":true,"ratio":0.50})");
    responder.reject("late");
    responder.resolve_json_text("{}");
    EXPECT_TRUE(responder.answered());
  }
  // JSON text goes on exactly as given.
  ASSERT_EQ(answers.received.size(), 1u);
  EXPECT_TRUE(answers.received[0].first);
  EXPECT_EQ(answers.received[0].second, R"({"schemaVersion":19,"integrityOk":true,"ratio":0.50})");
}

TEST(Responder, ValuesAreWrittenOnceAsJsonText) {
  Answers answers;
  Responder("plugin:app|name", answers.sink()).resolve({{"name", "Orvex \u00e9"}, {"scale", 2.0}});
  Responder("plugin:event|listen", answers.sink()).reject("invalid event name `a b`");
  ASSERT_EQ(answers.received.size(), 2u);
  EXPECT_EQ(answers.received[0], std::make_pair(true, std::string("{\"name\":\"Orvex \u00e9\",\"scale\":2.0}")));
  EXPECT_EQ(answers.received[1], std::make_pair(false, std::string("\"invalid event name `a b`\"")));
}

TEST(Responder, AnUnansweredCallIsRejectedWhenTheLastCopyGoes) {
  Answers answers;
  {
    Responder responder("data_counts", answers.sink());
    // The call holds its own copy, so leaving the block destroys both Responders, yet only one
    // rejection arrives.
    PageCall call{"data_counts", nlohmann::json::object(), responder};
  }
  ASSERT_EQ(answers.received.size(), 1u);
  EXPECT_FALSE(answers.received[0].first);
  EXPECT_EQ(answers.received[0].second, "\"Command data_counts ended without an answer\"");
}

TEST(Responder, AnswersRacingFromManyThreadsDeliverOnce) {
  Answers answers;
  Responder responder("race", answers.sink());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([responder, i] {
      if (i % 2) {
        responder.resolve(i);
      } else {
        responder.reject(i);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Odd threads resolve and even ones reject, so either kind may win. The joins above let this
  // line read without the lock.
  EXPECT_EQ(answers.received.size(), 1u);
}

TEST(PageCall, UnknownCommandText) { EXPECT_EQ(unknown_command("nope"), "Command nope not found"); }

}  // namespace
}  // namespace orvex::shell
