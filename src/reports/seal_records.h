// What a sealed report revision becomes: ReportSeal (the receipt summary of one seal, one row of
// the seal table), ReportSealBundle (the shared seal bundle over a report seal) and
// ReportUpload (the hosted upload of one seal). The registry builds them; they are only written,
// never read back. A sealed bundle is described alike for reports and visuals, so the two share
// the bundle's writers, and the hosted upload has the same shape and rules for both, so
// ReportUpload is the visuals' upload record. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "visuals/seal_records.h"

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::reports {

/// The schema id of the bundles this system seals.
inline constexpr std::string_view kReportBundleSchema = "orvex.report-bundle.v1";

struct ReportSeal : visuals::SealFacts {
  std::string report_id;
  std::int64_t report_revision = 0;
};

/// A report seal with its bundle's index.html and its parsed data.json and receipt.json.
using ReportSealBundle = visuals::SealBundle<ReportSeal>;

/// The state of the hosted upload of one seal; every member is written, an absent one as null.
using ReportUpload = visuals::VisualUpload;

/// camelCase keys in declaration order (ordered_json) or sorted (json); all always present.
void to_json(nlohmann::ordered_json& j, const ReportSeal& seal);
void to_json(nlohmann::json& j, const ReportSeal& seal);
void to_json(nlohmann::ordered_json& j, const ReportSealBundle& bundle);
void to_json(nlohmann::json& j, const ReportSealBundle& bundle);

/// Describes `ReportSeal`, `ReportSealBundle` and `ReportUpload` for the page.
void describe_seal_records(contract::CommandRegistry& registry);

}  // namespace orvex::reports
