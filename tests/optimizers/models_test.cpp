// The optimizer records: reading (exact keys, defaults, refusals with their fixed texts, the
// positional form) and writing back in wire order.
#include "optimizers/runs/models.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/registry.h"
#include "core/error.h"
#include "core/json.h"
#include "optimizers/runs/types.h"
#include "support/errors.h"

namespace orvex::optimizers {
namespace {

using nlohmann::json;

// The reading message without its position, or "" when the body reads.
template <class F>
std::string read_failure(F&& body) {
  // error_from yields an empty optional when the body finishes without throwing, so "" stands for
  // success and a caller can compare one string for both outcomes.
  std::optional<Error> e = test::error_from(std::forward<F>(body));
  if (!e) return "";
  // The JsonError is looked up inside the error because its message lacks the position that the
  // full chain may add. An error without such a marker falls back to its whole chain, so an
  // unexpected failure still shows up as text in the comparison.
  const orvex::json::JsonError* marker = e->find<orvex::json::JsonError>();
  return marker ? marker->message : e->chain();
}

// One row of a check_cases table. The rows use positional braces, so the order input, output,
// error must stay as it is: swapping the last two would turn an expected record into an expected
// refusal.
struct Case {
  std::string input;
  std::string output;  // the record written back; empty when reading must fail
  std::string error;   // the reading message when it fails
};

// Runs each row through read and then write. The callables supply the record type, so one checker
// serves runs, references, bindings, capabilities and events.
template <class Read, class Write>
void check_cases(const std::vector<Case>& cases, Read read, Write write) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::string written;
    // Reading and writing share one guarded body, so a throw from write also counts as a failure
    // of the row. When read throws, the assignment never happens and written stays empty.
    std::string error = read_failure([&] { written = write(read(c.input)); });
    EXPECT_EQ(error, c.error);
    // The output is compared just for rows that expect success. In a refusal row the output column
    // is ignored, which is why those rows leave it "".
    if (c.error.empty()) {
      EXPECT_EQ(written, c.output);
    }
  }
}

// The usage block a run gets when its input has none: the cost is null, meaning unknown, while the
// counters start at 0. It is a bare key and value without the record's closing brace, which
// minimal_run_output adds.
constexpr char kDefaultUsage[] =
    R"("usage":{"costUsd":null,"promptTokens":0,"completionTokens":0,"rollouts":0,"wallTimeMs":0,"extra":{}})";
// The ten flags in wire order, all false. The text starts with its own key so it can be pasted
// into a run; CapabilitiesTest cuts that key off again, so the prefix must stay exactly
// `"capabilities":{`.
constexpr char kNoCapabilities[] =
    R"("capabilities":{"cancel":false,"pause":false,"resume":false,"streamEvents":false,"stateSlices":false,)"
    R"("candidates":false,"checkpoints":false,"checkpointEvaluations":false,"inferenceEndpoint":false,)"
    R"("localSlotBinding":false})";

// The full text written for kMinimalRun, with each defaulted field spelled out. The extra text
// lands between createdAt and cursorSeq and must bring its own trailing comma, as in
// `"finishedAt":"f",`; an empty one leaves the record well formed.
std::string minimal_run_output(const std::string& extra_before_cursor = "") {
  return std::string(R"({"schemaVersion":"optimizer_run.v1","id":"r1","algorithmId":"gepa","status":"queued",)") +
         R"("source":"local","createdAt":"2026-08-09T15:00:00+00:00",)" + extra_before_cursor + R"("cursorSeq":0,)" +
         kNoCapabilities +
         R"(,"executionBindings":[],"inputRefs":[],"outputRefs":[],"visualRefs":[],"summary":null,)" + kDefaultUsage + "}";
}

// The required run fields and nothing else. The closing brace is left off on purpose: a test
// appends either "}" or more keys and then "}". Appending a key that is already here, such as id,
// gives the duplicate-key case.
constexpr char kMinimalRun[] =
    R"({"schemaVersion":"optimizer_run.v1","id":"r1","algorithmId":"gepa","status":"queued","source":"local",)"
    R"("createdAt":"2026-08-09T15:00:00+00:00")";

