// The normalizer: every event shape into envelopes, and its helpers.
#include "optimizers/runs/normalize.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvex::optimizers {
namespace {

using nlohmann::json;

// Runs single events through normalize_event and compares the envelope's JSON form with what a
// table row expects. The tests build rows of this type and hand them to check one by one, so a new
// event shape needs just a new row. The tests at the end skip the table and call the sorting,
// usage, resource-reference, number and cloud-run helpers directly. The rows share constant
// inputs, which the code copies before altering, so no test depends on another having run first.
struct Case {
  std::string what;
  json event;
  // A null here means that the event must give no envelope at all. Keys left out of both this and
  // absent go unchecked.
  json expected;                      // keys of the envelope's sorted JSON form that must match
  std::vector<std::string> absent{};  // keys that must not be written
  // The run and algorithm are the caller's fallbacks, used where the event names none: a stream
  // record with sequence 9 and no run id is expected to get the event id "r1:9".
  std::string run = "r1";
  std::string algorithm = "gepa";
};

// Checks one row. With a null expectation it stops after making sure nothing came back; otherwise
// it writes the envelope to JSON and compares just the listed keys.
void check(const Case& c) {
  SCOPED_TRACE(c.what);
  std::optional<OptimizerEventEnvelope> e = normalize_event(c.event, c.run, c.algorithm);
  if (c.expected.is_null()) {
    // The streamed text is evaluated only when the expectation fails, and then e holds a value, so
    // the dereference is never reached on an empty optional.
    EXPECT_FALSE(e.has_value()) << e->serialize();
    return;
  }
  // A failed ASSERT returns from check alone, so the caller's loop still goes on to the remaining
  // rows.
  ASSERT_TRUE(e.has_value());
  json written;
  to_json(written, *e);
  EXPECT_EQ(written["schemaVersion"], "optimizer_event.v1");
  // On a non-const object, operator[] adds a null for a missing key. An expected null therefore
  // also matches a key that was not written, and a key listed here must not be listed in absent
  // too, as the lookup would have created it.
  for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(written[key], value) << key;
  for (const auto& key : c.absent) EXPECT_FALSE(written.contains(key)) << key;
}

// The sequence is text and the algorithm is padded and in capitals, so the rows using this also
// cover the conversion to 12 and "ro-ro". Its run id differs from the default "r1" to show that
// the event's own id wins.
const json kCanonical = {{"schema_version", "optimizer_event.v1"},
                         {"sequence_number", "12"},
                         {"type", "candidate.evaluated"},
                         {"optimizer_run_id", "r2"},
                         {"algorithm_id", " VASK "}};

// Takes its argument by value, so erasing the key leaves the shared constant whole for other rows.
json without(json j, const std::string& key) {
  j.erase(key);
  return j;
}

// Builds a container reference with or without its attributes. The incomplete form is the one
// is_container_resource_ref must refuse and lifting must not copy.
json container_ref(bool complete) {
  json ref = {{"schema", "orvex.resource-ref.v1"}, {"kind", "container_rollout"}, {"id", "c"}};
  if (complete) ref["attributes"] = {{"stream_id", "s"}, {"reward_url", "http://x"}};
  return ref;
}

// Covers events that carry the schema or name their own run, and payloads wrapped in an outer
// record. Inputs that give no usable sequence must yield nothing instead of an envelope numbered
// 0.
TEST(NormalizeTest, CanonicalAndWrappedEvents) {
  // The first sequence key present decides: 2.5 gives nothing although seq is 3. A negative number
  // becomes 0, and text may reach 18446744073709551615 but not one more. For a finished job, the
  // unusable usage_delta of 5 gives way to the delta, where 1.5 seconds become 1500 ms beside the
  // 10 prompt tokens, while an empty usage object stays empty. In a wrapped event the payload's 5
  // wins and the outer 41 is kept in raw as sourceSequenceNumber.
  const std::vector<Case> cases = {
      {"canonical", kCanonical,
       {{"sequenceNumber", 12}, {"optimizerRunId", "r2"}, {"algorithmId", "ro-ro"}, {"eventId", "r2:12"},
        {"occurredAt", ""}, {"delta", json::object()}, {"raw", kCanonical}, {"type", "candidate.evaluated"}},
       {"level", "item", "snapshot", "usageDelta", "artifactRefs", "error"}},
      {"algorithm not named keeps the caller's, unchanged", without(kCanonical, "algorithm_id"), {{"algorithmId", "GePa"}}, {}, "r1", "GePa"},
      {"no schema, run id and sequenceNumber", {{"optimizer_run_id", "r"}, {"sequenceNumber", 3}},
       {{"type", "optimizer.event"}, {"optimizerRunId", "r"}, {"sequenceNumber", 3}, {"eventId", "r:3"}}},
      {"negative sequence", {{"optimizer_run_id", "r"}, {"sequence_number", -4}}, {{"sequenceNumber", 0}}},
      {"fraction decides even with a good seq", {{"optimizer_run_id", "r"}, {"sequence_number", 2.5}, {"seq", 3}}, nullptr},
      {"bad text", {{"optimizer_run_id", "r"}, {"sequence_number", "2a"}}, nullptr},
      {"text overflow", {{"optimizer_run_id", "r"}, {"sequence_number", "18446744073709551616"}}, nullptr},
      {"plus sign", {{"optimizer_run_id", "r"}, {"sequence_number", "+18446744073709551615"}},
       {{"sequenceNumber", 18446744073709551615ULL}}},
      {"wrong-kind type with a schema", {{"schema_version", "optimizer_event.v9"}, {"seq", 1}, {"type", 7}, {"event_type", "x"}},
       {{"type", "optimizer.event"}, {"sequenceNumber", 1}}},
      {"state transition gets a status", {{"schema_version", "optimizer_event.v1"}, {"seq", 1}, {"type", "optimizer.state.transitioned"}, {"delta", {{"to", "running"}}}},
       {{"delta", {{"to", "running"}, {"status", "running"}}}}},
      {"state transition keeps its status",
       {{"schema_version", "optimizer_event.v1"}, {"seq", 1}, {"type", "optimizer.state.transitioned"}, {"delta", {{"to", "running"}, {"status", "paused"}}}},
       {{"delta", {{"to", "running"}, {"status", "paused"}}}}},
      {"job usage from the delta",
       {{"schema_version", "optimizer_event.v1"}, {"seq", 1}, {"type", "runtime.job.completed"}, {"usage_delta", 5},
        {"delta", {{"wall_seconds", 1.5}, {"usage", {{"prompt_tokens", 10}}}}}},
       {{"usageDelta", {{"wall_time_ms", 1500}, {"prompt_tokens", 10}}}}},
      {"job usage given empty",
       {{"schema_version", "optimizer_event.v1"}, {"seq", 1}, {"type", "runtime.job.completed"}, {"usage_delta", json::object()},
        {"delta", {{"wall_seconds", 1.5}}}},
       {{"usageDelta", json::object()}}},
      {"null item and error are no values",
       {{"schema_version", "optimizer_event.v1"}, {"seq", 1}, {"item", nullptr}, {"error", nullptr}, {"artifact_refs", {1}}, {"level", 3}},
       {{"artifactRefs", {1}}}, {"item", "error", "level"}},
      {"wrapped", {{"seq", 41}, {"payload", {{"schema_version", "optimizer_event.v1"}, {"sequence_number", 5}, {"type", "t"}}}},
       {{"sequenceNumber", 5},
        {"raw", {{"schema_version", "optimizer_event.v1"}, {"sequence_number", 5}, {"type", "t"}, {"sourceSequenceNumber", 41}}}}},
      {"wrapped payload that gives nothing", {{"seq", 41}, {"payload", {{"schema_version", "optimizer_event.v1"}}}}, nullptr},
      {"child reference lifted",
       {{"schema_version", "optimizer_event.v1"}, {"seq", 1}, {"delta", {{"child_resource_ref", {{"kind", "container_rollout"}}}, {"child_eval_ref", container_ref(true)}}}},
       {{"delta", {{"child_resource_ref", container_ref(true)}, {"child_eval_ref", container_ref(true)}}}}},
      {"empty object", json::object(), nullptr},
      {"not an object", json::array({1, 2}), nullptr},
      {"no shape", {{"hello", 1}}, nullptr},
  };
  for (const Case& c : cases) check(c);
}

TEST(NormalizeTest, StreamRecords) {
  // The candidate id comes from changed_candidate_id, and the message sits outside the fields, so
  // the expected delta shows it merged in with them.
  const json accepted = {{"schema_version", "event_stream_record.v1"},
                         {"sequence_number", 9},
                         {"event_type", "candidate.accepted"},
                         {"fields", {{"changed_candidate_id", "c3"}, {"score", 0.4}}},
                         {"message", "ok"}};
  // Three entries but two expected cells: the one with only a name has no candidate id and is
  // dropped. Entry b is the best candidate, so its cell alone has accent true; a train_reward or
  // cost that is missing becomes an explicit null.
  const json frontier = {{"fields",
                          {{"frontier", {{{"candidate_id", "a"}, {"train_reward", 0.7}}, {{"name", "x"}}, {{"candidate_id", "b"}, {"cost_usd", 0.02}}}},
                           {"best_candidate_id", "b"}}},
                         {"type", "frontier.updated"},
                         {"seq", 2}};
  // Two rules differ here from events that carry the envelope schema. A state transition
  // overwrites an existing status, so "x" becomes "done", and the caller's " GEPA" is reduced to
  // "gepa" where the other shape keeps "GePa" as given. Run id, algorithm and event id found in
  // the record win over the caller's. Without a type the record is still accepted, numbered by
  // _seq.
  const std::vector<Case> cases = {
      {"accepted candidate", accepted,
       {{"item", {{"kind", "candidate"}, {"type", "candidate"}, {"id", "c3"}, {"status", "accepted"}, {"raw", {{"changed_candidate_id", "c3"}, {"score", 0.4}}}}},
        {"delta", {{"changed_candidate_id", "c3"}, {"message", "ok"}, {"score", 0.4}}},
        {"level", "info"},
        {"eventId", "r1:9"},
        {"raw", accepted}}},
      {"frontier", frontier,
       {{"snapshot",
         {{"cells",
           {{{"candidateId", "a"}, {"quality", 0.7}, {"heldoutQuality", nullptr}, {"costUsd", nullptr}, {"accent", false}},
            {{"candidateId", "b"}, {"quality", nullptr}, {"heldoutQuality", nullptr}, {"costUsd", 0.02}, {"accent", true}}}}}},
        {"item", {{"kind", "candidate"}, {"type", "candidate"}, {"id", "b"}, {"status", "evaluated"}, {"raw", frontier["fields"]}}}}},
      {"frontier with best reward", {{"fields", {{"best_train_reward", 0.9}}}, {"type", "frontier.updated"}, {"seq", 2}},
       {{"snapshot", {{"cells", json::array()}, {"bestScore", 0.9}}}}},
      {"chart without path", {{"fields", json::object()}, {"type", "score_chart.written"}, {"seq", 2}}, {{"sequenceNumber", 2}}, {"artifactRefs"}},
      {"chart", {{"fields", {{"chart_path", "/p.png"}}}, {"type", "score_chart.written"}, {"seq", 2}},
       {{"artifactRefs", {{{"kind", "chart"}, {"id", "/p.png"}, {"path", "/p.png"}, {"title", "GEPA score chart"}}}}}},
      {"workspace", {{"fields", {{"workspace_db_path", "/w.db"}}}, {"type", "workspace.persisted"}, {"seq", 2}},
       {{"artifactRefs", {{{"kind", "workspace"}, {"id", "/w.db"}, {"path", "/w.db"}, {"title", "Optimizer workspace"}}}}}},
      {"job usage", {{"fields", {{"rollout_count", 4}}}, {"type", "runtime.job.completed"}, {"seq", 2}}, {{"usageDelta", {{"rollouts", 4}}}}},
      {"transition replaces the status", {{"fields", {{"to", "done"}, {"status", "x"}}}, {"type", "optimizer.state.transitioned"}, {"seq", 2}},
       {{"delta", {{"to", "done"}, {"status", "done"}}}}},
      {"algorithm and run from the fields", {{"fields", {{"run_id", "q"}, {"algorithm", "GoEx"}}}, {"type", "t"}, {"seq", 2}, {"event_id", "e"}},
       {{"optimizerRunId", "q"}, {"algorithmId", "ro-ro"}, {"eventId", "e"}}},
      {"caller's algorithm canonicalized", {{"fields", json::object()}, {"type", "t"}, {"seq", 2}}, {{"algorithmId", "gepa"}}, {}, "r1", " GEPA"},
      {"fields without a type is a log event", {{"fields", json::object()}, {"_seq", 4}},
       {{"sequenceNumber", 4}, {"type", "optimizer.event"}, {"eventId", "r1:4"}}},
  };
  for (const Case& c : cases) check(c);
}

// Covers events with neither schema nor fields, numbered by _seq or seq. Without such a number the
// event is dropped.
TEST(NormalizeTest, LogEvents) {
  // In a ro-ro run, "x" becomes "ro-ro.x", a type starting with "goex." stays, and a few names are
  // mapped outright, such as "run.started" to "optimizer.run.created"; a gepa run keeps
  // "board.updated" as it is. With no payload, the tick of 17 becomes the delta and no snapshot is
  // written. A candidate_id of 5 is not text, so the checkpoint's id "ck1" makes the item, though
  // raw still holds the 5.
  const std::vector<Case> cases = {
      {"tick without payload", {{"_seq", 2}, {"event_type", "tick.updated"}, {"algorithm", "goex"}, {"tick", 17}},
       {{"type", "ro-ro.board.updated"}, {"delta", {{"tick", 17}}}, {"eventId", "r1:2"}, {"algorithmId", "ro-ro"}},
       {"snapshot"}},
      {"board of a gepa run", {{"_seq", 3}, {"event_type", "board.updated"}, {"payload", {{"cells", json::array()}}}},
       {{"type", "board.updated"}, {"snapshot", {{"cells", json::array()}}}}},
      {"ro-ro x", {{"_seq", 3}, {"event_type", "x"}}, {{"type", "ro-ro.x"}}, {}, "r1", "ro-ro"},
      {"ro-ro optimizer", {{"_seq", 3}, {"event_type", "optimizer"}}, {{"type", "ro-ro.optimizer"}}, {}, "r1", "vask"},
      {"ro-ro goex.", {{"_seq", 3}, {"event_type", "goex."}}, {{"type", "goex."}}, {}, "r1", "ro-ro"},
      {"ro-ro run.started", {{"_seq", 3}, {"event_kind", "run.started"}}, {{"type", "optimizer.run.created"}}, {}, "r1", "ro-ro"},
      {"ro-ro themes", {{"_seq", 3}, {"type", "themes.updated"}}, {{"type", "ro-ro.theme.updated"}}, {}, "r1", "ro-ro"},
      {"event id ignored", {{"_seq", 3}, {"event_type", "t"}, {"event_id", "abc"}}, {{"eventId", "r1:3"}}},
      {"checkpoint", {{"_seq", 3}, {"event_type", "checkpoint.saved"}, {"payload", {{"id", "ck1"}}}},
       {{"item", {{"kind", "checkpoint"}, {"type", "checkpoint"}, {"id", "ck1"}, {"status", "created"}, {"raw", {{"id", "ck1"}}}}}}},
      {"checkpoint past a non-text candidate", {{"_seq", 3}, {"event_type", "checkpoint.saved"}, {"payload", {{"candidate_id", 5}, {"id", "ck1"}}}},
       {{"item", {{"kind", "checkpoint"}, {"type", "checkpoint"}, {"id", "ck1"}, {"status", "created"}, {"raw", {{"candidate_id", 5}, {"id", "ck1"}}}}}}},
      {"candidate", {{"_seq", 3}, {"event_type", "t"}, {"payload", {{"candidateId", "c"}}}},
       {{"item", {{"kind", "candidate"}, {"type", "candidate"}, {"id", "c"}, {"status", "updated"}, {"raw", {{"candidateId", "c"}}}}}}},
      {"run, algorithm, usage and error from the payload",
       {{"seq", 5}, {"event_type", "t"}, {"created_at", "c"}, {"payload", {{"run_id", "p"}, {"algorithm", "SFT"}, {"rollouts", 2}, {"error", "e"}}}},
       {{"optimizerRunId", "p"}, {"algorithmId", "sft"}, {"usageDelta", {{"rollouts", 2}}}, {"error", "e"}, {"occurredAt", "c"}, {"level", "info"}}},
      {"no sequence", {{"event_type", "t"}}, nullptr},
  };
  for (const Case& c : cases) check(c);
}

// Two events share sequence 5 and must keep their input order after the sort. The fourth input has
// no known shape and must vanish without disturbing the rest.
TEST(NormalizeTest, EventsAreSortedStablyAndNothingsDropped) {
  auto event = [](int seq, const char* tag) {
    return json{{"optimizer_run_id", "r"}, {"sequence_number", seq}, {"type", tag}};
  };
  std::vector<OptimizerEventEnvelope> out =
      normalize_events({event(5, "first"), event(2, "two"), event(5, "second"), json{{"nothing", 1}}}, "r", "gepa");
  // ASSERT, because the lines below index three elements.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].event_type, "two");
  EXPECT_EQ(out[1].event_type, "first");
  EXPECT_EQ(out[2].event_type, "second");
}

TEST(NormalizeTest, Helpers) {
  // Blank text becomes "unknown", and surrounding spaces and tabs are trimmed before matching. The
  // non-ASCII name must come back byte for byte.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"  ", "unknown"}, {"GoEx", "ro-ro"}, {"Eval", "eval"}, {"GEPA", "gepa"}, {" go_ex\t", "ro-ro"}, {"VASK", "ro-ro"}, {"Ünï", "Ünï"}}) {
    EXPECT_EQ(normalize_algorithm_id(in), out) << in;
  }

