/*
 * Writes a stored annotation as JSON, declares how a create request is read, and describes both
 * shapes to the command registry. The two to_json overloads go through one template, so the
 * ordered and the sorted output cannot drift apart. The field names are spelled out separately in
 * the writer, the request spec and the descriptions (camelCase in the first two, snake_case in the
 * last), so a renamed or added field has to be changed in each by hand.
 */
#include "visuals/annotation.h"

#include "contract/registry.h"
#include "core/json_record_writer.h"

namespace orvex::visuals {
namespace {

using json::embed;
using json::put_or_null;

template <class J>
void write_annotation(J& j, const VisualAnnotation& a) {
  // Drops whatever j held before, so no earlier key survives beside the ones set here.
  j = J::object();
  j["id"] = a.id;
  j["visualId"] = a.visual_id;
  j["visualRevision"] = a.visual_revision;
  put_or_null(j, "sourceDigest", a.source_digest);
  // The selector and the metadata are held as nlohmann::json whichever J is written, hence the
  // conversion through embed.
  j["selector"] = embed<J>(a.selector);
  j["kind"] = a.kind;
  put_or_null(j, "body", a.body);
  j["metadata"] = embed<J>(a.metadata);
  j["authorId"] = a.author_id;
  put_or_null(j, "supersedesId", a.supersedes_id);
  j["tombstoned"] = a.tombstoned;
  j["createdAt"] = a.created_at;
  j["updatedAt"] = a.updated_at;
}

}  // namespace

const json::RecordSpec<VisualAnnotationCreate>& visual_annotation_create_spec() {
  using R = VisualAnnotationCreate;
  // Built on the first call and shared afterwards. The three required fields are the ones whose
  // member is not a std::optional; their order here is the order in which they are checked.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("VisualAnnotationCreate")
                                              .field("visualRevision", &R::visual_revision)
                                              .field("sourceDigest", &R::source_digest)
                                              .field("selector", &R::selector)
                                              .field("kind", &R::kind)
                                              .field("body", &R::body)
                                              .field("metadata", &R::metadata)
                                              .field("authorId", &R::author_id)
                                              .field("supersedesId", &R::supersedes_id);
  return spec;
}

void to_json(nlohmann::ordered_json& j, const VisualAnnotation& annotation) { write_annotation(j, annotation); }
void to_json(nlohmann::json& j, const VisualAnnotation& annotation) { write_annotation(j, annotation); }

void describe_annotations(contract::CommandRegistry& registry) {
  constexpr std::string_view kModule = "orvex::visuals::models";
  // The revision, the selector and the metadata reach the page as opaque values.
  registry.structure("VisualAnnotation", kModule)
      .field("id", "text")
      .field("visual_id", "text")
      .field("visual_revision", "int")
      .field("source_digest", "text?")
      .field("selector", "json")
      .field("kind", "text")
      .field("body", "text?")
      .field("metadata", "json")
      .field("author_id", "text")
      .field("supersedes_id", "text?")
      .field("tombstoned", "bool")
      .field("created_at", "text")
      .field("updated_at", "text");
  registry.structure("VisualAnnotationCreate", kModule)
      .field("visual_revision", "int")
      .field("source_digest", "text?")
      .field("selector", "json")
      .field("kind", "text")
      .field("body", "text?")
      .field("metadata", "json")
      .field("author_id", "text?")
      .field("supersedes_id", "text?");
}

}  // namespace orvex::visuals
