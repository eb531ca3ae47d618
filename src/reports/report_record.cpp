/*
 * Converts report heads to JSON, reads the listing's query and describes both to the page. Records
 * only go out, through write_record, and queries only come in, through report_query_spec; the
 * status text is shared by the writer and by the parser for stored values. No filter is applied
 * here.
 */
#include "reports/report_record.h"

#include "contract/registry.h"
#include "core/json_record_writer.h"
#include "reports/models_module.h"

namespace orvex::reports {
namespace {

using json::put_present;

template <class J>
void write_record(J& j, const ReportRecord& r) {
  // Replaces whatever j held with an empty object, so no key from earlier use is left behind.
  j = J::object();
  j["schemaVersion"] = r.schema_version;
  j["id"] = r.id;
  // Left out while absent, like summary, archivedAt and editDigest below; describe_report_records
  // marks the same four as optional.
  put_present(j, "projectRef", r.project_ref);
  j["currentRevision"] = r.current_revision;
  j["title"] = r.title;
  put_present(j, "summary", r.summary);
  j["authors"] = r.authors;
  j["status"] = r.status;
  j["createdBy"] = r.created_by;
  j["createdAt"] = r.created_at;
  j["updatedAt"] = r.updated_at;
  put_present(j, "archivedAt", r.archived_at);
  put_present(j, "editDigest", r.edit_digest);
}

}  // namespace

std::string_view report_status_text(ReportStatus status) { return status == ReportStatus::Sealed ? "sealed" : "draft"; }

// Undoes report_status_text for both values: "sealed" gives Sealed, and "draft" gives Draft
// through the fallback.
ReportStatus parse_report_status(std::string_view stored) {
  return stored == "sealed" ? ReportStatus::Sealed : ReportStatus::Draft;
}

void to_json(nlohmann::json& j, ReportStatus status) { j = std::string(report_status_text(status)); }
void to_json(nlohmann::ordered_json& j, ReportStatus status) { j = std::string(report_status_text(status)); }

void to_json(nlohmann::ordered_json& j, const ReportRecord& record) { write_record(j, record); }
void to_json(nlohmann::json& j, const ReportRecord& record) { write_record(j, record); }

const json::RecordSpec<ReportQuery>& report_query_spec() {
  using R = ReportQuery;
  // includeArchived is declared last and is the only defaulted field, which is why the array form
  // may have three elements or four: with three, the flag is the one left out.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("ReportQuery")
                                              .field("status", &R::status)
                                              .field("search", &R::search)
                                              .field("limit", &R::limit)
                                              .defaulted("includeArchived", &R::include_archived);
  return spec;
}

void from_json(const nlohmann::json& j, ReportQuery& query) { query = report_query_spec().read(j); }

// ReportRecord refers to ReportStatus by name, so the enumeration's name and the field's type text
// must stay the same.
void describe_report_records(contract::CommandRegistry& registry) {
  registry.enumeration("ReportStatus", kModelsModule).word("draft").word("sealed");
  // Revision numbers and limits reach the page as opaque values; optional fields are left out
  // while absent.
  registry.structure("ReportRecord", kModelsModule)
      .field("schema_version", "text")
      .field("id", "text")
      .optional_field("project_ref", "text?")
      .field("current_revision", "int")
      .field("title", "text")
      .optional_field("summary", "text?")
      .field("authors", "[text]")
      .field("status", "ReportStatus")
      .field("created_by", "text")
      .field("created_at", "text")
      .field("updated_at", "text")
      .optional_field("archived_at", "text?")
      .optional_field("edit_digest", "text?");
  // Only the archive flag may be left out, matching the one defaulted field of report_query_spec.
  registry.structure("ReportQuery", kModelsModule)
      .field("status", "text?")
      .field("search", "text?")
      .field("limit", "int")
      .optional_field("include_archived", "bool");
}

}  // namespace orvex::reports