  // The later spelling wins in both pairs: rollout_count 5 over rollouts 3, and 2 seconds, as 2000
  // ms, over 100 ms.
  EXPECT_EQ(extract_usage({{"rollouts", 3}, {"rollout_count", 5}, {"wall_time_ms", 100}, {"wall_seconds", 2}}),
            (json{{"rollouts", 5}, {"wall_time_ms", 2000}}));
  EXPECT_EQ(extract_usage({{"cost_usd", "n/a"}}), (json{{"cost_usd", "n/a"}}));
  EXPECT_EQ(extract_usage(json::object()), std::nullopt);
  // Seconds given as text are no number, so nothing is left to report; a cost given as text is
  // passed on unparsed.
  EXPECT_EQ(extract_usage({{"wall_seconds", "2"}}), std::nullopt);
  // Seconds are clamped to the unsigned range in both directions, -1.5 to 0 and 1e300 to the
  // largest 64-bit value, since converting such a double directly would be undefined.
  EXPECT_EQ(extract_usage({{"wall_seconds", -1.5}}), (json{{"wall_time_ms", 0}}));
  EXPECT_EQ(extract_usage({{"wall_seconds", 1e300}}), (json{{"wall_time_ms", 18446744073709551615ULL}}));

  EXPECT_TRUE(is_container_resource_ref(container_ref(true)));
  EXPECT_FALSE(is_container_resource_ref(container_ref(false)));
  json empty_id = container_ref(true);
  empty_id["id"] = "";
  EXPECT_FALSE(is_container_resource_ref(empty_id));

