// Report heads in both written forms, the stored status rule, and the listing query's reader.
#include "reports/report_record.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "record_checks.h"

namespace orvex::reports {
namespace {

using nlohmann::json;

TEST(ReportRecord, WritesDeclaredOrderForThePageAndSortedKeysForLoopback) {
  // Designated initializers leave project_ref, summary, authors, status and archived_at at their
  // defaults. The unset optional fields vanish from the text, the empty author list is still
  // written as [], and the status comes out as draft.
  ReportRecord bare{
      .id = "rep_1", .current_revision = 3, .title = "T", .created_by = "user", .created_at = "t0", .updated_at = "t1"};
  EXPECT_EQ(orvex::json::dump_compact(nlohmann::ordered_json(bare)),
            R"({"schemaVersion":"orvex.desktop-report.v1","id":"rep_1","currentRevision":3,"title":"T",)"
            R"("authors":[],"status":"draft","createdBy":"user","createdAt":"t0","updatedAt":"t1"})");
  EXPECT_EQ(orvex::json::dump_compact(json(bare)),
            R"({"authors":[],"createdAt":"t0","createdBy":"user","currentRevision":3,"id":"rep_1",)"
            R"("schemaVersion":"orvex.desktop-report.v1","status":"draft","title":"T","updatedAt":"t1"})");

  // Starting from a copy of bare means only the optional parts differ. Each has a fixed place when
  // present: projectRef comes before currentRevision, summary after title, and archivedAt last.
  ReportRecord full = bare;
  full.project_ref = "proj";
  full.summary = "S";
  full.authors = {"ann", "bo"};
  full.status = ReportStatus::Sealed;
  full.archived_at = "t2";
  EXPECT_EQ(orvex::json::dump_compact(nlohmann::ordered_json(full)),
            R"({"schemaVersion":"orvex.desktop-report.v1","id":"rep_1","projectRef":"proj","currentRevision":3,)"
            R"("title":"T","summary":"S","authors":["ann","bo"],"status":"sealed","createdBy":"user",)"
            R"("createdAt":"t0","updatedAt":"t1","archivedAt":"t2"})");
  for (const ReportRecord& r : {bare, full})
    EXPECT_EQ(testing::mismatches("ReportRecord", r), std::vector<std::string>{});
}

TEST(ReportStatus, StoredTextIsSealedOnlyWhenSpelledExactly) {
  EXPECT_EQ(parse_report_status("sealed"), ReportStatus::Sealed);
  // Unrecognised text falls back to Draft instead of failing. There is no trimming and no case
  // folding, and "archived" is not a stored status of its own.
  for (const char* text : {"Sealed", "archived", "", "draft", " sealed"}) {
    EXPECT_EQ(parse_report_status(text), ReportStatus::Draft) << text;
  }
}

TEST(ReportQuery, ReadsObjectsAndArraysWithTheFixedMessages) {
  const auto& spec = report_query_spec();
  // An empty object, explicit nulls and an unknown key must give the same query. include_archived
  // is a plain bool that defaults to false, so it can share the condition with the optionals.
  for (const char* input : {"{}", R"({"status":null,"search":null,"limit":null})", R"({"offset":5})"}) {
    ReportQuery q = spec.read(json::parse(input));
    EXPECT_FALSE(q.status || q.search || q.limit || q.include_archived) << input;
  }
  // The reader hands values on untouched: the blanks around the search word stay, a negative limit
  // is not clamped, and status remains text, so "archived" gets through although
  // parse_report_status has no such value.
  ReportQuery full =
      spec.read(json::parse(R"({"status":"archived","search":" Word ","limit":-5,"includeArchived":true})"));
  EXPECT_EQ(full.status, "archived");
  EXPECT_EQ(full.search, " Word ");
  EXPECT_EQ(full.limit, -5);
  EXPECT_TRUE(full.include_archived);

  // Three elements are enough because the fourth, includeArchived, falls back to false. The first
  // three must be there, with null for an unset one, so the two-element array below is refused.
  ReportQuery positional = spec.read(json::parse(R"(["draft",null,2])"));
  EXPECT_EQ(positional.status, "draft");
  EXPECT_FALSE(positional.search);
  EXPECT_EQ(positional.limit, 2);
  EXPECT_FALSE(positional.include_archived);
  EXPECT_TRUE(spec.read(json::parse(R"([null,null,null,true])")).include_archived);

  // includeArchived may be left out but may not be null, unlike the three optional fields. The
  // limit must be a JSON integer: neither the text "3" nor 10.5 is converted.
  const std::vector<testing::Refusal> refusals = {
      {R"({"includeArchived":null})", "invalid type: null, expected a boolean"},
      {R"({"limit":"3"})", "invalid type: string \"3\", expected i64"},
      {R"({"limit":10.5})", "invalid type: floating point `10.5`, expected i64"},
      {R"({"status":7})", "invalid type: integer `7`, expected a string"},
      {R"(["draft",null])", "invalid length 2, expected struct ReportQuery with 4 elements"},
      {R"([null,null,null,false,1])", "invalid length 5, expected fewer elements in array"},
      {R"("draft")", "invalid type: string \"draft\", expected struct ReportQuery"},
  };
  testing::expect_refusals(spec, refusals);
}

}  // namespace
}  // namespace orvex::reports
