#include "reports/experiment_record.h"

#include <array>
#include <utility>

#include "contract/registry.h"
#include "core/ids.h"
#include "core/json_record_writer.h"
#include "core/text.h"
#include "reports/models_module.h"

namespace orvex::reports {
namespace {

using json::embed;
using json::put_present;

constexpr std::array<std::string_view, 7> kStatusWords = {"planned", "running",    "completed", "failed",
                                                          "aborted", "superseded", "excluded"};

template <class J>
void write_record(J& j, const ExperimentRecord& r) {
  j = J::object();
  j["experimentId"] = r.experiment_id;
  put_present(j, "reportId", r.report_id);
  put_present(j, "revision", r.revision);
  j["title"] = r.title;
  put_present(j, "hypothesis", r.hypothesis);
  j["status"] = r.status;
  put_present(j, "protocolDigest", r.protocol_digest);
  j["arms"] = embed<J>(r.arms);
  j["runs"] = embed<J>(r.runs);
  j["results"] = embed<J>(r.results);
  j["evaluatorRefs"] = embed<J>(r.evaluator_refs);
  j["traceCollectionRefs"] = embed<J>(r.trace_collection_refs);
  j["claimRefs"] = embed<J>(r.claim_refs);
  j["researchLogRefs"] = embed<J>(r.research_log_refs);
  j["limitations"] = embed<J>(r.limitations);
  j["createdAt"] = r.created_at;
  j["createdBy"] = r.created_by;
}

nlohmann::json or_empty_list(std::optional<nlohmann::json>&& value) {
  return value ? std::move(*value) : nlohmann::json::array();
}

}  // namespace

std::string_view experiment_status_text(ExperimentStatus status) {
  return kStatusWords.at(static_cast<size_t>(status));
}

ExperimentStatus parse_experiment_status(std::string_view text) {
  for (size_t i = 1; i < kStatusWords.size(); ++i) {
    if (kStatusWords[i] == text) return static_cast<ExperimentStatus>(i);
  }
  return ExperimentStatus::Planned;
}

void to_json(nlohmann::json& j, ExperimentStatus status) { j = std::string(experiment_status_text(status)); }
void to_json(nlohmann::ordered_json& j, ExperimentStatus status) { j = std::string(experiment_status_text(status)); }

ExperimentRecord experiment_from_upsert(std::string report_id, ExperimentRecordUpsert upsert, std::string created_at) {
  ExperimentRecord r;
  r.experiment_id = upsert.experiment_id && !is_blank(*upsert.experiment_id) ? std::move(*upsert.experiment_id)
                                                                             : "exp_" + uuid_v4_simple();
  r.report_id = std::move(report_id);
  r.title = std::move(upsert.title);
  r.hypothesis = std::move(upsert.hypothesis);
  r.status = parse_experiment_status(upsert.status.value_or("planned"));
  r.protocol_digest = std::move(upsert.protocol_digest);
  r.arms = or_empty_list(std::move(upsert.arms));
  r.runs = or_empty_list(std::move(upsert.runs));
  r.results = or_empty_list(std::move(upsert.results));
  r.evaluator_refs = or_empty_list(std::move(upsert.evaluator_refs));
  r.trace_collection_refs = or_empty_list(std::move(upsert.trace_collection_refs));
  r.claim_refs = or_empty_list(std::move(upsert.claim_refs));
  r.research_log_refs = or_empty_list(std::move(upsert.research_log_refs));
  r.limitations = or_empty_list(std::move(upsert.limitations));
  r.created_at = std::move(created_at);
  r.created_by = upsert.created_by ? std::move(*upsert.created_by) : "user";
  return r;
}

void to_json(nlohmann::ordered_json& j, const ExperimentRecord& record) { write_record(j, record); }
void to_json(nlohmann::json& j, const ExperimentRecord& record) { write_record(j, record); }

const json::RecordSpec<ExperimentRecordUpsert>& experiment_upsert_spec() {
  using R = ExperimentRecordUpsert;
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("ExperimentRecordUpsert")
                                              .field("experimentId", &R::experiment_id)
                                              .field("title", &R::title)
                                              .field("hypothesis", &R::hypothesis)
                                              .field("status", &R::status)
                                              .field("protocolDigest", &R::protocol_digest)
                                              .field("arms", &R::arms)
                                              .field("runs", &R::runs)
                                              .field("results", &R::results)
                                              .field("evaluatorRefs", &R::evaluator_refs)
                                              .field("traceCollectionRefs", &R::trace_collection_refs)
                                              .field("claimRefs", &R::claim_refs)
                                              .field("researchLogRefs", &R::research_log_refs)
                                              .field("limitations", &R::limitations)
                                              .field("createdBy", &R::created_by);
  return spec;
}

void from_json(const nlohmann::json& j, ExperimentRecordUpsert& upsert) { upsert = experiment_upsert_spec().read(j); }

void describe_experiment_records(contract::CommandRegistry& registry) {
  contract::NamedTypeBuilder status = registry.enumeration("ExperimentStatus", kModelsModule);
  for (std::string_view word : kStatusWords) status.word(std::string(word));
  // The JSON-valued fields take any value; no field is marked as one that may be left out,
  // though only the title is required.
  registry.structure("ExperimentRecordUpsert", kModelsModule)
      .field("experiment_id", "text?")
      .field("title", "text")
      .field("hypothesis", "text?")
      .field("status", "text?")
      .field("protocol_digest", "text?")
      .field("arms", "json")
      .field("runs", "json")
      .field("results", "json")
      .field("evaluator_refs", "json")
      .field("trace_collection_refs", "json")
      .field("claim_refs", "json")
      .field("research_log_refs", "json")
      .field("limitations", "json")
      .field("created_by", "text?");
  registry.structure("ExperimentRecord", kModelsModule)
      .field("experiment_id", "text")
      .optional_field("report_id", "text?")
      .optional_field("revision", "int")
      .field("title", "text")
      .optional_field("hypothesis", "text?")
      .field("status", "ExperimentStatus")
      .optional_field("protocol_digest", "text?")
      .field("arms", "json")
      .field("runs", "json")
      .field("results", "json")
      .field("evaluator_refs", "json")
      .field("trace_collection_refs", "json")
      .field("claim_refs", "json")
      .field("research_log_refs", "json")
      .field("limitations", "json")
      .field("created_at", "text")
      .field("created_by", "text");
}

}  // namespace orvex::reports