TEST(RunRecordTest, ReadsAndWritesBackInWireOrder) {
  auto read = [](const std::string& text) { return OptimizerRunRecord::deserialize(text); };
  auto write = [](const OptimizerRunRecord& r) { return r.serialize(); };
  const std::string base = kMinimalRun;
  // In the positional form createdAt is the tenth element, at index 9, and the last required one.
  // Nine elements are therefore refused, while ten read and the remaining eleven of the 21 fields
  // take their defaults. The wrongly cased AlgorithmId counts as an unknown key, so algorithmId is
  // reported missing. A cost of 0 comes back as 0.0 and stays distinct from null; the replace
  // covers the 14 characters of `"costUsd":null`. A capability flag may be absent but not null.
  check_cases(
      {
          {base + "}", minimal_run_output(), ""},
          // Null optional texts and error read as absent and are not written back.
          {base + R"(,"objective":null,"startedAt":null,"error":null})", minimal_run_output(), ""},
          {base + R"(,"updatedAt":"x","finishedAt":"f"})", minimal_run_output(R"("finishedAt":"f",)"), ""},
          {R"({"schemaVersion":"optimizer_run.v1","id":"r1","AlgorithmId":"gepa","status":"q","source":"l","createdAt":"c"})",
           "", "missing field `algorithmId`"},
          {base + R"(,"cursorSeq":3.0})", "", "invalid type: floating point `3.0`, expected u64"},
          {base + R"(,"cursorSeq":-1})", "", "invalid value: integer `-1`, expected u64"},
          {base + R"(,"id":"again"})", "", "duplicate field `id`"},
          {R"("run")", "", R"(invalid type: string "run", expected struct OptimizerRunRecord)"},
          {R"(["optimizer_run.v1","r1","gepa",null,"queued","local",null,null,null])", "",
           "invalid length 9, expected struct OptimizerRunRecord with 21 elements"},
          {R"(["optimizer_run.v1","r1","gepa",null,"queued","local",null,null,null,"2026-08-09T15:00:00+00:00"])",
           minimal_run_output(), ""},
          {base + R"(,"usage":{"costUsd":0}})",
           std::string(minimal_run_output()).replace(minimal_run_output().find(R"("costUsd":null)"), 14, R"("costUsd":0.0)"), ""},
          {base + R"(,"usage":{"promptTokens":-2}})", "", "invalid value: integer `-2`, expected u64"},
          {base + R"(,"capabilities":{"pause":null}})", "", "invalid type: null, expected a boolean"},
      },
      read, write);
}

TEST(RunRecordTest, KeepsEveryFieldThroughARoundTrip) {
  // The text holds all 21 fields in wire order, and the keys inside free JSON such as metadata,
  // summary and extra are already alphabetical. Both are needed for the byte-for-byte comparison
  // below, because writing puts fields in wire order and sorts free JSON. A field added to the
  // record belongs here at its wire position.
  const std::string text =
      R"({"schemaVersion":"optimizer_run.v1","id":"r1","algorithmId":"sft","algorithmVersion":"v2","status":"running",)"
      R"("source":"hosted","objective":"o","projectRef":"p","sessionRef":"s","createdAt":"c","startedAt":"st",)"
      R"("finishedAt":"f","cursorSeq":18446744073709551615,)"
      R"("capabilities":{"cancel":true,"pause":false,"resume":false,"streamEvents":true,"stateSlices":true,)"
      R"("candidates":false,"checkpoints":true,"checkpointEvaluations":false,"inferenceEndpoint":false,)"
      R"("localSlotBinding":false},)"
      R"("executionBindings":[{"kind":"local_process","id":"r1","status":"starting","metadata":{"a":1,"b":2}}],)"
      R"("inputRefs":[{"kind":"dataset","id":"banking77","role":"train","metadata":null}],"outputRefs":[],)"
      R"("visualRefs":[{"kind":"visual","id":"v1","digest":"","title":"T","metadata":[1,2]}],)"
      R"("summary":{"bestScore":0.5,"cloudEventSeq":3},)"
      R"("usage":{"costUsd":0.25,"promptTokens":100,"completionTokens":7,"rollouts":3,"wallTimeMs":9,)"
      R"("extra":{"costTelemetryComplete":true}},"error":{"message":"boom"}})";
  OptimizerRunRecord record = OptimizerRunRecord::deserialize(text);
  // This is 2^64 - 1, the largest u64. It would not survive a detour through a signed integer or a
  // double, so it shows that the cursor is carried as an unsigned 64-bit value.
  EXPECT_EQ(record.cursor_seq, 18446744073709551615ULL);
  EXPECT_EQ(record.serialize(), text);
  // The loopback form sorts every object's keys.
  json value;
  to_json(value, record);
  // Forty characters reach just past the colon after algorithmVersion. That is enough to tell the
  // forms apart, since the wire order would begin with schemaVersion.
  EXPECT_EQ(orvex::json::dump_compact(value).substr(0, 40), R"({"algorithmId":"sft","algorithmVersion":)");
}

