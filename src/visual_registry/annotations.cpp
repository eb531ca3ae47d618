// Annotations: append-only remarks pinned to one revision of a visual. A correction is a new
// annotation that supersedes the old one, which stays listed, marked tombstoned.
#include <algorithm>

#include "artifacts/seal_rows.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/time.h"
#include "storage/journal.h"
#include "visual_registry/visual_registry.h"
#include "visual_registry/visual_store.h"

namespace orvex::visual_registry {

using nlohmann::json;
using visuals::VisualAnnotation;

// The list carries live and tombstoned annotations together, so callers that want only current
// remarks have to look at the tombstoned mark.
std::vector<VisualAnnotation> VisualRegistry::annotations(std::string_view visual_id) const {
  return database_.run([&](storage::Connection& conn) { return artifacts::list_annotations(conn, visual_id); });
}

// The request and its target revision are checked before the transaction opens; the tombstone, the
// new row and the journal event are then written inside one transaction. The event is handed back
// unsent, and the caller broadcasts it.
AnnotationChange VisualRegistry::create_annotation(std::string_view visual_id,
                                                   const visuals::VisualAnnotationCreate& request) const {
  artifacts::validate_annotation_request(request);

  const std::vector<visuals::VisualRevision> all = revisions(visual_id);
  const auto target = std::find_if(all.begin(), all.end(), [&](const visuals::VisualRevision& r) {
    return r.revision == request.visual_revision;
  });
  if (target == all.end()) throw Error("visual annotation target revision does not exist");
  // The digest is optional. When given, it may name either the content or the bindings of the
  // target revision; a revision without content can match only through its bindings digest.
  if (request.source_digest && *request.source_digest != target->content_digest &&
      *request.source_digest != target->bindings_digest) {
    throw Error("visual annotation source digest does not match target revision");
  }

  VisualAnnotation annotation;
  annotation.id = "ann_" + uuid_v4_simple();
  annotation.visual_id = std::string(visual_id);
  annotation.visual_revision = request.visual_revision;
  annotation.source_digest = request.source_digest;
  annotation.selector = request.selector;
  annotation.kind = request.kind;
  annotation.body = request.body;
  // Absent metadata and an explicit JSON null are both stored as an empty object.
  annotation.metadata = request.metadata && !request.metadata->is_null() ? *request.metadata : json::object();
  annotation.author_id = request.author_id.value_or("user");
  annotation.supersedes_id = request.supersedes_id;
  annotation.created_at = time::now_rfc3339();
  // One clock reading serves the new row's two timestamps and the superseded row's updated_at, so
  // the three are equal.
  annotation.updated_at = annotation.created_at;

  storage::AppEvent event = database_.run_transaction([&](storage::Connection& conn) {
    // The condition tombstoned = 0 lets an annotation be superseded only once. If B has replaced
    // A, a later request that also names A changes 0 rows and throws before its insert. An unknown
    // id, or an id pinned to another visual, ends the same way.
    if (annotation.supersedes_id) {
      const std::int64_t changed = conn.execute(
          "UPDATE visual_annotations SET tombstoned = 1, updated_at = ?1 "
          "WHERE id = ?2 AND visual_id = ?3 AND tombstoned = 0",
          annotation.created_at, *annotation.supersedes_id, annotation.visual_id);
      if (changed != 1) throw Error("annotation supersession target is missing or stale");
    }
    conn.execute(
        "INSERT INTO visual_annotations (id, visual_id, visual_revision, source_digest, selector_json, kind, body, "
        "metadata_json, author_id, supersedes_id, tombstoned, created_at, updated_at) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,0,?11,?12)",
        annotation.id, annotation.visual_id, annotation.visual_revision, annotation.source_digest,
        orvex::json::dump_compact(annotation.selector), annotation.kind, annotation.body,
        orvex::json::dump_compact(annotation.metadata), annotation.author_id, annotation.supersedes_id,
        annotation.created_at, annotation.updated_at);
    // The event identifies the annotation but leaves out its body and selector, and it is tied to
    // no session or run.
    return storage::append_event(conn, visual_event("visual.annotation.created", std::nullopt, std::nullopt,
                                                    {{"annotationId", annotation.id},
                                                     {"kind", annotation.kind},
                                                     {"visualId", annotation.visual_id},
                                                     {"visualRevision", annotation.visual_revision}}));
  });
  return AnnotationChange{std::move(annotation), std::move(event)};
}

}  // namespace orvex::visual_registry
