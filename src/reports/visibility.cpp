/*
 * Writes stored visibility requests as JSON, decodes the body that opens a request and the hosted
 * service's answer to a promotion, and describes all three records for the page. Decoding runs
 * through two field specs, each built once and shared by its callers, while writing goes through
 * one template for both JSON types. Nothing here checks targets, slugs or statuses, so a decoded
 * record is only known to have the right shape.
 */
#include "reports/visibility.h"

#include "contract/registry.h"
#include "core/json_record_writer.h"
#include "reports/models_module.h"

namespace orvex::reports {
namespace {

using json::put_present;

template <class J>
void write_request(J& j, const ReportVisibilityRequest& r) {
  j = J::object();
  j["requestId"] = r.request_id;
  j["reportId"] = r.report_id;
  j["reportRevision"] = r.report_revision;
  j["receiptDigest"] = r.receipt_digest;
  j["target"] = r.target;
  // slug, reason, decisionBy and error go through put_present so that an absent one leaves no key,
  // which matches their optional_field rows below.
  put_present(j, "slug", r.slug);
  put_present(j, "reason", r.reason);
  j["requestedBy"] = r.requested_by;
  j["status"] = r.status;
  put_present(j, "decisionBy", r.decision_by);
  put_present(j, "error", r.error);
  j["createdAt"] = r.created_at;
  j["updatedAt"] = r.updated_at;
  j["expiresAt"] = r.expires_at;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ReportVisibilityRequest& request) { write_request(j, request); }
void to_json(nlohmann::json& j, const ReportVisibilityRequest& request) { write_request(j, request); }

const json::RecordSpec<ReportVisibilityRequestCreate>& visibility_request_create_spec() {
  using R = ReportVisibilityRequestCreate;
  // A function-local static is initialized once, on the first call, even when threads race, so
  // callers may keep the reference. An alias belongs to the field named just before it;
  // requestedBy has none, so a "requested_by" key counts as unknown and is ignored.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("ReportVisibilityRequestCreate")
                                              .field("receiptDigest", &R::receipt_digest)
                                              .alias("receipt_digest")
                                              .field("target", &R::target)
                                              .field("slug", &R::slug)
                                              .field("reason", &R::reason)
                                              .field("requestedBy", &R::requested_by);
  return spec;
}

void from_json(const nlohmann::json& j, ReportVisibilityRequestCreate& request) {
  request = visibility_request_create_spec().read(j);
}

const json::RecordSpec<ReportPromotion>& report_promotion_spec() {
  using R = ReportPromotion;
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("ReportPromotion")
                                              .field("publicationId", &R::publication_id)
                                              .alias("publication_id")
                                              .field("slug", &R::slug)
                                              .field("status", &R::status)
                                              .field("publicUrl", &R::public_url)
                                              .alias("public_url");
  return spec;
}

// Parses the raw text itself, unlike the from_json above, which takes an already parsed value.
ReportPromotion read_promotion(std::string_view body) { return report_promotion_spec().read_text(body); }

void describe_visibility_records(contract::CommandRegistry& registry) {
  registry.structure("ReportVisibilityRequest", kModelsModule)
      .field("request_id", "text")
      .field("report_id", "text")
      .field("report_revision", "int")
      .field("receipt_digest", "text")
      .field("target", "text")
      .optional_field("slug", "text?")
      .optional_field("reason", "text?")
      .field("requested_by", "text")
      .field("status", "text")
      .optional_field("decision_by", "text?")
      .optional_field("error", "text?")
      .field("created_at", "text")
      .field("updated_at", "text")
      .field("expires_at", "text");
  // Members that may be absent are plain fields of a nullable type here; optional_field is kept
  // for the record whose writer omits keys.
  registry.structure("ReportVisibilityRequestCreate", kModelsModule)
      .field("receipt_digest", "text")
      .field("target", "text")
      .field("slug", "text?")
      .field("reason", "text?")
      .field("requested_by", "text?");
  registry.structure("ReportPromotion", kModelsModule)
      .field("publication_id", "text")
      .field("slug", "text")
      .field("status", "text")
      .field("public_url", "text");
}

}  // namespace orvex::reports
