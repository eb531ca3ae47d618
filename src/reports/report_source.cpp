/*
 * Converts a revision's cited resources to and from JSON, reads the request that attaches a trace,
 * and describes the cited resource to the page. Writer and reader of a source use the same eight
 * keys in the same order, so a written object can be read back. The attach request has a reader
 * and no writer.
 */
#include "reports/report_source.h"

#include "contract/registry.h"
#include "core/json_record_writer.h"
#include "reports/models_module.h"

namespace orvex::reports {
namespace {

using json::put_present;

template <class J>
void write_source(J& j, const ReportSource& s) {
  j = J::object();
  j["sourceId"] = s.source_id;
  j["resourceKind"] = s.resource_kind;
  j["resourceId"] = s.resource_id;
  // An absent revision or digest writes no key at all, and the reader turns the missing key back
  // into an empty optional.
  put_present(j, "resourceRevision", s.resource_revision);
  put_present(j, "resourceDigest", s.resource_digest);
  j["relation"] = s.relation;
  j["accessState"] = s.access_state;
  j["integrityState"] = s.integrity_state;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ReportSource& source) { write_source(j, source); }
void to_json(nlohmann::json& j, const ReportSource& source) { write_source(j, source); }

const json::RecordSpec<ReportSource>& report_source_spec() {
  using R = ReportSource;
  // Built once on the first call, which the language makes safe between threads, and then shared,
  // so the returned reference stays valid. The order of the fields is also the order of the
  // elements in the array form: swapping accessState and integrityState would exchange the two
  // values without an error, as both are strings.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("ReportSource")
                                              .field("sourceId", &R::source_id)
                                              .field("resourceKind", &R::resource_kind)
                                              .field("resourceId", &R::resource_id)
                                              .field("resourceRevision", &R::resource_revision)
                                              .field("resourceDigest", &R::resource_digest)
                                              .field("relation", &R::relation)
                                              .field("accessState", &R::access_state)
                                              .field("integrityState", &R::integrity_state);
  return spec;
}

// The record is read completely before it is assigned, so a read that throws leaves the target as
// it was.
void from_json(const nlohmann::json& j, ReportSource& source) { source = report_source_spec().read(j); }

const json::RecordSpec<ReportAttachTrace>& report_attach_trace_spec() {
  using R = ReportAttachTrace;
  // An alias belongs to the field named just before it and must stay behind it. The defaulted
  // fields may be missing from the end of an array: ["abc"] sets only the trace digest, and
  // ["abc", "t1"] sets the trace id too. The digest has no default, so an empty array is refused.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("ReportAttachTrace")
                                              .field("traceDigest", &R::trace_digest)
                                              .alias("trace_digest")
                                              .defaulted("traceId", &R::trace_id)
                                              .alias("trace_id")
                                              .defaulted("label", &R::label)
                                              .defaulted("collectionId", &R::collection_id)
                                              .alias("collection_id")
                                              .defaulted("projection", &R::projection);
  return spec;
}

void from_json(const nlohmann::json& j, ReportAttachTrace& request) { request = report_attach_trace_spec().read(j); }

void describe_report_source(contract::CommandRegistry& registry) {
  // The two optional entries are the keys write_source leaves out while absent.
  registry.structure("ReportSource", kModelsModule)
      .field("source_id", "text")
      .field("resource_kind", "text")
      .field("resource_id", "text")
      .optional_field("resource_revision", "text?")
      .optional_field("resource_digest", "text?")
      .field("relation", "text")
      .field("access_state", "text")
      .field("integrity_state", "text");
}

}  // namespace orvex::reports
