/*
 * Turns an experiment request into the record that is stored, writes that record as JSON and
 * describes both to the page. A request is read through experiment_upsert_spec,
 * experiment_from_upsert fills in what it left out, and to_json writes the result. One table,
 * kJsonFields, carries the eight opaque fields through reading, conversion, writing and
 * description, so these steps cannot disagree about names or order. Status text passes through a
 * second table whose positions are the enum's values.
 */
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

// A word's position is its enum value: Failed is 3 and kStatusWords[3] is "failed". A status added
// or moved in the enum must move here too, or the words after it name the wrong status.
constexpr std::array<std::string_view, 7> kStatusWords = {"planned", "running",    "completed", "failed",
                                                          "aborted", "superseded", "excluded"};

// The eight JSON-valued fields, in declaration order: wire key, declared name, the upsert's
// member and the record's.
struct JsonField {
  std::string_view key;
  std::string_view declared;
  // Optional on the request side and plain on the record side, so "not given" can still be told
  // apart from a given empty array until the record is built.
  std::optional<nlohmann::json> ExperimentRecordUpsert::*given;
  nlohmann::json ExperimentRecord::*stored;
};
using U = ExperimentRecordUpsert;
using E = ExperimentRecord;
constexpr std::array<JsonField, 8> kJsonFields = {{
    {"arms", "arms", &U::arms, &E::arms},
    {"runs", "runs", &U::runs, &E::runs},
    {"results", "results", &U::results, &E::results},
    {"evaluatorRefs", "evaluator_refs", &U::evaluator_refs, &E::evaluator_refs},
    {"traceCollectionRefs", "trace_collection_refs", &U::trace_collection_refs, &E::trace_collection_refs},
    {"claimRefs", "claim_refs", &U::claim_refs, &E::claim_refs},
    {"researchLogRefs", "research_log_refs", &U::research_log_refs, &E::research_log_refs},
    {"limitations", "limitations", &U::limitations, &E::limitations},
}};

// A template so that the ordered and the sorted JSON type share one body; the order of the
// assignments is the key order that ordered_json keeps.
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
  // The stored values are plain json while J may be ordered_json, so each goes through embed<J>
  // instead of being assigned directly.
  for (const JsonField& f : kJsonFields) j[std::string(f.key)] = embed<J>(r.*f.stored);
  j["createdAt"] = r.created_at;
  j["createdBy"] = r.created_by;
}

}  // namespace

// A value cast from outside the enum makes at() throw std::out_of_range rather than read past the
// table.
std::string_view experiment_status_text(ExperimentStatus status) {
  return kStatusWords.at(static_cast<size_t>(status));
}

ExperimentStatus parse_experiment_status(std::string_view text) {
  // Starts at 1 because index 0 is also the fallback: "running" returns at i = 1, while "planned"
  // and "Running" both run off the end and give Planned.
  for (size_t i = 1; i < kStatusWords.size(); ++i) {
    if (kStatusWords[i] == text) return static_cast<ExperimentStatus>(i);
  }
  return ExperimentStatus::Planned;
}

void to_json(nlohmann::json& j, ExperimentStatus status) { j = std::string(experiment_status_text(status)); }
void to_json(nlohmann::ordered_json& j, ExperimentStatus status) { j = std::string(experiment_status_text(status)); }

ExperimentRecord experiment_from_upsert(std::string report_id, ExperimentRecordUpsert upsert, std::string created_at) {
  ExperimentRecord r;
  // The blank test comes before the move, so an id of spaces only is replaced by a generated one.
  r.experiment_id = upsert.experiment_id && !is_blank(*upsert.experiment_id) ? std::move(*upsert.experiment_id)
                                                                             : "exp_" + uuid_v4_simple();
  r.report_id = std::move(report_id);
  r.title = std::move(upsert.title);
  r.hypothesis = std::move(upsert.hypothesis);
  r.status = parse_experiment_status(upsert.status.value_or("planned"));
  r.protocol_digest = std::move(upsert.protocol_digest);
  for (const JsonField& f : kJsonFields) {
    if (upsert.*f.given) r.*f.stored = std::move(*(upsert.*f.given));  // else the empty array it starts as
  }
  r.created_at = std::move(created_at);
  // Only absence gives "user"; an empty creator that was given is kept, unlike a blank id.
  r.created_by = upsert.created_by ? std::move(*upsert.created_by) : "user";
  return r;
}

void to_json(nlohmann::ordered_json& j, const ExperimentRecord& record) { write_record(j, record); }
void to_json(nlohmann::json& j, const ExperimentRecord& record) { write_record(j, record); }

const json::RecordSpec<ExperimentRecordUpsert>& experiment_upsert_spec() {
  // Built once, on the first call, inside a lambda because the table's fields are added in a loop.
  // Five fields, the eight of the table and the creator make the fourteen elements of the array
  // form.
  static const json::RecordSpec<U> spec = [] {
    json::RecordSpec<U> s("ExperimentRecordUpsert");
    s.field("experimentId", &U::experiment_id)
        .field("title", &U::title)
        .field("hypothesis", &U::hypothesis)
        .field("status", &U::status)
        .field("protocolDigest", &U::protocol_digest);
    for (const JsonField& f : kJsonFields) s.field(std::string(f.key), f.given);
    s.field("createdBy", &U::created_by);
    return s;
  }();
  return spec;
}

void from_json(const nlohmann::json& j, ExperimentRecordUpsert& upsert) { upsert = experiment_upsert_spec().read(j); }

void describe_experiment_records(contract::CommandRegistry& registry) {
  contract::NamedTypeBuilder status = registry.enumeration("ExperimentStatus", kModelsModule);
  for (std::string_view word : kStatusWords) status.word(std::string(word));
  // The JSON-valued fields take any value; no field is marked as one that may be left out,
  // though only the title is required.
  contract::NamedTypeBuilder upsert = registry.structure("ExperimentRecordUpsert", kModelsModule);
  upsert.field("experiment_id", "text?")
      .field("title", "text")
      .field("hypothesis", "text?")
      .field("status", "text?")
      .field("protocol_digest", "text?");
  for (const JsonField& f : kJsonFields) upsert.field(std::string(f.declared), "json");
  upsert.field("created_by", "text?");
  contract::NamedTypeBuilder record = registry.structure("ExperimentRecord", kModelsModule);
  // The optional fields here are the four that write_record passes to put_present; the two lists
  // have to change together.
  record.field("experiment_id", "text")
      .optional_field("report_id", "text?")
      .optional_field("revision", "int")
      .field("title", "text")
      .optional_field("hypothesis", "text?")
      .field("status", "ExperimentStatus")
      .optional_field("protocol_digest", "text?");
  for (const JsonField& f : kJsonFields) record.field(std::string(f.declared), "json");
  record.field("created_at", "text").field("created_by", "text");
}

}  // namespace orvex::reports
