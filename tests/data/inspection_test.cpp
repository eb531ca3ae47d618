/*
 * Checks how JSON text becomes a TraceBundleInspection, and how two digest helpers normalize or
 * shorten their input. The decoding cases all pass through one local function that parses the text
 * and then decodes the value, so they exercise both steps together. Accepted documents are checked
 * field by field, while refused ones are compared with the complete error text, which makes the
 * wording itself part of the contract. No state is shared between the cases, so they can run in
 * any order.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "data/digests.h"
#include "data/inspection.h"
#include "store_fixture.h"
#include "support/errors.h"

namespace orvex::data {
namespace {

using test::error_message;

TraceBundleInspection decode(std::string_view text) { return decode_inspection(json::parse_value(text)); }

TEST(InspectionDocument, MinimalDocumentTakesItsDefaults) {
  // These three members are enough for a document to decode; everything checked below is a
  // default.
  TraceBundleInspection i =
      decode(R"({"schema_version":"orvex.trace-inspection.v1","input_kind":"dir","compatibility":"native"})");
  EXPECT_EQ(i.compatibility, "native");
  // These operands are tested for presence, not for their value: a self_contained that held false
  // would still fail here.
  EXPECT_FALSE(i.source_bytes_digest || i.bundle_digest || i.archive_digest || i.self_contained);
  EXPECT_FALSE(i.trusted);
  EXPECT_TRUE(i.validation.is_null());
  EXPECT_FALSE(validation_is_valid(i.validation));
  EXPECT_TRUE(i.traces.empty() && i.assets.empty() && i.projections.empty());
}

TEST(InspectionDocument, AliasesNameTheSameFieldAndUnknownKeysAreIgnored) {
  // The first trace uses the short names id and digest, the second trace_id and content_digest,
  // and both must fill the same two members.
  TraceBundleInspection i = decode(R"({"schema_version":"s","input_kind":"k","compatibility_level":"migrated",
    "extra":{"deep":[1]},
    "traces":[{"id":"t1","digest":"D1","whatever":null},{"trace_id":"t2","content_digest":"D2","reward":3,"seed":-4}],
    "assets":[{"path":"p/a.png","kind":"evidence","media_type":"image/png","size":12,"odd":true}],
    "projections":[{"path":"proj.json"}]})");
  EXPECT_EQ(i.compatibility, "migrated");
  ASSERT_EQ(i.traces.size(), 2u);
  EXPECT_EQ(i.traces[0].trace_id, "t1");
  EXPECT_EQ(i.traces[0].trace_digest, "D1");
  EXPECT_EQ(i.traces[1].trace_digest, "D2");
  // The document holds the integer 3, so a whole number has to be accepted for a floating-point
  // field.
  EXPECT_EQ(i.traces[1].reward, 3.0);
  EXPECT_EQ(i.traces[1].seed, -4);
  ASSERT_EQ(i.assets.size(), 1u);
  EXPECT_EQ(i.assets[0].relative_path, "p/a.png");
  EXPECT_EQ(i.assets[0].byte_size, 12);
  // Flags left out of an asset read as false, so an asset counts as available or verified only
  // when the document says so.
  EXPECT_FALSE(i.assets[0].available || i.assets[0].verified);
  ASSERT_EQ(i.projections.size(), 1u);
  EXPECT_FALSE(i.projections[0].digest || i.projections[0].format || i.projections[0].source_trace_digest);
  EXPECT_FALSE(i.projections[0].available);
}

TEST(InspectionDocument, RefusalsCarryTheFixedTexts) {
  // The required members without their braces, so that a case can append one faulty member and
  // close the object itself.
  const std::string head = R"("schema_version":"s","input_kind":"k","compatibility":"c")";
  struct Case {
    std::string document;
    std::string message;
  };
  // Two spellings of one field count as a duplicate even when their values agree, and the message
  // gives the field's main name, not the alias used. The seed 9223372036854775808 is one more than
  // the largest 64-bit signed integer. An array is read by position, so one that is too short or
  // too long is refused by its length, as with 13 elements for 12 fields.
  const Case cases[] = {
      {R"({"schema_version":"s"})", "missing field `input_kind`"},
      {"{" + head + R"(,"compatibility_level":"c"})", "duplicate field `compatibility`"},
      {"{" + head + R"(,"traces":[{"trace_digest":"a","digest":"b","id":"t"}]})", "duplicate field `trace_digest`"},
      {"{" + head + R"(,"traces":[{"trace_id":"t"}]})", "missing field `trace_digest`"},
      {"{" + head + R"(,"assets":[{"path":"p","kind":"k"}]})", "missing field `media_type`"},
      {"{" + head + R"(,"projections":[{"payload_digest":"a","projection_digest":"b","path":"p"}]})",
       "duplicate field `digest`"},
      {"{" + head + R"(,"trusted":null})", "invalid type: null, expected a boolean"},
      {"{" + head + R"(,"traces":null})", "invalid type: null, expected a sequence"},
      {"{" + head + R"(,"traces":[{"id":"t","digest":"d","seed":1.5}]})",
       "invalid type: floating point `1.5`, expected i64"},
      {"{" + head + R"(,"traces":[{"id":"t","digest":"d","seed":9223372036854775808}]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"{" + head + R"(,"traces":[{"id":5,"digest":"d"}]})", "invalid type: integer `5`, expected a string"},
      {"{" + head + R"(,"traces":["t"]})", R"(invalid type: string "t", expected struct InspectedTrace)"},
      {R"(["s","k","c",null])", "invalid length 4, expected struct TraceBundleInspection with 12 elements"},
      {R"(["s","k","c",null,null,null,null,false,null,[],[],[],1])",
       "invalid length 13, expected fewer elements in array"},
      {"{" + head + R"(,"assets":[["p","k"]]})", "invalid length 3, expected struct InspectedAsset with 9 elements"},
      {"{" + head + R"(,"projections":[["p",null,null]]})",
       "invalid length 3, expected struct InspectedProjection with 7 elements"},
      {R"("doc")", R"(invalid type: string "doc", expected struct TraceBundleInspection)"},
      {"3", "invalid type: integer `3`, expected struct TraceBundleInspection"},
      {"true", "invalid type: boolean `true`, expected struct TraceBundleInspection"},
      {"null", "invalid type: null, expected struct TraceBundleInspection"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_message([&] { decode(c.document); }), c.message) << c.document;
  }
}

TEST(InspectionDocument, NullsWhereTheyMeanNoValue) {
  // For these three members null means the same as leaving them out. That does not hold for each
  // member: trusted and traces refuse null in the cases above.
  TraceBundleInspection i = decode(R"({"schema_version":"s","input_kind":"k","compatibility":"c",
    "self_contained":null,"validation":null,"bundle_digest":null})");
  EXPECT_FALSE(i.self_contained.has_value());
  EXPECT_TRUE(i.validation.is_null());
}

TEST(InspectionDocument, PositionalFormsAtTheirShortestLengths) {
  // Five elements are accepted where four are refused with "invalid length 4"; the fields after
  // the fifth take their defaults.
  TraceBundleInspection i = decode(R"(["s","k","c","ab",null])");
  EXPECT_EQ(i.source_bytes_digest, "ab");
  // Nested records have a positional form too. In the asset, the fourth element is the bytes
  // digest and the sixth the media type, with nulls holding the places between them.
  i = decode(R"({"schema_version":"s","input_kind":"k","compatibility":"c",
    "traces":[["t","d"]],"assets":[["p","k",null,"b",null,"image/png",null]],"projections":[["p","d","f","s"]]})");
  EXPECT_EQ(i.traces[0].trace_id, "t");
  EXPECT_EQ(i.assets[0].media_type, "image/png");
  EXPECT_EQ(i.assets[0].bytes_digest, "b");
  EXPECT_EQ(i.projections[0].source_trace_digest, "s");
}

TEST(InspectionDocument, ValidationIsValidOnlyForTheBooleanTrue) {
  EXPECT_TRUE(validation_is_valid(json::parse_value(R"({"valid":true})")));
  // The string "true", a bare true and an array are all answered with false and not with an
  // exception, so callers can pass in whatever the document held.
  for (const char* v : {R"({"valid":"true"})", R"({"valid":false})", R"({})", "null", "[true]", "true"}) {
    EXPECT_FALSE(validation_is_valid(json::parse_value(v))) << v;
  }
}

TEST(Digests, QualifiedSha256NormalizesOrRefuses) {
  const std::string hex(64, 'a');
  const std::string upper(64, 'A');
  EXPECT_EQ(qualified_sha256(hex), "sha256:" + hex);
  EXPECT_EQ(qualified_sha256(upper), "sha256:" + hex);
  EXPECT_EQ(qualified_sha256("sha256:" + upper), "sha256:" + hex);
  // The prefix must be lower case and appear once, followed by exactly 64 hex digits. The inputs
  // cover 63 digits, 65 digits, none, and 64 characters ending in the non-hex 'g'.
  for (const std::string& bad : std::vector<std::string>{
           "SHA256:" + hex, hex.substr(1), hex + "a", "sha256:", std::string(63, 'a') + "g", "sha256:sha256:" + hex}) {
    EXPECT_EQ(error_message([&] { qualified_sha256(bad); }), "invalid sha256 digest: " + bad);
  }
}

TEST(Digests, ProjectionConsumerKind) {
  EXPECT_EQ(projection_consumer_kind("orvex.trace-projection.rollout-inspector.v1"), "rollout-inspector");
  EXPECT_EQ(projection_consumer_kind("orvex.trace-projection.rollout-inspector.v2"),
            "orvex.trace-projection.rollout-inspector.v2");
  // Once the prefix with its final dot is taken off, "v1" is left, which does not end in ".v1", so
  // the whole name comes back. The next input does have both dots, and what lies between them is
  // the empty string.
  EXPECT_EQ(projection_consumer_kind("orvex.trace-projection.v1"), "orvex.trace-projection.v1");
  EXPECT_EQ(projection_consumer_kind("orvex.trace-projection..v1"), "");
  EXPECT_EQ(projection_consumer_kind("other.rollout-inspector.v1"), "other.rollout-inspector.v1");
}

}  // namespace
}  // namespace orvex::data