TEST(RunRecordTest, UnknownKeysAreDroppedAndOptionalTextsOmitted) {
  OptimizerRunRecord r = OptimizerRunRecord::deserialize(std::string(kMinimalRun) +
                                                         R"(,"updatedAt":"u","objective":"o","error":null})");
  EXPECT_EQ(r.objective, "o");
  EXPECT_FALSE(r.error.has_value());
  // A replace of length 0 is an insertion. With projectRef and sessionRef absent, objective falls
  // directly before createdAt, so the expected text is the minimal output with that one key put
  // in.
  EXPECT_EQ(r.serialize(), minimal_run_output().replace(minimal_run_output().find(R"("createdAt")"), 0, R"("objective":"o",)"));
}

TEST(ResourceRefTest, ReadsAndWritesBack) {
  auto read_ref = [](const std::string& t) { return resource_ref_spec().read_text(t); };
  auto write_ref = [](const OptimizerResourceRef& r) {
    // ordered_json keeps keys in the order to_json adds them, so the dump shows the wire order. A
    // plain json would sort them and hide a misplaced field.
    nlohmann::ordered_json j;
    to_json(j, r);
    return orvex::json::dump_compact(j);
  };
  // Metadata is written even when absent, as null, whereas digest, role and title are left out
  // when they have no value. An empty digest is a value and is kept. Position 3 of the array form
  // is the role, so ["d","x",null,"train"] skips the digest and sets the role. Too few and too
  // many elements give different messages: the first names the struct and its 6 elements, the
  // second just asks for fewer.
  check_cases(
      {
          {R"({"kind":"dataset","id":"banking77"})", R"({"kind":"dataset","id":"banking77","metadata":null})", ""},
          {R"({"kind":"d","id":"x","digest":null,"label":"dropped"})", R"({"kind":"d","id":"x","metadata":null})", ""},
          {R"({"kind":"d","id":"x","digest":""})", R"({"kind":"d","id":"x","digest":"","metadata":null})", ""},
          {R"({"id":"x","kind":"recipe","title":"T","role":"configuration"})",
           R"({"kind":"recipe","id":"x","role":"configuration","title":"T","metadata":null})", ""},
          {R"({"kind":"d","id":"x","metadata":[1,2]})", R"({"kind":"d","id":"x","metadata":[1,2]})", ""},
          {R"(["d","x",null,"train"])", R"({"kind":"d","id":"x","role":"train","metadata":null})", ""},
          {R"({"kind":"d"})", "", "missing field `id`"},
          {R"({"kind":5,"id":"x"})", "", "invalid type: integer `5`, expected a string"},
          {R"({"kind":"d","id":"x","title":7})", "", "invalid type: integer `7`, expected a string"},
          {R"({"kind":"d","kind":"e","id":"x"})", "", "duplicate field `kind`"},
          {R"(["d"])", "", "invalid length 1, expected struct OptimizerResourceRef with 6 elements"},
          {R"(["d","x",null,null,null,null,7])", "", "invalid length 7, expected fewer elements in array"},
      },
      read_ref, write_ref);

  auto read_binding = [](const std::string& t) { return execution_binding_spec().read_text(t); };
  auto write_binding = [](const OptimizerExecutionBinding& b) {
    nlohmann::ordered_json j;
    to_json(j, b);
    return orvex::json::dump_compact(j);
  };
  // A binding has no role field, so role is dropped here although a resource reference keeps it.
  // Metadata is free JSON and may be a bare string. The shuffled input shows that the written
  // order does not depend on the order read.
  check_cases(
      {
          {R"({"status":"starting","kind":"local_process","id":"r","role":"x","metadata":"text"})",
           R"({"kind":"local_process","id":"r","status":"starting","metadata":"text"})", ""},
          {R"(1)", "", "invalid type: integer `1`, expected struct OptimizerExecutionBinding"},
      },
      read_binding, write_binding);
}

