/*
 * Reads and writes claims and limitations as JSON and describes them to the page. Each type has
 * one writer shared by both JSON types and one spec behind its from_json, and nothing checks the
 * texts or the uniqueness of ids here.
 */
#include "reports/report_claims.h"

#include "contract/registry.h"
#include "reports/models_module.h"

namespace orvex::reports {
namespace {

// No key is conditional: a claim without evidence is written with "evidenceRefs": [] rather than
// without the key.
template <class J>
void write_claim(J& j, const ReportClaim& c) {
  j = J::object();
  j["claimId"] = c.claim_id;
  j["statement"] = c.statement;
  j["status"] = c.status;
  j["evidenceRefs"] = c.evidence_refs;
}

template <class J>
void write_limitation(J& j, const ReportLimitation& l) {
  j = J::object();
  j["limitationId"] = l.limitation_id;
  j["body"] = l.body;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ReportClaim& claim) { write_claim(j, claim); }
void to_json(nlohmann::json& j, const ReportClaim& claim) { write_claim(j, claim); }
void to_json(nlohmann::ordered_json& j, const ReportLimitation& limitation) { write_limitation(j, limitation); }
void to_json(nlohmann::json& j, const ReportLimitation& limitation) { write_limitation(j, limitation); }

const json::RecordSpec<ReportClaim>& report_claim_spec() {
  using R = ReportClaim;
  // Built on the first call and shared after that. The field order gives the four elements of the
  // array form their meaning, so reordering it changes how such input is read.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("ReportClaim")
                                              .field("claimId", &R::claim_id)
                                              .field("statement", &R::statement)
                                              .field("status", &R::status)
                                              .field("evidenceRefs", &R::evidence_refs);
  return spec;
}

const json::RecordSpec<ReportLimitation>& report_limitation_spec() {
  using R = ReportLimitation;
  static const json::RecordSpec<R> spec =
      json::RecordSpec<R>("ReportLimitation").field("limitationId", &R::limitation_id).field("body", &R::body);
  return spec;
}

// The whole value is replaced by what the spec read, so nothing the claim held before survives.
void from_json(const nlohmann::json& j, ReportClaim& claim) { claim = report_claim_spec().read(j); }
void from_json(const nlohmann::json& j, ReportLimitation& limitation) { limitation = report_limitation_spec().read(j); }

// The names here are the snake_case member names, while the spec and the writer use camelCase
// keys; a new field has to be added in all three places.
void describe_report_claims(contract::CommandRegistry& registry) {
  registry.structure("ReportClaim", kModelsModule)
      .field("claim_id", "text")
      .field("statement", "text")
      .field("status", "text")
      .field("evidence_refs", "[text]");
  registry.structure("ReportLimitation", kModelsModule).field("limitation_id", "text").field("body", "text");
}

}  // namespace orvex::reports
