// Drawing diagram visuals: Mermaid source in the render child, systems scenes in process, each
// recorded in the visual's row, its renditions and the journal.
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "artifacts/renditions.h"
#include "artifacts/scene.h"
#include "artifacts/scene_svg.h"
#include "artifacts/scene_validation.h"
#include "core/error.h"
#include "core/report.h"
#include "core/text.h"
#include "core/time.h"
#include "core/worker_pool.h"
#include "diagnostics/service.h"
#include "session/session_service.h"
#include "storage/journal.h"
#include "visual_registry/diagram_metadata.h"
#include "visual_registry/render_checks.h"
#include "visual_registry/visual_registry.h"
#include "visual_registry/visual_store.h"
#include "visuals/diagram_kind.h"
#include "visuals/mermaid_render.h"

namespace orvex::visual_registry {

using nlohmann::json;
using visuals::VisualRecord;
namespace systems = artifacts::systems;

// Chosen from the template id. It decides the renderer version, the metadata key for the kind, how
// the source is checked and which rendition insert is used.
enum class VisualRegistry::Family { Mermaid, Systems };

// What one render knows as it goes: the visual as loaded, the source it draws and, once drawn,
// the picture.
struct VisualRegistry::Drawing {
  VisualRecord visual;
  Family family = Family::Mermaid;
  /// "diagramKind" or "visualKind", and its value once known.
  std::string kind_key;
  // Empty only while a Mermaid source has not passed its check; the commit then leaves the kind
  // out of metadata and event.
  std::optional<std::string> kind;
  /// Members a successful render sets in an object metadata, beside the common ones.
  json success_keys = json::object();
  // Set once the SVG is in the store. A commit with a failure never reads it or the two sizes
  // below.
  std::string svg_digest;
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
  std::string theme = "light";
  Occasion occasion = Occasion::request;

