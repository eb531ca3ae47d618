#include <gtest/gtest.h>

#include "core/error.h"
#include "core/json_reader.h"
#include "support/errors.h"

namespace orvex::json {
namespace {

// --- records shaped like the system's own ----------------------------------------------------

enum class VisualStatus { draft, live, saved, failed, archived };
enum class MultiAgentVersion { none, v1, v2 };
enum class BillingAction { upgrade, manage };

const EnumSpec<VisualStatus>& visual_status() {
  static const EnumSpec<VisualStatus> spec("VisualStatus", {{"draft", VisualStatus::draft},
                                                            {"live", VisualStatus::live},
                                                            {"saved", VisualStatus::saved},
                                                            {"failed", VisualStatus::failed},
                                                            {"archived", VisualStatus::archived}});
  return spec;
}

const EnumSpec<MultiAgentVersion>& multi_agent_version() {
  static const EnumSpec<MultiAgentVersion> spec(
      "MultiAgentVersion", {{"none", MultiAgentVersion::none}, {"v1", MultiAgentVersion::v1}, {"v2", MultiAgentVersion::v2}});
  return spec;
}

const EnumSpec<BillingAction>& billing_action() {
  static const EnumSpec<BillingAction> spec("BillingAction",
                                            {{"upgrade", BillingAction::upgrade}, {"manage", BillingAction::manage}});
  return spec;
}

struct StartRequest {
  std::string session_id, workspace, base_url, api_key, model;
  std::optional<std::string> provider_name, provider_title, provider_env_key, approval_policy, sandbox,
      service_tier, thread_id;
  std::optional<MultiAgentVersion> multi_agent_version;
  std::optional<uint64_t> auto_compact_token_limit;
  std::vector<std::string> writable_roots;
};

const RecordSpec<StartRequest>& start_request() {
  using R = StartRequest;
  static const RecordSpec<R> spec = RecordSpec<R>("CodexSessionStartRequest")
                                        .field("sessionId", &R::session_id)
                                        .field("workspace", &R::workspace)
                                        .field("baseUrl", &R::base_url)
                                        .defaulted("apiKey", &R::api_key)
                                        .field("model", &R::model)
                                        .field("providerName", &R::provider_name)
                                        .field("providerTitle", &R::provider_title)
                                        .field("providerEnvKey", &R::provider_env_key)
                                        .field("approvalPolicy", &R::approval_policy)
                                        .field("sandbox", &R::sandbox)
                                        .field("serviceTier", &R::service_tier)
                                        .field("threadId", &R::thread_id)
                                        .field("multiAgentVersion", &R::multi_agent_version, multi_agent_version())
                                        .defaulted("autoCompactTokenLimit", &R::auto_compact_token_limit)
                                        .defaulted("writableRoots", &R::writable_roots);
  return spec;
}

struct TurnSendRequest {
  StartRequest start;
  std::string prompt;
  bool compact_before_model_switch = false;
};

const RecordSpec<TurnSendRequest>& turn_send_request() {
  using R = TurnSendRequest;
  static const RecordSpec<R> spec = RecordSpec<R>("CodexTurnSendRequest")
                                        .field("start", &R::start, start_request())
                                        .field("prompt", &R::prompt)
                                        .defaulted("compactBeforeModelSwitch", &R::compact_before_model_switch);
  return spec;
}

struct ThreadItemsRequest {
  std::string session_id, thread_id;
  std::optional<std::string> cursor;
  std::optional<uint32_t> limit;
  bool include_turns = true;
};

const RecordSpec<ThreadItemsRequest>& thread_items_request() {
  using R = ThreadItemsRequest;
  static const RecordSpec<R> spec = RecordSpec<R>("CodexThreadItemsRequest")
                                        .field("sessionId", &R::session_id)
                                        .field("threadId", &R::thread_id)
                                        .defaulted("cursor", &R::cursor)
                                        .defaulted("limit", &R::limit)
                                        .defaulted("includeTurns", &R::include_turns);
  return spec;
}

struct SessionRequest {
  std::string session_id;
};

const RecordSpec<SessionRequest>& session_request() {
  static const RecordSpec<SessionRequest> spec =
      RecordSpec<SessionRequest>("CodexSessionRequest").field("sessionId", &SessionRequest::session_id);
  return spec;
}

struct VisualCreate {
  std::string template_id;
  std::optional<std::string> title, id, session_id, content;
  std::optional<nlohmann::json> bindings, metadata;
  std::optional<VisualStatus> status;
};

const RecordSpec<VisualCreate>& visual_create() {
  using R = VisualCreate;
  static const RecordSpec<R> spec = RecordSpec<R>("VisualCreateRequest")
                                        .field("templateId", &R::template_id)
                                        .field("title", &R::title)
                                        .field("bindings", &R::bindings)
                                        .field("id", &R::id)
                                        .field("status", &R::status, visual_status())
                                        .field("sessionId", &R::session_id)
                                        .field("content", &R::content)
                                        .field("metadata", &R::metadata);
  return spec;
}

struct VisualQuery {
  std::optional<std::string> status, search;
  std::optional<int64_t> limit, offset;
};

const RecordSpec<VisualQuery>& visual_query() {
  using R = VisualQuery;
  static const RecordSpec<R> spec = RecordSpec<R>("VisualQuery")
                                        .field("status", &R::status)
                                        .field("search", &R::search)
                                        .field("limit", &R::limit)
                                        .field("offset", &R::offset);
  return spec;
}

struct Trace {
  std::string trace_id, trace_digest;
  std::optional<int64_t> seed;
  std::optional<double> reward;
  std::optional<int64_t> byte_size;
};

const RecordSpec<Trace>& trace() {
  using R = Trace;
  static const RecordSpec<R> spec = RecordSpec<R>("InspectedTrace")
                                        .field("trace_id", &R::trace_id)
                                        .alias("id")
                                        .field("trace_digest", &R::trace_digest)
                                        .alias("digest")
                                        .alias("content_digest")
                                        .defaulted("seed", &R::seed)
                                        .defaulted("reward", &R::reward)
                                        .defaulted("byte_size", &R::byte_size)
                                        .alias("size");
  return spec;
}

struct Inspection {
  std::string schema_version, input_kind, compatibility;
  std::optional<std::string> bundle_digest;
  bool trusted = false;
  nlohmann::json validation;
  std::vector<Trace> traces;
};

const RecordSpec<Inspection>& inspection() {
  using R = Inspection;
  static const RecordSpec<R> spec = RecordSpec<R>("TraceBundleInspection")
                                        .field("schema_version", &R::schema_version)
                                        .field("input_kind", &R::input_kind)
                                        .field("compatibility", &R::compatibility)
                                        .alias("compatibility_level")
                                        .field("bundle_digest", &R::bundle_digest)
                                        .defaulted("trusted", &R::trusted)
                                        .defaulted("validation", &R::validation)
                                        .defaulted("traces", &R::traces, trace());
  return spec;
}

struct Canvas {
  uint64_t width = 0, height = 0;
  uint8_t version = 1;
};

const RecordSpec<Canvas>& canvas() {
  using R = Canvas;
  static const RecordSpec<R> spec = RecordSpec<R>("Canvas")
                                        .field("width", &R::width)
                                        .field("height", &R::height)
                                        .defaulted("version", &R::version)
                                        .refuse_unknown();
  return spec;
}

struct Projection {
  std::string status;
  nlohmann::json extra = nlohmann::json::object();
};

const RecordSpec<Projection>& projection() {
  static const RecordSpec<Projection> spec =
      RecordSpec<Projection>("RuntimeProjection").field("status", &Projection::status).keep_unknown(&Projection::extra);
  return spec;
}

// The message of the JSON failure of `body`, or kNoError.
template <class F>
std::string failure(F&& body) {
  std::optional<Error> e = test::error_from(std::forward<F>(body));
  if (!e) return test::kNoError;
  EXPECT_TRUE(error_is<JsonError>(*e)) << e->message();
  return e->message();
}

template <class T>
std::string value_failure(const RecordSpec<T>& spec, std::string_view text) {
  return failure([&] { spec.read(parse_value(text)); });
}

template <class T>
std::string text_failure(const RecordSpec<T>& spec, std::string_view text) {
  return failure([&] { spec.read_text(text); });
}

// --- message forms, drawn from the records' own examples -------------------------------------

TEST(JsonReader, MessageFormsFromParsedValues) {
  struct Case {
    const RecordSpec<VisualCreate>* create;
    const RecordSpec<VisualQuery>* query;
    const char* input;
    const char* message;
  };
  const auto* c = &visual_create();
  const auto* q = &visual_query();
  const std::vector<Case> cases = {
      {c, nullptr, R"({"templateId": "t"})", test::kNoError},
      {c, nullptr, R"({"template_id": "t"})", "missing field `templateId`"},
      {c, nullptr, R"({"title": 5})", "invalid type: integer `5`, expected a string"},
      {c, nullptr, R"({"templateId": 7, "status": "bogus"})",
       "unknown variant `bogus`, expected one of `draft`, `live`, `saved`, `failed`, `archived`"},
      {c, nullptr, R"({"templateId": "t", "status": {"saved": 1}})", "invalid type: integer `1`, expected null"},
      {c, nullptr, R"({"templateId": "t", "extra": {"deep": [1, 2]}, "visualConfig": {}})", test::kNoError},
      {c, nullptr, R"(["t", null, null, null, null, null, null, null])", test::kNoError},
      {c, nullptr, R"(["t", null, null, null, null, null, null])",
       "invalid length 7, expected struct VisualCreateRequest with 8 elements"},
      {c, nullptr, R"(["t", null, null, null, null, null, null, null, null])",
       "invalid length 9, expected fewer elements in array"},
      {c, nullptr, R"([7, null, null, null, null, null, null, null, null])", "invalid type: integer `7`, expected a string"},
      {c, nullptr, R"("x")", R"(invalid type: string "x", expected struct VisualCreateRequest)"},
      {c, nullptr, "3", "invalid type: integer `3`, expected struct VisualCreateRequest"},
      {c, nullptr, "null", "invalid type: null, expected struct VisualCreateRequest"},
      {c, nullptr, "true", "invalid type: boolean `true`, expected struct VisualCreateRequest"},
      {nullptr, q, R"({"limit": 10.0})", "invalid type: floating point `10.0`, expected i64"},
      {nullptr, q, R"({"limit": 1e3})", "invalid type: floating point `1000.0`, expected i64"},
      {nullptr, q, R"({"limit": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {nullptr, q, R"({"limit": -9223372036854775808, "offset": -1})", test::kNoError},
      {nullptr, q, R"({"limit": "10"})", R"(invalid type: string "10", expected i64)"},
      {nullptr, q, R"({"search": ["x"]})", "invalid type: sequence, expected a string"},
      {nullptr, q, R"({"search": {}})", "invalid type: map, expected a string"},
      {nullptr, q, R"({"search": "a\"b\n"})", test::kNoError},
      {nullptr, q, R"({"search": false})", "invalid type: boolean `false`, expected a string"},
      {nullptr, q, R"({"search": 0.5})", "invalid type: floating point `0.5`, expected a string"},
  };
  for (const auto& k : cases) {
    std::string got = k.create ? value_failure(*k.create, k.input) : value_failure(*k.query, k.input);
    EXPECT_EQ(got, k.message) << k.input;
  }
}

TEST(JsonReader, OptionalFieldsTreatNullAsAbsent) {
  VisualCreate v = visual_create().read(parse_value(R"({"templateId": "t", "title": null, "bindings": null,
                                                        "metadata": {"b": 1, "a": null}, "status": {"saved": null}})"));
  EXPECT_EQ(v.template_id, "t");
  EXPECT_FALSE(v.title.has_value());
  EXPECT_FALSE(v.bindings.has_value());
  EXPECT_EQ(dump_compact(*v.metadata), R"({"a":null,"b":1})");
  EXPECT_EQ(v.status, VisualStatus::saved);
}

TEST(JsonReader, FifteenFieldRecordWithDefaultsAndChecksInDeclarationOrder) {
  StartRequest r = start_request().read(parse_value(
      R"({"sessionId": "s", "workspace": "/w", "baseUrl": "u", "model": "m", "autoCompactTokenLimit": 18446744073709551615,
          "multiAgentVersion": "v1", "brokerCredential": true})"));
  EXPECT_EQ(r.api_key, "");
  EXPECT_EQ(r.multi_agent_version, MultiAgentVersion::v1);
  EXPECT_EQ(r.auto_compact_token_limit, 18446744073709551615u);
  EXPECT_TRUE(r.writable_roots.empty());

  struct Case {
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {R"({})", "missing field `sessionId`"},
      {R"({"sessionId": "s"})", "missing field `workspace`"},
      {R"({"sessionId": "s", "workspace": "w", "model": "m"})", "missing field `baseUrl`"},
      {R"({"sessionId": "s", "workspace": "w", "baseUrl": "u"})", "missing field `model`"},
      {R"({"apiKey": 5})", "invalid type: integer `5`, expected a string"},  // a bad value beats a missing key
      {R"({"apiKey": null})", "invalid type: null, expected a string"},
      {R"({"multiAgentVersion": "V1"})", "unknown variant `V1`, expected one of `none`, `v1`, `v2`"},
      {R"({"autoCompactTokenLimit": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"autoCompactTokenLimit": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"autoCompactTokenLimit": "100"})", R"(invalid type: string "100", expected u64)"},
      {R"({"writableRoots": ["a", 1]})", "invalid type: integer `1`, expected a string"},
      {R"({"writableRoots": null})", "invalid type: null, expected a sequence"},
      // Positional: only defaulted fields may be left off the end, so an array that ends just
      // before apiKey still fails on model, at position 4.
      {R"(["s", "w", "u"])", "invalid length 4, expected struct CodexSessionStartRequest with 15 elements"},
      {R"(["s", "w", "u", "k", "m", null, null, null, null, null, null])",
       "invalid length 11, expected struct CodexSessionStartRequest with 15 elements"},
      {R"(["s", "w", "u", "k", "m", null, null, null, null, null, null, null, null])", test::kNoError},
      {R"(["s", "w", "u", "k", "m", null, null, null, null, null, null, null, null, null, [], 1])",
       "invalid length 16, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_failure(start_request(), c.input), c.message) << c.input;
}

TEST(JsonReader, NestedRecordsAndPositionalCounts) {
  EXPECT_EQ(value_failure(turn_send_request(), R"({"start": {"sessionId": "s", "workspace": "w", "baseUrl": "u"},
                                                   "prompt": "p"})"),
            "missing field `model`");
  EXPECT_EQ(value_failure(turn_send_request(), R"({"start": null, "prompt": "p"})"),
            "invalid type: null, expected struct CodexSessionStartRequest");
  EXPECT_EQ(value_failure(turn_send_request(), R"({"start": ["s", "w", "u", "k", "m", null, null, null, null, null,
                                                   null, null, null], "prompt": "p", "compactBeforeModelSwitch": null})"),
            "invalid type: null, expected a boolean");

