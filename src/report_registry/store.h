// The row functions of the report tables: every statement that reads or writes reports, their
// revisions with blocks, sources, claims and limitations, experiments, the research log, seals,
// uploads, review comments and visibility requests. Each runs on the connection its caller hands
// in (inside the caller's transaction when it has one) and adds no context to database errors.
// Stored JSON text that does not parse never fails a read: it reads as an empty list, {} or [].
// Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reports/experiment_record.h"
#include "reports/report_record.h"
#include "reports/report_revision.h"
#include "reports/research_log.h"
#include "reports/review_comment.h"
#include "reports/seal_records.h"
#include "reports/visibility.h"
#include "storage/sqlite.h"

namespace orvex::report_registry {

using storage::Connection;

// --- reports and revisions ----------------------------------------------------------------------

/// The report of that id; throws "report does not exist".
reports::ReportRecord load_report(Connection& conn, std::string_view report_id);
/// Every report, most recently updated first, filtered in memory by `query` (archive rule,
/// status, search, limit, in that order).
std::vector<reports::ReportRecord> list_reports(Connection& conn, const reports::ReportQuery& query);
/// Inserts the report row; archived_at stays NULL.
void insert_report(Connection& conn, const reports::ReportRecord& report);

/// The revision with its blocks (in written order), sources, claims and limitations (in id
/// order) and its edit digest; throws "report revision does not exist".
reports::ReportRevision load_revision(Connection& conn, std::string_view report_id, std::int64_t revision);
/// Inserts the revision row, then its children.
void insert_revision(Connection& conn, const reports::ReportRevision& revision);
/// Rewrites the revision row in place, then replaces its children.
void replace_revision(Connection& conn, const reports::ReportRevision& revision);
/// The stored status text of the revision, unmapped; nothing when there is no such row.
std::optional<std::string> revision_status(Connection& conn, std::string_view report_id, std::int64_t revision);

// --- experiments and the research log -----------------------------------------------------------

/// A report's experiments, oldest first; empty for an id without rows.
std::vector<reports::ExperimentRecord> list_experiments(Connection& conn, std::string_view report_id);
/// Inserts the experiment, or replaces the content of the stored one with the same id when it
/// belongs to the same report. Throws "experiment {id} belongs to another report" when the id
/// is taken by another report's experiment.
void upsert_experiment(Connection& conn, const reports::ExperimentRecord& record);
/// A report's log, by sequence; empty for an id without rows.
std::vector<reports::ResearchLogEntry> list_log(Connection& conn, std::string_view report_id);
/// Throws "unsupported research log entry kind" unless `kind` is one of the thirteen.
void validate_log_kind(std::string_view kind);

// --- seals and uploads --------------------------------------------------------------------------

/// The twelve seal columns in table order, as every seal read selects them.
inline constexpr std::string_view kSealColumns =
    "receipt_digest, report_id, report_revision, schema_version, compiler_name, compiler_version, "
    "runtime_digest, index_digest, data_digest, receipt_size_bytes, total_size_bytes, created_at";
reports::ReportSeal seal_from_row(const storage::Statement& row);
/// The seal with that receipt digest (compared exactly), or nothing.
std::optional<reports::ReportSeal> find_seal(Connection& conn, std::string_view receipt_digest);
/// Inserts the seal unless its receipt digest is stored; returns the stored row either way.
reports::ReportSeal insert_seal(Connection& conn, const reports::ReportSeal& seal);

/// Inserts the upload row or replaces every other column of the stored one. A committed row is
/// final and stays as it is.
void upsert_upload(Connection& conn, const reports::ReportUpload& upload);
/// The seal's upload row, or nothing.
std::optional<reports::ReportUpload> load_upload(Connection& conn, std::string_view receipt_digest);

// --- review comments and visibility requests ----------------------------------------------------

void insert_comment(Connection& conn, const reports::ReportComment& comment);
/// One revision's comments, or all of the report's, oldest first.
std::vector<reports::ReportComment> list_comments(Connection& conn, std::string_view report_id,
                                                  std::optional<std::int64_t> revision);

reports::ReportVisibilityRequest visibility_request_from_row(const storage::Statement& row);
/// Throws "visibility request does not exist".
reports::ReportVisibilityRequest load_visibility_request(Connection& conn, std::string_view request_id);
void insert_visibility_request(Connection& conn, const reports::ReportVisibilityRequest& request);
/// One report's requests, or every request, newest first.
std::vector<reports::ReportVisibilityRequest> list_visibility_requests(Connection& conn,
                                                                       const std::optional<std::string>& report_id);

/// True for the valid public slugs: 1 to 96 bytes of a-z, 0-9 and "-", no "-" at either end
/// and no "--".
bool valid_report_slug(std::string_view slug);

}  // namespace orvex::report_registry
