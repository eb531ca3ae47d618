// Asking the page to show a visual, and handing out a diagram visual's source.
#include "artifacts/scene.h"
#include "core/base64.h"
#include "core/error.h"
#include "session/session_service.h"
#include "storage/journal.h"
#include "visual_registry/visual_registry.h"
#include "visual_registry/visual_store.h"

namespace orvex::visual_registry {

// Only an event is written; the visual's row and revision stay as they are. An unusual consequence
// is that repeated calls each append another event.
VisualChange VisualRegistry::show(std::string_view id, const std::optional<std::string>& session_id) const {
  visuals::VisualRecord visual = get(id);
  const storage::EventAppend show = visual_event(
      "visual.show", session_id ? session_id : visual.session_id, visual.run_id,
      {{"visualId", visual.id}, {"revision", visual.current_revision}, {"title", visual.title}, {"templateId", visual.template_id}});
  storage::AppEvent event = storage::EventJournal(database_, session::ensure_placeholder_session).append(show);
  return VisualChange{std::move(visual), std::move(event)};
}

// Returns the source of the current revision. The template decides the media type, and templates
// that are not diagrams are refused before the digest is looked at.
artifacts::VisualAsset VisualRegistry::visual_source(std::string_view id) const {
  const visuals::VisualRecord visual = get(id);
  std::string_view media_type;
  if (visual.template_id == kMermaidTemplate) {
    media_type = kMermaidMediaType;
  } else if (artifacts::systems::template_kind(visual.template_id)) {
    media_type = artifacts::systems::kSystemsMediaType;
  } else {
    throw Error("visual " + visual.id + " does not expose canonical renderer source");
  }
  if (!visual.content_digest) throw Error("visual is missing canonical source");
  const std::string bytes = store_.get_bytes(kSourceStoreKind, *visual.content_digest);
  artifacts::VisualAsset asset;
  asset.visual_id = visual.id;
  asset.revision = visual.current_revision;
  asset.format = "source";
  asset.media_type = std::string(media_type);
  asset.digest = *visual.content_digest;
  // The bytes travel as base64 text, while the digest beside them names the stored bytes, not the
  // encoded form.
  asset.base64 = base64_encode(bytes);
  return asset;
}

}  // namespace orvex::visual_registry