  EXPECT_EQ(value_failure(session_request(), "[]"), "invalid length 0, expected struct CodexSessionRequest with 1 element");
  EXPECT_EQ(value_failure(session_request(), R"(["a", "b"])"), "invalid length 2, expected fewer elements in array");

  ThreadItemsRequest items = thread_items_request().read(parse_value(R"(["s", "t"])"));
  EXPECT_EQ(items.thread_id, "t");
  EXPECT_FALSE(items.limit.has_value());
  EXPECT_TRUE(items.include_turns);
  EXPECT_EQ(value_failure(thread_items_request(), R"(["s"])"),
            "invalid length 1, expected struct CodexThreadItemsRequest with 5 elements");
  EXPECT_EQ(value_failure(thread_items_request(), R"({"sessionId": "s", "threadId": "t", "limit": 4294967296})"),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(thread_items_request().read(parse_value(R"(["s", "t", null, 4294967295, false])")).limit, 4294967295u);
  EXPECT_EQ(value_failure(thread_items_request(), R"({"sessionId": "s", "threadId": "t", "includeTurns": null})"),
            "invalid type: null, expected a boolean");
}

TEST(JsonReader, AliasesCountAsTheirField) {
  Trace t = trace().read(parse_value(R"({"id": "a", "digest": "d", "reward": 3, "size": 9})"));
  EXPECT_EQ(t.trace_id, "a");
  EXPECT_EQ(t.trace_digest, "d");
  EXPECT_EQ(t.reward, 3.0);
  EXPECT_EQ(t.byte_size, 9);
  EXPECT_EQ(value_failure(trace(), R"({"trace_id": "t", "trace_digest": "x", "digest": "y"})"),
            "duplicate field `trace_digest`");
  // A null still counts as a sighting of the field.
  EXPECT_EQ(value_failure(trace(), R"({"trace_id": "t", "trace_digest": "x", "byte_size": 1, "size": null})"),
            "duplicate field `byte_size`");
  EXPECT_EQ(value_failure(trace(), R"({"trace_id": "t", "trace_digest": "x", "seed": 1.5})"),
            "invalid type: floating point `1.5`, expected i64");

  Inspection i = inspection().read(parse_value(R"({"schema_version": "v", "input_kind": "k", "compatibility_level": "native"})"));
  EXPECT_EQ(i.compatibility, "native");
  EXPECT_FALSE(i.trusted);
  EXPECT_TRUE(i.validation.is_null());
  EXPECT_EQ(value_failure(inspection(), R"({"schema_version": "v", "compatibility": "a", "compatibility_level": "b"})"),
            "duplicate field `compatibility`");
  EXPECT_EQ(value_failure(inspection(), R"({"schema_version": "v"})"), "missing field `input_kind`");
  EXPECT_EQ(value_failure(inspection(), R"({"trusted": null})"), "invalid type: null, expected a boolean");
  EXPECT_EQ(value_failure(inspection(), R"({"traces": null})"), "invalid type: null, expected a sequence");
  EXPECT_EQ(value_failure(inspection(), R"({"traces": [{"trace_id": "t"}]})"), "missing field `trace_digest`");
  EXPECT_EQ(value_failure(inspection(), R"(["v", "k", "c"])"),
            "invalid length 3, expected struct TraceBundleInspection with 7 elements");
  EXPECT_EQ(inspection().read(parse_value(R"(["v", "k", "c", null, true, {"valid": true}, [["t", "d"]]])")).traces[0].trace_digest,
            "d");
}

// A keyed field is read from an object only: the array form keeps the positions it had without
// it. The snake_case form of a description takes each camelCase key in either spelling, one of
// them at a time, and leaves the description it came from as it was.
TEST(JsonReader, KeyedFieldsAndSnakeCaseAliases) {
  struct Upsert {
    std::string experiment_id, title, base_digest;
  };
  using R = Upsert;
  static const RecordSpec<R> spec = RecordSpec<R>("ExperimentUpsert")
                                        .field("experimentId", &R::experiment_id)
                                        .keyed("baseDigest", &R::base_digest)
                                        .field("title", &R::title);
  const RecordSpec<R> snake = spec.with_snake_case_aliases();
  struct Case {
    const RecordSpec<R>* spec;
    std::string input;
    std::string experiment_id, title, base_digest;
  } read[] = {
      {&spec, R"({"experimentId": "e", "title": "t", "baseDigest": "d"})", "e", "t", "d"},
      {&spec, R"(["e", "t"])", "e", "t", ""},
      {&snake, R"({"experiment_id": "e", "title": "t", "base_digest": "d"})", "e", "t", "d"},
      {&snake, R"({"experimentId": "e", "title": "t", "base_digest": "d"})", "e", "t", "d"},
      {&snake, R"(["e", "t"])", "e", "t", ""},
  };
  for (const Case& c : read) {
    SCOPED_TRACE(c.input);
    const Upsert got = c.spec->read(parse_value(c.input));
    EXPECT_EQ(got.experiment_id, c.experiment_id);
    EXPECT_EQ(got.title, c.title);
    EXPECT_EQ(got.base_digest, c.base_digest);
  }
  const struct {
    const RecordSpec<R>* spec;
    std::string input, message;
  } refused[] = {
      {&spec, R"(["e"])", "invalid length 1, expected struct ExperimentUpsert with 2 elements"},
      {&spec, R"(["e", "t", "d"])", "invalid length 3, expected fewer elements in array"},
      {&spec, R"({"experiment_id": "e", "title": "t"})", "missing field `experimentId`"},
      {&snake, R"({"experimentId": "e", "experiment_id": "f", "title": "t"})", "duplicate field `experimentId`"},
  };
  for (const auto& c : refused) EXPECT_EQ(value_failure(*c.spec, c.input), c.message) << c.input;
}

TEST(JsonReader, EnumerationForms) {
  struct Case {
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {R"("saved")", test::kNoError},
      {R"({"saved": null})", test::kNoError},
      {R"("Saved")", "unknown variant `Saved`, expected one of `draft`, `live`, `saved`, `failed`, `archived`"},
      {R"({"bogus": null})", "unknown variant `bogus`, expected one of `draft`, `live`, `saved`, `failed`, `archived`"},
      {R"({"saved": 1})", "invalid type: integer `1`, expected null"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"saved": null, "live": null})", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected enum VisualStatus"},
      {"null", "invalid type: null, expected enum VisualStatus"},
      {R"(["saved"])", "invalid type: sequence, expected enum VisualStatus"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure([&] { visual_status().read(parse_value(c.input)); }), c.message) << c.input;
  }
  EXPECT_EQ(visual_status().read(parse_value(R"({"archived": null})")), VisualStatus::archived);
  EXPECT_EQ(failure([] { billing_action().read(parse_value(R"("x")")); }),
            "unknown variant `x`, expected `upgrade` or `manage`");
  EXPECT_EQ(expected_names({"a"}, "there are no variants"), "expected `a`");
  EXPECT_EQ(visual_status().word(VisualStatus::failed), "failed");
  EXPECT_EQ(visual_status().parse("live"), VisualStatus::live);
  EXPECT_FALSE(visual_status().parse("Live").has_value());
}

