// The diagnostics of loopback requests: the operation label, the correlation taken from the
// body, and what a failed or slow reply records.
#include "ipc/request_diagnostics.h"

#include <gtest/gtest.h>

#include "support/recording_diagnostics.h"

namespace orvex::ipc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using diagnostics::Correlation;
using diagnostics::DiagnosticEvent;
using diagnostics::Severity;
using RecordingSink = test::RecordingDiagnostics;

// An identifier segment is replaced by {id} only when it both holds an underscore and is long
// enough: opt_run_abc123 with 14 bytes goes, while the cases below that fail one of the two tests
// stay as they are. Anything from the "?" on is cut off, so query values don't get into a label
// either.
TEST(RequestDiagnostics, LabelsAnOperationWithoutItsIdentifiers) {
  const std::pair<const char*, const char*> cases[] = {
      {"/v1/visuals/vis_0f3a9c2b7d1e4a/render?x=1", "/v1/visuals/{id}/render"},
      {"/v1/optimizers/runs/opt_run_abc123/events", "/v1/optimizers/runs/{id}/events"},
      {"/v1/optimizers/runs", "/v1/optimizers/runs"},
      {"/v1/visuals/vis_12345678", "/v1/visuals/vis_12345678"},        // 12 bytes: kept
      {"/v1/containers/averyveryverylongname", "/v1/containers/averyveryverylongname"},  // no "_"
      {"/health", "/health"},
      {"/", "/"},
  };
  for (const auto& [path, label] : cases) EXPECT_EQ(redacted_operation(path), label) << path;
}

TEST(RequestDiagnostics, TakesTextIdentifiersFromTheBodyCamelCaseFirst) {
  // The first key of a pair decides even when its value is unusable: the number in sessionRef
  // hides session_id, and the null in traceId hides trace_id.
  json body = {{"sessionRef", 7},           {"session_id", "ignored"}, {"visual_id", "vis_1"},
               {"containerId", "ctr_1"},    {"container_id", "ctr_2"}, {"rolloutId", "  r 1 "},
               {"optimizer_run_id", "opt"}, {"traceId", nullptr},      {"trace_id", "hidden"},
               {"commandId", "cmd"},        {"streamId", "st"}};
  Correlation correlation = correlation_from_ipc_body(body);
  // The whole map is compared, so it also proves that the session and trace identifiers stay
  // unset. Texts are taken over untrimmed, as the blanks in the rollout id show.
  EXPECT_EQ(correlation.present(), (std::map<std::string, std::string>{{"visual_id", "vis_1"},
                                                                       {"container_id", "ctr_1"},
                                                                       {"rollout_id", "  r 1 "},
                                                                       {"optimizer_run_id", "opt"},
                                                                       {"command_id", "cmd"},
                                                                       {"stream_id", "st"}}));
  // A body that is not an object yields an empty correlation instead of an exception.
  EXPECT_TRUE(correlation_from_ipc_body(json::array({1})).present().empty());

  // A present first key wins whatever it holds.
  EXPECT_EQ(*json_field(body, "traceId", "trace_id"), nullptr);
  EXPECT_EQ(*json_field(body, "sessionRef", "session_id"), 7);
  // The second key is consulted only when the first is absent, as visualId is here.
  EXPECT_EQ(*json_field(body, "visualId", "visual_id"), "vis_1");
  // A null pointer means that neither key exists. That differs from the lookup of traceId above,
  // which returns a valid pointer to a JSON null, so callers must test the pointer before the
  // value.
  EXPECT_EQ(json_field(body, "nope", "none"), nullptr);
  EXPECT_EQ(json_field(json("text"), "a", "b"), nullptr);
}

