// The head of one report as the page and the agent's tools see it (ReportRecord), the two-valued
// status it shares with its revisions (ReportStatus), and the filter of the report listing
// (ReportQuery). The report store builds records from its rows and they are only written; a
// query is only read, from the page's "query" argument or a loopback body. Plain values;
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::reports {

enum class ReportStatus { Draft, Sealed };

/// "draft" or "sealed".
std::string_view report_status_text(ReportStatus status);
/// A stored status column: Sealed exactly for "sealed", Draft for any other text ("Sealed",
/// "archived" and the empty text included). Never fails.
ReportStatus parse_report_status(std::string_view stored);

void to_json(nlohmann::json& j, ReportStatus status);
void to_json(nlohmann::ordered_json& j, ReportStatus status);

/// The schema id every ReportRecord carries.
inline constexpr std::string_view kReportRecordSchema = "orvex.desktop-report.v1";

struct ReportRecord {
  std::string schema_version{kReportRecordSchema};
  /// "rep_" and 32 hex digits when the registry made it.
  std::string id;
  std::optional<std::string> project_ref;
  /// Number of the current revision, from 1.
  std::int64_t current_revision = 1;
  std::string title;
  std::optional<std::string> summary;
  std::vector<std::string> authors;
  /// Sealed once the current revision is sealed; an update makes it a draft again.
  ReportStatus status = ReportStatus::Draft;
  std::string created_by;
  std::string created_at;
  std::string updated_at;
  /// Set while the report is archived.
  std::optional<std::string> archived_at;
  /// The edit digest of the current draft as the write this record answers left it, so that the
  /// writer's next change can name the draft it was made on. Only a write's answer carries it.
  std::optional<std::string> edit_digest;
};

/// The filters of the report listing; the listing applies them (archive rule, status, search,
/// limit, in that order).
struct ReportQuery {
  /// Exact status text, or "archived" for archived reports only.
  std::optional<std::string> status;
  /// Substring of title or summary, trimmed and compared ASCII case-insensitively.
  std::optional<std::string> search;
  /// At most this many; a negative number counts as 0.
  std::optional<std::int64_t> limit;
  bool include_archived = false;
};

/// camelCase keys; ordered_json keeps the declaration order (the page's compact text), json
/// sorts them (loopback replies). Absent optional fields are left out.
void to_json(nlohmann::ordered_json& j, const ReportRecord& record);
void to_json(nlohmann::json& j, const ReportRecord& record);

/// Object (unknown keys ignored) or array of three to four elements; includeArchived may be
/// left out but is never null.
const json::RecordSpec<ReportQuery>& report_query_spec();
void from_json(const nlohmann::json& j, ReportQuery& query);

/// Describes `ReportStatus`, `ReportRecord` and `ReportQuery` for the page.
void describe_report_records(contract::CommandRegistry& registry);

}  // namespace orvex::reports
