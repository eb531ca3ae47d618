// The agent commands' boundary records: reading requests in their object and positional forms
// with the reader's fixed messages, writing the answers, the typed turn failure, and the
// descriptions from which the page's bindings are generated.
#include "codex/proto.h"

#include <gtest/gtest.h>

#include "contract/description.h"
#include "contract/registry.h"
#include "core/json.h"
#include "fake_agent.h"

namespace orvex::codex {
namespace {

using test::error_message;

/// Reads `text` (parsed as a page argument: keys sorted, no positions) with `spec`.
template <class T>
std::string decode_failure(const json::RecordSpec<T>& spec, std::string_view text) {
  return error_message([&] { spec.read(json::parse_value(text)); });
}

TEST(Proto, RequestDecodingFailuresUseTheFixedMessages) {
  const auto& start = session_start_request_spec();
  struct Case {
    std::string text;
    std::string message;
  };
  const Case start_cases[] = {
      // Required keys are checked in declaration order, after every present value was read.
      {R"({})", "missing field `sessionId`"},
      {R"({"sessionId":"s"})", "missing field `workspace`"},
      {R"({"sessionId":"s","workspace":"/w","model":"m"})", "missing field `baseUrl`"},
      {R"({"sessionId":"s","workspace":"/w","baseUrl":"u"})", "missing field `model`"},
      {R"({"sessionId":"s","workspace":"/w","baseUrl":"u","model":"m","apiKey":null})",
       "invalid type: null, expected a string"},
      {R"({"sessionId":"s","workspace":"/w","baseUrl":"u","model":"m","multiAgentVersion":"V1"})",
       "unknown variant `V1`, expected one of `none`, `v1`, `v2`"},
      {R"({"sessionId":"s","workspace":"/w","baseUrl":"u","model":"m","autoCompactTokenLimit":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"sessionId":"s","workspace":"/w","baseUrl":"u","model":"m","autoCompactTokenLimit":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"sessionId":"s","workspace":"/w","baseUrl":"u","model":"m","autoCompactTokenLimit":"100"})",
       R"(invalid type: string "100", expected u64)"},
      {R"({"sessionId":"s","workspace":"/w","baseUrl":"u","model":"m","writableRoots":null})",
       "invalid type: null, expected a sequence"},
      {"null", "invalid type: null, expected struct CodexSessionStartRequest"},
      // An array that ends before the defaulted apiKey still needs model, at position 4; a
      // merely nullable field needs its element too.
      {R"(["s","/w","u"])", "invalid length 4, expected struct CodexSessionStartRequest with 15 elements"},
      {R"(["s","/w","u","k","m"])", "invalid length 5, expected struct CodexSessionStartRequest with 15 elements"},
      {R"(["s","/w","u","k","m",null,null,null,null,null,null,null,null,null,[],"extra"])",
       "invalid length 16, expected fewer elements in array"},
  };
  for (const Case& c : start_cases) EXPECT_EQ(decode_failure(start, c.text), c.message) << c.text;

  EXPECT_EQ(decode_failure(turn_send_request_spec(), R"({"start":{"sessionId":"s","workspace":"/w","baseUrl":"u"},"prompt":"p"})"),
            "missing field `model`");
  EXPECT_EQ(decode_failure(turn_send_request_spec(),
                           R"({"start":["s","/w","u","k","m",null,null,null,null,null,null,null,null],"prompt":"p","compactBeforeModelSwitch":null})"),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(decode_failure(turn_start_request_spec(), R"(["s","p"])"),
            "invalid length 2, expected struct CodexTurnStartRequest with 4 elements");
  EXPECT_EQ(decode_failure(thread_read_request_spec(), R"({"sessionId":"s","threadId":"t","includeTurns":null})"),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(decode_failure(thread_items_request_spec(), R"({"sessionId":"s","threadId":"t","limit":4294967296})"),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(decode_failure(steer_request_spec(), R"(["s"])"),
            "invalid length 1, expected struct CodexSteerRequest with 2 elements");
  EXPECT_EQ(decode_failure(steer_request_spec(), R"(["s","t","u"])"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(decode_failure(steer_request_spec(), R"("s")"), R"(invalid type: string "s", expected struct CodexSteerRequest)");
  EXPECT_EQ(decode_failure(session_request_spec(), "[]"),
            "invalid length 0, expected struct CodexSessionRequest with 1 element");
  EXPECT_EQ(decode_failure(approval_decision_request_spec(), R"({"sessionId":"s","approvalId":"a"})"),
            "missing field `decision`");
}

TEST(Proto, RequestsDecodeWithTheirDefaultsAndNeverReadHostOnlyFields) {
  const CodexSessionStartRequest start = session_start_request_spec().read(json::parse_value(R"({
      "sessionId": "s1", "workspace": "/w", "baseUrl": "http://127.0.0.1:7333", "model": "devure-xs-2.1",
      "multiAgentVersion": "v1", "autoCompactTokenLimit": 18446744073709551615, "writableRoots": ["/a", "/b"],
      "brokerCredential": true, "broker_credential": true, "localModelCatalog": {"models": []},
      "providerName": null, "somethingNew": 1})"));
  EXPECT_EQ(start.session_id, "s1");
  EXPECT_EQ(start.api_key, "");
  EXPECT_EQ(start.provider_name, std::nullopt);
  EXPECT_EQ(start.multi_agent_version, config::MultiAgentVersion::V1);
  EXPECT_EQ(start.auto_compact_token_limit, 18446744073709551615ull);
  EXPECT_EQ(start.writable_roots, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_FALSE(start.broker_credential);
  EXPECT_EQ(start.local_model_catalog, std::nullopt);

  // Positional: the nullable fields are given, the defaulted tail is left off.
  const CodexSessionStartRequest positional = session_start_request_spec().read(
      json::parse_value(R"(["s","/w","u","key","m","openrouter",null,null,null,null,null,"thr",null])"));
  EXPECT_EQ(positional.api_key, "key");
  EXPECT_EQ(positional.provider_name, "openrouter");
  EXPECT_EQ(positional.thread_id, "thr");
  EXPECT_EQ(positional.auto_compact_token_limit, std::nullopt);

  const auto send = turn_send_request_spec().read(json::parse_value(
      R"({"start":{"sessionId":"s","workspace":"/w","baseUrl":"u","model":"m"},"prompt":"hi","effort":null})"));
  EXPECT_FALSE(send.compact_before_model_switch);
  EXPECT_EQ(send.client_message_id, std::nullopt);
  EXPECT_EQ(send.start.model, "m");
  EXPECT_TRUE(send.images.empty());
  EXPECT_EQ(turn_send_request_spec()
                .read(json::parse_value(
                    R"({"start":{"sessionId":"s","workspace":"/w","baseUrl":"u","model":"m"},"prompt":"hi","effort":null,"images":["/w/a.png"]})"))
                .images,
            std::vector<std::string>{"/w/a.png"});

  EXPECT_TRUE(thread_read_request_spec().read(json::parse_value(R"({"sessionId":"s","threadId":"t"})")).include_turns);
  EXPECT_FALSE(
      thread_read_request_spec().read(json::parse_value(R"({"sessionId":"s","threadId":"t","includeTurns":false})"))
          .include_turns);
  EXPECT_EQ(thread_items_request_spec().read(json::parse_value(R"(["s","t",null,4294967295])")).limit, 4294967295u);
  const auto steer = steer_request_spec().read(json::parse_value(R"(["s","go left"])"));
  EXPECT_EQ(steer.text, "go left");
  EXPECT_EQ(approval_decision_request_spec()
                .read(json::parse_value(R"({"sessionId":"s","approvalId":"a","decision":"whatever"})"))
                .decision,
            "whatever");
}

TEST(Proto, StoredRecordsTakeTheirDefaultsAndRefuseNullPolicies) {
  const std::string base = R"("sessionId":"s","threadId":"t","workspace":"/w","model":"m","providerName":"p",)"
                           R"("providerTitle":"P","baseUrl":"u","status":"ready")";
  const CodexSessionRecord record = session_record_spec().read_text("{" + base + R"(,"future":[1]})");
  EXPECT_EQ(record.approval_policy, "untrusted");
  EXPECT_EQ(record.sandbox, "workspace-write");
  EXPECT_EQ(record.title, std::nullopt);
  EXPECT_EQ(error_message([&] { session_record_spec().read_text("{" + base + R"(,"approvalPolicy":null})"); }),
            "invalid type: null, expected a string at line 1 column 149");
  EXPECT_EQ(error_message([&] { session_record_spec().read_text("{" + base + R"(,"status":"closed"})"); }),
            "duplicate field `status` at line 1 column 132");
}

TEST(Proto, AnswersAreWrittenWithEveryKey) {
  EXPECT_EQ(json::dump_compact(nlohmann::ordered_json(CodexSessionInfo{"s1", "thr", std::nullopt})),
            R"({"sessionId":"s1","threadId":"thr","turnId":null})");
  EXPECT_EQ(json::dump_compact(nlohmann::ordered_json(CodexSessionInfo{"s1", "thr", "turn-1"})),
            R"({"sessionId":"s1","threadId":"thr","turnId":"turn-1"})");

  CodexSessionRecord record{"s1", "thr", "/w", "m", "p", "P", "u", "ready"};
  record.title = "Ünïcode \"quoted\"";
  EXPECT_EQ(json::dump_compact(nlohmann::ordered_json(record)),
            R"({"sessionId":"s1","threadId":"thr","workspace":"/w","model":"m","providerName":"p","providerTitle":"P",)"
            R"("baseUrl":"u","status":"ready","title":"Ünïcode \"quoted\"","titleOrigin":null,"presentationEmotion":null,)"
            R"("presentationSummary":null,"approvalPolicy":"untrusted","sandbox":"workspace-write"})");
}

TEST(Proto, TurnFailuresCarryTheirCodesAndTexts) {
  const CodexTurnFailure detached = CodexTurnFailure::detached("s1", "the local codex app-server is not attached");
  EXPECT_EQ(detached.code, "codex_session_detached");
  EXPECT_EQ(detached.message, "The local agent process disconnected before the turn started. Retry to reconnect.");
  EXPECT_EQ(detached.message.size(), 81u);
  EXPECT_EQ(json::dump_compact(nlohmann::json(detached)),
            R"({"code":"codex_session_detached","detail":"the local codex app-server is not attached",)"
            R"("message":"The local agent process disconnected before the turn started. Retry to reconnect.","sessionId":"s1"})");

  const CodexTurnFailure plain = CodexTurnFailure::rejected("s1", Error("model not allowed"));
  EXPECT_EQ(plain.code, "codex_turn_start_failed");
  EXPECT_EQ(plain.message, "model not allowed");
  EXPECT_EQ(plain.detail, "model not allowed");

  const CodexTurnFailure chained =
      CodexTurnFailure::rejected("s1", Error("codex app-server turn/start error: x").context("start turn"));
  EXPECT_EQ(chained.message, "start turn");
  EXPECT_EQ(chained.detail, "start turn\n\nCaused by:\n    codex app-server turn/start error: x");
}

TEST(Proto, DescriptionsMatchWhatIsWrittenAndHideHostOnlyFields) {
  contract::CommandRegistry registry;
  registry.enumeration("MultiAgentVersion", "orvex::config").word("none").word("v1").word("v2");
  register_types(registry);
  const contract::TypeCatalog& types = registry.types();

  CodexSessionRecord record{"s1", "thr", "/w", "m", "p", "P", "u", "ready"};
  EXPECT_EQ(contract::sample_mismatches(types, contract::TypeDesc::parse("[CodexSessionRecord]"),
                                        nlohmann::ordered_json::array({nlohmann::ordered_json(record)})),
            std::vector<std::string>{});
  EXPECT_EQ(contract::sample_mismatches(types, contract::TypeDesc::parse("CodexSessionInfo"),
                                        nlohmann::ordered_json(CodexSessionInfo{"s", "t", std::nullopt})),
            std::vector<std::string>{});

  const contract::NamedType* start = types.find("CodexSessionStartRequest");
  ASSERT_NE(start, nullptr);
  std::vector<std::string> keys;
  for (const auto& field : start->fields) keys.push_back(field.key + (field.optional ? "?" : ""));
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "workspace", "baseUrl", "apiKey?", "model", "providerName",
                                            "providerTitle", "providerEnvKey", "approvalPolicy", "sandbox",
                                            "serviceTier", "threadId", "multiAgentVersion", "autoCompactTokenLimit?",
                                            "writableRoots?"}));
  EXPECT_EQ(start->fields[13].type.notation(), "json");
  EXPECT_EQ(types.find("CodexTurnFailure")->fields[3].docs,
            " Developer-facing text. The renderer keeps this out of user surfaces.");
}

}  // namespace
}  // namespace orvex::codex
