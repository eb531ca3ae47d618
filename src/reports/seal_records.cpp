/*
 * Writes report seals and their bundles as JSON and describes them, with the upload record, for
 * the page. The seal writer sets the digest, the report id and the revision itself and leaves the
 * facts shared with visuals to the visuals module, which also writes and describes them there.
 */
#include "reports/seal_records.h"

#include "contract/registry.h"
#include "reports/models_module.h"

namespace orvex::reports {
namespace {

template <class J>
void write_seal(J& j, const ReportSeal& s) {
  j = J::object();
  j["receiptDigest"] = s.receipt_digest;
  j["reportId"] = s.report_id;
  j["reportRevision"] = s.report_revision;
  // Adds to the object begun above, so it has to come after the reset in the first line.
  visuals::write_seal_bundle_facts(j, s);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ReportSeal& seal) { write_seal(j, seal); }
void to_json(nlohmann::json& j, const ReportSeal& seal) { write_seal(j, seal); }
void to_json(nlohmann::ordered_json& j, const ReportSealBundle& bundle) { visuals::write_seal_bundle(j, bundle); }
void to_json(nlohmann::json& j, const ReportSealBundle& bundle) { visuals::write_seal_bundle(j, bundle); }

void describe_seal_records(contract::CommandRegistry& registry) {
  // The counters and the bundle's documents reach the page as opaque values.
  visuals::describe_seal_bundle_facts(registry.structure("ReportSeal", kModelsModule)
                                          .field("receipt_digest", "text")
                                          .field("report_id", "text")
                                          .field("report_revision", "int"));
  registry.structure("ReportSealBundle", kModelsModule)
      .field("seal", "ReportSeal")
      .field("index_html", "text")
      .field("data", "json")
      .field("receipt", "json");
  // The nullable members use field, not optional_field, because an absent value is written as null
  // and its key stays.
  registry.structure("ReportUpload", kModelsModule)
      .field("receipt_digest", "text")
      .field("collection_id", "text?")
      .field("publication_id", "text?")
      .field("publication_revision", "int?")
      .field("state", "text")
      .field("committed_url", "text?")
      .field("error", "text?")
      .field("updated_at", "text");
}

}  // namespace orvex::reports
