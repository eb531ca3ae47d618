#include "reports/seal_records.h"

#include "contract/registry.h"
#include "core/json_record_writer.h"
#include "reports/models_module.h"

namespace orvex::reports {
namespace {

using json::embed;

template <class J>
void write_seal(J& j, const ReportSeal& s) {
  j = J::object();
  j["receiptDigest"] = s.receipt_digest;
  j["reportId"] = s.report_id;
  j["reportRevision"] = s.report_revision;
  j["schemaVersion"] = s.schema_version;
  j["compilerName"] = s.compiler_name;
  j["compilerVersion"] = s.compiler_version;
  j["runtimeDigest"] = s.runtime_digest;
  j["indexDigest"] = s.index_digest;
  j["dataDigest"] = s.data_digest;
  j["receiptSizeBytes"] = s.receipt_size_bytes;
  j["totalSizeBytes"] = s.total_size_bytes;
  j["createdAt"] = s.created_at;
}

template <class J>
void write_bundle(J& j, const ReportSealBundle& b) {
  j = J::object();
  j["seal"] = J(b.seal);
  j["indexHtml"] = b.index_html;
  j["data"] = embed<J>(b.data);
  j["receipt"] = embed<J>(b.receipt);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ReportSeal& seal) { write_seal(j, seal); }
void to_json(nlohmann::json& j, const ReportSeal& seal) { write_seal(j, seal); }
void to_json(nlohmann::ordered_json& j, const ReportSealBundle& bundle) { write_bundle(j, bundle); }
void to_json(nlohmann::json& j, const ReportSealBundle& bundle) { write_bundle(j, bundle); }

void describe_seal_records(contract::CommandRegistry& registry) {
  // The counters and the bundle's documents reach the page as opaque values.
  registry.structure("ReportSeal", kModelsModule)
      .field("receipt_digest", "text")
      .field("report_id", "text")
      .field("report_revision", "int")
      .field("schema_version", "text")
      .field("compiler_name", "text")
      .field("compiler_version", "text")
      .field("runtime_digest", "text")
      .field("index_digest", "text")
      .field("data_digest", "text")
      .field("receipt_size_bytes", "int")
      .field("total_size_bytes", "int")
      .field("created_at", "text");
  registry.structure("ReportSealBundle", kModelsModule)
      .field("seal", "ReportSeal")
      .field("index_html", "text")
      .field("data", "json")
      .field("receipt", "json");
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
