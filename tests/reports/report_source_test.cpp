// Sources in both written forms and the reader; the trace-attach body with its aliases and its
// one-to-five element array form.
#include "reports/report_source.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "record_checks.h"

namespace orvex::reports {
namespace {

using nlohmann::json;

TEST(ReportSource, ReadsAndWritesBothForms) {
  const auto& spec = report_source_spec();
  // resourceRevision is null and resourceDigest is absent; both end up empty and both are left out
  // when written. The empty relation is a real value and is written as "". The unknown key note is
  // dropped, so it does not come back in the output.
  ReportSource bare = spec.read(
      json::parse(R"({"sourceId":"s","resourceKind":"trace","resourceId":"t","resourceRevision":null,"relation":"",)"
                  R"("accessState":"accessible","integrityState":"unknown","note":[1]})"));
  EXPECT_FALSE(bare.resource_revision || bare.resource_digest);
  EXPECT_EQ(bare.relation, "");
  EXPECT_EQ(orvex::json::dump_compact(nlohmann::ordered_json(bare)),
            R"({"sourceId":"s","resourceKind":"trace","resourceId":"t","relation":"",)"
            R"("accessState":"accessible","integrityState":"unknown"})");

  // The revision is text, so "3" is quoted in the array. The access and integrity states are read
  // as plain text too: "a" and "i" pass without being checked against a list.
  ReportSource pinned = spec.read(json::parse(R"(["s","visual","v","3","d","cites","a","i"])"));
  EXPECT_EQ(pinned.resource_revision, "3");
  EXPECT_EQ(orvex::json::dump_compact(json(pinned)),
            R"({"accessState":"a","integrityState":"i","relation":"cites","resourceDigest":"d","resourceId":"v",)"
            R"("resourceKind":"visual","resourceRevision":"3","sourceId":"s"})");
  for (const ReportSource& s : {bare, pinned})
    EXPECT_EQ(testing::mismatches("ReportSource", s), std::vector<std::string>{});

  // A required field gives one message when it is absent and another when it is null. The null
  // case also lacks other required fields, but the null is met first. Arrays need all eight
  // positions, including null for the optional revision and digest.
  const std::vector<testing::Refusal> refusals = {
      {R"({"sourceId":"s","resourceKind":"k","resourceId":"r","accessState":"a","integrityState":"i"})",
       "missing field `relation`"},
      {R"({"sourceId":"s","relation":null})", "invalid type: null, expected a string"},
      {R"(["s","k","r",null,null,"rel","a"])", "invalid length 7, expected struct ReportSource with 8 elements"},
      {R"(["s","k","r",null,null,"rel","a","i",null])", "invalid length 9, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct ReportSource"},
  };
  testing::expect_refusals(spec, refusals);
}

TEST(ReportAttachTrace, AliasesFillTheSameFieldsAndArraysMayEndEarly) {
  const auto& spec = report_attach_trace_spec();
  // The snake_case keys, the camelCase keys with an unknown reportId, and the array must all give
  // the same record. In the array the collection id is fourth, after a null third position, and
  // the fifth position is simply left off.
  for (const char* input :
       {R"({"trace_digest":"d","collection_id":"c","trace_id":"t"})",
        R"({"traceDigest":"d","collectionId":"c","traceId":"t","reportId":"ignored"})", R"(["d","t",null,"c"])"}) {
    ReportAttachTrace r = spec.read(json::parse(input));
    EXPECT_EQ(r.trace_digest, "d") << input;
    EXPECT_EQ(r.trace_id, "t") << input;
    EXPECT_EQ(r.collection_id, "c") << input;
    EXPECT_FALSE(r.label || r.projection) << input;
  }
  // One element is enough because only the trace digest is required; the later positions default
  // to empty.
  EXPECT_EQ(spec.read(json::parse(R"(["d"])")).trace_digest, "d");
  // projection keeps raw JSON, so a bare number is accepted. A null makes the optional empty
  // instead of storing a JSON null in it.
  EXPECT_EQ(spec.read(json::parse(R"({"traceDigest":"d","projection":7})")).projection, json(7));
  EXPECT_FALSE(spec.read(json::parse(R"({"traceDigest":"d","projection":null})")).projection);

  // Two spellings of one key are refused even if the values agree or one is null, and the message
  // uses the camelCase name. The empty array has length 0 here because the required first position
  // has no default.
  const std::vector<testing::Refusal> refusals = {
      {R"({"traceDigest":"d","trace_digest":"d"})", "duplicate field `traceDigest`"},
      {R"({"collectionId":"c","collection_id":null,"traceDigest":"d"})", "duplicate field `collectionId`"},
      {R"({"traceDigest":"d","label":3})", "invalid type: integer `3`, expected a string"},
      {R"({"traceId":"t"})", "missing field `traceDigest`"},
      {"[]", "invalid length 0, expected struct ReportAttachTrace with 5 elements"},
      {R"(["d",null,null,null,null,null])", "invalid length 6, expected fewer elements in array"},
      {R"("d")", "invalid type: string \"d\", expected struct ReportAttachTrace"},
  };
  testing::expect_refusals(spec, refusals);
}

}  // namespace
}  // namespace orvex::reports
