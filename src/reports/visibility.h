// The records of the visibility workflow of sealed reports: ReportVisibilityRequest (a stored
// request to share, promote or unpublish a sealed revision, only written),
// ReportVisibilityRequestCreate (the body that opens one, only read) and ReportPromotion (the
// hosted artifact service's answer to a promote or unpublish call, read from the response body).
// The registry validates targets, slugs and status changes; these records hold plain text.
// Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::reports {

struct ReportVisibilityRequest {
  /// "rvr_" and 32 hex digits.
  std::string request_id;
  std::string report_id;
  /// The revision that was current and sealed when the request was opened.
  std::int64_t report_revision = 1;
  std::string receipt_digest;
  /// "private", "public" or "unpublished".
  std::string target;
  /// Trimmed; always present for "public".
  std::optional<std::string> slug;
  std::optional<std::string> reason;
  std::string requested_by;
  /// "pending", "approved", "denied", "expired", "executed" or "failed".
  std::string status;
  std::optional<std::string> decision_by;
  /// Message of the failed hosted step.
  std::optional<std::string> error;
  std::string created_at;
  std::string updated_at;
  /// 24 hours after created_at.
  std::string expires_at;
};

struct ReportVisibilityRequestCreate {
  std::string receipt_digest;
  /// Any text decodes; the registry accepts only "private", "public" and "unpublished".
  std::string target;
  std::optional<std::string> slug;
  std::optional<std::string> reason;
  /// Absent means "agent".
  std::optional<std::string> requested_by;
};

struct ReportPromotion {
  std::string publication_id;
  std::string slug;
  /// "published" after a promote, "unpublished" after an unpublish.
  std::string status;
  std::string public_url;
};

/// camelCase keys in declaration order (ordered_json) or sorted (json); slug, reason,
/// decisionBy and error are left out while absent.
void to_json(nlohmann::ordered_json& j, const ReportVisibilityRequest& request);
void to_json(nlohmann::json& j, const ReportVisibilityRequest& request);

/// Object (also "receipt_digest"; unknown keys ignored) or array of exactly five elements.
const json::RecordSpec<ReportVisibilityRequestCreate>& visibility_request_create_spec();
void from_json(const nlohmann::json& j, ReportVisibilityRequestCreate& request);

/// Object (also "publication_id" and "public_url"; unknown keys ignored) or array of exactly four
/// texts.
const json::RecordSpec<ReportPromotion>& report_promotion_spec();
/// Reads a response body: one JSON value, white space around it allowed and nothing else.
/// Throws Error (json::JsonError) with the reader's message and its position.
ReportPromotion read_promotion(std::string_view body);

/// Describes the three records for the page.
void describe_visibility_records(contract::CommandRegistry& registry);

}  // namespace orvex::reports
