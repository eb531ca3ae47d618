// The diagnostics service with its log index process, the stand-in server: the indexer's cycle
// bringing the index up and feeding it, queries answered by the index, a killed index started
// again, clearing the index, and the journal answering while there is no index program.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "diagnostics/sidecar.h"
#include "fake_index.h"
#include "journal_fixture.h"
#include "support/eventually.h"
#include "support/files.h"

namespace orvex::diagnostics {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

std::vector<std::int64_t> event_sequences(const json& result) {
  std::vector<std::int64_t> out;
  for (const json& event : result["events"]) out.push_back(event["journal_sequence"]);
  return out;
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// A service over a fresh journal whose log index runs the stand-in server.
struct IndexedService {
  IndexedService() {
    journal.roots().env().set("ORVEX_VICTORIALOGS_BIN", test::fake_index_program().string());
    service = journal.service();
    sidecar = std::dynamic_pointer_cast<VictoriaLogsSidecar>(service->log_index());
  }
  ~IndexedService() { service->log_index()->stop(); }

  fs::path data() const { return service->root() / "victorialogs-data"; }
  pid_t pid() const { return sidecar->pid().value_or(0); }

  test::JournalFixture journal;
  std::shared_ptr<DiagnosticsService> service;
  std::shared_ptr<VictoriaLogsSidecar> sidecar;
};

TEST(LogIndexService, BringsTheIndexUpFeedsItAndLetsItAnswerQueries) {
  IndexedService s;
  ASSERT_NE(s.sidecar, nullptr) << "the service runs its own log index process";
  const std::vector<std::int64_t> seq = s.journal.put({test::correlated("tool_failed", "ses_1", "turn_1"),
                                                       test::correlated("tool_failed", "ses_2", "turn_2"),
                                                       test::diagnostic("slow_call", Severity::warn)});

  // One cycle starts the index, waits until it is ready and sends what the journal holds.
  EXPECT_EQ(s.service->index_step(), kIndexIdlePause) << "caught up after one pass";
  json status = s.service->status();
  EXPECT_EQ(status["state"], "ready");
  EXPECT_EQ(status["index_url"], s.sidecar->url().value_or("?"));
  EXPECT_EQ(status["indexed"], 3);
  EXPECT_EQ(status["index_lag"], 0);
  EXPECT_GT(status["index_bytes"], 0) << "the server's files are measured";
  EXPECT_EQ(s.service->indexer().load_cursor(), seq[2]);

  // A diagnostic journaled after the pass is not in the index yet: an answer without it shows
  // that the index, not the journal, chose what was found.
  const std::int64_t late = s.journal.put({test::correlated("tool_failed", "ses_1", "turn_9")})[0];
  json answer = s.service->query(query::parse({{"session_id", "ses_1"}}));
  EXPECT_EQ(answer["source"], "victorialogs");
  EXPECT_EQ(event_sequences(answer), std::vector<std::int64_t>{seq[0]});
  EXPECT_EQ(answer["events"][0]["turn_id"], "turn_1") << "the bodies come from the journal";

  answer = s.service->query(query::parse({{"severity", "error"}, {"code", "tool_failed"}}));
  EXPECT_EQ(event_sequences(answer), (std::vector<std::int64_t>{seq[1], seq[0]}));
  std::vector<json> searches = test::fake_index_requests(s.data(), "/select/logsql/query");
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_NE(searches[1]["body"].get<std::string>().find("limit=400"), std::string::npos) << searches[1];

  // The next cycle finds the index ready and sends only what came since.
  EXPECT_EQ(s.service->index_step(), kIndexIdlePause);
  answer = s.service->query(query::parse({{"session_id", "ses_1"}}));
  EXPECT_EQ(event_sequences(answer), (std::vector<std::int64_t>{late, seq[0]}));
  EXPECT_EQ(test::fake_index_requests(s.data(), "/insert/jsonline").size(), 2u);
}

TEST(LogIndexService, StartsAKilledIndexAnewAndKeepsFeedingIt) {
  IndexedService s;
  s.journal.put({test::diagnostic("first")});
  ASSERT_EQ(s.service->index_step(), kIndexIdlePause);
  const pid_t killed = s.pid();
  ASSERT_TRUE(process_exists(killed));

  ::kill(killed, SIGKILL);
  ASSERT_TRUE(orvex::test::eventually([&] { return s.sidecar->exited(); }));
  // Until the indexer's next cycle the reads fall back to the journal.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(s.service->query(query::parse(nullptr))["source"], "journal");
  ::testing::internal::GetCapturedStderr();

  const std::int64_t second = s.journal.put({test::diagnostic("second")})[0];
  EXPECT_EQ(s.service->index_step(), kIndexIdlePause) << "restarted after its pause, then fed";
  const pid_t respawned = s.pid();
  EXPECT_NE(respawned, killed);
  EXPECT_TRUE(process_exists(respawned));
  EXPECT_EQ(s.service->status()["state"], "ready");
  const json descriptor = json::parse(orvex::test::slurp(s.sidecar->descriptor_path()));
  EXPECT_EQ(descriptor["pid"], respawned);
  EXPECT_EQ(descriptor["url"], s.sidecar->url().value_or("?"));

  // The new server holds what the old one stored and what came while it was down.
  json answer = s.service->query(query::parse(nullptr));
  EXPECT_EQ(answer["source"], "victorialogs");
  EXPECT_EQ(answer["count"], 2);
  EXPECT_EQ(answer["events"][0]["journal_sequence"], second);
}

TEST(LogIndexService, ClearingStopsTheIndexRemovesItsFilesAndIndexesTheJournalAgain) {
  IndexedService s;
  const std::vector<std::int64_t> seq = s.journal.put({test::diagnostic("a"), test::diagnostic("b")});
  ASSERT_EQ(s.service->index_step(), kIndexIdlePause);
  const pid_t pid = s.pid();

  EXPECT_EQ(s.service->clear_index(), (json{{"cleared", true}, {"authoritative_events_retained", 2}}));
  EXPECT_FALSE(process_exists(pid));
  EXPECT_FALSE(fs::exists(s.data()));
  EXPECT_FALSE(fs::exists(s.service->indexer().cursor_path()));
  EXPECT_EQ(s.service->status()["state"], "stopped");
  EXPECT_EQ(s.service->status()["index_url"], nullptr);
  EXPECT_EQ(s.service->query(query::parse(nullptr))["source"], "journal");

  // The next cycle starts a new server and sends the whole journal again.
  ASSERT_EQ(s.service->index_step(), kIndexIdlePause);
  EXPECT_NE(s.pid(), pid);
  std::vector<json> inserts = test::fake_index_requests(s.data(), "/insert/jsonline");
  ASSERT_EQ(inserts.size(), 1u);
  EXPECT_EQ(event_sequences(s.service->query(query::parse(nullptr))), (std::vector<std::int64_t>{seq[1], seq[0]}));
}

TEST(LogIndexService, WithoutTheIndexProgramTheJournalAnswers) {
  test::JournalFixture journal;
  journal.roots().env().set("ORVEX_VICTORIALOGS_BIN", (journal.root() / "no-such-program").string());
  auto service = journal.service();
  const std::int64_t sequence = journal.put({test::diagnostic("a")})[0];

  EXPECT_EQ(service->index_step(), kFailurePause);
  json status = service->status();
  EXPECT_EQ(status["state"], "degraded");
  EXPECT_EQ(status["reason"], "binary_missing");
  EXPECT_EQ(status["indexed"], 0);
  EXPECT_EQ(status["index_lag"], 1);
  json answer = service->query(query::parse(nullptr));
  EXPECT_EQ(answer["source"], "journal");
  EXPECT_EQ(event_sequences(answer), std::vector<std::int64_t>{sequence});
}

// Runs one indexer cycle on another thread, moving `clock` on whenever the cycle waits on it
// (restart pauses, readiness probes), until the cycle returns. Waits of a second or more (the
// restart pauses) are added to `pauses`.
std::chrono::milliseconds cycle(DiagnosticsService& service, ManualClock& clock,
                                 std::vector<std::chrono::nanoseconds>& pauses) {
  std::future<std::chrono::milliseconds> step = std::async(std::launch::async, [&] { return service.index_step(); });
  while (step.wait_for(0s) != std::future_status::ready) {
    if (!clock.wait_for_waiters(1, 20ms)) continue;
    if (std::optional<std::chrono::nanoseconds> next = clock.time_to_next_deadline()) {
      if (*next >= 1s) pauses.push_back(*next);
      clock.advance(*next);
    }
  }
  return step.get();
}

TEST(LogIndexService, AnIndexThatDiesAtOnceIsGivenUpAfterTheBudgetUntilCleared) {
  test::JournalFixture journal;
  journal.roots().env().set("ORVEX_VICTORIALOGS_BIN", test::fake_index_program().string());
  journal.roots().env().set("ORVEX_FAKE_VICTORIALOGS_EXIT", "start");
  ManualClock clock;
  auto sidecar = std::make_shared<VictoriaLogsSidecar>(SidecarConfig{journal.root() / "diagnostics"}, clock);
  auto service = journal.service(sidecar);

  // Each start ends degraded: the process died, or (the test's clock running ahead of it) it
  // did not answer in time. Either is a crash, restarted within the budget.
  std::vector<std::chrono::nanoseconds> pauses;
  int starts = 0;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(cycle(*service, clock, pauses), kFailurePause);
    const std::string reason = sidecar->status().reason;
    if (reason == "restart_budget_exhausted") break;
    EXPECT_TRUE(reason == "process_exited_before_ready" || reason == "readiness_timeout") << reason;
    ++starts;
  }
  EXPECT_EQ(starts, 1 + static_cast<int>(kRestartBudget)) << "the first start, then the budget of restarts";
  EXPECT_EQ(pauses, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s}));
  EXPECT_EQ(service->status()["state"], "degraded");
  EXPECT_EQ(service->status()["reason"], "restart_budget_exhausted");

  // Later cycles start nothing (a start would record "starting" in the descriptor) and wait for
  // nothing on the clock.
  fs::remove(sidecar->descriptor_path());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(service->index_step(), kFailurePause);
    EXPECT_EQ(clock.waiters(), 0u);
  }
  EXPECT_FALSE(fs::exists(sidecar->descriptor_path()));
  EXPECT_EQ(service->status()["reason"], "restart_budget_exhausted");

  // Clearing the index gives it a fresh start.
  sidecar->clear();
  EXPECT_EQ(cycle(*service, clock, pauses), kFailurePause);
  EXPECT_TRUE(fs::exists(sidecar->descriptor_path()));
  EXPECT_NE(service->status()["reason"], "restart_budget_exhausted");
  EXPECT_EQ(pauses.size(), 5u) << "a fresh start, not a restart";
}

}  // namespace
}  // namespace orvex::diagnostics
