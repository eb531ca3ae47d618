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
  std::vector<std::pair<bool, nlohmann::json>> received;

  Responder::Sink sink() {
    return [this](bool ok, nlohmann::json value) {
      std::lock_guard lock(mutex);
      received.emplace_back(ok, std::move(value));
    };
  }
};

TEST(Responder, FirstAnswerWinsAcrossCopies) {
  Answers answers;
  {
    Responder responder("core_diagnostics", answers.sink());
    Responder copy = responder;
    EXPECT_FALSE(copy.answered());
    copy.resolve({{"schemaVersion", 19}});
    responder.reject("late");
    EXPECT_TRUE(responder.answered());
  }
  ASSERT_EQ(answers.received.size(), 1u);
  EXPECT_TRUE(answers.received[0].first);
  EXPECT_EQ(answers.received[0].second["schemaVersion"], 19);
}

TEST(Responder, AnUnansweredCallIsRejectedWhenTheLastCopyGoes) {
  Answers answers;
  {
    Responder responder("data_counts", answers.sink());
    PageCall call{"data_counts", nlohmann::json::object(), responder};
  }
  ASSERT_EQ(answers.received.size(), 1u);
  EXPECT_FALSE(answers.received[0].first);
  EXPECT_EQ(answers.received[0].second, "Command data_counts ended without an answer");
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
  EXPECT_EQ(answers.received.size(), 1u);
}

TEST(PageCall, UnknownCommandText) { EXPECT_EQ(unknown_command("nope"), "Command nope not found"); }

}  // namespace
}  // namespace orvex::shell