TEST(RequestDiagnostics, RecordsAFailedReplyFromItsStatusAndBody) {
  struct Case {
    int status;
    nlohmann::ordered_json body;
    Severity severity;
    bool retryable;
    std::string code;
    std::string message;
  };
  // Statuses from 500 up are errors and the rest warnings, with 499 and 500 marking the border.
  // Retrying is offered for 429 and the 5xx cases, but not for 400, 409 or 499. A "message" that
  // is present but no text also blocks "error": the case with the number 3 falls back to the fixed
  // text and does not report "text".
  const Case cases[] = {
      {502, {{"error", "upstream gone"}}, Severity::error, true, "mcp_request_failed", "upstream gone"},
      {429, {{"error", "slow down"}}, Severity::warn, true, "mcp_request_failed", "slow down"},
      {499, {{"error", "closed"}}, Severity::warn, false, "mcp_request_failed", "closed"},
      {409, {{"code", "plugin_not_ready"}, {"message", "installing"}}, Severity::warn, false, "plugin_not_ready",
       "installing"},
      {409, {{"code", "Plugin-Not-Ready"}}, Severity::warn, false, "mcp_request_failed", "IPC request failed"},
      // Codes that validation would refuse (and so lose the diagnostic) are replaced.
      {400, {{"code", ""}, {"message", 3}, {"error", "text"}}, Severity::warn, false, "mcp_request_failed",
       "IPC request failed"},
      {409, {{"code", std::string(97, 'a')}}, Severity::warn, false, "mcp_request_failed", "IPC request failed"},
      {500, nlohmann::ordered_json::array({"x"}), Severity::error, true, "mcp_request_failed", "IPC request failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    // A new sink for every case keeps index 0 the event of this case.
    RecordingSink sink;
    JsonHttpResponse reply;
    reply.status = c.status;
    reply.body = c.body;
    Correlation correlation;
    correlation.session_id = "s1";
    // The duration is cut to whole milliseconds, not rounded: 1234567us is recorded as 1234,
    // although 1235 would be nearer.
    record_request(*sink.service(), "/v1/x", reply, correlation, 1234567us);
    ASSERT_EQ(sink.events().size(), 1u);
    const DiagnosticEvent input = sink.events()[0];
    EXPECT_EQ(input.component, "mcp");
    EXPECT_EQ(input.event, "mcp.request.failed");
    EXPECT_EQ(input.severity, c.severity);
    EXPECT_EQ(input.retryable, c.retryable);
    EXPECT_EQ(input.code, c.code);
    EXPECT_EQ(input.message, c.message);
    EXPECT_EQ(input.correlation.session_id, "s1");
    // Comparing the complete object shows that the optional fields are left out, not written as
    // null, when the reply has none.
    EXPECT_EQ(input.details, json({{"operation", "/v1/x"}, {"status", c.status}, {"duration_ms", 1234}}));
  }

  RecordingSink sink;
  JsonHttpResponse refused;
  refused.status = 409;
  // Two further body fields reach the details if present: remediation is copied as it is, and
  // missingOperations is renamed to missing_operations.
  refused.body = {{"code", "capability_missing"}, {"remediation", {{"steps", 2}}}, {"missingOperations", {"probe"}}};
  record_ipc_failure(*sink.service(), "/v1/c", refused, {}, 6s);
  EXPECT_EQ(sink.events()[0].details, json({{"operation", "/v1/c"},
                                          {"status", 409},
                                          {"duration_ms", 6000},
                                          {"remediation", {{"steps", 2}}},
                                          {"missing_operations", {"probe"}}}));
}

TEST(RequestDiagnostics, RecordsASuccessOfFiveSecondsOrMoreAsSlow) {
  JsonHttpResponse ok;
  // No status is set here, so this also relies on a default reply counting as a success.
  ok.body = {{"ok", true}};
  JsonHttpResponse failed = JsonHttpResponse::error(400, "bad");

  RecordingSink sink;
  // One millisecond under the limit must leave no trace. The next call lasts 5123.9ms and is
  // reported as 5123, again cut off, both in the message and in the details.
  record_request(*sink.service(), "/v1/traces/query", ok, {}, 4999ms);
  EXPECT_TRUE(sink.events().empty());
  record_request(*sink.service(), "/v1/traces/query", ok, {}, 5123ms + 900us);
  ASSERT_EQ(sink.events().size(), 1u);
  const DiagnosticEvent slow = sink.events()[0];
  EXPECT_EQ(slow.severity, Severity::info);
  EXPECT_EQ(slow.event, "mcp.request.slow");
  EXPECT_EQ(slow.code, "mcp_request_slow");
  EXPECT_EQ(slow.message, "/v1/traces/query took 5123ms");
  EXPECT_EQ(slow.details, json({{"operation", "/v1/traces/query"}, {"duration_ms", 5123}}));
  EXPECT_FALSE(slow.retryable);

  // A slow failure is only a failure.
  record_request(*sink.service(), "/v1/traces/query", failed, {}, 6s);
  // Six seconds is past the slow limit too, so a total of two events, not three, shows that the
  // failure was recorded once.
  ASSERT_EQ(sink.events().size(), 2u);
  EXPECT_EQ(sink.events()[1].event, "mcp.request.failed");
}

}  // namespace
}  // namespace orvex::ipc
