// Creating visuals, and the report of bindings that arrived in an older shape.
#include <string>

#include "artifacts/scene.h"
#include "artifacts/scene_validation.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/report.h"
#include "core/text.h"
#include "core/time.h"
#include "diagnostics/service.h"
#include "session/session_service.h"
#include "storage/journal.h"
#include "visual_registry/diagram_metadata.h"
#include "visual_registry/render_checks.h"
#include "visual_registry/reserved_metadata.h"
#include "visual_registry/visual_registry.h"
#include "visual_registry/visual_store.h"
#include "visuals/diagram_kind.h"
#include "visuals/templates.h"

namespace orvex::visual_registry {

using nlohmann::json;
using visuals::RendererKind;
using visuals::VisualRecord;
namespace systems = artifacts::systems;

namespace {

// Content that is not only white space, trimmed; nothing when there is none.
std::optional<std::string_view> diagram_source(const std::optional<std::string>& content) {
  // The result is a view into the caller's string, so it must not outlive the request it was taken
  // from.
  if (!content || is_blank(*content)) return std::nullopt;
  return trim(*content);
}

}  // namespace

// Works in three stages. Template, id, bindings and source are checked first, so that bad input is
// refused before anything is written. Then the source bytes are stored, and the visual, its first
// revision and the "visual.created" event are written in one transaction. Reporting upgraded
// bindings and drawing come last, after the commit.
VisualChange VisualRegistry::create(const visuals::VisualCreateRequest& request) const {
  const visuals::TemplateMeta meta = visuals::resolve_template(request.template_id);
  // From here on the resolved template's id is used and stored, not the text that was requested.
  const std::string& template_id = meta.id;
  const std::optional<systems::TemplateKind> scene_kind = systems::template_kind(template_id);
  const bool mermaid = template_id == kMermaidTemplate;

  VisualRecord visual;
  // A blank title counts as missing and falls back to the template's. Any other title is kept
  // exactly as sent, so " Plan " keeps its spaces.
  visual.title = request.title && !is_blank(*request.title) ? *request.title : meta.title;
  // A generated id passes through the same validation as one chosen by the caller.
  visual.id = request.id && !is_blank(*request.id) ? *request.id : "vis_" + uuid_v4_simple();
  validate_visual_id(visual.id);
  // Missing bindings are treated as an empty object. The canonical envelope is what gets stored
  // and digested; the original shape and the upgraded slots are kept only for the report at the
  // end.
  const visuals::CanonicalBindings bindings = visuals::canonicalize_bindings(request.bindings.value_or(json::object()));

  if (mermaid) {
    const std::optional<std::string_view> source = diagram_source(request.content);
    if (!source) throw Error(std::string(kMermaidTemplate) + " requires content");
    visuals::mermaid::validate_source(*source);
    refuse_mermaid_stream_slot(bindings.envelope);
  } else if (scene_kind) {
    const std::optional<std::string_view> source = diagram_source(request.content);
    if (!source) throw Error(template_id + " requires content");
    systems::validate_source(*source, *scene_kind == systems::TemplateKind::Dynamic);
    refuse_mermaid_stream_slot(bindings.envelope);
  }

  // For diagram templates the template alone decides the renderer, and a renderer kind in the
  // request is ignored. Other templates take the requested kind, or Template when none is given.
  if (mermaid) {
    visual.renderer_kind = RendererKind::Mermaid;
  } else if (scene_kind) {
    visual.renderer_kind =
        *scene_kind == systems::TemplateKind::Dynamic ? RendererKind::SystemsDynamic : RendererKind::Systems;
  } else {
    visual.renderer_kind = request.renderer_kind.value_or(RendererKind::Template);
  }

  // Members only the registry's own writers set are not taken from a creator.
  json metadata = keep_reserved(json::object(), request.metadata.value_or(json::object()));
  // A creator's "presentation" is respected and defaults to "pane"; the other members set here
  // overwrite whatever was sent. Metadata that is not an object is left alone, since members
  // cannot be added to it.
  if ((mermaid || scene_kind) && metadata.is_object()) {
    if (!metadata.contains("presentation")) metadata["presentation"] = "pane";
    metadata["renderStatus"] = "queued";
    if (mermaid) {
      metadata["mediaType"] = std::string(kMermaidMediaType);
      metadata["rendererVersion"] = std::string(artifacts::kMermaidRendererVersion);
    } else {
      metadata["mediaType"] = std::string(systems::kSystemsMediaType);
      metadata["rendererVersion"] = std::string(artifacts::kSystemsRendererVersion);
      metadata["visualKind"] = visual_kind(template_id);
    }
  }
  if (scene_kind) {
    const bool dynamic = *scene_kind == systems::TemplateKind::Dynamic;
    // The content is certain to be present: the check above has already thrown for a scene
    // template without it. This parse yields the scene whose timing members are merged into the
    // metadata of a dynamic diagram.
    const systems::Scene scene = systems::parse_and_validate(*request.content, dynamic);
    if (dynamic && metadata.is_object()) metadata.update(dynamic_scene_keys(scene));
  }

  // Stored ahead of the transaction, so a committed row never names a digest whose bytes are still
  // to be written. The bytes are those of the request, untrimmed.
  if (request.content) visual.content_digest = store_.put_bytes(kSourceStoreKind, *request.content);
  const std::string bindings_digest = digest_json(bindings.envelope);
  const std::string now = time::now_rfc3339();

  // Must agree with the revision number of `first` below, because the visual's current revision
  // points at that row.
  visual.current_revision = 1;
  visual.template_id = template_id;
  visual.status = request.status.value_or(visuals::VisualStatus::Draft);
  visual.bindings = bindings.envelope;
  visual.session_id = request.session_id;
  visual.message_id = request.message_id;
  visual.run_id = request.run_id;
  visual.trace_id = request.trace_id;
  visual.parent_visual_id = request.parent_visual_id;
  visual.source_agent_id = request.source_agent_id;
  visual.source_model = request.source_model;
  visual.metadata = std::move(metadata);
  visual.created_at = visual.updated_at = now;

  visuals::VisualRevision first;
  first.visual_id = visual.id;
  first.revision = 1;
  first.template_id = visual.template_id;
  first.renderer_kind = visual.renderer_kind;
  first.content_digest = visual.content_digest;
  first.bindings_digest = bindings_digest;
  first.bindings = visual.bindings;
  first.author_agent_id = visual.source_agent_id;
  first.created_at = now;

  storage::AppEvent event = database_.run_transaction([&](storage::Connection& conn) {
    // Done before the inserts, so that the session exists by the time a row refers to it.
    if (visual.session_id) session::ensure_placeholder_session(conn, *visual.session_id);
    insert_visual(conn, visual);
    insert_revision(conn, first);
    const storage::EventAppend created =
        visual_event("visual.created", visual.session_id, visual.run_id,
                     {{"visualId", visual.id},
                      {"revision", 1},
                      {"title", visual.title},
                      {"templateId", visual.template_id},
                      {"status", std::string(visuals::visual_status_text(visual.status))}});
    return storage::append_event(conn, created, session::ensure_placeholder_session);
  });

  report_bindings_upgrade(visual.id, visual.current_revision, visual.session_id, visual.template_id, bindings.shape,
                          bindings.upgraded_slots);
  // Drawing starts only after the commit. The event was built from the record as inserted, so it
  // does not reflect what drawing may change in the returned visual.
  return VisualChange{render_after_write(visual), std::move(event)};
}

// Canonical bindings return at once. Any other shape produces a line of text and, when a
// diagnostics service is present, a structured warning with the same facts, linked to the visual,
// revision and session.
void VisualRegistry::report_bindings_upgrade(std::string_view visual_id, std::int64_t revision,
                                             const std::optional<std::string>& session_id,
                                             std::string_view template_id, visuals::BindingsShape shape,
                                             const std::vector<std::string>& slots) const {
  if (shape == visuals::BindingsShape::Canonical) return;
  const std::string form(visuals::bindings_shape_text(shape));
  std::string listed = "[";
  // Slots "a" and "b" give ["a", "b"]; no slots give [].
  for (std::size_t i = 0; i < slots.size(); ++i) listed += (i == 0 ? "" : ", ") + orvex::json::quote(slots[i]);
  listed += "]";
  report("upgraded " + form + " visual bindings for " + std::string(visual_id) + " rev " + std::to_string(revision) +
         " (template " + std::string(template_id) + ", slots " + listed + "); writers must send " +
         std::string(visuals::kBindingsSchema));

  diagnostics::DiagnosticsService* service = diagnostics();
  // Without a diagnostics service the text report above is the only trace.
  if (service == nullptr) return;
  try {
    diagnostics::DiagnosticInput input = diagnostics::DiagnosticInput::make(
        diagnostics::Severity::warn, "visual-registry", "visual.bindings.upgraded", "visual_bindings_upgraded",
        "upgraded " + form + " visual bindings to " + std::string(visuals::kBindingsSchema));
    input.correlation.visual_id = std::string(visual_id);
    input.correlation.visual_revision = revision;
    input.correlation.session_id = session_id;
    input.details = {{"template_id", template_id}, {"form", form}, {"slots", slots}};
    service->emit(std::move(input));
  } catch (...) {
    // The report never fails the write it follows.
  }
}

}  // namespace orvex::visual_registry
