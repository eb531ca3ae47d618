// The read side of the service: status, the query answer with its cursor, groups and byte bound,
// the log index asked first with the journal behind it, and explanations across two hops.
#include <gtest/gtest.h>

#include <mutex>

#include "core/json.h"
#include "diagnostics/service.h"
#include "journal_fixture.h"
#include "support/errors.h"
#include "support/files.h"

namespace orvex::diagnostics {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::diagnostic;
using test::JournalFixture;

std::vector<std::int64_t> event_sequences(const json& result) {
  std::vector<std::int64_t> out;
  for (const json& event : result["events"]) out.push_back(event["journal_sequence"]);
  return out;
}

TEST(DiagnosticsStatus, ReportsThePipelineWithNeutralValuesForWhatIsMissing) {
  JournalFixture journal;
  auto service = journal.service();
  json status = service->status();
  EXPECT_EQ(status["schema"], "orvex.diagnostics-status.v1");
  EXPECT_EQ(status["state"], "stopped");
  EXPECT_EQ(status["reason"], nullptr);
  EXPECT_EQ(status["local_only"], true);
  EXPECT_EQ(status["index_url"], nullptr);
  EXPECT_EQ(status["instance"], nullptr);
  EXPECT_EQ(status["data_dir"], (journal.root() / "diagnostics").string());
  EXPECT_EQ(status["retention_days"], 7);
  EXPECT_EQ(status["journal_retention_days"], 30);
  EXPECT_EQ(status["journal_max_rows"], 200000);
  EXPECT_EQ(status["quota_bytes"], 2147483648u);
  EXPECT_EQ(status["index_bytes"], 0);
  EXPECT_EQ(status["index_lag"], 0);
  EXPECT_EQ(status["queue"], json::parse(R"({"depth":0,"capacity":10240,"enqueued":0})"));
  EXPECT_EQ(status["stored_events"], 0);
  EXPECT_EQ(status["oldest_event"], nullptr);
  for (const char* counter : {"persisted", "rejected", "write_failures", "indexed", "index_failures"}) {
    EXPECT_EQ(status[counter], 0) << counter;
  }
  EXPECT_EQ(status.size(), 21u);

  DiagnosticEvent oldest = diagnostic("a", Severity::error, 2h);
  std::vector<std::int64_t> seq = journal.put({diagnostic("b"), oldest});
  service->emit(DiagnosticInput::make(Severity::warn, "mcp", "e", "c", "m"));
  service->emit(DiagnosticInput::make(Severity::warn, "Nope", "e", "c", "m"));
  orvex::test::spit(journal.root() / "diagnostics" / "victorialogs-data" / "part" / "0001", std::string(100, 'x'));
  orvex::test::spit(journal.root() / "diagnostics" / "victorialogs-data" / "meta", std::string(20, 'x'));
  service->indexer().save_cursor(seq[0]);
  status = service->status();
  EXPECT_EQ(status["stored_events"], 2);
  EXPECT_EQ(status["oldest_event"], oldest.timestamp);
  EXPECT_EQ(status["index_lag"], seq[1] - seq[0]);
  EXPECT_EQ(status["index_bytes"], 120);
  EXPECT_EQ(status["queue"]["depth"], 1) << "status does not flush";
  EXPECT_EQ(status["queue"]["enqueued"], 1);
  EXPECT_EQ(status["rejected"], 1);

  service->indexer().save_cursor(seq[1] + 50);
  EXPECT_EQ(service->status()["index_lag"], 0) << "a cursor ahead of the journal is no negative lag";
}

TEST(DiagnosticsQuery, AnswersFromTheJournalPageByPageWithGroups) {
  JournalFixture journal;
  auto service = journal.service();
  // Five of code a, then one of code b: newest first b, a, a, a, a, a. Emitted, not yet stored.
  for (int i = 0; i < 5; ++i) {
    DiagnosticInput input = DiagnosticInput::make(i == 2 ? Severity::error : Severity::warn, "mcp",
                                                  "mcp.request.failed", "a", "a" + std::to_string(i));
    input.timestamp = test::ago(std::chrono::seconds(60 - i));
    service->emit(std::move(input));
  }
  DiagnosticInput b = DiagnosticInput::make(Severity::info, "storage", "storage.write.slow", "b", "b0");
  b.timestamp = test::ago(10s);
  service->emit(std::move(b));

  json all = service->query(query::parse(nullptr));
  EXPECT_EQ(all["schema"], "orvex.diagnostics-result.v1");
  EXPECT_EQ(all["source"], "journal");
  EXPECT_EQ(all["count"], 6) << "the read flushed what was emitted before it";
  EXPECT_EQ(all["truncated"], false);
  const std::vector<std::int64_t> seq = event_sequences(all);
  ASSERT_EQ(seq.size(), 6u);
  EXPECT_TRUE(std::is_sorted(seq.rbegin(), seq.rend()));
  EXPECT_EQ(all["cursor"], seq.back());
  ASSERT_EQ(all["groups"].size(), 2u);
  EXPECT_EQ(all["groups"][0], json::parse(R"({"code":"b","count":1,"severity":"info","component":"storage",
      "message":"b0","first_seen":")" + all["events"][0]["timestamp"].get<std::string>() + "\"}"));
  EXPECT_EQ(all["groups"][1]["count"], 5);
  EXPECT_EQ(all["groups"][1]["severity"], "error");
  EXPECT_EQ(all["groups"][1]["message"], "a4");
  EXPECT_EQ(all["groups"][1]["first_seen"], all["events"][5]["timestamp"]);
  EXPECT_EQ(all["events"][0]["journal_sequence"], seq[0]);

  // Passing the cursor back gives the next older page, until an empty one.
  json first = service->query(query::parse({{"limit", 4}}));
  EXPECT_EQ(event_sequences(first), std::vector<std::int64_t>(seq.begin(), seq.begin() + 4));
  json second = service->query(query::parse({{"limit", 4}, {"cursor", first["cursor"]}}));
  EXPECT_EQ(event_sequences(second), std::vector<std::int64_t>(seq.begin() + 4, seq.end()));
  EXPECT_EQ(second["cursor"], seq.back());
  json past = service->query(query::parse({{"limit", 4}, {"cursor", second["cursor"]}}));
  EXPECT_EQ(past["count"], 0);
  EXPECT_EQ(past["cursor"], nullptr);
  EXPECT_EQ(past["groups"], json::array());
}

TEST(DiagnosticsQuery, StopsAtTheByteBoundAndSaysSo) {
  JournalFixture journal;
  auto service = journal.service();
  // Each diagnostic's JSON is about 6 KiB: 60 of them exceed the 256 KiB answer.
  for (int i = 0; i < 60; ++i) {
    DiagnosticInput input = DiagnosticInput::make(Severity::warn, "mcp", "e", "big", "big");
    for (int k = 0; k < 3; ++k) input.details["part" + std::to_string(k)] = std::string(1900, 'a' + k);
    service->emit(std::move(input));
  }
  json answer = service->query(query::parse({{"limit", 500}}));
  EXPECT_EQ(answer["truncated"], true);
  EXPECT_LT(answer["count"], 60);
  EXPECT_GT(answer["count"], 30);
  std::size_t bytes = 0;
  for (const json& event : answer["events"]) bytes += orvex::json::dump_compact(event).size();
  EXPECT_LE(bytes, kMaxResponseBytes);
  EXPECT_EQ(answer["cursor"], answer["events"].back()["journal_sequence"]);
}

TEST(DiagnosticsQuery, ChoosesTheIndexSequencesBelowTheCursor) {
  const std::vector<std::int64_t> found = {520, 510, 499, 480};
  EXPECT_EQ(select_index_sequences(found, 500, 10), (std::vector<std::int64_t>{499, 480}));
  EXPECT_EQ(select_index_sequences(found, 500, 1), (std::vector<std::int64_t>{499}));
  EXPECT_EQ(select_index_sequences(found, std::nullopt, 3), (std::vector<std::int64_t>{520, 510, 499}));
  EXPECT_EQ(select_index_sequences(found, 480, 10), std::vector<std::int64_t>{});
}

// The log index process as the service sees it, answering as a test tells it to.
class ScriptedIndex : public LogIndex {
 public:
  IndexStatus status() const override { return {state, ""}; }
  std::optional<std::string> url() const override { return base; }
  std::vector<std::int64_t> search_sequences(const std::string& at, const DiagnosticQuery& query, std::size_t max,
                                             time::Instant) const override {
    std::lock_guard lock(mutex);
    asked.push_back({at, max});
    if (failure) throw Error(*failure);
    return found;
  }
  void clear() override {}
  IndexStatus start() override { return status(); }
  bool exited() const override { return false; }
  IndexStatus restart_with_backoff(std::stop_token) override { return status(); }
  void stop() noexcept override {}

