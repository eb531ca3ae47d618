/*
 * Turns a reviewer's request into a finished comment, writes comments as JSON and describes both
 * shapes for the page. A request is decoded by from_json through its field spec, checked and
 * completed by comment_from_request, and the result leaves through to_json. JSON keys are
 * camelCase while the descriptions use the snake_case member names, so a changed field has to be
 * changed in the struct, in the spec or writer, and in the description.
 */
#include "reports/review_comment.h"

#include <utility>

#include "contract/registry.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/json_record_writer.h"
#include "core/text.h"
#include "reports/models_module.h"

namespace orvex::reports {
namespace {

using json::put_present;

template <class J>
void write_comment(J& j, const ReportComment& c) {
  j = J::object();
  j["commentId"] = c.comment_id;
  j["reportId"] = c.report_id;
  j["reportRevision"] = c.report_revision;
  put_present(j, "receiptDigest", c.receipt_digest);
  put_present(j, "publicationId", c.publication_id);
  put_present(j, "anchor", c.anchor);
  j["body"] = c.body;
  j["authorId"] = c.author_id;
  j["createdAt"] = c.created_at;
}

}  // namespace

ReportComment comment_from_request(std::string report_id, std::int64_t revision, ReportCommentCreate request,
                                   std::string created_at) {
  // The limit applies to the trimmed copy and counts bytes, not characters: 4096 ASCII letters
  // between spaces pass, while 2049 two-byte UTF-8 characters make 4098 bytes and are refused.
  std::string body(trim(request.body));
  if (body.empty()) throw Error("review comment body is required");
  if (body.size() > kMaxCommentBodyBytes) throw Error("review comment body exceeds 4096 bytes");
  ReportComment c;
  c.comment_id = "cmt_" + uuid_v4_simple();
  c.report_id = std::move(report_id);
  c.report_revision = revision;
  c.receipt_digest = std::move(request.receipt_digest);
  c.publication_id = std::move(request.publication_id);
  // Leaving the anchor unset for blank text makes write_comment omit the key, instead of sending
  // an anchor that points nowhere.
  if (request.anchor && !is_blank(*request.anchor)) c.anchor = std::move(request.anchor);
  c.body = std::move(body);
  c.author_id = request.author_id ? std::move(*request.author_id) : "user";
  c.created_at = std::move(created_at);
  return c;
}

void to_json(nlohmann::ordered_json& j, const ReportComment& comment) { write_comment(j, comment); }
void to_json(nlohmann::json& j, const ReportComment& comment) { write_comment(j, comment); }

const json::RecordSpec<ReportCommentCreate>& report_comment_create_spec() {
  using R = ReportCommentCreate;
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("ReportCommentCreate")
                                              .field("body", &R::body)
                                              .field("anchor", &R::anchor)
                                              .field("authorId", &R::author_id)
                                              .field("receiptDigest", &R::receipt_digest)
                                              .field("publicationId", &R::publication_id);
  return spec;
}

// The read finishes before the assignment, so a failed decode leaves the caller's request as it
// was.
void from_json(const nlohmann::json& j, ReportCommentCreate& request) {
  request = report_comment_create_spec().read(j);
}

void describe_review_comments(contract::CommandRegistry& registry) {
  registry.structure("ReportCommentCreate", kModelsModule)
      .field("body", "text")
      .field("anchor", "text?")
      .field("author_id", "text?")
      .field("receipt_digest", "text?")
      .field("publication_id", "text?");
  // optional_field marks exactly the members that write_comment may leave out; the rest are
  // written every time.
  registry.structure("ReportComment", kModelsModule)
      .field("comment_id", "text")
      .field("report_id", "text")
      .field("report_revision", "int")
      .optional_field("receipt_digest", "text?")
      .optional_field("publication_id", "text?")
      .optional_field("anchor", "text?")
      .field("body", "text")
      .field("author_id", "text")
      .field("created_at", "text");
}

}  // namespace orvex::reports
