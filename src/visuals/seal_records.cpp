/*
 * Turns seals, seal bundles and uploads into JSON objects, and describes the same records to the
 * command registry. Each to_json overload forwards to a template, so the plain and the ordered
 * JSON type get the same members. Writers and descriptions are separate lists kept in step by
 * hand: a member added to a record has to be added to both.
 */
#include "visuals/seal_records.h"

#include "contract/registry.h"
#include "core/json_record_writer.h"

namespace orvex::visuals {
namespace {

using json::put_or_null;

template <class J>
void write_seal(J& j, const VisualSeal& s) {
  // Replaces whatever j held, so the shared facts can only be added after this. In ordered JSON
  // the order of the assignments is the order of the output: receiptDigest comes first and
  // createdAt last.
  j = J::object();
  j["receiptDigest"] = s.receipt_digest;
  j["visualId"] = s.visual_id;
  j["visualRevision"] = s.visual_revision;
  j["artifactId"] = s.artifact_id;
  write_seal_bundle_facts(j, s);
}

template <class J>
void write_upload(J& j, const VisualUpload& u) {
  j = J::object();
  j["receiptDigest"] = u.receipt_digest;
  // An empty optional still writes its key: an upload without a URL gives "committedUrl": null.
  put_or_null(j, "collectionId", u.collection_id);
  put_or_null(j, "publicationId", u.publication_id);
  put_or_null(j, "publicationRevision", u.publication_revision);
  j["state"] = u.state;
  put_or_null(j, "committedUrl", u.committed_url);
  put_or_null(j, "error", u.error);
  j["updatedAt"] = u.updated_at;
}

}  // namespace

// The bundle writer's J(b.seal) comes back to the overload for its own JSON type, so a seal nested
// in ordered JSON keeps its member order.
void to_json(nlohmann::ordered_json& j, const VisualSeal& seal) { write_seal(j, seal); }
void to_json(nlohmann::json& j, const VisualSeal& seal) { write_seal(j, seal); }
void to_json(nlohmann::ordered_json& j, const VisualSealBundle& bundle) { write_seal_bundle(j, bundle); }
void to_json(nlohmann::json& j, const VisualSealBundle& bundle) { write_seal_bundle(j, bundle); }
void to_json(nlohmann::ordered_json& j, const VisualUpload& upload) { write_upload(j, upload); }
void to_json(nlohmann::json& j, const VisualUpload& upload) { write_upload(j, upload); }

// Appends to the builder it is given, so the caller adds the members naming what was sealed first.
contract::NamedTypeBuilder& describe_seal_bundle_facts(contract::NamedTypeBuilder& seal) {
  // The counters reach the page as opaque values.
  return seal.field("schema_version", "text")
      .field("compiler_name", "text")
      .field("compiler_version", "text")
      .field("runtime_digest", "text")
      .field("index_digest", "text")
      .field("data_digest", "text")
      .field("receipt_size_bytes", "int")
      .field("total_size_bytes", "int")
      .field("created_at", "text");
}

void describe_seal_records(contract::CommandRegistry& registry) {
  constexpr std::string_view kModule = "orvex::visuals::models";
  // The counters and the bundle's documents reach the page as opaque values.
  describe_seal_bundle_facts(registry.structure("VisualSeal", kModule)
                                 .field("receipt_digest", "text")
                                 .field("visual_id", "text")
                                 .field("visual_revision", "int")
                                 .field("artifact_id", "text"));
  // The type of the seal member refers by name to the structure described just above.
  registry.structure("VisualSealBundle", kModule)
      .field("seal", "VisualSeal")
      .field("index_html", "text")
      .field("data", "json")
      .field("receipt", "json");
  registry.structure("VisualUpload", kModule)
      .field("receipt_digest", "text")
      .field("collection_id", "text?")
      .field("publication_id", "text?")
      .field("publication_revision", "json")
      .field("state", "text")
      .field("committed_url", "text?")
      .field("error", "text?")
      .field("updated_at", "text");
}

}  // namespace orvex::visuals
