#include "reports/report_requests.h"

#include "contract/registry.h"
#include "reports/models_module.h"

namespace orvex::reports {

const json::RecordSpec<ReportCreateRequest>& report_create_request_spec() {
  using R = ReportCreateRequest;
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("ReportCreateRequest")
                                              .field("title", &R::title)
                                              .field("summary", &R::summary)
                                              .field("authors", &R::authors)
                                              .field("projectRef", &R::project_ref)
                                              .field("id", &R::id)
                                              .field("createdBy", &R::created_by)
                                              .field("blocks", &R::blocks, report_block_spec());
  return spec;
}

const json::RecordSpec<ReportUpdateRequest>& report_update_request_spec() {
  using R = ReportUpdateRequest;
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("ReportUpdateRequest")
                                              .defaulted("expectedRevision", &R::expected_revision)
                                              .alias("expected_revision")
                                              .field("title", &R::title)
                                              .field("summary", &R::summary)
                                              .field("authors", &R::authors)
                                              .field("projectRef", &R::project_ref)
                                              .field("blocks", &R::blocks, report_block_spec())
                                              .field("sources", &R::sources, report_source_spec())
                                              .field("claims", &R::claims, report_claim_spec())
                                              .field("limitations", &R::limitations, report_limitation_spec())
                                              .keyed("baseDigest", &R::base_digest);
  return spec;
}

void from_json(const nlohmann::json& j, ReportCreateRequest& request) {
  request = report_create_request_spec().read(j);
}
void from_json(const nlohmann::json& j, ReportUpdateRequest& request) {
  request = report_update_request_spec().read(j);
}

void describe_report_requests(contract::CommandRegistry& registry) {
  registry.structure("ReportCreateRequest", kModelsModule)
      .field("title", "text?")
      .field("summary", "text?")
      .field("authors", "[text]?")
      .field("project_ref", "text?")
      .field("id", "text?")
      .field("created_by", "text?")
      .field("blocks", "[ReportBlock]?");
  // The expected revision is an opaque value that may be left out.
  registry.structure("ReportUpdateRequest", kModelsModule)
      .optional_field("expected_revision", "int")
      .field("title", "text?")
      .field("summary", "text?")
      .field("authors", "[text]?")
      .field("project_ref", "text?")
      .field("blocks", "[ReportBlock]?")
      .field("sources", "[ReportSource]?")
      .field("claims", "[ReportClaim]?")
      .field("limitations", "[ReportLimitation]?")
      .optional_field("base_digest", "text?");
}

}  // namespace orvex::reports
