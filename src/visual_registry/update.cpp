// Revising visuals: update, and the save, fork and archive operations built on update and create.
#include <string>

#include "artifacts/scene.h"
#include "artifacts/scene_validation.h"
#include "core/error.h"
#include "core/text.h"
#include "core/time.h"
#include "session/session_service.h"
#include "storage/journal.h"
#include "visual_registry/render_checks.h"
#include "visual_registry/reserved_metadata.h"
#include "visual_registry/tsx_stub.h"
#include "visual_registry/visual_registry.h"
#include "visual_registry/visual_store.h"
#include "visuals/diagram_kind.h"

namespace orvex::visual_registry {

using nlohmann::json;
using visuals::VisualRecord;
namespace systems = artifacts::systems;

namespace {

// Mermaid is matched by its one id and the scene templates by whether template_kind knows the id.
// update relies on the answer twice: to refuse a stream slot in new bindings, and to decide
// whether new content is drawn after the commit.
bool is_diagram_template(std::string_view template_id) {
  return template_id == kMermaidTemplate || systems::template_kind(template_id).has_value();
}

// New content must be source its template can draw.
void check_content(std::string_view template_id, std::string_view content) {
  // A template that is neither Mermaid nor a systems one falls through both branches, so its
  // content is accepted without a check here.
  if (template_id == kMermaidTemplate) {
    visuals::mermaid::validate_source(content);
  } else if (std::optional<systems::TemplateKind> kind = systems::template_kind(template_id)) {
    systems::parse_and_validate(content, *kind == systems::TemplateKind::Dynamic);
  }
}

}  // namespace

VisualChange VisualRegistry::update(std::string_view id, const visuals::VisualUpdateRequest& request,
                                    std::initializer_list<std::string_view> owned) const {
  // The id, content and bindings checks all run before the content store and the database are
  // written, so a refusal leaves both as they were.
  validate_visual_id(id);
  // This get is a separate read ahead of the transaction. That is enough for the template id,
  // because update never assigns template_id.
  if (request.content) check_content(get(id).template_id, *request.content);

  // Kept outside the transaction because the shape and the upgraded slots are needed again for the
  // report after the commit.
  std::optional<visuals::CanonicalBindings> bindings;
  if (request.bindings) {
    bindings = visuals::canonicalize_bindings(*request.bindings);
    if (is_diagram_template(get(id).template_id)) refuse_mermaid_stream_slot(bindings->envelope);
  }

  // The new content is stored before the transaction, which then only holds the write lock
  // for the rows.
  std::optional<std::string> content_digest;
  if (request.content) content_digest = store_.put_bytes(kSourceStoreKind, *request.content);

  auto [visual, event] = database_.run_transaction([&](storage::Connection& conn) {
    // The row is loaded again under the write lock, so the next revision number comes from the
    // current one. Two updates that both start at revision 4 therefore commit as 5 and 6 and do
    // not both claim 5.
    VisualRecord v = load_visual(conn, id);
    if (request.title) v.title = *request.title;
    if (request.status) v.status = *request.status;
    if (request.renderer_kind) v.renderer_kind = *request.renderer_kind;
    // An absent field means "leave as stored", so these three ids can be replaced through update
    // but not cleared.
    if (request.message_id) v.message_id = request.message_id;
    if (request.run_id) v.run_id = request.run_id;
    if (request.trace_id) v.trace_id = request.trace_id;
    // Reserved members are taken from the row as it is now, so a render or review that
    // committed meanwhile is not undone.
    if (request.metadata) v.metadata = keep_reserved(v.metadata, *request.metadata, owned);
    if (bindings) v.bindings = bindings->envelope;
    if (content_digest) v.content_digest = content_digest;
    v.updated_at = time::now_rfc3339();

    // Presence counts, not difference: sending the same content again still opens a revision. At
    // revision 4 a title alone stays at 4, while metadata gives 5 with parent 4, unless
    // bump_revision is false.
    const bool changed = request.bindings || request.metadata || request.content;
    if (changed && request.bump_revision.value_or(true)) {
      visuals::VisualRevision next;
      next.visual_id = v.id;
      next.revision = v.current_revision + 1;
      next.template_id = v.template_id;
      next.renderer_kind = v.renderer_kind;
      next.content_digest = v.content_digest;
      next.bindings_digest = digest_json(v.bindings);
      next.bindings = v.bindings;
      // This is still the preview digest the row held before, since new content is drawn after the
      // commit.
      next.preview_digest = v.preview_digest;
      next.author_agent_id = v.source_agent_id;
      next.parent_revision = v.current_revision;
      next.created_at = v.updated_at;
      // Must come before persist_visual and the event, which both take the number from v.
      v.current_revision = next.revision;
      insert_revision(conn, next);
    }
    persist_visual(conn, v);

    const storage::EventAppend updated =
        visual_event("visual.updated", v.session_id, v.run_id,
                     {{"visualId", v.id},
                      {"revision", v.current_revision},
                      {"title", v.title},
                      {"status", std::string(visuals::visual_status_text(v.status))}});
    // Appended on the same connection as the row, so the change and its event commit or roll back
    // together.
    storage::AppEvent stored = storage::append_event(conn, updated, session::ensure_placeholder_session);
    return std::pair<VisualRecord, storage::AppEvent>(std::move(v), std::move(stored));
  });

  // Without new bindings the shape is passed as Canonical, for which nothing is reported.
  report_bindings_upgrade(visual.id, visual.current_revision, visual.session_id, visual.template_id,
                          bindings ? bindings->shape : visuals::BindingsShape::Canonical,
                          bindings ? bindings->upgraded_slots : std::vector<std::string>{});
  // Drawing needs the committed row. The returned visual is then the drawn one, while the event
  // keeps the payload built before the drawing. New bindings or metadata alone do not draw again.
  if (request.content && is_diagram_template(visual.template_id)) visual = render_after_write(visual);
  return VisualChange{std::move(visual), std::move(event)};
}

VisualChange VisualRegistry::save(std::string_view id, const std::optional<std::string>& tsx) const {
  const VisualRecord visual = get(id);
  const std::string source = tsx ? *tsx : default_tsx_stub(visual);
  const std::string digest = store_.put_bytes(kSourceStoreKind, source);
  json metadata = visual.metadata;
  // Metadata that is not an object cannot take the two members; the source is saved all the same.
  if (metadata.is_object()) {
    metadata["tsxDigest"] = digest;
    // The first two characters of the digest name the directory, so a digest starting "ab12" gives
    // "store/blobs/ab/ab12...".
    metadata["tsxPath"] = "store/blobs/" + digest.substr(0, 2) + "/" + digest;
  }
  visuals::VisualUpdateRequest request;
  request.content = source;
  request.metadata = std::move(metadata);
  request.bump_revision = true;
  request.status = visuals::VisualStatus::Saved;
  request.renderer_kind = visuals::RendererKind::Tsx;
  // Both members are reserved. Unless named here, update would keep the stored values and the new
  // digest and path would be lost.
  return update(id, request, {"tsxDigest", "tsxPath"});
}

VisualChange VisualRegistry::fork(std::string_view id, const std::optional<std::string>& title,
                                  const std::optional<std::string>& session_id) const {
  const VisualRecord source = get(id);
  visuals::VisualCreateRequest request;
  request.template_id = source.template_id;
  request.title = title ? *title : source.title + " (fork)";
  // A fork starts as a draft whatever the status of its source, archived included.
  request.status = visuals::VisualStatus::Draft;
  request.renderer_kind = source.renderer_kind;
  request.session_id = session_id ? session_id : source.session_id;
  request.run_id = source.run_id;
  request.trace_id = source.trace_id;
  request.source_agent_id = source.source_agent_id;
  request.source_model = source.source_model;
  request.parent_visual_id = source.id;
  if (source.content_digest) {
    try {
      std::string bytes = store_.get_bytes(kSourceStoreKind, *source.content_digest);
      // Bytes that are not valid UTF-8 are left out too, and the request then goes to create
      // without content.
      if (is_valid_utf8(bytes)) request.content = std::move(bytes);
    } catch (const Error&) {
      // A source that cannot be read is left out of the fork.
    }
  }
  request.bindings = source.bindings;
  // Metadata starts afresh, so the source's saved digest and render state are not carried into the
  // fork.
  request.metadata = json{{"forkedFrom", source.id}, {"forkedRevision", source.current_revision}};
  return create(request);
}

VisualChange VisualRegistry::archive(std::string_view id) const {
  visuals::VisualUpdateRequest request;
  request.status = visuals::VisualStatus::Archived;
  // A status alone opens no revision anyway; the flag states it outright. The row stays, and
  // list_visuals leaves it out unless archived visuals are asked for.
  request.bump_revision = false;
  return update(id, request);
}

}  // namespace orvex::visual_registry
