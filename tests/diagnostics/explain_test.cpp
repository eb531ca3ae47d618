// Explanations: which diagnostic is the cause, the symptoms after it, the remediation, and the
// identity set that grows with the ids the diagnostics carry.
#include "diagnostics/explain.h"

#include <gtest/gtest.h>

#include "diagnostics/codes.h"
#include "journal_fixture.h"

namespace orvex::diagnostics {
namespace {

using test::diagnostic;

// A record of `code` and `severity` at `timestamp`, journal sequence `sequence`.
DiagnosticRecord record(std::int64_t sequence, std::string code, Severity severity = Severity::error,
                        std::string timestamp = "2026-01-01T00:00:00+00:00") {
  // `diagnostic` stamps the event about a minute before now. The next line puts a fixed time in
  // its place, after validation, so the order between records depends on the arguments alone.
  DiagnosticRecord r{diagnostic(std::move(code), severity), sequence};
  r.event.timestamp = std::move(timestamp);
  return r;
}

// Candidates are warnings and errors, ordered by rank, then timestamp, then sequence: the first is
// the cause, the rest are symptoms. Sequence 5 is older (:02) than sequence 1 (:04) yet stays a
// symptom, because rank 30 loses to rank 10 before time is compared. Sequence 4 has the best rank
// and the earliest time but is info, so it is left out.
TEST(Explain, TheLowestRankedWarningOrErrorIsTheCause) {
  // Newest first. container_health_failed ranks 10, mcp_request_failed 30,
  // visual_render_failed 70; severity plays no part in the order.
  std::vector<DiagnosticRecord> records = {
      record(6, "visual_render_failed", Severity::error, "2026-01-01T00:00:06+00:00"),
      record(5, "mcp_request_failed", Severity::error, "2026-01-01T00:00:02+00:00"),
      record(4, "container_health_failed", Severity::info, "2026-01-01T00:00:01+00:00"),
      record(3, "container_health_failed", Severity::warn, "2026-01-01T00:00:05+00:00"),
      record(2, "container_health_failed", Severity::warn, "2026-01-01T00:00:04+00:00"),
      record(1, "container_health_failed", Severity::warn, "2026-01-01T00:00:04+00:00"),
  };
  // The session ids go in out of order and come out sorted under their key. The records above are
  // given no ids, so what is reported is the set passed in.
  IdentitySet ids;
  ids.insert("session_id", "ses_b");
  ids.insert("session_id", "ses_a");
  ids.insert("turn_id", "t");
  nlohmann::json out = explain::build(records, ids);

  EXPECT_EQ(out["identities"], nlohmann::json::parse(R"({"session_id":["ses_a","ses_b"],"turn_id":["t"]})"));
  EXPECT_EQ(out["matched"], 6);
  EXPECT_EQ(out["cause"]["journal_sequence"], 1) << "equal rank and time: the lower sequence";
  EXPECT_EQ(out["cause"]["rank"], 10);
  EXPECT_EQ(out["remediation"], std::string(*codes::remediation("container_health_failed")));
  std::vector<std::int64_t> symptoms;
  for (const nlohmann::json& s : out["symptoms"]) symptoms.push_back(s["journal_sequence"]);
  EXPECT_EQ(symptoms, (std::vector<std::int64_t>{2, 3, 5, 6})) << "the info diagnostic is no symptom";
  // One group for each of the three codes: the info and warn records of container_health_failed
  // share one, so severity does not split a group.
  EXPECT_EQ(out["groups"].size(), 3u);
  ASSERT_EQ(out["evidence"].size(), 6u);
  // Evidence keeps the input order and the whole record, info included, while symptoms are
  // reordered by rank.
  EXPECT_EQ(out["evidence"][0], records[0].to_json());
}

TEST(Explain, RemediationAndBounds) {
  // Only info: no cause, no symptom, no remediation; the rest still reports them.
  nlohmann::json quiet = explain::build({record(1, "a", Severity::info), record(2, "b", Severity::debug)}, {});
  EXPECT_EQ(quiet["cause"], nullptr);
  EXPECT_EQ(quiet["remediation"], nullptr);
  EXPECT_EQ(quiet["symptoms"], nlohmann::json::array());
  EXPECT_EQ(quiet["matched"], 2);
  EXPECT_EQ(quiet["evidence"].size(), 2u);
  EXPECT_EQ(quiet["identities"], nlohmann::json::object());

  // The cause's own remediation text wins; one that is not a text does not.
  DiagnosticRecord own = record(1, "mcp_request_failed");
  own.event.details = {{"remediation", "restart the tool server"}};
  EXPECT_EQ(explain::build({own}, {})["remediation"], "restart the tool server");
  own.event.details = {{"remediation", 3}};
  // A number under the key is ignored, and the lookup falls back to the text for the code.
  EXPECT_EQ(explain::build({own}, {})["remediation"], std::string(*codes::remediation("mcp_request_failed")));
  // The record is an error and so a cause, but its code has no text to fall back on.
  EXPECT_EQ(explain::build({record(1, "not_in_the_table")}, {})["remediation"], nullptr);

  std::vector<DiagnosticRecord> many;
  // Sequences 60 to 26 are info and 25 to 1 are warnings. Rank and time are equal throughout, so
  // sequence alone decides: 1 is the cause, 24 candidates remain, and the limit of 20 keeps 2 to
  // 21.
  for (int i = 60; i > 0; --i) many.push_back(record(i, "a", i <= 25 ? Severity::warn : Severity::info));
  nlohmann::json bounded = explain::build(many, {});
  EXPECT_EQ(bounded["symptoms"].size(), 20u) << "25 candidates: the 2nd to the 21st";
  EXPECT_EQ(bounded["evidence"].size(), 50u);
  EXPECT_EQ(bounded["evidence"][0]["journal_sequence"], 60);
}

TEST(Explain, SummaryCarriesTheIdsTheDiagnosticHas) {
  DiagnosticRecord r = record(9, "mcp_request_failed", Severity::warn);
  r.event.correlation.turn_id = "turn_1";
  r.event.details = {{"status", 502}};
  nlohmann::json summary = explain::summarize(r);
  // Only the turn id is set, so it must be the only key: unset ids are left out, not written as
  // null.
  EXPECT_EQ(summary["correlation"], nlohmann::json::parse(R"({"turn_id":"turn_1"})"));
  EXPECT_EQ(summary["details"], r.event.details);
  EXPECT_EQ(summary["retryable"], false);
  EXPECT_EQ(summary["severity"], "warn");
  EXPECT_EQ(summary["event_id"], r.event.event_id);
  // Pins the number of keys, so a field added to the summary fails here until the count is changed
  // too.
  EXPECT_EQ(summary.size(), 12u);
}

TEST(IdentitySet, AbsorbCountsOnlyNewPairs) {
  Correlation asked;
  asked.session_id = "ses_1";
  // Set to show that a revision is not taken as an identity: only the session id reaches the pairs
  // below.
  asked.visual_revision = 3;
  IdentitySet ids = IdentitySet::from_correlation(asked);
  EXPECT_EQ(ids.pairs(), (std::vector<std::pair<std::string, std::string>>{{"session_id", "ses_1"}}));

  DiagnosticRecord same = record(1, "a");
  same.event.correlation.session_id = "ses_1";
  EXPECT_EQ(ids.absorb({same}), 0u);
  DiagnosticRecord wider = record(2, "a");
  wider.event.correlation.session_id = "ses_1";
  wider.event.correlation.turn_id = "turn_1";
  wider.event.correlation.command_id = "cmd_1";
  // The batch holds the same record twice. ses_1 is known already, and the turn and command ids
  // each count on first sight only, which gives 2.
  EXPECT_EQ(ids.absorb({wider, wider}), 2u);
  EXPECT_EQ(ids.pairs(), (std::vector<std::pair<std::string, std::string>>{
                             {"command_id", "cmd_1"}, {"session_id", "ses_1"}, {"turn_id", "turn_1"}}));
}

}  // namespace
}  // namespace orvex::diagnostics
