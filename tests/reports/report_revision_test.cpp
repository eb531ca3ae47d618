// Revisions with their nested content in both written forms, and the comparison of two seals.
#include "reports/report_revision.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "record_checks.h"

namespace orvex::reports {
namespace {

using nlohmann::json;

// Builds a seal bundle in which only the receipt digest varies, so two bundles can differ in
// nothing else. The inner braces fill the first part of ReportSeal with ten values, from the
// digest to the time "t"; the report id and revision 1 follow outside them.
ReportSealBundle bundle_of(std::string receipt_digest) {
  ReportSeal seal{{std::move(receipt_digest), "orvex.report-bundle.v1", "forgeway", "0.4.0", "rt", "ix", "dt", 10, 30,
                   "t"},
                  "rep_1",
                  1};
  return ReportSealBundle{seal, "<html></html>", json::object(), json::object()};
}

TEST(ReportRevision, DraftsLeaveOutSealFieldsAndListsAreAlwaysWritten) {
  // Summary, content digest and compiler fields stay unset and are left out of the text below,
  // whereas the author list and the four content lists appear as [] even when empty.
  ReportRevision draft{.report_id = "rep_1", .revision = 2, .title = "T", .created_by = "user", .created_at = "t"};
  EXPECT_EQ(orvex::json::dump_compact(nlohmann::ordered_json(draft)),
            R"({"schemaVersion":"orvex.report-revision.v1","reportId":"rep_1","revision":2,"title":"T","authors":[],)"
            R"("status":"draft","blocks":[],"sources":[],"claims":[],"limitations":[],"createdBy":"user",)"
            R"("createdAt":"t"})");

  // The sealed revision is a copy of the draft, so report id, revision, title and creation data
  // stay equal and the two expected texts differ only by what is set here.
  ReportRevision sealed = draft;
  sealed.summary = "S";
  sealed.authors = {"a"};
  sealed.status = ReportStatus::Sealed;
  // The payload text gives z before m, but it is parsed into plain json, which sorts its keys. So
  // m comes first in both written forms, the ordered one included.
  sealed.blocks = {ReportBlock{"b", "report.prose.v1", "a", std::nullopt, json::parse(R"({"z":1,"m":"x"})"),
                               std::nullopt, std::nullopt, "accessible", "verified"}};
  // The missing revision is std::nullopt, so the written source goes straight from resourceId to
  // resourceDigest.
  sealed.sources = {ReportSource{"s", "trace", "t", std::nullopt, "d", "cites", "accessible", "verified"}};
  sealed.claims = {ReportClaim{"c", "S", "open", {"s"}}};
  sealed.limitations = {ReportLimitation{"l", "L"}};
  // These three fields are written between limitations and createdBy, not at the end, which
  // matters for the declared order.
  sealed.content_digest = "cd";
  sealed.compiler_name = "forgeway";
  sealed.compiler_version = "0.4.0";
  EXPECT_EQ(orvex::json::dump_compact(nlohmann::ordered_json(sealed)),
            R"({"schemaVersion":"orvex.report-revision.v1","reportId":"rep_1","revision":2,"title":"T","summary":"S",)"
            R"("authors":["a"],"status":"sealed","blocks":[{"blockId":"b","kind":"report.prose.v1","anchor":"a",)"
            R"("payload":{"m":"x","z":1},"accessState":"accessible","integrityState":"verified"}],)"
            R"("sources":[{"sourceId":"s","resourceKind":"trace","resourceId":"t","resourceDigest":"d",)"
            R"("relation":"cites","accessState":"accessible","integrityState":"verified"}],)"
            R"("claims":[{"claimId":"c","statement":"S","status":"open","evidenceRefs":["s"]}],)"
            R"("limitations":[{"limitationId":"l","body":"L"}],"contentDigest":"cd","compilerName":"forgeway",)"
            R"("compilerVersion":"0.4.0","createdBy":"user","createdAt":"t"})");
  // Converting to plain json sorts at each depth: inside the block accessState now comes first,
  // and inside the limitation body comes before limitationId.
  EXPECT_EQ(orvex::json::dump_compact(json(sealed)),
            R"({"authors":["a"],"blocks":[{"accessState":"accessible","anchor":"a","blockId":"b",)"
            R"("integrityState":"verified","kind":"report.prose.v1","payload":{"m":"x","z":1}}],)"
            R"("claims":[{"claimId":"c","evidenceRefs":["s"],"statement":"S","status":"open"}],)"
            R"("compilerName":"forgeway","compilerVersion":"0.4.0","contentDigest":"cd","createdAt":"t",)"
            R"("createdBy":"user","limitations":[{"body":"L","limitationId":"l"}],"reportId":"rep_1","revision":2,)"
            R"("schemaVersion":"orvex.report-revision.v1","sources":[{"accessState":"accessible",)"
            R"("integrityState":"verified","relation":"cites","resourceDigest":"d","resourceId":"t",)"
            R"("resourceKind":"trace","sourceId":"s"}],"status":"sealed","summary":"S","title":"T"})");
  for (const ReportRevision& r : {draft, sealed}) {
    EXPECT_EQ(testing::mismatches("ReportRevision", r), std::vector<std::string>{});
  }
}

TEST(ReportRevisionCompare, SameDigestOnlyForTheSameSeal) {
  // The two bundles are built separately, so the result rests on equal content and not on both
  // sides being the same object.
  ReportRevisionCompare itself = compare_seals(bundle_of("aa"), bundle_of("aa"));
  EXPECT_TRUE(itself.same_digest);
  // "aa" and "ab" differ in one character and the rest of the bundles is equal, so the receipt
  // digest alone must turn the result false.
  ReportRevisionCompare different = compare_seals(bundle_of("aa"), bundle_of("ab"));
  EXPECT_FALSE(different.same_digest);
  nlohmann::ordered_json written = different;
  std::vector<std::string> keys;
  // Iterating an ordered_json yields keys in the order they were written, so the vector checks
  // both the set of keys and their order.
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"left", "right", "sameDigest"}));
  // The right side must hold the second argument; swapped sides would give "aa" here.
  EXPECT_EQ(written["right"]["seal"]["receiptDigest"], "ab");
  EXPECT_EQ(written["sameDigest"], false);
  EXPECT_EQ(testing::mismatches("ReportRevisionCompare", itself), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvex::reports
