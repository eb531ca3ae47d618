// Visibility requests as written, the body that opens one, and the hosted promotion answer read
// from response bytes.
#include "reports/visibility.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "record_checks.h"

namespace orvex::reports {
namespace {

using nlohmann::json;

// The four optional keys here are slug, reason, decisionBy and error; an unset one leaves no key
// at all, not a null.
TEST(ReportVisibilityRequest, OptionalKeysLeftOutUntilSet) {
  ReportVisibilityRequest pending{.request_id = "rvr_1",
                                  .report_id = "rep_1",
                                  .report_revision = 3,
                                  .receipt_digest = "d",
                                  .target = "private",
                                  .requested_by = "agent",
                                  .status = "pending",
                                  .created_at = "t0",
                                  .updated_at = "t0",
                                  .expires_at = "t1"};
  // An ordered_json keeps keys in the order they were written, so this text pins the order of the
  // keys as well as their names.
  EXPECT_EQ(orvex::json::dump_compact(nlohmann::ordered_json(pending)),
            R"({"requestId":"rvr_1","reportId":"rep_1","reportRevision":3,"receiptDigest":"d","target":"private",)"
            R"("requestedBy":"agent","status":"pending","createdAt":"t0","updatedAt":"t0","expiresAt":"t1"})");
  ReportVisibilityRequest denied = pending;
  denied.target = "public";
  denied.slug = "my-report";
  denied.reason = "share";
  denied.status = "denied";
  denied.decision_by = "human";
  // A plain json sorts its keys by name, so this text shows which keys are present and not their
  // written order.
  EXPECT_EQ(orvex::json::dump_compact(json(denied)),
            R"({"createdAt":"t0","decisionBy":"human","expiresAt":"t1","reason":"share","receiptDigest":"d",)"
            R"("reportId":"rep_1","reportRevision":3,"requestId":"rvr_1","requestedBy":"agent","slug":"my-report",)"
            R"("status":"denied","target":"public","updatedAt":"t0"})");
  denied.error = "upload failed";
  // The error key goes in before expiresAt, which stays last even when every optional key is set.
  EXPECT_EQ(nlohmann::ordered_json(denied).back(), "t1");
  for (const ReportVisibilityRequest& r : {pending, denied}) {
    EXPECT_EQ(testing::mismatches("ReportVisibilityRequest", r), std::vector<std::string>{});
  }
}

// Only receiptDigest has a second spelling. The key requested_by counts as unknown and is passed
// over, so its value "me" never reaches the field, and a null slug reads as unset.
TEST(ReportVisibilityRequestCreate, ReadsTheAliasButNoOtherSnakeCase) {
  const auto& spec = visibility_request_create_spec();
  for (const char* input :
       {R"({"receiptDigest":"d","target":"private"})", R"({"receipt_digest":"d","target":"private"})",
        R"({"receiptDigest":"d","target":"private","requested_by":"me","slug":null})"}) {
    ReportVisibilityRequestCreate r = spec.read(json::parse(input));
    EXPECT_EQ(r.receipt_digest, "d") << input;
    EXPECT_EQ(r.target, "private") << input;
    EXPECT_FALSE(r.slug || r.reason || r.requested_by) << input;
  }
  // Reading does not check or fold the target: "PUBLIC" comes through as written.
  EXPECT_EQ(spec.read(json::parse(R"({"receiptDigest":"d","target":"PUBLIC"})")).target, "PUBLIC");
  // The array form goes by position: digest, target, slug, then two more. The trailing nulls are
  // needed because an array must hold all five elements, while an object may leave optional keys
  // out.
  EXPECT_EQ(spec.read(json::parse(R"(["d","public","my-report",null,null])")).slug, "my-report");
  // Both spellings of the digest fill one field, so giving both is a duplicate, reported under the
  // camel-case name. In the last case the outer array is taken as the positional form, and its
  // empty inner array stands where the digest string belongs.
  const std::vector<testing::Refusal> refusals = {
      {R"({"target":"public"})", "missing field `receiptDigest`"},
      {R"({"receiptDigest":"d"})", "missing field `target`"},
      {R"({"receiptDigest":"d","receipt_digest":"d","target":"public"})", "duplicate field `receiptDigest`"},
      {R"({"receiptDigest":"d","target":"public","slug":7})", "invalid type: integer `7`, expected a string"},
      {R"({"receiptDigest":"d","target":null})", "invalid type: null, expected a string"},
      {R"(["d","public"])", "invalid length 2, expected struct ReportVisibilityRequestCreate with 5 elements"},
      {R"(["d","public",null,null,null,null])", "invalid length 6, expected fewer elements in array"},
      {"[[]]", "invalid type: sequence, expected a string"},
  };
  testing::expect_refusals(spec, refusals);
}

TEST(ReportPromotion, ReadsResponseBodies) {
  // The snake-case keys are accepted here as well as the camel-case ones; blanks around the object
  // and the unknown key "extra" do no harm.
  ReportPromotion p =
      read_promotion(R"( {"publication_id":"p","slug":"s","status":"published","public_url":"u","extra":1} )");
  EXPECT_EQ(p.publication_id, "p");
  EXPECT_EQ(p.public_url, "u");
  EXPECT_EQ(read_promotion(R"({"publicationId":"p","slug":"s","status":"unpublished","publicUrl":"u"})").status,
            "unpublished");
  EXPECT_EQ(read_promotion(R"(["p","s","published","u"])").slug, "s");

  struct Case {
    const char* body;
    const char* message;
  };
  // Errors carry the place in the body, counted from column 1. A missing field is noticed only at
  // the closing brace, column 54 of the first body; the wrong type of slug is reported at the
  // digit itself, column 29; and the stray x after a complete array is at column 27.
  for (const Case& c : {
           Case{R"({"publication_id":"p","slug":"s","status":"published"})",
                "missing field `publicUrl` at line 1 column 54"},
           Case{R"({"publication_id":"p","publicationId":"p","slug":"s","status":"x","publicUrl":"u"})",
                "duplicate field `publicationId` at line 1 column 23"},
           Case{R"({"publicationId":"p","slug":1,"status":"x","publicUrl":"u"})",
                "invalid type: integer `1`, expected a string at line 1 column 29"},
           Case{R"(["p","s","published"])",
                "invalid length 3, expected struct ReportPromotion with 4 elements at line 1 column 21"},
           Case{R"(["p","s","published","u"] x)", "trailing characters at line 1 column 27"},
           Case{"", "EOF while parsing a value at line 1 column 1"},
       }) {
    EXPECT_EQ(test::error_message([&] { read_promotion(c.body); }), c.message) << c.body;
  }
}

}  // namespace
}  // namespace orvex::reports
