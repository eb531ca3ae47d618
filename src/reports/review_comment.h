// Review comments: short notes a reviewer attaches to one revision of a report, optionally tied
// to a seal, a hosted publication and an anchor. ReportCommentCreate is what the page sends;
// ReportComment is what is stored and returned. Comments are never changed once written. Plain
// values; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::reports {

/// The longest comment body, in bytes after trimming.
inline constexpr std::size_t kMaxCommentBodyBytes = 4096;

struct ReportCommentCreate {
  std::string body;
  /// Where in the report it points (a block anchor, say); free text.
  std::optional<std::string> anchor;
  std::optional<std::string> author_id;
  /// The seal and the hosted publication the reviewer was looking at; never checked.
  std::optional<std::string> receipt_digest;
  std::optional<std::string> publication_id;
};

struct ReportComment {
  /// "cmt_" and 32 hex digits.
  std::string comment_id;
  std::string report_id;
  std::int64_t report_revision = 1;
  std::optional<std::string> receipt_digest;
  std::optional<std::string> publication_id;
  /// Absent when the request's anchor was blank.
  std::optional<std::string> anchor;
  /// Trimmed; 1 to 4096 bytes.
  std::string body;
  std::string author_id;
  std::string created_at;
};

/// The comment a request becomes on revision `revision` of `report_id` at `created_at`: the body
/// trimmed ("review comment body is required" when nothing remains, "review comment body exceeds
/// 4096 bytes" when longer), a new "cmt_" id, a blank anchor dropped (others kept untrimmed),
/// author "user" when none is given. Throws Error.
ReportComment comment_from_request(std::string report_id, std::int64_t revision, ReportCommentCreate request,
                                   std::string created_at);

/// camelCase keys in declaration order (ordered_json) or sorted (json); receiptDigest,
/// publicationId and anchor are left out while absent.
void to_json(nlohmann::ordered_json& j, const ReportComment& comment);
void to_json(nlohmann::json& j, const ReportComment& comment);

/// Object (unknown keys ignored; "body" required) or array of exactly five elements.
const json::RecordSpec<ReportCommentCreate>& report_comment_create_spec();
void from_json(const nlohmann::json& j, ReportCommentCreate& request);

/// Describes `ReportCommentCreate` and `ReportComment` for the page.
void describe_review_comments(contract::CommandRegistry& registry);

}  // namespace orvex::reports
