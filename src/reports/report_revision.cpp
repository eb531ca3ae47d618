/*
 * Writes report revisions and seal comparisons as JSON, computes the digest that ties an edit to
 * the content it was made from, and describes both shapes to the page. One template per type
 * serves both JSON flavours, so the key order is all that can differ here. edit_digest hashes a
 * smaller object of its own, so status, seal fields, creator and creation time do not affect it.
 */
#include "reports/report_revision.h"

#include <utility>

#include "contract/registry.h"
#include "core/digest.h"
#include "core/json.h"
#include "core/json_record_writer.h"
#include "reports/models_module.h"

namespace orvex::reports {
namespace {

using json::put_present;

template <class J>
void write_revision(J& j, const ReportRevision& r) {
  j = J::object();
  // In ordered_json the order of these statements is the order of the keys in the output, so
  // moving a line changes what is written.
  j["schemaVersion"] = r.schema_version;
  j["reportId"] = r.report_id;
  j["revision"] = r.revision;
  j["title"] = r.title;
  put_present(j, "summary", r.summary);
  j["authors"] = r.authors;
  j["status"] = r.status;
  j["blocks"] = r.blocks;
  j["sources"] = r.sources;
  j["claims"] = r.claims;
  j["limitations"] = r.limitations;
  put_present(j, "contentDigest", r.content_digest);
  put_present(j, "compilerName", r.compiler_name);
  put_present(j, "compilerVersion", r.compiler_version);
  j["createdBy"] = r.created_by;
  j["createdAt"] = r.created_at;
  put_present(j, "editDigest", r.edit_digest);
}

template <class J>
void write_compare(J& j, const ReportRevisionCompare& c) {
  j = J::object();
  // Building a J converts the nested seal in the same flavour, so an ordered comparison also holds
  // ordered seals.
  j["left"] = J(c.left);
  j["right"] = J(c.right);
  j["sameDigest"] = c.same_digest;
}

}  // namespace

std::string edit_digest(const ReportRevision& r) {
  // The revision number is part of the hash, so revisions 1 and 2 with identical content still get
  // different digests. An absent summary keeps its key as null and so differs from an empty one.
  // Blocks, sources, claims and limitations enter through their own JSON writers: changing a key
  // there changes the digest, and one a caller already holds stops matching.
  const nlohmann::json content = {{"revision", r.revision},
                                  {"title", r.title},
                                  {"summary", json::or_null(r.summary)},
                                  {"authors", r.authors},
                                  {"blocks", r.blocks},
                                  {"sources", r.sources},
                                  {"claims", r.claims},
                                  {"limitations", r.limitations}};
  return sha256_hex(json::canonical(content, false));
}

ReportRevisionCompare compare_seals(ReportSealBundle left, ReportSealBundle right) {
  // Compared before the moves below, which may leave the strings of both bundles empty. Only the
  // receipt digests count; differences elsewhere in the bundles are not looked at.
  bool same = left.seal.receipt_digest == right.seal.receipt_digest;
  return ReportRevisionCompare{std::move(left), std::move(right), same};
}

void to_json(nlohmann::ordered_json& j, const ReportRevision& revision) { write_revision(j, revision); }
void to_json(nlohmann::json& j, const ReportRevision& revision) { write_revision(j, revision); }
void to_json(nlohmann::ordered_json& j, const ReportRevisionCompare& compare) { write_compare(j, compare); }
void to_json(nlohmann::json& j, const ReportRevisionCompare& compare) { write_compare(j, compare); }

void describe_report_revision(contract::CommandRegistry& registry) {
  // The names follow the struct members, not the camelCase JSON keys. The entries given as
  // optional_field are the ones write_revision may leave out, so the two lists must change
  // together.
  registry.structure("ReportRevision", kModelsModule)
      .field("schema_version", "text")
      .field("report_id", "text")
      .field("revision", "int")
      .field("title", "text")
      .optional_field("summary", "text?")
      .field("authors", "[text]")
      .field("status", "ReportStatus")
      .field("blocks", "[ReportBlock]")
      .field("sources", "[ReportSource]")
      .field("claims", "[ReportClaim]")
      .field("limitations", "[ReportLimitation]")
      .optional_field("content_digest", "text?")
      .optional_field("compiler_name", "text?")
      .optional_field("compiler_version", "text?")
      .field("created_by", "text")
      .field("created_at", "text")
      .optional_field("edit_digest", "text?");
  registry.structure("ReportRevisionCompare", kModelsModule)
      .field("left", "ReportSealBundle")
      .field("right", "ReportSealBundle")
      .field("same_digest", "bool");
}

}  // namespace orvex::reports
