// Event pages: contiguity against the caller's cursor, renumbering after the run's cursor, the
// source number kept in "raw", and a cursor that moves only after a successful append.
#include "optimizers/runs/ingest.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "support/errors.h"

namespace orvex::optimizers {
namespace {

using nlohmann::json;

// The run store as the ingestion sees it: one run, every call recorded.
class RecordingAppender : public EventAppender {
 public:
  OptimizerRunRecord run;
  int gets = 0;
  std::vector<std::vector<OptimizerEventEnvelope>> appends;
  bool fail_append = false;

  RecordingAppender() {
    run.id = "r";
    run.algorithm_id = "ro-ro";
    run.cursor_seq = 40;
  }
  OptimizerRunRecord get(const std::string& run_id) override {
    ++gets;
    if (run_id != run.id) throw Error("optimizer run not found");
    return run;
  }
  // A refused append throws before it is recorded, so appends lists successful calls alone. The
  // stored run never changes here: its cursor_seq stays 40 however many events arrive.
  OptimizerRunRecord append_events(const std::string&, const std::vector<OptimizerEventEnvelope>& events) override {
    if (fail_append) throw Error("database is locked");
    appends.push_back(events);
    return run;
  }
};

// The number is taken as json so that a case can pass 5.0 or "5" in place of an integer. With a
// null algorithm the key is left out altogether, and such an event is accepted under the algorithm
// the caller expects.
json event(json seq, const char* run = "r", const char* algorithm = nullptr) {
  json e = {{"schema_version", "optimizer_event.v1"}, {"sequence_number", std::move(seq)}, {"optimizer_run_id", run}, {"type", "t"}};
  if (algorithm) e["algorithm_id"] = algorithm;
  return e;
}

// An empty list still yields an "events" array, which differs from a page lacking the key: the
// first is accepted, the second refused.
json page(std::vector<json> events, const char* run = "r") { return json{{"run_id", run}, {"events", events}}; }

TEST(IngestTest, RenumbersAfterTheRunsCursorAndMovesTheSourceCursor) {
  RecordingAppender store;
  // Two cursors are in play: this one counts in the source's numbers and stands at 4, while the
  // run's own cursor_seq stands at 40.
  std::uint64_t cursor = 4;
  EXPECT_EQ(ingest_event_page(store, "r", page({event(5), event(6), event(7)}), "ro-ro", cursor), 3u);
  EXPECT_EQ(cursor, 7u);
  ASSERT_EQ(store.appends.size(), 1u);
  const auto& appended = store.appends[0];
  ASSERT_EQ(appended.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Source numbers 5, 6, 7 become 41, 42, 43, continuing from the run's cursor of 40. The old
    // number survives in raw, so an event can still be traced to its source.
    EXPECT_EQ(appended[i].sequence_number, 41 + i);
    EXPECT_EQ(appended[i].raw["sourceSequenceNumber"], 5 + i);
    EXPECT_EQ(appended[i].optimizer_run_id, "r");
  }
}

TEST(IngestTest, RefusedPagesAppendNothingAndKeepTheCursor) {
  struct Case {
    std::string what;
    json page;
    std::string algorithm;
    std::string error;
  };
  // With the cursor at 4 a page must begin at 5 and rise by one. [6, 7] fails at its first number,
  // and [5, 5] at its second, where 6 was due. A number of the wrong json type counts as omitted,
  // even 5.0.
  const std::vector<Case> cases = {
      {"gap", page({event(6), event(7)}), "ro-ro", "optimizer event endpoint returned a sequence gap after 4: [6, 7]"},
      {"repeat", page({event(5), event(5)}), "ro-ro", "optimizer event endpoint returned a sequence gap after 4: [5, 5]"},
      {"float", page({event(5.0)}), "ro-ro", "optimizer event omitted sequence_number"},
      {"text", page({event("5")}), "ro-ro", "optimizer event omitted sequence_number"},
      {"other run's page", page({event(5)}, "R"), "ro-ro", "optimizer event page run_id did not match r"},
      {"no run id", json{{"events", json::array()}}, "ro-ro", "optimizer event page run_id did not match r"},
      {"no events", json{{"run_id", "r"}}, "ro-ro", "optimizer event page omitted events"},
      {"event of another run", page({event(5, "q")}), "ro-ro", "optimizer event q:5 belongs to q, not r"},
      {"vask under gepa", page({event(5, "r", "vask")}), "gepa", "optimizer event r:5 has algorithm_id ro-ro, expected gepa"},
      {"dropped by normalize", page({json{{"sequence_number", 5}}}), "ro-ro", "optimizer event page dropped 1 events during normalize"},
  };
  for (const Case& c : cases) {
    // A fresh store and cursor for each case keep one refusal from hiding the effects of another.
    RecordingAppender store;
    std::uint64_t cursor = 4;
    EXPECT_EQ(test::error_message([&] { ingest_event_page(store, "r", c.page, c.algorithm, cursor); }), c.error) << c.what;
    EXPECT_TRUE(store.appends.empty()) << c.what;
    EXPECT_EQ(cursor, 4u) << c.what;
  }
  // The "vask" event refused above under gepa passes when ro-ro is expected, because the name is
  // read as ro-ro before the comparison.
  RecordingAppender store;
  std::uint64_t cursor = 4;
  EXPECT_EQ(ingest_event_page(store, "r", page({event(5, "r", "vask")}), "ro-ro", cursor), 1u);
}

TEST(IngestTest, EmptyPageReadsNothingAndAFailedAppendCanBeRetried) {
  RecordingAppender store;
  std::uint64_t cursor = 4;
  EXPECT_EQ(ingest_event_page(store, "r", page({}), "ro-ro", cursor), 0u);
  // With no events to number, the run's cursor is not needed, so the store is not even asked for
  // the run.
  EXPECT_EQ(store.gets, 0);
  EXPECT_EQ(cursor, 4u);

  // Page and event both name "missing", so the run id checks pass and the error comes from the
  // store's own lookup.
  EXPECT_EQ(test::error_message([&] { ingest_event_page(store, "missing", page({event(5)}, "missing"), "ro-ro", cursor); }),
            "optimizer run not found");

  // The cursor must stay at 4 when the append throws. Had it moved to 5, sending the same page
  // again would be refused as a sequence gap and event 5 would be lost.
  store.fail_append = true;
  EXPECT_EQ(test::error_message([&] { ingest_event_page(store, "r", page({event(5)}), "ro-ro", cursor); }), "database is locked");
  EXPECT_EQ(cursor, 4u);
  store.fail_append = false;
  EXPECT_EQ(ingest_event_page(store, "r", page({event(5)}), "ro-ro", cursor), 1u);
  EXPECT_EQ(cursor, 5u);
}

TEST(IngestTest, RemapOfAnEmptyListKeepsTheCursor) {
  // With no event to take a number from, the source cursor 7 comes back unchanged, not the 10
  // passed beside it.
  auto [envelopes, last] = remap_page_events({}, "r", "gepa", 10, 7);
  EXPECT_TRUE(envelopes.empty());
  EXPECT_EQ(last, 7u);
}

}  // namespace
}  // namespace orvex::optimizers