TEST(JsonReader, UnknownKeyPolicies) {
  EXPECT_EQ(value_failure(canvas(), R"({"width": 1, "height": 2, "depth": 3})"),
            "unknown field `depth`, expected one of `width`, `height`, `version`");
  EXPECT_EQ(value_failure(canvas(), R"({"width": 1, "height": 2, "version": 256})"),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(canvas().read(parse_value(R"({"width": 1, "height": 2})")).version, 1);

  Projection p = projection().read(parse_value(R"({"status": "ok", "b": [1], "a": null})"));
  EXPECT_EQ(p.status, "ok");
  EXPECT_EQ(dump_compact(p.extra), R"({"a":null,"b":[1]})");
  EXPECT_EQ(value_failure(projection(), R"(["ok"])"), "invalid type: sequence, expected struct RuntimeProjection");
}

// --- document mode: document order, duplicates and positions ---------------------------------

TEST(JsonReader, TextInputVisitsInDocumentOrderAndAddsPositions) {
  // The same object reports a different first failure in each mode.
  const char* input = R"({"title": 5, "templateId": 7})";
  EXPECT_EQ(value_failure(visual_create(), input), "invalid type: integer `7`, expected a string");
  EXPECT_EQ(text_failure(visual_create(), input), "invalid type: integer `5`, expected a string at line 1 column 11");

  struct Case {
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {"{\n  \"sessionId\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 16"},
      {"{\"a\": 1}", "missing field `sessionId` at line 1 column 8"},
      {"{\"sessionId\": \"s\",\n \"sessionId\": \"t\"}", "duplicate field `sessionId` at line 2 column 2"},
      {"[]", "invalid length 0, expected struct CodexSessionRequest with 1 element at line 1 column 2"},
      {"[\"a\", \"b\"]", "invalid length 2, expected fewer elements in array at line 1 column 7"},
      {"  5", "invalid type: integer `5`, expected struct CodexSessionRequest at line 1 column 3"},
      {"{\"sessionId\": \"s\"} x", "trailing characters at line 1 column 20"},
      {"", "EOF while parsing a value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_failure(session_request(), c.input), c.message) << c.input;

  EXPECT_EQ(text_failure(trace(), "{\"trace_id\": \"t\",\n\"id\": \"u\"}"), "duplicate field `trace_id` at line 2 column 1");
  EXPECT_EQ(text_failure(canvas(), "{\"width\": 1,\n  \"extra\": 3}"),
            "unknown field `extra`, expected one of `width`, `height`, `version` at line 2 column 3");
  EXPECT_EQ(text_failure(inspection(), "{\"traces\": [\n  {\"trace_id\": \"t\", \"trace_digest\": 4}]}"),
            "invalid type: integer `4`, expected a string at line 2 column 37");
  EXPECT_EQ(failure([] { visual_status()(Input(parse_document_with_positions("\n {\"x\": null}"))); }),
            "unknown variant `x`, expected one of `draft`, `live`, `saved`, `failed`, `archived` at line 2 column 3");

  try {
    session_request().read_text("{\n}");
    FAIL();
  } catch (const Error& e) {
    const JsonError* marker = e.find<JsonError>();
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(marker->message, "missing field `sessionId`");
    EXPECT_EQ(marker->position, (Position{2, 1}));
  }
}

TEST(JsonReader, ContainersOfRecordsFromText) {
  // threads.json: an object of records keyed by session id, read in document order.
  auto sessions = read_text<std::map<std::string, SessionRequest>>(
      R"({"b": {"sessionId": "b"}, "a": ["a"]})", session_request());
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions["a"].session_id, "a");
  EXPECT_EQ(failure([] { read_text<std::map<std::string, SessionRequest>>("[]", session_request()); }),
            "invalid type: sequence, expected a map at line 1 column 1");
  EXPECT_EQ(read<std::vector<int64_t>>(parse_value("[1, -2]")), (std::vector<int64_t>{1, -2}));
  EXPECT_EQ(read<double>(parse_value("7")), 7.0);
}

TEST(JsonReader, UntaggedShapes) {
  using Events = std::vector<std::string>;
  auto read_events = [](const Input& in) {
    return read_untagged<Events>(in, "EventListResponse", {
        [](const Input& i) { return read<Events>(i); },
        [](const Input& i) {
          auto items = i.find("items");
          if (!items) i.fail("no items");
          return read<Events>(*items);
        },
    });
  };
  EXPECT_EQ(read_events(Input(parse_value(R"(["a"])"))), Events{"a"});
  EXPECT_EQ(read_events(Input(parse_value(R"({"items": [], "next": 1})"))), Events{});
  EXPECT_EQ(failure([&] { read_events(Input(parse_value(R"({"items": [1]})"))); }),
            "data did not match any variant of untagged enum EventListResponse");
}

// --- page command arguments ------------------------------------------------------------------

TEST(JsonArguments, RejectionTexts) {
  auto rejection = [](auto&& body) -> std::string {
    std::optional<Error> e = test::error_from(body);
    if (!e) return test::kNoError;
    EXPECT_TRUE(error_is<ArgumentRejected>(*e));
    return e->message();
  };
  const std::string cmd = "core_events_after";
  auto args = [](const char* text) { return parse_value(text); };

  EXPECT_EQ(read_argument<int64_t>(args(R"({"afterSequence": 10, "foo": true})"), cmd, "afterSequence"), 10);
  EXPECT_FALSE(read_argument<std::optional<int64_t>>(args(R"({"afterSequence": 10, "limit": null})"), cmd, "limit"));
  EXPECT_FALSE(read_argument<std::optional<int64_t>>(args(R"(["x"])"), cmd, "limit"));
  EXPECT_EQ(rejection([&] { read_argument<int64_t>(args(R"({"afterSequence": "10"})"), cmd, "afterSequence"); }),
            "invalid args `afterSequence` for command `core_events_after`: invalid type: string \"10\", expected i64");
  EXPECT_EQ(rejection([&] { read_argument<int64_t>(args(R"({"limit": 5})"), cmd, "afterSequence"); }),
            "invalid args `afterSequence` for command `core_events_after`: "
            "command core_events_after missing required key afterSequence");
  EXPECT_EQ(rejection([&] { read_argument<int64_t>(args(R"({"afterSequence": 1e1})"), cmd, "afterSequence"); }),
            "invalid args `afterSequence` for command `core_events_after`: "
            "invalid type: floating point `10.0`, expected i64");
  EXPECT_EQ(read_argument<uint64_t>(args(R"({"a": 9223372036854775808})"), cmd, "a"), 9223372036854775808u);
  EXPECT_EQ(rejection([&] { read_argument<uint64_t>(args(R"({"a": -1})"), cmd, "a"); }),
            "invalid args `a` for command `core_events_after`: invalid value: integer `-1`, expected u64");
  EXPECT_TRUE(read_argument<nlohmann::json>(args(R"({"patch": null})"), cmd, "patch").is_null());

  EXPECT_EQ(rejection([&] { read_argument<StartRequest>(args(R"({"request": null})"), "codex_session_start", "request",
                                                        start_request()); }),
            "invalid args `request` for command `codex_session_start`: "
            "invalid type: null, expected struct CodexSessionStartRequest");
  EXPECT_EQ(rejection([&] { read_argument<SessionRequest>(args("{}"), "codex_turn_start", "request", session_request()); }),
            "invalid args `request` for command `codex_turn_start`: command codex_turn_start missing required key request");
  EXPECT_EQ(bytes_payload("c", "k"), "command c expected a value for key k but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace orvex::json