  IndexState state = IndexState::ready;
  std::optional<std::string> base = "http://127.0.0.1:9";
  std::vector<std::int64_t> found;
  std::optional<std::string> failure;
  mutable std::mutex mutex;
  mutable std::vector<std::pair<std::string, std::size_t>> asked;
};

TEST(DiagnosticsQuery, AsksAReadyIndexAndFallsBackToTheJournal) {
  JournalFixture journal;
  auto index = std::make_shared<ScriptedIndex>();
  auto service = journal.service(index);
  std::vector<std::int64_t> seq = journal.put({diagnostic("a"), diagnostic("b"), diagnostic("c"), diagnostic("d")});

  // The index names the sequences; the journal gives the bodies, leaving out what it trimmed.
  index->found = {seq[3], seq[2], 999999, seq[0]};
  ::testing::internal::CaptureStderr();
  json answer = service->query(query::parse({{"limit", 3}, {"cursor", seq[3]}}));
  EXPECT_EQ(answer["source"], "victorialogs");
  EXPECT_EQ(event_sequences(answer), (std::vector<std::int64_t>{seq[2], seq[0]}));
  ASSERT_EQ(index->asked.size(), 1u);
  EXPECT_EQ(index->asked[0], (std::pair<std::string, std::size_t>{"http://127.0.0.1:9", 12}));

  // A ready index that finds nothing is the answer: the journal is not searched.
  index->found = {};
  answer = service->query(query::parse(nullptr));
  EXPECT_EQ(answer["source"], "victorialogs");
  EXPECT_EQ(answer["count"], 0);
  EXPECT_EQ(answer["cursor"], nullptr);

  // An index not ready, or without an address, leaves the journal to answer, silently.
  index->state = IndexState::starting;
  EXPECT_EQ(service->query(query::parse(nullptr))["source"], "journal");
  index->state = IndexState::ready;
  index->base.reset();
  EXPECT_EQ(service->query(query::parse(nullptr))["source"], "journal");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // An index that fails is reported, and the journal answers.
  index->base = "http://127.0.0.1:9";
  index->failure = "query VictoriaLogs: connection refused";
  ::testing::internal::CaptureStderr();
  answer = service->query(query::parse(nullptr));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "orvex-desktop: diagnostics index query failed: query VictoriaLogs: connection refused\n");
  EXPECT_EQ(answer["source"], "journal");
  EXPECT_EQ(answer["count"], 4);
  EXPECT_EQ(service->counters().index_failures.load(), 0u) << "a failed search is not an indexing failure";
}

