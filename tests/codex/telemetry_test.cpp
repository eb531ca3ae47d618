// Turn telemetry: which notifications count as output and usage, how the streaming time adds
// up, and the usage record a finished turn becomes, priced from the price table or from the
// credential proxy's receipts and stored in the usage ledger.
#include "codex/telemetry.h"

#include <gtest/gtest.h>

#include "pump_fixture.h"

namespace orvex::codex {
namespace {

using nlohmann::json;

TEST(Telemetry, OutputDeltasAreNamedStreamPiecesWithText) {
  struct Case {
    const char* method;
    json params;
    bool delta;
  };
  // Two things have to hold: a known method name, in any letter case, and a non-empty string under
  // "delta". An empty string, a number, another key or array params give false without throwing.
  // Reasoning and command output are streamed text too, yet they do not count as output.
  const Case cases[] = {
      {"item/agentMessage/delta", {{"delta", "x"}}, true},
      {"ITEM/AGENTMESSAGE/DELTA", {{"delta", "x"}}, true},
      {"codex/event/agent_message/delta", {{"delta", "x"}}, true},
      {"response/output_text/delta", {{"delta", "x"}}, true},
      {"item/outputText/delta", {{"delta", "x"}}, true},
      {"item/agentMessage/delta", {{"delta", ""}}, false},
      {"item/agentMessage/delta", {{"delta", 5}}, false},
      {"item/agentMessage/delta", {{"text", "x"}}, false},
      {"item/agentMessage/delta", json::array({"x"}), false},
      {"item/reasoning/delta", {{"delta", "x"}}, false},
      {"item/commandExecution/outputDelta", {{"delta", "x"}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_output_delta(c.method, c.params), c.delta) << c.method << " " << c.params.dump();
  }
}

// Within a place each count has several spellings, tried in a fixed order, and the first one
// holding a 64-bit integer decides. For output "5" (a string) and 1.5 are skipped, 4 is taken and
// 8 is not reached. 9223372036854775808 is one more than the largest signed 64-bit value, so the
// next spelling supplies 3. An input count of -3 does decide, but as absent, so the 9 after it is
// not used.
TEST(Telemetry, UsageIsTakenFromTheFirstPlaceWithAnOutputCount) {
  struct Case {
    const char* name;
    json params;
    std::optional<TurnUsage> usage;
  };
  // The arguments follow the field order of TurnUsage: input, cached, cache write, reasoning,
  // output. Only the output count is not optional, because a place without one is no usage report.
  const auto counts = [](std::optional<std::int64_t> in, std::optional<std::int64_t> cached,
                         std::optional<std::int64_t> cache_write, std::optional<std::int64_t> reasoning,
                         std::int64_t out) { return TurnUsage{in, cached, cache_write, reasoning, out}; };
  // Places are not merged. When lastUsage has output -1 and input 4, the whole place is passed
  // over: the result is output 7 from "usage" with no input count. The order of places is the
  // function's own, not that of the JSON text: turn.usage wins although "usage" is written before
  // it.
  const Case cases[] = {
      {"camel case under tokenUsage.last",
       json::parse(R"({"tokenUsage":{"last":{"inputTokens":12,"outputTokens":34,"cachedInputTokens":5}}})"),
       counts(12, 5, {}, {}, 34)},
      {"prompt and completion names",
       json::parse(R"({"usage":{"prompt_tokens":3,"completion_tokens":0}})"), counts(3, {}, {}, {}, 0)},
      {"a place without an output count is passed over",
       json::parse(R"({"lastUsage":{"input_tokens":1},"lastTokenUsage":{"output_tokens":2}})"),
       counts({}, {}, {}, {}, 2)},
      {"a negative output count makes the place unusable",
       json::parse(R"({"lastUsage":{"output_tokens":-1,"input_tokens":4},"usage":{"outputTokens":7}})"),
       counts({}, {}, {}, {}, 7)},
      {"earlier places win over later ones",
       json::parse(R"({"usage":{"output_tokens":9},"turn":{"usage":{"output_tokens":5,"cache_creation_input_tokens":2}}})"),
       counts({}, {}, 2, {}, 5)},
      {"the first integer spelling decides, others are skipped",
       json::parse(R"({"usage":{"output_tokens":"5","outputTokens":1.5,"completion_tokens":4,"completionTokens":8}})"),
       counts({}, {}, {}, {}, 4)},
      {"a count beyond 64 bits is skipped",
       json::parse(R"({"usage":{"output_tokens":9223372036854775808,"outputTokens":3}})"), counts({}, {}, {}, {}, 3)},
      {"a negative count other than output is absent and decides",
       json::parse(R"({"usage":{"output_tokens":1,"input_tokens":-3,"inputTokens":9}})"), counts({}, {}, {}, {}, 1)},
      {"reasoning inside the output details",
       json::parse(R"({"usage":{"output_tokens":10,"outputTokensDetails":{"reasoningTokens":6}}})"),
       counts({}, {}, {}, 6, 10)},
      {"the first details member decides",
       json::parse(R"({"usage":{"output_tokens":10,"output_tokens_details":{},"outputTokensDetails":{"reasoning_tokens":6}}})"),
       counts({}, {}, {}, {}, 10)},
      {"no output count anywhere", json::parse(R"({"usage":{"input_tokens":3},"tokenUsage":{"last":7}})"),
       std::nullopt},
      {"not an object", json("usage"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_turn_usage(c.params), c.usage) << c.name;
  }
}

class TrackingTest : public ::testing::Test {
 protected:
  static constexpr const char* kSession = "s1";
  // A fixed start in milliseconds; events pass their time in, so no test in this fixture depends
  // on the clock.
  static constexpr std::int64_t kStart = 1'790'000'000'000;

  PerformanceTrackers trackers;
  session::SessionPersistence no_runtime;
  // Declared after the trackers and the persistence because it is built from them. It works on the
  // same trackers, which is why tracker() shows what an event changed. The null receipts suffice
  // as the tracked provider is not the cloud.
  TelemetrySinks sinks{trackers, no_runtime, nullptr};

  TrackingTest() { trackers.map[kSession] = make_turn_tracker("openrouter", "openai/gpt-5.6-luna", kStart); }

  void at(std::int64_t offset_ms, const std::string& method, const json& params = {{"delta", "x"}}) {
    track_performance_event(sinks, kSession, method, params, kStart + offset_ms);
  }
  // Throws once the turn has ended, as the end removes the tracker; tests look at the map itself
  // after that.
  const TurnPerformanceTracker& tracker() const { return trackers.map.at(kSession); }
};

TEST_F(TrackingTest, StreamingTimeAddsOnlyGapsOfOneToTwoThousandMilliseconds) {
  at(0, "item/agentMessage/delta");
  at(500, "item/agentMessage/delta");
  at(500, "item/agentMessage/delta");  // the same millisecond adds nothing
  at(3000, "item/agentMessage/delta");  // after a pause of 2500 ms
  at(3500, "item/agentMessage/delta");
  at(3600, "item/agentMessage/delta", {{"delta", ""}});  // no text: not output
  at(3700, "turn/started", {{"delta", "x"}});
  // The gaps are 500, 0, 2500 and 500 ms. The long pause adds nothing but still moves the last
  // output to 3000, so the next gap counts again: 500 + 500 = 1000.
  EXPECT_EQ(tracker().streaming_ms, 1000);
  EXPECT_EQ(tracker().first_output_at_ms, kStart);
  // The events at 3600 and 3700 are not output, one for its empty text and the other for its
  // method, so neither moves this time.
  EXPECT_EQ(tracker().last_output_at_ms, kStart + 3500);
}

TEST_F(TrackingTest, TheLatestUsageReportReplacesTheEarlierOneAndTheTurnEndFinalizes) {
  const json first = {{"tokenUsage", {{"last", {{"outputTokens", 10}}}}}};
  at(0, "thread/tokenUsage/updated", first);
  // The method is matched whatever its letter case, as this spelling shows.
  at(10, "thread/TOKENUSAGE/updated", {{"tokenUsage", {{"last", {{"outputTokens", 4}}}}}});
  EXPECT_EQ(tracker().usage->output_tokens, 4);  // replaced, not summed
  // A method that does not mention usage carries none into the tracker.
  at(20, "item/completed", {{"usage", {{"output_tokens", 99}}}});
  EXPECT_EQ(tracker().usage->output_tokens, 4);

  at(30, "turn/completed", {{"turn", {{"id", "t"}}}});
  EXPECT_FALSE(trackers.map.contains(kSession));
  // Without a tracker nothing is measured and nothing is created.
  at(40, "item/agentMessage/delta");
  // The empty braces make a JSON null, not an object, so the end of an untracked turn has to get
  // by without a turn to read.
  at(50, "turn/completed", {});
  EXPECT_TRUE(trackers.map.empty());
}

TEST(Telemetry, TheUsageRecordCarriesTimingRatesAndTokens) {
  TurnPerformanceTracker tracker = make_turn_tracker("openrouter", "openai/gpt-5.6-luna", 1000);
  EXPECT_TRUE(tracker.turn_id.starts_with("pending-"));
  // Eight characters of "pending-" and 32 of a generated id. The request id is generated
  // separately, so neither can be derived from the other.
  EXPECT_EQ(tracker.turn_id.size(), 8u + 32u);
  EXPECT_EQ(tracker.request_id.size(), 32u);
  EXPECT_NE(tracker.turn_id.substr(8), tracker.request_id);

  tracker.turn_id = "turn-9";
  // This lies 100 ms before the start at 1000, and the time to first token is held at 0 rather
  // than becoming -100.
  tracker.first_output_at_ms = 900;  // the first delta came before the turn/start answer
  tracker.last_output_at_ms = 5000;
  tracker.streaming_ms = 2000;
  tracker.usage = TurnUsage{120, 20, 10, 7, 100};
  usage::UsageRecord record = turn_usage_record(tracker, "s1", "completed", 6000, {});
  EXPECT_EQ(record.id, "perf:openrouter:turn-9");
  EXPECT_EQ(record.run_id, "turn-9");
  // The record carries the turn's id here, not the request id generated for the tracker.
  EXPECT_EQ(record.request_id, "turn-9");
  EXPECT_EQ(record.session_id, "s1");
  EXPECT_EQ(record.status, "completed");
  EXPECT_EQ(record.started_at_ms, 1000);
  EXPECT_EQ(record.completed_at_ms, 6000);
  EXPECT_EQ(record.ttft_ms, 0.0);
  EXPECT_EQ(record.observed_output_tps, 50.0);    // 100 tokens over 2 s of streaming
  EXPECT_EQ(record.end_to_end_output_tps, 20.0);  // 100 tokens over 5 s from start to end
  EXPECT_EQ(record.measurement_kind, usage::MeasurementKind::ObservedStream);
  EXPECT_EQ(record.input_tokens, 120);
  EXPECT_EQ(record.cached_input_tokens, 20);
  EXPECT_EQ(record.cache_write_tokens, 10);
  EXPECT_EQ(record.reasoning_tokens, 7);
  EXPECT_EQ(record.output_tokens, 100);
  EXPECT_EQ(record.source, "codex_app_server");

  // No output: no output count and no rates, the input still counted.
  tracker.usage = TurnUsage{3, {}, {}, {}, 0};
  // With neither streaming time nor output tokens there is nothing to divide, so the rates are
  // absent instead of zero, and the measurement is no longer marked as an observed stream.
  tracker.streaming_ms = 0;
  record = turn_usage_record(tracker, "s1", "failed", 6000, {});
  EXPECT_EQ(record.output_tokens, std::nullopt);
  EXPECT_EQ(record.input_tokens, 3);
  EXPECT_EQ(record.observed_output_tps, std::nullopt);
  EXPECT_EQ(record.end_to_end_output_tps, std::nullopt);
  EXPECT_EQ(record.measurement_kind, usage::MeasurementKind::EndToEnd);

  // No output at all: no time to first token.
  tracker.first_output_at_ms.reset();
  // Until here the first output time was still set, so this shows that the missing time alone
  // removes the figure.
  EXPECT_EQ(turn_usage_record(tracker, "s1", "failed", 6000, {}).ttft_ms, std::nullopt);
}

TEST(Telemetry, TheCostComesFromTheCloudsReceiptsElseThePriceTable) {
  struct Case {
    const char* provider;
    const char* model;
    std::vector<std::optional<double>> receipts;
    std::optional<double> billed;
    std::optional<double> estimated;
    usage::CostSource source;
  };
  // 7 plain input tokens at $0.2/M, 5 cached at $0.02/M, 34 output at $1.2/M.
  const double luna = (7 * 0.2 + 5 * 0.02 + 34 * 1.2) / 1e6;
  // The 12 input tokens include the 5 cached ones, which leaves 7 at the full price: 1.4 + 0.1 +
  // 40.8 = 42.3 millionths of a dollar. Provider and model match in any letter case. Receipts
  // without a cost are left out of the sum, 0.25 + 0.5 = 0.75. If no receipt has a cost, a cloud
  // turn gets no cost at all, even though the table has a price for its model.
  const Case cases[] = {
      {"openrouter", "openai/gpt-5.6-luna", {}, std::nullopt, luna, usage::CostSource::TariffEstimate},
      {"OpenRouter", "OPENAI/gpt-5.6-luna", {}, std::nullopt, luna, usage::CostSource::TariffEstimate},
      {"orvex-cloud", "openai/gpt-5.6-luna", {0.25, std::nullopt, 0.5}, 0.75, std::nullopt,
       usage::CostSource::OrvexCloud},
      {"orvex-cloud", "openai/gpt-5.6-luna", {std::nullopt}, std::nullopt, std::nullopt, usage::CostSource::None},
      {"custom", "local-model", {}, std::nullopt, std::nullopt, usage::CostSource::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.model);
    TurnPerformanceTracker tracker = make_turn_tracker(c.provider, c.model, 1'790'000'000'000);
    tracker.usage = TurnUsage{12, 5, {}, {}, 34};
    const usage::UsageRecord record = turn_usage_record(tracker, "s1", "completed", 1'790'000'001'000, c.receipts);
    EXPECT_EQ(record.billed_cost_usd, c.billed);
    // An assertion that stops the test, because the check below reads the optional's value.
    ASSERT_EQ(record.estimated_cost_usd.has_value(), c.estimated.has_value());
    if (c.estimated) {
      // A tolerance is needed because adding the same products in another order can change the
      // last digits; the billed sum above is exact in binary and is compared directly.
      EXPECT_NEAR(*record.estimated_cost_usd, *c.estimated, 1e-15);
    }
    EXPECT_EQ(record.cost_source, c.source);
  }
  // Before the price is in force there is no estimate.
  TurnPerformanceTracker early = make_turn_tracker("openrouter", "openai/gpt-5.6-luna", 0);
  // The same tokens that had an estimate above, so only the turn's time can be the reason there is
  // none now.
  early.usage = TurnUsage{12, 5, {}, {}, 34};
  EXPECT_EQ(turn_usage_record(early, "s1", "completed", 1000, {}).estimated_cost_usd, std::nullopt);
}

// Finalizing against a real database: one row per turn, receipts drained only for the cloud.
class FinalizeTest : public test::PumpTest {
 protected:
  // Works only while the turn is tracked: before track_turn or after the turn's end the lookup
  // throws.
  std::string request_id() const { return manager->performance_trackers()->map.at(kSession).request_id; }
  // Built from the manager's own trackers and the real store, so an event passed in here changes
  // what the manager sees.
  TelemetrySinks sinks() const { return TelemetrySinks{*manager->performance_trackers(), core, receipts.get()}; }
};

TEST_F(FinalizeTest, EachTurnBecomesOneStoredRecord) {
  conversation("running", session::SessionStatus::Ready, "turn-1");

  track_turn("turn-1", "orvex-cloud");
  // Receipts are filed under the session and the tracker's request id, so they have to be added
  // after tracking begins and before the end removes the tracker.
  receipts->costs[std::string(kSession) + "/" + request_id()] = {0.25, std::nullopt, 0.5};
  track_performance_event(sinks(), kSession, "thread/tokenUsage/updated",
                          {{"tokenUsage", {{"last", {{"inputTokens", 12}, {"outputTokens", 34}}}}}},
                          time::now_millis());
  track_performance_event(sinks(), kSession, "turn/completed", {{"turn", {{"id", "turn-1"}}}}, time::now_millis());
  // A second end of the same turn finds no tracker and writes nothing.
  finalize_performance_tracker(sinks(), kSession, "interrupted");

  track_turn("turn-2", "openrouter");
  // This turn reported no usage and is ended directly, yet it still gets a row, with the cost
  // source "none".
  finalize_performance_tracker(sinks(), kSession, "interrupted");

  const auto rows = usage_rows();
  ASSERT_EQ(rows.size(), 2u);
  const json& cloud = rows.at("perf:orvex-cloud:turn-1");
  EXPECT_EQ(cloud["status"], "completed");
  EXPECT_EQ(cloud["run_id"], "turn-1");  // the run exists; turn-2 names none and is stored without
  EXPECT_EQ(cloud["cost_source"], "orvex_cloud");
  EXPECT_EQ(cloud["billed_cost_usd"], 0.75);
  EXPECT_EQ(cloud["output_tokens"], 34);
  const json& routed = rows.at("perf:openrouter:turn-2");
  EXPECT_EQ(routed["status"], "interrupted");
  EXPECT_EQ(routed["run_id"], nullptr);
  EXPECT_EQ(routed["cost_source"], "none");
  // Receipts were asked for once, for the cloud turn only.
  EXPECT_EQ(receipts->drained.size(), 1u);
  // The entry is gone, so the drain asked with the very key made from the tracker's request id.
  EXPECT_TRUE(receipts->costs.empty());
}

// A short turn can end before the thread that started it has read the agent's answer to
// turn/start; the record is filed under the turn its end names, not the provisional id.
TEST_F(FinalizeTest, ATurnThatEndsBeforeItsStartIsAnsweredIsFiledUnderItsOwnId) {
  conversation("running", session::SessionStatus::Ready, "turn-7");
  {
    // The tracker is inserted by hand, under the map's mutex, so that it keeps its provisional
    // "pending-" id; track_turn would be given the turn's id.
    std::lock_guard lock(manager->performance_trackers()->mutex);
    manager->performance_trackers()->map[kSession] =
        make_turn_tracker("openrouter", "openai/gpt-5.6-luna", time::now_millis());
  }
  track_performance_event(sinks(), kSession, "thread/tokenUsage/updated",
                          {{"tokenUsage", {{"last", {{"inputTokens", 120}, {"outputTokens", 8}}}}}},
                          time::now_millis());
  // The id in this notification replaces the provisional one before the record is made.
  track_performance_event(sinks(), kSession, "turn/completed", {{"turn", {{"id", "turn-7"}}}}, time::now_millis());

  const auto rows = usage_rows();
  ASSERT_EQ(rows.size(), 1u) << json(rows).dump();
  const json& row = rows.begin()->second;
  EXPECT_EQ(row["id"], "perf:openrouter:turn-7");
  // The run is linked because it exists under this id; a provisional id would match no run.
  EXPECT_EQ(row["run_id"], "turn-7");
  // The usage came in while the id was still provisional and is kept when the id changes.
  EXPECT_EQ(row["input_tokens"], 120);
}

}  // namespace
}  // namespace orvex::codex
