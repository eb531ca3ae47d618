// The state-batch and terminal events of hosted VASK runs, appended to a real run store.
#include "optimizers/hosted_vask/state_events.h"

#include "optimizers/runs_fixture.h"
#include "support/errors.h"

namespace orvex::optimizers::hosted_vask {
namespace {

using nlohmann::json;

// Stores a running ro-ro run at a chosen cursor, then reads back through events_after and get_run
// what append_state_batch and append_terminal left behind. Both calls are given just the service
// and a run id, so the run has to be persisted first. A state batch advances the cursor and leaves
// the run's status alone, while a terminal event also settles the status and finish time. The
// expected numbers all follow from the stored cursor.
class HostedVaskEventsTest : public RunsTest {
 protected:
  // A running ro-ro run whose cursor stands at `cursor`.
  void store_run(const std::string& id, std::uint64_t cursor) {
    OptimizerRunRecord run = plain(id, "ro-ro");
    run.status = "running";
    run.cursor_seq = cursor;
    service_.persist_run(run);
  }
};

TEST_F(HostedVaskEventsTest, StateBatchFollowsTheCursorAndKeepsOnlyTheSlices) {
  store_run("v1", 41);
  // The "run" key must not reach the snapshot, which ends up holding "slices" and the status
  // passed as the last argument.
  append_state_batch(service_, "v1", json{{"slices", {{"board", {{"cells", 3}}}}}, {"run", "extra"}}, "running");
  // A batch without "slices" is still stored, with an empty object in their place.
  append_state_batch(service_, "v1", json{{"other", 1}}, "succeeded");

  std::vector<OptimizerEventEnvelope> stored = service_.events_after("v1", 0, std::nullopt);
  ASSERT_EQ(stored.size(), 2u);
  // The cursor stood at 41, so the first batch takes 42 and the second 43. The event id is built
  // from the same number.
  EXPECT_EQ(stored[0].sequence_number, 42u);
  EXPECT_EQ(stored[0].event_id, "v1:state:42");
  EXPECT_EQ(stored[0].event_type, "goex.state.batch.updated");
  EXPECT_EQ(stored[0].algorithm_id, "ro-ro");
  EXPECT_EQ(stored[0].level, "info");
  EXPECT_EQ(stored[0].delta, json::object());
  EXPECT_EQ(stored[0].snapshot, (json{{"slices", {{"board", {{"cells", 3}}}}}, {"status", "running"}}));
  EXPECT_EQ(stored[0].raw, (json{{"source", "zazeveridu-vize-state-batch"}}));
  EXPECT_FALSE(stored[0].item || stored[0].usage_delta || stored[0].error);
  EXPECT_EQ(stored[1].event_id, "v1:state:43");
  EXPECT_EQ(stored[1].snapshot, (json{{"slices", json::object()}, {"status", "succeeded"}}));

  OptimizerRunRecord run = service_.get_run("v1");
  // The service's word for its ending only reports: the run's status keeps to the application's
  // own words until its ending is stored.
  EXPECT_EQ(run.status, "running");
  // Two batches moved the cursor from 41 to 43; the next event would take 44.
  EXPECT_EQ(run.cursor_seq, 43u);
}

TEST_F(HostedVaskEventsTest, TerminalEventsEndTheRunOnce) {
  struct Case {
    std::string status;
    std::optional<std::string> message;
    std::string type;
    std::string level;
    std::string run_status;
  };
  // The last row passes a word that is not one of the run's endings: "succeeded" ends the run as
  // failed, yet without a message the event stays at level info and carries no error. The event id
  // and delta still keep the word as it was passed.
  const std::vector<Case> cases = {
      {"completed", std::nullopt, "optimizer.run.completed", "info", "completed"},
      {"failed", "quota exceeded", "optimizer.run.failed", "error", "failed"},
      {"cancelled", std::nullopt, "optimizer.run.cancelled", "info", "cancelled"},
      {"succeeded", std::nullopt, "optimizer.run.failed", "info", "failed"},
  };
  for (const Case& c : cases) {
    const std::string id = "t-" + c.status;
    // Each case gets its own run, so an ending already stored for one status cannot affect the
    // next.
    store_run(id, 5);
    append_terminal(service_, id, c.status, c.message);
    append_terminal(service_, id, c.status, c.message);  // the same id: stored once

    std::vector<OptimizerEventEnvelope> stored = service_.events_after(id, 0, std::nullopt);
    ASSERT_EQ(stored.size(), 1u) << c.status;
    EXPECT_EQ(stored[0].event_id, id + ":terminal:" + c.status);
    EXPECT_EQ(stored[0].sequence_number, 6u);
    EXPECT_EQ(stored[0].event_type, c.type);
    EXPECT_EQ(stored[0].level, c.level);
    EXPECT_EQ(stored[0].delta, (json{{"status", c.status}}));
    EXPECT_EQ(stored[0].error, c.message ? std::optional<json>(json{{"message", *c.message}}) : std::nullopt);
    EXPECT_EQ(stored[0].raw, (json{{"source", "zazeveridu-vize"}}));
    EXPECT_FALSE(stored[0].snapshot);
    OptimizerRunRecord run = service_.get_run(id);
    EXPECT_EQ(run.status, c.run_status) << c.status;
    EXPECT_TRUE(run.finished_at) << c.status;
  }

  EXPECT_EQ(test::error_message([&] { append_terminal(service_, "missing", "completed", std::nullopt); }),
            "optimizer run not found");
  EXPECT_EQ(test::error_message([&] { append_state_batch(service_, "missing", json::object(), "running"); }),
            "optimizer run not found");
}

}  // namespace
}  // namespace orvex::optimizers::hosted_vask