  std::string_view renderer_version() const {
    return family == Family::Mermaid ? artifacts::kMermaidRendererVersion : artifacts::kSystemsRendererVersion;
  }
};

namespace {

// Runs `work` where long blocking work belongs: inline on a task thread, else on a task thread of
// the process pool. Anything `work` throws counts as the worker's failure, under `join_context`.
template <class F>
auto on_blocking_worker(F work, const char* join_context) -> decltype(work()) {
  // Work that is already on a task thread runs inline, because a pool thread waiting for another
  // task of its own pool can block for good once all threads wait. From elsewhere get() holds the
  // caller until the work ends, so `work` may capture the caller's locals by reference.
  try {
    if (on_task_thread()) return work();
    return process_pool().spawn_blocking(std::move(work)).get();
  } catch (...) {
    // The whole chain of causes becomes one message before the join context goes on top.
    throw Error(to_error(std::current_exception()).chain()).context(join_context);
  }
}

// A drawing's outcome: the SVG, or the message of the failed drawing.
struct Drawn {
  // When set, the other members are empty and the drawing is recorded as failed.
  std::optional<std::string> failure;
  std::string svg;
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
};

}  // namespace

VisualRecord VisualRegistry::render_visual(std::string_view id) const {
  const VisualRecord visual = get(id);
  if (visual.template_id == kMermaidTemplate) return render_mermaid(id);
  if (systems::template_kind(visual.template_id)) return render_systems(id);
  throw Error("visual " + std::string(id) + " has no dedicated renderer");
}

VisualRecord VisualRegistry::render_mermaid(std::string_view id) const {
  return render(id, Family::Mermaid, Occasion::request);
}

VisualRecord VisualRegistry::render_systems(std::string_view id) const {
  return render(id, Family::Systems, Occasion::request);
}

// Loads the visual afresh by id, so a record that a caller has held for a while is not what gets
// drawn, and checks that its template belongs to the family before any work starts.
VisualRecord VisualRegistry::render(std::string_view id, Family family, Occasion occasion) const {
  const VisualRecord visual = get(id);
  if (family == Family::Mermaid && visual.template_id != kMermaidTemplate) {
    throw Error("visual " + std::string(id) + " is not a mermaid diagram");
  }
  if (family == Family::Systems && !systems::template_kind(visual.template_id)) {
    throw Error("visual " + std::string(id) + " is not a systems diagram");
  }
  return draw_and_commit(visual, family, occasion);
}

// Returns the visual unchanged when its template has no renderer. Otherwise the render's own
// errors end here: the caller gets the re-read record, or the one it passed in when the outcome
// could not be stored.
VisualRecord VisualRegistry::render_after_write(const VisualRecord& visual, Occasion occasion) const {
  std::optional<Family> family;
  if (visual.template_id == kMermaidTemplate) family = Family::Mermaid;
  if (systems::template_kind(visual.template_id)) family = Family::Systems;
  if (!family) return visual;
  try {
    return render(visual.id, *family, occasion);
  } catch (const Error& e) {
    // Recording the outcome failed (the database, most likely); the write itself stands.
    report("visual " + visual.id + " was written but its render could not be recorded: " + e.chain());
    return visual;
  }
}

// True only for a Mermaid visual whose last render failed at the time limit and has not had its
// second try. The mere presence of "renderRetried" counts, whatever its value. The object check
// comes first because value() throws on other JSON types.
bool VisualRegistry::awaits_retry(const VisualRecord& visual) {
  const json& metadata = visual.metadata;
  if (visual.template_id != kMermaidTemplate || !metadata.is_object() || metadata.contains("renderRetried")) {
    return false;
  }
  const auto error = metadata.find("renderError");
  return metadata.value("renderStatus", json()) == "failed" && error != metadata.end() && error->is_string() &&
         visuals::mermaid::is_time_limit_failure(error->get_ref<const std::string&>());
}

// Reading can draw: a visual awaiting its retry is drawn again here, before the caller gets it.
VisualRecord VisualRegistry::read(std::string_view id) const {
  VisualRecord visual = get(id);
  if (!awaits_retry(visual)) return visual;
  {
    std::lock_guard lock(retrying_mutex_);
    // A second reader of a visual that is being retried does not wait; it gets the failed record
    // as stored. The lock covers only the set, so retries of different visuals can run side by
    // side.
    if (!retrying_.insert(visual.id).second) return visual;
  }
  // Takes the id out of the set on every way out, exceptions included. The return value is built
  // before `done` is destroyed, so the id stays marked until the retry is over. It refers to
  // visual.id, so it must be declared after `visual`.
  struct Done {
    const VisualRegistry& registry;
    const std::string& id;
    ~Done() {
      std::lock_guard lock(registry.retrying_mutex_);
      registry.retrying_.erase(id);
    }
  } done{*this, visual.id};
  return render_after_write(visual, Occasion::retry);
}

std::size_t VisualRegistry::redraw_unfinished() const {
  // The ids are gathered first and the connection given back, since each render below uses the
  // database itself.
  const std::vector<std::string> unfinished = database_.with_conn([](storage::Connection& conn) {
    std::vector<std::string> ids;
    // json_valid screens out rows whose metadata is not JSON. Oldest visuals come first, with the
    // id settling equal times.
    storage::Statement select = conn.prepare(
        "SELECT id FROM visuals WHERE json_valid(metadata_json) "
        "AND json_extract(metadata_json, '$.renderStatus') IN ('queued', 'failed') ORDER BY created_at, id");
    while (select.step()) ids.push_back(select.column<std::string>(0));
    return ids;
  });
  std::size_t drawn = 0;
  for (const std::string& id : unfinished) {
    try {
      // Read again, because an earlier render in this loop may have taken long enough for the
      // visual to change since the query.
      const VisualRecord visual = get(id);
      if (awaits_retry(visual)) {
        render_after_write(visual, Occasion::retry);
      } else if (visual.metadata.value("renderStatus", json()) == "queued") {
        render_after_write(visual);
      } else {
        // Failed for another reason, already retried, or finished since the query. With one queued
        // visual, one stopped by the time limit and one with a bad source, two are drawn and the
        // result is 2.
        continue;
      }
      // Counts attempts, so a visual whose drawing failed again is included.
      ++drawn;
    } catch (const Error& e) {
      report("visual " + id + " stays unfinished: " + e.chain());
    }
  }
  return drawn;
}

// Checks the source, journals the request, draws, stores the SVG and commits. On Occasion::request
// an error outside the drawing itself is thrown to the caller; on other occasions it is recorded
// in the visual, because the write that led here already stands.
VisualRecord VisualRegistry::draw_and_commit(const VisualRecord& visual, Family family, Occasion occasion) const {
  const bool after_write = occasion != Occasion::request;
  Drawing drawing;
  drawing.visual = visual;
  drawing.family = family;
  drawing.occasion = occasion;
  const bool mermaid = family == Family::Mermaid;
  // For a Mermaid template template_kind is empty, and an empty optional never equals Dynamic, so
  // this is false.
  const bool dynamic = systems::template_kind(visual.template_id) == systems::TemplateKind::Dynamic;
  drawing.kind_key = mermaid ? "diagramKind" : "visualKind";
  // A systems kind follows from the template, so even a failed source check can report it; a
  // Mermaid kind comes out of the source.
  if (!mermaid) drawing.kind = visual_kind(visual.template_id);

  // Read and check the source; nothing is journaled or stored before it passes.
  std::string source;
  try {
    if (!visual.content_digest) {
      throw Error((mermaid ? std::string(kMermaidTemplate) : visual.template_id) + " requires content");
    }
    source = store_.get_bytes(kSourceStoreKind, *visual.content_digest);
    if (!is_valid_utf8(source)) {
      throw Error("stored source is not valid UTF-8")
          .context(mermaid ? "mermaid source must be UTF-8" : "systems source must be UTF-8");
    }
    if (mermaid) {
      drawing.kind = std::string(visuals::mermaid::diagram_kind_text(visuals::mermaid::validate_source(source)));
      drawing.success_keys = {{"mediaType", std::string(kMermaidMediaType)}};
    } else {
      const systems::Scene scene = systems::parse_and_validate(source, dynamic);
      drawing.theme = scene.theme == "technical-dark" ? "dark" : "light";
      drawing.success_keys = {{"mediaType", std::string(systems::kSystemsMediaType)}};
      if (dynamic) drawing.success_keys.update(dynamic_scene_keys(scene));
    }
  } catch (const Error& e) {
    // A plain request ends here with row and journal untouched.
    if (!after_write) throw;
    return record_failure(visual, drawing, e.message());
  }

  try {
    // The kind can be dereferenced here: both branches above have set it, or an error has already
    // left the method.
    storage::EventJournal(database_, session::ensure_placeholder_session).append(
        visual_event("visual.render_requested", visual.session_id, visual.run_id,
                     {{"visualId", visual.id}, {"revision", visual.current_revision}, {drawing.kind_key, *drawing.kind}}));
  } catch (const Error&) {
    // The request is only a trace of the attempt; the render goes on without it.
  }

  Drawn drawn;
  try {
    drawn = on_blocking_worker(
        [&]() -> Drawn {
          // Drawing errors are turned into a result inside the worker, which keeps them apart from
          // failures of the worker itself; only those reach the outer catch, with the join
          // context.
          try {
            if (mermaid) {
              visuals::mermaid::RenderedDiagram out =
                  render_child_.empty()
                      ? visuals::mermaid::render_isolated(source, false, render_limits_)
                      : visuals::mermaid::render_isolated_with(render_child_, source, false, render_limits_);
              return Drawn{std::nullopt, std::move(out.svg), out.width_px, out.height_px};
            }
            systems::RenderedSystems out = systems::render_svg(source, dynamic);
            return Drawn{std::nullopt, std::move(out.svg), out.width_px, out.height_px};
          } catch (const Error& e) {
            return Drawn{e.message(), {}, 0, 0};
          }
        },
        mermaid ? "join mermaid render" : "join systems render");
  } catch (const Error& e) {
    if (!after_write) throw;
    return record_failure(visual, drawing, e.message());
  }
  // Unlike the errors around it, a failed drawing is recorded on every occasion, so a plain
  // request also gets a record with "renderStatus" "failed" rather than an exception.
  if (drawn.failure) return record_failure(visual, drawing, *drawn.failure);

  try {
    // The order matters: check, store, commit. Unchecked bytes never reach the store, and the row
    // never names a digest that was not stored first. A commit that fails or is overtaken leaves
    // the stored bytes without a reference from this row.
    validate_svg_bytes(drawn.svg);
    drawing.svg_digest = store_.put_bytes(artifacts::kPreviewStoreKind, drawn.svg);
    drawing.width_px = drawn.width_px;
    drawing.height_px = drawn.height_px;
    commit_render(drawing, std::nullopt);
  } catch (const Error& e) {
    if (!after_write) throw;
    return record_failure(visual, drawing, e.message());
  }
  // Read again, so the caller sees the committed state, or the newer source's state if this
  // drawing was overtaken.
  return get(visual.id);
}

VisualRecord VisualRegistry::record_failure(const VisualRecord& visual, const Drawing& drawing,
                                            const std::string& message) const {
  // A failed commit is thrown: a plain render fails with it, and after a committed write the
  // caller reports it and keeps the write.
  const bool recorded = commit_render(drawing, message);
  // Nothing is diagnosed when the source was replaced meanwhile, as the failure no longer concerns
  // the current one.
  if (recorded) {
    json details = json::object();
    if (drawing.kind) details[drawing.family == Family::Mermaid ? "diagram_kind" : "visual_kind"] = *drawing.kind;
    diagnose_visual(visual, "visual.render.failed", "visual_render_failed", message, details);
  }
  return get(visual.id);
}

// Updates the row, its renditions and the journal in one transaction, so they change together or
// not at all. Returns false, with nothing written, when the source has changed since the drawing
// began.
bool VisualRegistry::commit_render(const Drawing& drawing, const std::optional<std::string>& failure) const {
  return database_.run_transaction([&](storage::Connection& conn) {
    // Loaded inside the transaction, so metadata written during the drawing is kept. The source is
    // compared, not the revision: drawn at revision 3 and committed at 4 with the same digest, the
    // picture is recorded for revision 4.
    const VisualRecord current = load_visual(conn, drawing.visual.id);
    // The source was replaced while this one was drawn: the newer source's render counts.
    if (current.content_digest != drawing.visual.content_digest) return false;

    json metadata = current.metadata;
    // Metadata of any other JSON type is written back as it was; the outcome then shows only in
    // the preview, renditions and event.
    if (metadata.is_object()) {
      if (!failure) metadata.update(drawing.success_keys);
      if (drawing.kind) metadata[drawing.kind_key] = *drawing.kind;
      metadata["rendererVersion"] = std::string(drawing.renderer_version());
      metadata["renderStatus"] = failure ? "failed" : "ready";
      if (failure) {
        metadata["renderError"] = *failure;
      } else {
        metadata.erase("renderError");
      }
      // A second try that failed is the last; any other drawing may be retried once again.
      if (failure && drawing.occasion == Occasion::retry) {
        // For example, a request that hits the time limit leaves no flag, so the next read
        // retries. If that fails too, the flag is set and later reads return the failure. A new
        // explicit render removes it.
        metadata["renderRetried"] = true;
      } else {
        metadata.erase("renderRetried");
      }
    }
    // A failure keeps the last good preview.
    const std::optional<std::string> preview = failure ? current.preview_digest : drawing.svg_digest;
    conn.execute("UPDATE visuals SET preview_digest = ?2, metadata_json = ?3, updated_at = ?4 WHERE id = ?1",
                 current.id, preview, orvex::json::dump_compact(metadata), time::now_rfc3339());

    json payload = {{"visualId", current.id}, {"revision", current.current_revision}};
    if (drawing.kind) payload[drawing.kind_key] = *drawing.kind;
    if (failure) {
      payload["error"] = *failure;
    } else {
      payload["previewDigest"] = drawing.svg_digest;
      // Both sizes share one SVG and its dimensions; each gets its own entry because renditions
      // are looked up by size.
      for (std::string_view size : {"pane", "thumbnail"}) {
        if (drawing.family == Family::Mermaid) {
          artifacts::insert_svg_rendition(conn, current.id, current.current_revision, drawing.svg_digest,
                                          drawing.width_px, drawing.height_px, false, size);
        } else {
          artifacts::insert_systems_svg_rendition(conn, current.id, current.current_revision, drawing.svg_digest,
                                                  drawing.width_px, drawing.height_px, drawing.theme, size);
        }
      }
    }
    // Appended on the same connection, so the event is rolled back with the row if the transaction
    // fails.
    storage::append_event(conn,
                          visual_event(failure ? "visual.render_failed" : "visual.rendered", current.session_id,
                                       current.run_id, std::move(payload)),
                          session::ensure_placeholder_session);
    return true;
  });
}

void VisualRegistry::diagnose_visual(const VisualRecord& visual, std::string_view event, std::string_view code,
                                     std::string_view message, const json& details) const {
  // Without a diagnostics service the failure is still in the row and the journal.
  diagnostics::DiagnosticsService* service = diagnostics();
  if (service == nullptr) return;
  try {
    diagnostics::DiagnosticInput input = diagnostics::DiagnosticInput::make(
        diagnostics::Severity::error, "visual-registry", std::string(event), std::string(code), std::string(message));
    input.correlation.session_id = visual.session_id;
    input.correlation.visual_id = visual.id;
    input.correlation.visual_revision = visual.current_revision;
    input.correlation.rollout_id = visual.run_id;
    input.correlation.trace_id = visual.trace_id;
    // Other JSON types are replaced by an object, since setting a key on an array or text would
    // throw.
    input.details = details.is_object() ? details : json::object();
    input.details["template_id"] = visual.template_id;
    service->emit(std::move(input));
  } catch (...) {
    // A diagnostic is a report about a failure, never a new one.
  }
}

}  // namespace orvex::visual_registry
