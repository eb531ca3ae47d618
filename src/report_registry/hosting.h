// The report side of the hosted artifact service: sharing a seal privately (prepare, one PUT per
// member the service asks for, finalize; every state written to the seal's report_uploads row and
// only the commit journaled as "report.upload.committed"), promoting a shared publication under a
// public slug and unpublishing it, and opening a privately shared report again, checked member by
// member against its receipt. Bearer keys travel only over https or to a loopback host, no
// redirect is ever followed and every request is limited to 90 seconds.
//
// All functions block on HTTP and the database (run them on a task thread); thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "report_registry/registry.h"
#include "reports/seal_records.h"
#include "reports/visibility.h"

namespace orvex::report_registry {

inline constexpr std::string_view kUploadSchema = "orvex.forgeway-report-upload.v1";
inline constexpr std::string_view kPromotionSchema = "orvex.forgeway-report-promotion.v1";
/// The limit of every hosted request, from connecting until the answer's body is read.
inline constexpr std::chrono::seconds kHostedRequestLimit{90};

struct ShareResult {
  reports::ReportUpload upload;
  /// The journaled "report.upload.committed"; absent when the seal was committed before.
  std::optional<storage::AppEvent> event;
};

/// Shares the seal with that receipt digest through the service at `backend_url`. A seal whose
/// upload is "committed" comes back as it is, contacting nothing; any other state starts over
/// at "prepared". A failure after that leaves a "failed" row with the failure's outermost
/// message and is thrown; the commit stores the committed row and its event in one transaction.
ShareResult share_seal(const ReportRegistry& registry, std::string_view receipt_digest, std::string_view backend_url,
                       std::string_view api_key);

/// POST {base}/artifacts/v1/forgeway/reports/{publication}/promote. Throws "Publish report
/// requires a public slug", the transport context "promote Report publication", "promote Report
/// publication failed ({status}): {body}", "decode Report promotion" or "Report promotion
/// response changed public identity".
reports::ReportPromotion promote_publication(std::string_view publication_id, std::string_view slug,
                                             std::string_view backend_url, std::string_view api_key,
                                             const std::optional<std::string>& approval_request_id,
                                             const std::optional<std::string>& reason);

/// DELETE of the same URL, with the query "reason" when one is given. Throws the unpublish
/// counterparts of promote's failures.
reports::ReportPromotion unpublish_publication(std::string_view publication_id, std::string_view backend_url,
                                               std::string_view api_key, const std::optional<std::string>& reason);

/// Checks three fetched files: index.html UTF-8, data.json and receipt.json JSON, the data's
/// schema "orvex.report-bundle.v1", and index.html and data.json exactly as the receipt lists
/// them (digest and size). Returns the bundle with a seal rebuilt from them, created now.
reports::ReportSealBundle validate_hosted_report_bundle(std::string_view index_html, std::string_view data_json,
                                                        std::string_view receipt_json);

/// Opens a privately shared report by its committed URL on the backend's own origin: fetches the
/// publication document, then receipt.json, data.json and index.html under its asset root (which
/// must be on the same origin), each capped at 64 MiB while it streams, and checks them.
reports::ReportSealBundle open_shared_url(std::string_view committed_url, std::string_view backend_url,
                                          const std::optional<std::string>& api_key);

}  // namespace orvex::report_registry
