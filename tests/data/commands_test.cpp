/*
 * Runs the data commands by name with JSON argument text and checks the answer's success flag and
 * body, much as a page would see them. The fixture gives the harness a store and an event sender
 * to share with the commands and keeps the receiving end, so a test can look at both the answer
 * and the broadcast. Known records are planted with SQL, while the ingest tests write a small seal
 * file and send its path through the command. Many answers are compared as exact text, so key
 * order, nulls and error wording are pinned too.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/json.h"
#include "data/commands.h"
#include "storage/committed_events.h"
#include "store_fixture.h"
#include "support/command_harness.h"
#include "support/trace_fixtures.h"

namespace orvex::data {
namespace {

using test::digest_of;

// Drives the data rows through the dispatcher as the window shell does.
class CommandsTest : public testing::StoreTest {
 protected:
  // The base fixture and the members below are built before this body runs, so the store can take
  // the tool's settings and the harness is ready to receive shared objects. GoogleTest builds a
  // new fixture for each test, so events do not carry over from one to the next.
  CommandsTest() : tool_(tmp_ / "home") {
    auto [sender, receiver] = storage::EventBroadcast::create(512);
    receiver_ = std::move(receiver);
    rows_.shared().put(std::make_shared<DataStore>(storage_.content_store_root, storage_.database, tool_.settings()));
    rows_.shared().put(std::make_shared<storage::CommittedEvents>(sender));
  }

  using Answer = test::PageAnswer;
  Answer call(const std::string& command, std::string_view arguments) { return rows_.call(command, arguments); }

  // The disagreements between a command's answer and its described result.
  std::vector<std::string> mismatches(const std::string& command, const std::string& body) {
    // The body is parsed first, so only its JSON content is compared, not its spacing; an empty
    // vector means full agreement.
    return rows_.mismatches(command, json::parse_document(body));
  }

  test::FakeTraceTool tool_;
  storage::EventBroadcast::Receiver receiver_;
  test::CommandHarness rows_{register_commands};
};

TEST_F(CommandsTest, ReadCommandsAnswerWithTheRecordsJson) {
  EXPECT_EQ(call("data_counts", "{}").body, R"({"containers":0,"traces":0,"usage":0})");
  EXPECT_EQ(call("data_traces_list", "{}").body, "[]");
  // An explicit null limit is accepted like an absent one, while a fraction or a string is
  // rejected further down.
  EXPECT_EQ(call("data_usage_list", R"({"limit": null})").body, "[]");

  exec("INSERT INTO traces (id, digest, title, source, created_at) VALUES ('t1', 'd1', 'T', 'import', 'now')");
  // The row is found by its digest, d1, although the argument is called traceId; the next test
  // finds its row by id, t1.
  Answer got = call("data_traces_get", R"({"traceId": "d1"})");
  EXPECT_TRUE(got.ok);
  // Columns the INSERT left out still appear, as null, an empty list or an empty object, so the
  // page meets the same keys for a sparse row.
  EXPECT_EQ(got.body, R"({"id":"t1","digest":"d1","title":"T","source":"import","containerId":null,"sessionId":null,)"
                      R"("runId":null,"reward":null,"metrics":[],"path":null,"metadata":{},"createdAt":"now"})");
}

TEST_F(CommandsTest, AnswersMatchTheirDescriptions) {
  // Reward and metadata are filled here so the description is checked against a real number and a
  // non-empty object, not just nulls.
  exec(
      "INSERT INTO traces (id, digest, title, source, container_id, reward, metadata_json, created_at) "
      "VALUES ('t1', 'd1', 'T', 'import', NULL, 0.5, '{\"b\":1}', 'now')");
  exec(
      "INSERT INTO usage_records (id, provider, model_id, request_id, measurement_kind, status, started_at_ms, "
      "completed_at_ms, input_tokens, billed_cost_usd, source, created_at) "
      "VALUES ('u1', 'p', 'm', 'r', 'end_to_end', 'completed', 0, 0, 3, 0.5, 'test', 'now')");
  const std::vector<std::string> none;
  for (const auto& [command, args] :
       std::vector<std::pair<std::string, std::string>>{{"data_counts", "{}"},
                                                        {"data_traces_list", "{}"},
                                                        {"data_traces_get", R"({"traceId": "t1"})"},
                                                        {"data_usage_list", "{}"}}) {
    Answer answer = call(command, args);
    // Stops the test at a failed call, since an error body would only produce misleading
    // mismatches.
    ASSERT_TRUE(answer.ok) << command << ": " << answer.body;
    EXPECT_EQ(mismatches(command, answer.body), none) << command;
  }

  std::string seal = (tmp_ / "seal.json").string();
  std::ofstream(seal)
      << R"({"schema_version":"orvex.trace.zorozi-vudu.v1","stream":{"id":"s","closed":false},"events":[]})";
  // Quoting turns the path into a JSON string, so characters special to JSON in the temporary path
  // cannot break the arguments.
  Answer ingest = call("data_traces_ingest", R"({"request": {"sourcePath": )" + json::quote(seal) + "}}");
  ASSERT_TRUE(ingest.ok) << ingest.body;
  EXPECT_EQ(mismatches("data_traces_ingest", ingest.body), none);

  // Built by hand because no archive is set up here for the resolve command to find; the struct's
  // own JSON is held against the description instead.
  ResolvedTraceProjection projection{digest_of('a'), "k", "s", digest_of('b'), "p.json", {{"x", 1}}};
  EXPECT_EQ(mismatches("data_trace_projection_resolve", json::dump_compact(nlohmann::ordered_json(projection))), none);
}

TEST_F(CommandsTest, FailuresReachThePageAsAppErrorsOrArgumentRejections) {
  // The leading blank is kept, not trimmed: the message has two spaces before nope, one of its own
  // and one from the id.
  Answer missing = call("data_traces_get", R"({"traceId": " nope"})");
  EXPECT_FALSE(missing.ok);
  nlohmann::json error = json::parse_value(missing.body);
  EXPECT_EQ(error["code"], "internal");
  EXPECT_EQ(error["message"], "trace not found:  nope");

  // A rejected argument answers with a bare JSON string, unlike the object with code and message
  // above.
  EXPECT_EQ(call("data_traces_get", "{}").body,
            json::quote("invalid args `traceId` for command `data_traces_get`: command data_traces_get missing "
                        "required key traceId"));
  EXPECT_EQ(call("data_traces_get", R"({"traceId": 5})").body,
            json::quote(
                "invalid args `traceId` for command `data_traces_get`: invalid type: integer `5`, expected a string"));
  // The second value is a JSON string holding 10, quotes included; neither it nor 2.5 is converted
  // to an integer.
  for (const char* limit : {"2.5", R"("10")"}) {
    Answer bad = call("data_usage_list", std::string(R"({"limit": )") + limit + "}");
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.body.starts_with("\"invalid args `limit` for command `data_usage_list`:")) << bad.body;
  }
  // A field missing inside the request is reported against the outer argument, with the inner name
  // in the reason.
  EXPECT_EQ(call("data_traces_ingest", R"({"request": {"title": "x"}})").body,
            json::quote("invalid args `request` for command `data_traces_ingest`: missing field `sourcePath`"));
  // An array is read as the struct's fields by position, so two elements fail on length before the
  // null matters.
  EXPECT_EQ(call("data_traces_ingest", R"({"request": ["a", null]})").body,
            json::quote("invalid args `request` for command `data_traces_ingest`: invalid length 2, expected struct "
                        "TraceBundleIngestRequest with 4 elements"));
}

TEST_F(CommandsTest, IngestBroadcastsItsEventOnceAndNotForADuplicate) {
  std::string seal = (tmp_ / "seal.json").string();
  std::ofstream(seal)
      << R"({"schema_version":"orvex.trace.zorozi-vudu.v1","stream":{"id":"s","closed":false},"events":[]})";
  std::string args = R"({"request": {"sourcePath": )" + json::quote(seal) + "}}";

  Answer first = call("data_traces_ingest", args);
  ASSERT_TRUE(first.ok) << first.body;
  EXPECT_EQ(json::parse_value(first.body)["compatibilityLevel"], "harbor_lite");
  // try_recv does not wait, so the event must already be sent when the call returns.
  Recv<storage::AppEvent> event = receiver_.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, "trace.bundle.quarantined");

  Answer second = call("data_traces_ingest", args);
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(json::parse_value(second.body)["duplicate"], true);
  // The first event was taken above, so an empty channel shows both that the first ingest sent
  // just one and that the duplicate sent none.
  EXPECT_FALSE(receiver_.try_recv());

  Answer resolve = call("data_trace_projection_resolve",
                        R"({"traceDigest": ")" + digest_of('a') + R"(", "projectionKind": "rollout-inspector"})");
  EXPECT_EQ(json::parse_value(resolve.body)["message"], "trusted Rirur V5 archive not found for " + digest_of('a'));
}

}  // namespace
}  // namespace orvex::data
