// Claims and limitations: every field required, arrays by position, written in declaration order.
#include "reports/report_claims.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "record_checks.h"

namespace orvex::reports {
namespace {

using nlohmann::json;

// The object form and the array form go through the same spec, and the claims read are then
// written back, so a change in field names or order shows up in both directions.
TEST(ReportClaim, EveryFieldIsRequiredAndWrittenInOrder) {
  const auto& spec = report_claim_spec();
  // Required means present, not filled: an empty status and an empty evidence list are accepted.
  // The unknown key x is skipped without an error.
  ReportClaim claim = spec.read(json::parse(R"({"claimId":"c1","statement":"S","status":"","evidenceRefs":[],"x":1})"));
  EXPECT_EQ(claim.status, "");
  EXPECT_TRUE(claim.evidence_refs.empty());
  ReportClaim positional = spec.read(json::parse(R"(["c2","S2","supported",["blk_a","src_b"]])"));
  // ordered_json keeps the order in which fields are written, while plain json sorts its keys, so
  // below evidenceRefs moves ahead of statement.
  EXPECT_EQ(orvex::json::dump_compact(nlohmann::ordered_json(positional)),
            R"({"claimId":"c2","statement":"S2","status":"supported","evidenceRefs":["blk_a","src_b"]})");
  EXPECT_EQ(orvex::json::dump_compact(json(positional)),
            R"({"claimId":"c2","evidenceRefs":["blk_a","src_b"],"statement":"S2","status":"supported"})");
  EXPECT_EQ(testing::mismatches("ReportClaim", positional), std::vector<std::string>{});

  // The evidenceRefs "e" case also lacks three other fields, yet the wrong type is reported: a bad
  // value fails as it is read, before absent fields are looked for.
  const std::vector<testing::Refusal> refusals = {
      {R"({"claimId":"c","statement":"s","status":"x"})", "missing field `evidenceRefs`"},
      {R"({"claimId":"c","statement":null,"status":"x","evidenceRefs":[]})", "invalid type: null, expected a string"},
      {R"({"claimId":"c","statement":"s","status":"x","evidenceRefs":[1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"evidenceRefs":"e"})", "invalid type: string \"e\", expected a sequence"},
      {R"(["c","s","x"])", "invalid length 3, expected struct ReportClaim with 4 elements"},
  };
  testing::expect_refusals(spec, refusals);
}

TEST(ReportLimitation, TwoRequiredFieldsInOrder) {
  const auto& spec = report_limitation_spec();
  // The input gives body first, but the text below starts with limitationId, so output order does
  // not follow input order.
  ReportLimitation l = spec.read(json::parse(R"({"body":"B","limitationId":"l1","extra":true})"));
  EXPECT_EQ(orvex::json::dump_compact(nlohmann::ordered_json(l)), R"({"limitationId":"l1","body":"B"})");
  EXPECT_EQ(spec.read(json::parse(R"(["l2","B2"])")).limitation_id, "l2");
  // Too short and too long arrays get different messages; the one for extra elements does not name
  // the struct.
  const std::vector<testing::Refusal> refusals = {
      {R"({"limitationId":"l"})", "missing field `body`"},
      {R"(["l","b","c"])", "invalid length 3, expected fewer elements in array"}};
  testing::expect_refusals(spec, refusals);
  EXPECT_EQ(testing::mismatches("ReportLimitation", l), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvex::reports
