// The diagnostics page commands as the page calls them.
#include "diagnostics/commands.h"

#include <gtest/gtest.h>

#include "diagnostics/service.h"
#include "journal_fixture.h"
#include "support/command_harness.h"

namespace orvex::diagnostics {
namespace {

using nlohmann::json;

// Runs the commands against a real service on a journal of its own. The order of the members
// matters: service is built from journal, so journal must be declared first, and it is destroyed
// last.
class DiagnosticsCommands : public ::testing::Test {
 protected:
  DiagnosticsCommands() { rows.shared().put(service); }

  test::JournalFixture journal;
  std::shared_ptr<DiagnosticsService> service = journal.service();
  orvex::test::CommandHarness rows{register_commands};
};

TEST_F(DiagnosticsCommands, AReportAnswersNullWhateverBecomesOfIt) {
  orvex::test::PageAnswer answer = rows.call(
      "diagnostics_report",
      R"({"request":{"severity":"warning","component":"renderer","event":"renderer.crash","code":"page_crash",
          "message":"boom"}})");
  EXPECT_TRUE(answer.ok) << answer.body;
  EXPECT_EQ(answer.body, "null");
  // The array form gives the members by position and may stop early: the seventh is the session
  // id, and what follows it is left unset.
  EXPECT_TRUE(rows.call("diagnostics_report",
                        R"({"request":["error","mcp","mcp.call","tool_failed","m",true,"ses_1"]})").ok);
  // This report is well formed but names an unknown component. The page still gets null; the
  // refusal shows up only in the rejected count.
  answer = rows.call("diagnostics_report",
                     R"({"request":{"severity":"info","component":"nowhere","event":"e","code":"c","message":"m"}})");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.body, "null");
  // Here required members are missing, so the call fails while the request is decoded and the
  // rejected count stays at 1.
  EXPECT_FALSE(rows.call("diagnostics_report", R"({"request":{"severity":"info"}})").ok) << "not a report";

  json status = rows.result("diagnostics_status");
  EXPECT_EQ(status["rejected"], 1);
  json found = rows.result("diagnostics_query", R"({"request":null})");
  ASSERT_EQ(found["count"], 2);
  // Newest first: the array report was sent second and is at index 0.
  EXPECT_EQ(found["events"][0]["code"], "tool_failed");
  EXPECT_EQ(found["events"][0]["retryable"], true);
  EXPECT_EQ(found["events"][0]["session_id"], "ses_1");
  EXPECT_EQ(found["events"][1]["severity"], "warn");
  EXPECT_EQ(found["events"][1]["retryable"], false);
  EXPECT_TRUE(rows.mismatches("diagnostics_query", found).empty());
}

TEST_F(DiagnosticsCommands, RefusalsReachThePageAsAppErrors) {
  // Queries use snake_case keys, unlike reports, and an unknown key is refused instead of ignored,
  // so a misspelt filter cannot widen the result unnoticed.
  orvex::test::PageAnswer answer = rows.call("diagnostics_query", R"({"request":{"sessionId":"s"}})");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.code(), "internal");
  EXPECT_EQ(answer.message(), "diagnostic query rejects unknown field `sessionId`");
  // A severity is a filter but identifies nothing that events could be correlated by.
  answer = rows.call("diagnostics_explain", R"({"request":{"severity":"error"}})");
  EXPECT_EQ(answer.message(), "diagnostics explain requires at least one correlation identity");

  json explained = rows.result("diagnostics_explain", R"({"request":{"session_id":"ses_1"}})");
  // An identity without events is an empty answer, not an error.
  EXPECT_EQ(explained["matched"], 0);
  json receipt = rows.result("diagnostics_bundle", R"({"request":{}})");
  EXPECT_EQ(receipt["uploaded"], false);
  EXPECT_EQ(rows.result("diagnostics_clear_index")["cleared"], true);
}

}  // namespace
}  // namespace orvex::diagnostics
