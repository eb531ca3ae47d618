// Model performance from usage rows: the session's turn samples and the per-model summaries.
#include "usage/model_performance.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/json.h"
#include "storage/storage.h"
#include "support/temp_dir.h"
#include "usage_rows.h"

namespace orvex::usage {
namespace {

using OptReal = std::optional<double>;

// The tests put usage rows straight into a temporary database and check the figures computed from
// them. A default Row is a completed streamed request of session s with ten output tokens and no
// speed, so a test sets just the fields that matter. insert writes it through conn; results are
// read by calling summaries on that connection or by running a command by name through rows. SetUp
// adds the sessions and the run that these rows refer to before any of them is inserted.
struct Row {
  std::string provider = "p";
  std::string model = "m";
  std::string kind = "observed_stream";
  std::string status = "completed";
  std::optional<std::string> session_id = "s";
  std::optional<std::string> run_id;
  std::int64_t started_at_ms = 0;
  std::int64_t completed_at_ms = 0;
  std::optional<std::int64_t> output_tokens = 10;
  OptReal ttft, observed, end_to_end;
};

class ModelPerformanceTest : public ::testing::Test {
 protected:
  // The order matters: the storage opens inside tmp, and conn and rows are built from the storage.
  // Destruction runs backwards, so the connection closes before the directory goes.
  test::TempDir tmp;
  storage::Storage storage = storage::Storage::open(tmp / "data");
  storage::Connection conn = storage::connect(storage.database.path());
  test::UsageRows rows{storage};
  // Numbers the inserted rows, giving each its own id and request id within a test.
  int next_ = 0;

  void SetUp() override {
    conn.execute_batch(
        "INSERT INTO sessions (id, title, target_json, status, created_at, updated_at) VALUES "
        "('s', 'S', '{}', 'idle', 't', 't'), ('other', 'O', '{}', 'idle', 't', 't');"
        "INSERT INTO runs (id, session_id, mode, status, created_at) VALUES ('r1', 's', 'm', 'x', 't');");
  }

