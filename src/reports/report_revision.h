// One numbered revision of a report with its whole content (ReportRevision) and the comparison
// of two seals (ReportRevisionCompare). The report store builds revisions from its rows; sealing
// freezes one and the canonical revision is derived from it. Both are only written. Plain
// values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "reports/report_block.h"
#include "reports/report_claims.h"
#include "reports/report_record.h"
#include "reports/report_source.h"
#include "reports/seal_records.h"

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::reports {

/// The schema id every ReportRevision carries.
inline constexpr std::string_view kReportRevisionSchema = "orvex.report-revision.v1";

struct ReportRevision {
  std::string schema_version{kReportRevisionSchema};
  std::string report_id;
  /// From 1.
  std::int64_t revision = 1;
  std::string title;
  std::optional<std::string> summary;
  std::vector<std::string> authors;
  /// Draft while editable; a sealed revision never changes again.
  ReportStatus status = ReportStatus::Draft;
  /// In display order.
  std::vector<ReportBlock> blocks;
  std::vector<ReportSource> sources;
  std::vector<ReportClaim> claims;
  std::vector<ReportLimitation> limitations;
  /// SHA-256 of the canonical revision, and who sealed it; all three set by sealing.
  std::optional<std::string> content_digest;
  std::optional<std::string> compiler_name;
  std::optional<std::string> compiler_version;
  std::string created_by;
  std::string created_at;
  /// The digest of what an update can change, as read (edit_digest); set by the store's reads,
  /// never stored. An update that names it as its base is refused once the revision changed.
  std::optional<std::string> edit_digest;
};

/// SHA-256 (lower-case hex) of the canonical JSON of the revision's number, title, summary,
/// authors, blocks, sources, claims and limitations: everything an update may replace.
std::string edit_digest(const ReportRevision& revision);

struct ReportRevisionCompare {
  ReportSealBundle left;
  ReportSealBundle right;
  /// The two seals' receipt digests are the same bytes.
  bool same_digest = false;
};

/// Puts two loaded seals side by side.
ReportRevisionCompare compare_seals(ReportSealBundle left, ReportSealBundle right);

/// camelCase keys in declaration order (ordered_json) or sorted (json); summary, the three
/// seal fields and the edit digest are left out while absent; lists are always written.
void to_json(nlohmann::ordered_json& j, const ReportRevision& revision);
void to_json(nlohmann::json& j, const ReportRevision& revision);
void to_json(nlohmann::ordered_json& j, const ReportRevisionCompare& compare);
void to_json(nlohmann::json& j, const ReportRevisionCompare& compare);

/// Describes `ReportRevision` and `ReportRevisionCompare` for the page.
void describe_report_revision(contract::CommandRegistry& registry);

}  // namespace orvex::reports