  json delta = {{"child_resource_ref", "not a ref"}, {"child_eval_ref", container_ref(true)}};
  lift_child_resource_ref(delta);
  EXPECT_EQ(delta["child_resource_ref"], container_ref(true));
  // The reference already in place is complete, so the incomplete one beside it must change
  // nothing. The copy is taken first because lifting edits the delta in place.
  json kept = {{"child_resource_ref", container_ref(true)}, {"child_eval_ref", container_ref(false)}};
  json before = kept;
  lift_child_resource_ref(kept);
  EXPECT_EQ(kept, before);

  // A float is refused even when whole, and text is neither trimmed nor accepted as a bare sign.
  const json number_cases = json::array({nullptr, true, 2.0, "", "+", "-", "-1", "1 "});
  for (const json& v : number_cases) EXPECT_EQ(as_u64(&v), std::nullopt) << v.dump();
  EXPECT_EQ(as_u64(nullptr), std::nullopt);
  // A negative number is clamped to 0, unlike the text "-1" above, which gives no value.
  const json negative = -7;
  EXPECT_EQ(as_u64(&negative), 0u);
}

TEST(CloudMirrorTest, ReadsTheRunObject) {
  // With no run_id the id is used, the cursor is read from text, and the project id stands in for
  // a missing objective.
  EXPECT_EQ(cloud_run_to_mirror({{"id", "c1"}, {"algorithm_id", "GEPA"}, {"cursor_seq", "17"}, {"project_id", "p9"}}),
            (CloudRunMirror{"c1", "gepa", "unknown", 17, "p9"}));
  // A run_id that is present but not text decides the matter: the good id beside it is not tried.
  EXPECT_EQ(cloud_run_to_mirror({{"run_id", 12}, {"id", "c1"}}), std::nullopt);
  EXPECT_EQ(cloud_run_to_mirror({{"run_id", "c2"}, {"algorithm", 5}})->algorithm_id, "gepa");
  // An objective of the wrong kind likewise blocks the fallback to project_id.
  EXPECT_EQ(cloud_run_to_mirror({{"run_id", "c3"}, {"objective", 4}, {"project_id", "p"}})->objective, std::nullopt);
  EXPECT_EQ(cloud_run_to_mirror({{"run_id", "c4"}, {"status", "running"}, {"objective", "o"}, {"algorithm", "vask"}}),
            (CloudRunMirror{"c4", "ro-ro", "running", 0, "o"}));
  EXPECT_EQ(cloud_run_to_mirror(json::object()), std::nullopt);
  EXPECT_EQ(cloud_run_to_mirror("c1"), std::nullopt);
}

}  // namespace
}  // namespace orvex::optimizers