TEST(DiagnosticsExplain, ReachesOneHopBeyondTheIdsAskedFor) {
  JournalFixture journal;
  auto service = journal.service();
  DiagnosticEvent both = test::correlated("container_health_failed", "ses_s", "turn_t", Severity::warn);
  DiagnosticEvent through_turn = test::correlated("mcp_request_failed", std::nullopt, "turn_t");
  through_turn.correlation.command_id = "cmd_c";
  DiagnosticEvent two_hops = diagnostic("visual_render_failed");
  two_hops.correlation.command_id = "cmd_c";
  DiagnosticEvent unrelated = test::correlated("provider_stalled", "ses_other", "turn_other");
  std::vector<std::int64_t> seq = journal.put({both, through_turn, two_hops, unrelated});

  json out = service->explain({{"session_id", "ses_s"}});
  EXPECT_EQ(out["identities"], json::parse(R"({"command_id":["cmd_c"],"session_id":["ses_s"],"turn_id":["turn_t"]})"));
  EXPECT_EQ(out["matched"], 2) << "the command id was learned in the second round; there is no third";
  EXPECT_EQ(out["evidence"][0]["journal_sequence"], seq[1]);
  EXPECT_EQ(out["evidence"][1]["journal_sequence"], seq[0]);
  EXPECT_EQ(out["cause"]["code"], "container_health_failed");

  // Asked by the turn, the command id is learned in the first round and leads to the third.
  EXPECT_EQ(service->explain({{"turn_id", "turn_t"}})["matched"], 3);
  // Each search keeps the query's limit, but the answer keeps up to 100 whatever the limit.
  EXPECT_EQ(service->explain({{"turn_id", "turn_t"}, {"limit", 1}})["matched"], 2);

  out = service->explain({{"session_id", "ses_nobody"}});
  EXPECT_EQ(out["matched"], 0);
  EXPECT_EQ(out["cause"], nullptr);

  EXPECT_EQ(orvex::test::error_message([&] { service->explain({{"severity", "error"}}); }),
            "diagnostics explain requires at least one correlation identity");
  EXPECT_EQ(orvex::test::error_message([&] { service->explain({{"sessionId", "x"}}); }),
            "diagnostic query rejects unknown field `sessionId`");
}

}  // namespace
}  // namespace orvex::diagnostics