TEST(CapabilitiesTest, ReadsWritesAndDefaultsPerAlgorithm) {
  auto read = [](const std::string& t) { return capabilities_spec().read_text(t); };
  auto write = [](const OptimizerCapabilities& c) {
    nlohmann::ordered_json j;
    to_json(j, c);
    return orvex::json::dump_compact(j);
  };
  // Drops the leading key from kNoCapabilities and puts the opening brace back, which leaves a
  // standalone capabilities object.
  const std::string none = std::string("{") + std::string(kNoCapabilities).substr(std::string(R"("capabilities":{)").size());
  std::string cancel_only = none;
  // The first "false" in the text belongs to cancel, the first flag in wire order; 5 is the length
  // of that word.
  cancel_only.replace(cancel_only.find("false"), 5, "true");
  // Each flag defaults to false, so both {} and the one-element array [true] read. Eleven elements
  // are one more than there are flags and are refused. Null and the text "true" are not converted
  // to booleans.
  check_cases(
      {
          {"{}", none, ""},
          {R"({"cancel":true,"extra":1})", cancel_only, ""},
          {"[true]", cancel_only, ""},
          {R"({"pause":null})", "", "invalid type: null, expected a boolean"},
          {R"({"pause":"true"})", "", R"(invalid type: string "true", expected a boolean)"},
          {"[false,false,false,false,false,false,false,false,false,false,false]", "",
           "invalid length 11, expected fewer elements in array"},
      },
      read, write);

  struct Row {
    std::string algorithm;
    std::vector<bool> flags;  // cancel .. localSlotBinding
  };
  // Names match by exact case, so "GEPA" gets the same fallback as an unknown or empty name:
  // streamEvents and stateSlices alone. That differs from the all-false result of reading {}. Of
  // the known names, ro-ro lacks just inferenceEndpoint and sft lacks just candidates.
  const std::vector<Row> rows = {
      {"gepa", {1, 1, 1, 1, 1, 1, 0, 0, 0, 0}}, {"eval", {1, 1, 1, 1, 1, 1, 0, 0, 0, 0}},
      {"ro-ro", {1, 1, 1, 1, 1, 1, 1, 1, 0, 1}}, {"sft", {1, 1, 1, 1, 1, 0, 1, 1, 1, 1}},
      {"GEPA", {0, 0, 0, 1, 1, 0, 0, 0, 0, 0}}, {"go_ex", {0, 0, 0, 1, 1, 0, 0, 0, 0, 0}},
      {"", {0, 0, 0, 1, 1, 0, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    OptimizerCapabilities c = OptimizerCapabilities::for_algorithm(row.algorithm);
    // The order here must follow the flag columns of the rows. Vectors of bool carry no names, so
    // two swapped entries would compare the wrong flags without a compile error.
    std::vector<bool> got = {c.cancel,      c.pause,       c.resume,
                             c.stream_events, c.state_slices, c.candidates,
                             c.checkpoints, c.checkpoint_evaluations, c.inference_endpoint,
                             c.local_slot_binding};
    EXPECT_EQ(got, row.flags) << row.algorithm;
  }
}

// The required event fields in wire order, again without the closing brace. The keys left out
// between them are optional and not written when absent, so this text also serves as the start of
// the expected output.
constexpr char kMinimalEvent[] =
    R"({"schemaVersion":"optimizer_event.v1","type":"t","sequenceNumber":1,"occurredAt":"2026-08-09T15:00:00Z",)"
    R"("optimizerRunId":"r","algorithmId":"gepa")";

TEST(EventEnvelopeTest, ReadsAndWritesBack) {
  auto read = [](const std::string& t) { return OptimizerEventEnvelope::deserialize(t); };
  auto write = [](const OptimizerEventEnvelope& e) { return e.serialize(); };
  const std::string base = kMinimalEvent;
  // delta and raw are written even when the input lacks them, the first as an empty object and the
  // second as null.
  const std::string written = base + R"(,"delta":{},"raw":null})";
  // An absent delta becomes {}, but an explicit null or an array is refused because the field must
  // be a map. An empty artifactRefs is omitted on writing, unlike the empty reference lists of a
  // run. In the long row the fields arrive shuffled and leave in wire order, while keys inside
  // delta and raw are sorted: {"z":1,"y":2} becomes {"y":2,"z":1}.
  check_cases(
      {
          {base + "}", written, ""},
          {base + R"(,"item":null,"error":null,"artifactRefs":[],"extra":1})", written, ""},
          {base + R"(,"raw":{"b":1,"a":2},"delta":{"z":1,"y":2},"level":"info","usageDelta":{"rollouts":1},)"
                  R"("artifactRefs":[{"k":1}],"eventId":"e1","snapshot":{},"error":"x","item":3})",
           R"({"schemaVersion":"optimizer_event.v1","eventId":"e1","type":"t","sequenceNumber":1,)"
           R"("occurredAt":"2026-08-09T15:00:00Z","optimizerRunId":"r","algorithmId":"gepa","level":"info",)"
           R"("item":3,"delta":{"y":2,"z":1},"snapshot":{},"usageDelta":{"rollouts":1},"artifactRefs":[{"k":1}],)"
           R"("error":"x","raw":{"a":2,"b":1}})",
           ""},
          {base + R"(,"delta":null})", "", "invalid type: null, expected a map"},
          {base + R"(,"delta":[]})", "", "invalid type: sequence, expected a map"},
          {R"({"schemaVersion":"s","type":"t","sequenceNumber":-1,"occurredAt":"o","optimizerRunId":"r","algorithmId":"a"})", "", "invalid value: integer `-1`, expected u64"},
          {R"({"schemaVersion":"optimizer_event.v1","sequenceNumber":1,"occurredAt":"o","optimizerRunId":"r","algorithmId":"a"})",
           "", "missing field `type`"},
          {"[]", "", "invalid length 0, expected struct OptimizerEventEnvelope with 15 elements"},
          {"true", "", "invalid type: boolean `true`, expected struct OptimizerEventEnvelope"},
      },
      read, write);
}

TEST(EventEnvelopeTest, StoredIdIsDerivedWithoutAnEventId) {
  OptimizerEventEnvelope e = OptimizerEventEnvelope::deserialize(
      R"({"schemaVersion":"optimizer_event.v1","type":"t","sequenceNumber":7,"occurredAt":"o","optimizerRunId":"r1","algorithmId":"gepa"})");
  // Without an eventId the stored id is the run id, a colon and the sequence number, here r1 and
  // 7. It is computed on request and does not leak into the written record, as the next check
  // shows; an event_id that is set takes precedence.
  EXPECT_EQ(e.stored_event_id(), "r1:7");
  EXPECT_EQ(e.serialize().find("eventId"), std::string::npos);
  e.event_id = "abc";
  EXPECT_EQ(e.stored_event_id(), "abc");
}

TEST(StateSliceTest, ReadsWritesAndNamesTheSlicesOfEachAlgorithm) {
  const std::string text =
      R"({"schemaVersion":"optimizer_state_slice.v1","projectionSchemaVersion":"run.summary.v1","runId":"r",)"
      R"("algorithmId":"gepa","sliceId":"run.summary","cursorSeq":0,"updatedAt":"c","data":{"b":1,"a":0}})";
  OptimizerStateSlice slice = OptimizerStateSlice::deserialize(text);
  // Data is free JSON, so its keys come back sorted. The replace swaps the 13 characters of the
  // unsorted object for the sorted one and leaves the rest of the text as it was.
  EXPECT_EQ(slice.serialize(), std::string(text).replace(text.find(R"({"b":1,"a":0})"), 13, R"({"a":0,"b":1})"));
  // Cuts the text just before the data key and closes the object again. Data has no default,
  // unlike the delta and raw of an event.
  EXPECT_EQ(read_failure([&] { OptimizerStateSlice::deserialize(text.substr(0, text.find(R"(,"data")")) + "}"); }),
            "missing field `data`");
  EXPECT_EQ(read_failure([] { OptimizerStateSlice::deserialize("7"); }),
            "invalid type: integer `7`, expected struct OptimizerStateSlice");

  // The slices every algorithm name gets. They come first, followed by the algorithm's own group,
  // and the vector comparison makes that order part of the check.
  const std::vector<std::string> run = {"run.summary", "run.timeline", "run.usage", "run.logs", "run.artifacts", "run.execution"};
  auto with = [&](std::vector<std::string> group) {
    std::vector<std::string> ids = run;
    ids.insert(ids.end(), group.begin(), group.end());
    return ids;
  };
  EXPECT_EQ(slice_ids("gepa"), with({"gepa.candidates", "gepa.frontier", "gepa.reflections"}));
  EXPECT_EQ(slice_ids("eval"), with({"eval.runtime", "eval.trials", "eval.scorecard", "eval.evidence"}));
  EXPECT_EQ(slice_ids("ro-ro"), with({"ro-ro.board", "ro-ro.themes", "ro-ro.candidates", "ro-ro.frontier",
                                      "ro-ro.data_engine", "ro-ro.agents"}));
  EXPECT_EQ(slice_ids("sft"), with({"sft.training_curves", "sft.checkpoints", "sft.checkpoint_evaluations",
                                    "sft.dataset", "sft.compute", "sft.examples"}));
  // The lookup is case-sensitive: "Gepa" is not "gepa" and gets the common slices without an
  // error.
  EXPECT_EQ(slice_ids("Gepa"), run);
}

TEST(RequestsTest, QueryReadsByTheSharedRules) {
  // The two numbers are what page_size() and skip() should return, not the raw limit and offset.
  // Their initializers are the defaults for a query without either, so rows that omit them check
  // 100 and 0.
  struct QueryCase {
    json input;
    std::string error;
    std::int64_t page_size = 100;
    std::int64_t skip = 0;
  };
  // The page size is held between 1 and 500 and the skip at 0 or more: limit 0 and -3 give 1,
  // limit 1000 gives 500, offset -5 gives 0. The key algorithm is unknown, since the field is
  // algorithmId, and is ignored. The array form needs all seven elements even though each may be
  // null; six are refused.
  const std::vector<QueryCase> cases = {
      {json::object(), ""},
      {json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}), ""},
      {json{{"limit", 0}, {"offset", -5}}, "", 1, 0},
      {json{{"limit", -3}}, "", 1, 0},
      {json{{"limit", 1000}, {"offset", 20}}, "", 500, 20},
      {json{{"algorithm", "gepa"}}, ""},
      {json{{"limit", "10"}}, R"(invalid type: string "10", expected i64)"},
      {json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}), "invalid length 6, expected struct OptimizerQuery with 7 elements"},
      {json("q"), R"(invalid type: string "q", expected struct OptimizerQuery)"},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.input.dump());
    // Declared outside the guarded body so that the result can still be inspected after
    // read_failure returns.
    OptimizerQuery q;
    EXPECT_EQ(read_failure([&] { q = query_spec().read(c.input); }), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(q.page_size(), c.page_size);
      EXPECT_EQ(q.skip(), c.skip);
    }
  }
  EXPECT_EQ(query_spec().read(json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr})), OptimizerQuery{});
}