  // Rows go in directly, so that values the usage writer would clean can be stored too.
  void insert(const Row& r) {
    int n = next_++;
    // The 14 placeholders are filled by position, so the column list and the arguments must change
    // together.
    conn.execute(
        "INSERT INTO usage_records (id, provider, model_id, session_id, run_id, request_id, measurement_kind, status, "
        "started_at_ms, completed_at_ms, output_tokens, ttft_ms, observed_output_tps, end_to_end_output_tps, source, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 'test', 't')",
        "id" + std::to_string(n), r.provider, r.model, r.session_id, r.run_id, "req" + std::to_string(n), r.kind,
        r.status, r.started_at_ms, r.completed_at_ms, r.output_tokens, r.ttft, r.observed, r.end_to_end);
  }
};

TEST_F(ModelPerformanceTest, TurnSamplesKeepMeasuredRequestsInTimeOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  // Rows are inserted out of order on purpose. The answer sorts by start and then by completion:
  // of the two that start at 100, the one completed at 200 precedes the one completed at 250. A
  // failed request still counts as a sample.
  insert({.run_id = "r1", .started_at_ms = 300, .completed_at_ms = 400, .observed = 30});
  insert({.status = "failed", .started_at_ms = 100, .completed_at_ms = 250, .observed = 20});
  insert({.kind = "decode", .started_at_ms = 100, .completed_at_ms = 200, .observed = 10});
  // This row and the next three each miss one condition: output tokens of zero, output tokens
  // absent, an infinite speed, and no observed speed. An end-to-end speed of 40 does not stand in
  // for the observed one here. Starting at 50, any of them let through would come first in the
  // answer.
  insert({.started_at_ms = 50, .output_tokens = 0, .observed = 5});
  insert({.started_at_ms = 50, .output_tokens = std::nullopt, .observed = 5});
  insert({.started_at_ms = 50, .observed = inf});
  insert({.started_at_ms = 50, .observed = std::nullopt, .end_to_end = 40});
  insert({.session_id = "other", .observed = 99});

  nlohmann::ordered_json page = rows.result("model_performance_turn_samples", R"({"sessionId":"s"})");
  EXPECT_EQ(json::dump_compact(page),
            R"([{"runId":null,"measurementKind":"decode","startedAtMs":100,"completedAtMs":200,"outputTps":10.0},)"
            R"({"runId":null,"measurementKind":"observed_stream","startedAtMs":100,"completedAtMs":250,"outputTps":20.0},)"
            R"({"runId":"r1","measurementKind":"observed_stream","startedAtMs":300,"completedAtMs":400,"outputTps":30.0}])");
  EXPECT_EQ(rows.mismatches("model_performance_turn_samples", page), std::vector<std::string>{});
  // An unknown session gives an empty list, not an error.
  EXPECT_EQ(json::dump_compact(rows.result("model_performance_turn_samples", R"({"sessionId":"nobody"})")), "[]");

  test::PageAnswer bad = rows.call("model_performance_turn_samples", R"({"sessionId":5})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.body, json::quote("invalid args `sessionId` for command `model_performance_turn_samples`: invalid "
                                  "type: integer `5`, expected a string"));
}

TEST_F(ModelPerformanceTest, SummariesGroupCompletedRequestsByProviderModelAndKind) {
  EXPECT_TRUE(summaries(conn).empty());
  // b/m: observed samples 1..4 with one usable ttft; completion times out of order.
  for (int i = 1; i <= 4; ++i) {
    // Only the third row has a usable ttft, so the median is 70 and the -1 values do not count.
    // The second row completes last, so the newest time has to be found by value, not by insertion
    // order.
    insert({.provider = "b", .completed_at_ms = i == 2 ? 1700000000123 : i * 1000, .ttft = i == 3 ? OptReal(70) : OptReal(-1),
            .observed = double(i)});
  }
  insert({.provider = "b", .kind = "decode", .completed_at_ms = 5000, .observed = 10});
  insert({.provider = "b", .kind = "decode", .completed_at_ms = 6000, .observed = 20});
  // An observed speed of 0 is present but unusable, and this row gets no summary. The next row has
  // no observed speed at all, so its end-to-end 40 is used.
  insert({.provider = "b", .kind = "end_to_end", .completed_at_ms = 7000, .observed = 0, .end_to_end = 40});
  insert({.provider = "b", .kind = "provider_reported", .completed_at_ms = 8000, .observed = std::nullopt,
          .end_to_end = 40});
  insert({.provider = "a", .completed_at_ms = 9000, .ttft = 50});  // only a time to first token
  // Failed requests are left out of summaries, unlike in the turn samples.
  insert({.provider = "a", .status = "failed", .completed_at_ms = 9000, .observed = 12});
  insert({.provider = "a", .model = "z", .completed_at_ms = 2000, .output_tokens = 0, .observed = 12});

  std::vector<std::string> got;
  for (const auto& s : summaries(conn)) {
    // ordered_json keeps the fields in the order they are written, which the text comparison
    // needs.
    got.push_back(json::dump_compact(nlohmann::ordered_json(s)));
  }
  // Percentiles are actual samples, not averages: speeds 1, 2, 3 and 4 give a median of 3, and 10
  // and 20 give 20. No row of provider a qualifies, and the kinds come in alphabetical order.
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"provider":"b","modelId":"m","measurementKind":"decode","sampleCount":2,"tpsP50":20.0,)"
                     R"("tpsP95":20.0,"ttftP50Ms":null,"lastObservedAt":"1970-01-01T00:00:06+00:00"})",
                     R"({"provider":"b","modelId":"m","measurementKind":"observed_stream","sampleCount":4,"tpsP50":3.0,)"
                     R"("tpsP95":4.0,"ttftP50Ms":70.0,"lastObservedAt":"2023-11-14T22:13:20.123+00:00"})",
                     R"({"provider":"b","modelId":"m","measurementKind":"provider_reported","sampleCount":1,)"
                     R"("tpsP50":40.0,"tpsP95":40.0,"ttftP50Ms":null,"lastObservedAt":"1970-01-01T00:00:08+00:00"})",
                 }));

  // The command answers the same list, as its description says.
  ASSERT_EQ(got.size(), 3u);
  nlohmann::ordered_json page = rows.result("model_performance_summary", "{}");
  // The size assertion has already ended the test if fewer than three entries exist, so the
  // indexing stays in range.
  EXPECT_EQ(json::dump_compact(page), "[" + got[0] + "," + got[1] + "," + got[2] + "]");
  EXPECT_EQ(rows.mismatches("model_performance_summary", page), std::vector<std::string>{});
}

TEST(ModelPerformanceText, KindsAndTimes) {
  EXPECT_EQ(parse_measurement_kind("decode"), MeasurementKind::Decode);
  EXPECT_EQ(parse_measurement_kind("provider_reported"), MeasurementKind::ProviderReported);
  EXPECT_EQ(parse_measurement_kind("end_to_end"), MeasurementKind::EndToEnd);
  // Matching is exact, including case, and any other text falls back to ObservedStream instead of
  // failing.
  for (const char* other : {"observed_stream", "Decode", "stream", ""}) {
    EXPECT_EQ(parse_measurement_kind(other), MeasurementKind::ObservedStream) << other;
  }
  // The fraction appears only when the milliseconds are not zero. A value too large for a date
  // gives the epoch instead of an error.
  EXPECT_EQ(rfc3339_of_millis(1700000000123), "2023-11-14T22:13:20.123+00:00");
  EXPECT_EQ(rfc3339_of_millis(1700000000000), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(rfc3339_of_millis(std::numeric_limits<std::int64_t>::max()), "1970-01-01T00:00:00+00:00");
}

}  // namespace
}  // namespace orvex::usage
