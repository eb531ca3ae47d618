// Create and update requests: every field optional, null the same as absent, the update's alias,
// exact array lengths (with the update's defaulted first position) and failures of nested records.
#include "reports/report_requests.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "record_checks.h"

namespace orvex::reports {
namespace {

using nlohmann::json;

using testing::failure;

TEST(ReportCreateRequest, AllFieldsOptionalInObjectsExactlySevenInArrays) {
  const auto& spec = report_create_request_spec();
  ReportCreateRequest empty = spec.read(json::parse("{}"));
  // Each operand tests whether an optional holds a value, not what the value is, so one given
  // field is enough to fail the check.
  EXPECT_FALSE(empty.title || empty.summary || empty.authors || empty.project_ref || empty.id || empty.created_by ||
               empty.blocks);

  // Keys are matched by exact case: "Title" counts as unknown and leaves title absent, even though
  // it carries a value.
  ReportCreateRequest nulls = spec.read(json::parse(R"({"blocks":null,"authors":null,"title":null,"Title":"x"})"));
  EXPECT_FALSE(nulls.blocks || nulls.authors || nulls.title);
  // An empty list is not the same as an absent one: blocks and authors hold a value here, with
  // nothing in it. Blanks around the title and the id are kept by the reader.
  ReportCreateRequest given = spec.read(json::parse(R"({"blocks":[],"authors":[],"title":"  T ","id":" rep_x"})"));
  // ASSERT stops the test at this point if a list is absent; with EXPECT the next line would
  // dereference an empty optional.
  ASSERT_TRUE(given.blocks && given.authors);
  EXPECT_TRUE(given.blocks->empty());
  EXPECT_EQ(given.title, "  T ");
  EXPECT_EQ(given.id, " rep_x");

  // In an array each of the seven positions must be present, with null standing for a field that
  // is not given.
  ReportCreateRequest positional = spec.read(json::parse(R"(["Title",null,null,null,null,null,null])"));
  EXPECT_EQ(positional.title, "Title");
  EXPECT_FALSE(positional.summary || positional.blocks);

  EXPECT_EQ(failure(spec, R"(["T",null,null,null,null,null])"),
            "invalid length 6, expected struct ReportCreateRequest with 7 elements");
  EXPECT_EQ(failure(spec, R"(["T",null,null,null,null,null,null,null])"),
            "invalid length 8, expected fewer elements in array");
  // A failure inside a nested list or record comes out with the inner message alone, without the
  // path to the element.
  EXPECT_EQ(failure(spec, R"({"authors":["a",2]})"), "invalid type: integer `2`, expected a string");
  EXPECT_EQ(failure(spec, R"({"blocks":[{"kind":"report.prose.v1"}]})"), "missing field `blockId`");
  EXPECT_EQ(failure(spec, "null"), "invalid type: null, expected struct ReportCreateRequest");
}

TEST(ReportUpdateRequest, AliasDefaultedGuardAndNestedRecords) {
  const auto& spec = report_update_request_spec();
  // Both spellings fill the one field expected_revision, and null leaves it empty just as absence
  // does.
  EXPECT_EQ(spec.read(json::parse(R"({"expected_revision":3})")).expected_revision, 3);
  EXPECT_EQ(spec.read(json::parse(R"({"expectedRevision":3})")).expected_revision, 3);
  EXPECT_FALSE(spec.read(json::parse(R"({"expectedRevision":null,"projectRef":null})")).expected_revision);

  // Nested records may use either form whatever the outer one is: here the claim is an object,
  // while the source, the limitation and the block are arrays of 8, 2 and 9 elements. The empty
  // title counts as given, so it can be told apart from a title that was not sent.
  ReportUpdateRequest full = spec.read(json::parse(R"({
      "title":"","sources":[["s","k","r",null,null,"rel","a","i"]],
      "claims":[{"claimId":"c","statement":"s","status":"open","evidenceRefs":["s"]}],
      "limitations":[["l","small sample"]],
      "blocks":[["b","report.prose.v1","a",null,{"markdown":"x"},null,null,"accessible","verified"]]})"));
  EXPECT_EQ(full.title, "");
  // The lines below dereference these four lists, so the test must stop here if one of them is
  // absent.
  ASSERT_TRUE(full.sources && full.claims && full.limitations && full.blocks);
  EXPECT_EQ((*full.sources)[0].relation, "rel");
  EXPECT_EQ((*full.claims)[0].evidence_refs, std::vector<std::string>{"s"});
  EXPECT_EQ((*full.limitations)[0].body, "small sample");
  EXPECT_EQ((*full.blocks)[0].payload, json::parse(R"({"markdown":"x"})"));
  EXPECT_FALSE(full.summary || full.authors || full.project_ref || full.expected_revision);

  // The revision comes first and projectRef fifth, in an order of its own that differs from the
  // create request's seven positions.
  ReportUpdateRequest positional = spec.read(json::parse(R"([2,"T",null,null,"p",null,null,null,null])"));
  EXPECT_EQ(positional.expected_revision, 2);
  EXPECT_EQ(positional.project_ref, "p");
  EXPECT_FALSE(positional.base_digest);
  // The base digest comes from an object only; the arrays keep their nine positions.
  EXPECT_EQ(spec.read(json::parse(R"({"baseDigest":"d"})")).base_digest, "d");
  EXPECT_FALSE(spec.read(json::parse(R"({"baseDigest":null})")).base_digest);

  // The empty array is reported as length 1, not 0, because a missing first position is defaulted
  // and the second is the first one found lacking. Using both spellings of the revision is a
  // duplicate even when one is null, and the message names the camelCase key whichever came first.
  // 3.0 is refused although it is a whole number.
  const std::vector<testing::Refusal> refusals = {
      {R"({"expectedRevision":3,"expected_revision":3})", "duplicate field `expectedRevision`"},
      {R"({"expected_revision":null,"expectedRevision":1})", "duplicate field `expectedRevision`"},
      {R"({"expectedRevision":"3"})", "invalid type: string \"3\", expected i64"},
      {R"({"expectedRevision":3.0})", "invalid type: floating point `3.0`, expected i64"},
      {R"({"baseDigest":7})", "invalid type: integer `7`, expected a string"},
      {"[]", "invalid length 1, expected struct ReportUpdateRequest with 9 elements"},
      {"[1,null,null,null,null,null,null,null]",
       "invalid length 8, expected struct ReportUpdateRequest with 9 elements"},
      {"[1,null,null,null,null,null,null,null,null,null]", "invalid length 10, expected fewer elements in array"},
      {R"({"claims":[["c","s","open"]]})", "invalid length 3, expected struct ReportClaim with 4 elements"},
      {R"({"sources":[{"sourceId":"s"}]})", "missing field `resourceKind`"},
      {R"({"limitations":{}})", "invalid type: map, expected a sequence"},
      {"5", "invalid type: integer `5`, expected struct ReportUpdateRequest"},
  };
  testing::expect_refusals(spec, refusals);
}

}  // namespace
}  // namespace orvex::reports