TEST(RequestsTest, CreateImportReconcileAndRecipeRequests) {
  OptimizerCreateRequest create = create_request_spec().read(json::array({"gepa"}));
  // One element is enough for the array form, and the other fields must equal those of a
  // default-built request.
  EXPECT_EQ(create, OptimizerCreateRequest{.algorithm_id = "gepa"});
  // Reading checks shapes, not meaning: an empty algorithmId is accepted and the leading space of
  // " cloud" is kept. Null counts as absent for openVisual and summary. A partial capabilities
  // object fills its missing flags with false, so pause is false below.
  create = create_request_spec().read(json{{"algorithmId", ""}, {"source", " cloud"}, {"openVisual", nullptr},
                                           {"capabilities", {{"cancel", true}}}, {"summary", nullptr}});
  EXPECT_EQ(create.source, " cloud");
  EXPECT_FALSE(create.open_visual.has_value());
  EXPECT_FALSE(create.summary.has_value());
  EXPECT_TRUE(create.capabilities->cancel);
  EXPECT_FALSE(create.capabilities->pause);

  OptimizerReconcileRequest reconcile = reconcile_request_spec().read(json{{"optimizerRunId", "c1"}, {"afterSeq", 18446744073709551615ULL}});
  EXPECT_EQ(reconcile.after_seq, 18446744073709551615ULL);
  EXPECT_EQ(import_local_request_spec().read(json::array({"/tmp/ws"})), OptimizerImportLocalRequest{.path = "/tmp/ws"});
  // A recipe request has no algorithmId, so the key is ignored and the result equals one built
  // from the recipe id alone.
  EXPECT_EQ(recipe_run_request_spec().read(json{{"recipeId", "eval.x"}, {"algorithmId", "gepa"}}),
            OptimizerRecipeRunRequest{.recipe_id = "eval.x"});

  // The request types differ, so each row wraps its own read in a callable and drops the result.
  // The label names the row when its check fails.
  struct Refusal {
    std::string what;
    std::function<void()> read;
    std::string error;
  };
  // The repeated recipeId has to go through read_text, because a parsed json object cannot hold
  // the same key twice. The afterSeq rows show that neither a negative number nor a fraction is
  // converted to u64.
  const std::vector<Refusal> refusals = {
      {"create without algorithmId", [] { create_request_spec().read(json{{"seedFixture", "gepa"}}); },
       "missing field `algorithmId`"},
      {"create of 16",
       [] {
         json sixteen = json::array({"g"});
         // One string and 15 nulls make 16 elements, one more than the request's 15 fields.
         for (int i = 0; i < 15; ++i) sixteen.push_back(nullptr);
         create_request_spec().read(sixteen);
       },
       "invalid length 16, expected fewer elements in array"},
      {"empty create array", [] { create_request_spec().read(json::array()); },
       "invalid length 0, expected struct OptimizerCreateRequest with 15 elements"},
      {"import without path", [] { import_local_request_spec().read(json{{"sessionRef", "s"}}); }, "missing field `path`"},
      {"reconcile -1", [] { reconcile_request_spec().read(json{{"optimizerRunId", "c"}, {"afterSeq", -1}}); },
       "invalid value: integer `-1`, expected u64"},
      {"reconcile 2.5", [] { reconcile_request_spec().read(json{{"optimizerRunId", "c"}, {"afterSeq", 2.5}}); },
       "invalid type: floating point `2.5`, expected u64"},
      {"recipe twice", [] { recipe_run_request_spec().read_text(R"({"recipeId":"a","recipeId":"b"})"); },
       "duplicate field `recipeId`"},
      {"recipe as text", [] { recipe_run_request_spec().read(json("x")); },
       R"(invalid type: string "x", expected struct OptimizerRecipeRunRequest)"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(read_failure(r.read), r.error) << r.what;
}

TEST(StoredSequenceTest, RefusesNumbersTheSignedColumnsCannotHold) {
  // 2^63 - 1 is the largest signed 64-bit value and passes unchanged. One more is refused instead
  // of wrapping to a negative number. Records themselves may carry larger numbers, up to 2^64 - 1,
  // so the limit applies at this conversion.
  EXPECT_EQ(stored_sequence(9223372036854775807ULL), 9223372036854775807LL);
  EXPECT_EQ(test::error_message([] { stored_sequence(9223372036854775808ULL); }), "optimizer sequence number out of range");
}

TEST(TypesTest, DescribesTheThirteenRecordsForThePage) {
  contract::CommandRegistry registry;
  describe_types(registry);
  // The catalog is a reference into the registry, so the registry must outlive it, and
  // describe_types has to run before the lookups.
  const contract::TypeCatalog& catalog = registry.types();
  for (const char* name : {"OptimizerRunRecord", "OptimizerUsageSummary", "OptimizerRelationship", "OptimizerQuery",
                           "OptimizerCreateRequest", "OptimizerImportLocalRequest", "OptimizerReconcileRequest",
                           "OptimizerRecipeRunRequest", "OptimizerEventEnvelope", "OptimizerStateSlice",
                           "OptimizerResourceRef", "OptimizerExecutionBinding", "OptimizerCapabilities"}) {
    EXPECT_NE(catalog.find(name), nullptr) << name;
  }
  // Keys in wire order and camelCase, "type" renamed, u64 and free JSON opaque.
  auto keys = [&](const char* name) {
    std::vector<std::string> out;
    // Builds one "key:type" text per field. The two question marks are independent: the one after
    // the key comes from the field's optional flag, the other from the type's notation. Hence
    // `level?:text?` for an event but `status:text?` for a query. The lookup result is
    // dereferenced unchecked, so pass a name that the loop above covers.
    for (const auto& f : catalog.find(name)->fields) out.push_back(f.key + (f.optional ? "?" : "") + ":" + f.type.notation());
    return out;
  };
  EXPECT_EQ(keys("OptimizerEventEnvelope"),
            (std::vector<std::string>{"schemaVersion:text", "eventId?:text?", "type:text", "sequenceNumber:uint",
                                      "occurredAt:text", "optimizerRunId:text", "algorithmId:text", "level?:text?",
                                      "item?:json", "delta:json", "snapshot?:json", "usageDelta?:json",
                                      "artifactRefs?:json", "error?:json", "raw:json"}));
  EXPECT_EQ(keys("OptimizerQuery"),
            (std::vector<std::string>{"status:text?", "algorithmId:text?", "source:text?", "search:text?",
                                      "sessionRef:text?", "limit:int?", "offset:int?"}));
  const auto& run = catalog.find("OptimizerRunRecord")->fields;
  // ASSERT stops the test on a wrong count, which keeps the index 12 below within range. Indexes
  // start at 0, so cursorSeq is the thirteenth field, as in the positional form.
  ASSERT_EQ(run.size(), 21u);
  EXPECT_EQ(run[12].key, "cursorSeq");
  EXPECT_EQ(run[12].type.to_json()["kind"], "opaque");
  // The field's documentation is part of the described type and is compared exactly, including the
  // leading spaces and line breaks. Rewording it means changing this text too.
  EXPECT_EQ(catalog.find("OptimizerUsageSummary")->fields[0].docs,
            " Settled money, or `null` when no event has reported any. A run that\n"
            " never reports cost is unknown, not free — missing is never 0.");
}

}  // namespace
}  // namespace orvex::optimizers
