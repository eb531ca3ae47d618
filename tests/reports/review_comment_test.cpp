// Review comments: the request's reader, the rules a request passes to become a comment, and the
// comment as written.
#include "reports/review_comment.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "record_checks.h"

namespace orvex::reports {
namespace {

using nlohmann::json;

TEST(ReportCommentCreate, BodyRequiredOthersOptional) {
  const auto& spec = report_comment_create_spec();
  // The unknown title is ignored, and a null anchor is the same as no anchor.
  ReportCommentCreate read = spec.read(json::parse(R"({"body":"b","title":"ignored","anchor":null})"));
  EXPECT_EQ(read.body, "b");
  EXPECT_FALSE(read.anchor || read.author_id || read.receipt_digest || read.publication_id);
  ReportCommentCreate positional = spec.read(json::parse(R"(["b","findings","ann","r","p"])"));
  EXPECT_EQ(positional.anchor, "findings");
  EXPECT_EQ(positional.publication_id, "p");
  // The short array lacks only the optional publication id and is still refused: arrays need all
  // five positions, with null for what is not given.
  const std::vector<testing::Refusal> refusals = {
      {R"({"anchor":"a"})", "missing field `body`"},
      {R"({"body":"b","authorId":1})", "invalid type: integer `1`, expected a string"},
      {R"(["b",null,null,null])", "invalid length 4, expected struct ReportCommentCreate with 5 elements"},
  };
  testing::expect_refusals(spec, refusals);
}

TEST(ReportComment, RequestRulesAndWrittenForm) {
  // A body of exactly the permitted size, from which the cases below step just inside and just
  // over the limit.
  const std::string limit(kMaxCommentBodyBytes, 'x');
  struct Case {
    std::string body;
    std::string message;  // "" when the body is accepted
  };
  // Trimming comes before counting: two blanks, 4096 letters and a newline are 4099 bytes, yet the
  // body passes. The count is in bytes, not characters: 2048 + 2 + 2047 makes 4097 bytes and is
  // refused, although the two-byte letter leaves only 4096 characters.
  const std::vector<Case> cases = {
      {" \n\t ", "review comment body is required"},
      {"", "review comment body is required"},
      {"  " + limit + "\n", ""},
      {limit + "y", "review comment body exceeds 4096 bytes"},
      {std::string(2047, 'x') + "\xC3\xA9", ""},
      {std::string(2048, 'x') + "\xC3\xA9" + std::string(2047, 'x'), "review comment body exceeds 4096 bytes"},
  };
  for (const Case& c : cases) {
    std::string got = test::error_message([&] { comment_from_request("rep_1", 1, {.body = c.body}, "t"); });
    // Prints the size on failure, since a body can run to thousands of letters.
    EXPECT_EQ(got, c.message.empty() ? test::kNoError : c.message) << c.body.size();
  }

  // The body loses its outer blanks, a blank anchor is treated as absent, and a missing author
  // becomes "user".
  ReportComment plain = comment_from_request("rep_1", 2, {.body = "  looks good \n", .anchor = "   "}, "t");
  // The generated id is "cmt_" plus 32 characters; it is overwritten below to make the written
  // text predictable.
  EXPECT_EQ(plain.comment_id.size(), 36u);
  EXPECT_TRUE(plain.comment_id.starts_with("cmt_"));
  plain.comment_id = "cmt_x";
  EXPECT_EQ(orvex::json::dump_compact(nlohmann::ordered_json(plain)),
            R"({"commentId":"cmt_x","reportId":"rep_1","reportRevision":2,"body":"looks good","authorId":"user",)"
            R"("createdAt":"t"})");

  // An anchor with content keeps its outer blanks, unlike the body. An empty author id counts as
  // given and stays empty; only an absent one gets the default.
  ReportComment full = comment_from_request(
      "rep_1", 2, {.body = "b", .anchor = " methods ", .author_id = "", .receipt_digest = "r", .publication_id = "p"},
      "t");
  full.comment_id = "cmt_y";
  EXPECT_EQ(orvex::json::dump_compact(json(full)),
            R"({"anchor":" methods ","authorId":"","body":"b","commentId":"cmt_y","createdAt":"t",)"
            R"("publicationId":"p","receiptDigest":"r","reportId":"rep_1","reportRevision":2})");
  for (const ReportComment& c : {plain, full}) {
    EXPECT_EQ(testing::mismatches("ReportComment", c), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace orvex::reports
