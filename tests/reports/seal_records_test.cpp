// Seals, seal bundles and uploads as the page and the loopback server receive them.
#include "reports/seal_records.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "record_checks.h"

namespace orvex::reports {
namespace {

using nlohmann::json;

TEST(ReportSeal, TwelveKeysInDeclaredOrderOrSorted) {
  // The report id and revision come after the ten inner values here, but they are written second
  // and third, right behind receiptDigest. The written order is therefore not the order of the
  // initializer. Sizes of 0 are still written.
  ReportSeal seal{{"r", "orvex.report-bundle.v1", "forgeway", "0.4.0", "rt", "ix", "dt", 0, 0, "t"}, "rep_1", 2};
  EXPECT_EQ(orvex::json::dump_compact(nlohmann::ordered_json(seal)),
            R"({"receiptDigest":"r","reportId":"rep_1","reportRevision":2,"schemaVersion":"orvex.report-bundle.v1",)"
            R"("compilerName":"forgeway","compilerVersion":"0.4.0","runtimeDigest":"rt","indexDigest":"ix",)"
            R"("dataDigest":"dt","receiptSizeBytes":0,"totalSizeBytes":0,"createdAt":"t"})");
  EXPECT_EQ(orvex::json::dump_compact(json(seal)),
            R"({"compilerName":"forgeway","compilerVersion":"0.4.0","createdAt":"t","dataDigest":"dt",)"
            R"("indexDigest":"ix","receiptDigest":"r","receiptSizeBytes":0,"reportId":"rep_1","reportRevision":2,)"
            R"("runtimeDigest":"rt","schemaVersion":"orvex.report-bundle.v1","totalSizeBytes":0})");

  // The data is given with z before a, and b before a inside the list. It is held as plain json,
  // so its keys are sorted even when the bundle is written in declared order.
  ReportSealBundle bundle{seal, "<html>", json::parse(R"({"z":[{"b":1,"a":2}],"a":null})"), json::parse("[1]")};
  nlohmann::ordered_json written = bundle;
  // In an ordered_json the first key is the first one written, so this and the next line check
  // that the order holds for the bundle and for the seal nested in it.
  EXPECT_EQ(written.begin().key(), "seal");
  EXPECT_EQ(written["seal"].begin().key(), "receiptDigest");
  EXPECT_EQ(orvex::json::dump_compact(written["data"]), R"({"a":null,"z":[{"a":2,"b":1}]})");
  // The nested seal must be written exactly as it is on its own, so the two ways of writing cannot
  // drift apart.
  EXPECT_EQ(json(bundle)["seal"], json(seal));
  EXPECT_EQ(testing::mismatches("ReportSealBundle", bundle), std::vector<std::string>{});
}

TEST(ReportUpload, EveryKeyWrittenAbsentOnesAsNull) {
  // Unlike the optional fields of a seal's report or revision, those of an upload stay in the text
  // as null, so a reader finds the same eight keys whatever the state.
  ReportUpload prepared{.receipt_digest = "r", .state = "prepared", .updated_at = "t"};
  EXPECT_EQ(orvex::json::dump_compact(nlohmann::ordered_json(prepared)),
            R"({"receiptDigest":"r","collectionId":null,"publicationId":null,"publicationRevision":null,)"
            R"("state":"prepared","committedUrl":null,"error":null,"updatedAt":"t"})");
  // An empty URL is a value and is written as "", distinct from the null that the prepared upload
  // has.
  ReportUpload committed{"r", "c", "p", 3, "committed", "", std::nullopt, "t"};
  EXPECT_EQ(json(committed)["committedUrl"], "");
  for (const ReportUpload& u : {prepared, committed}) {
    EXPECT_EQ(testing::mismatches("ReportUpload", u), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace orvex::reports
