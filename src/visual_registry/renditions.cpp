// The read side of the rendition cache: the renditions of a visual's current revision, and one
// rendition with its bytes, drawn on demand when it is missing.
#include "artifacts/renditions.h"

#include "artifacts/scene.h"
#include "core/error.h"
#include "core/json.h"
#include "core/json_members.h"
#include "visual_registry/visual_registry.h"

namespace orvex::visual_registry {

std::vector<artifacts::VisualRendition> VisualRegistry::list_renditions(std::string_view id) const {
  const visuals::VisualRecord visual = get(id);
  return database_.run([&](storage::Connection& conn) {
    return artifacts::list_renditions(conn, visual.id, visual.current_revision);
  });
}

artifacts::VisualAsset VisualRegistry::visual_rendition(std::string_view id, const std::optional<std::string>& format,
                                                        const std::optional<std::string>& theme,
                                                        const std::optional<std::string>& size_class) const {
  const visuals::VisualRecord visual = get(id);
  const bool mermaid = visual.template_id == kMermaidTemplate;
  if (!mermaid && !artifacts::systems::template_kind(visual.template_id)) {
    throw Error("visual " + visual.id + " has no SVG rendition renderer");
  }
  const std::string wanted_format = !format || *format == "png" ? "svg" : *format;

  std::string wanted_theme = "light";
  if (theme) {
    wanted_theme = *theme;
  } else if (!mermaid && visual.content_digest) {
    // A scene drawn in its dark theme is found under "dark"; anything unreadable counts as light.
    try {
      const std::optional<nlohmann::json> scene =
          json::try_parse_value(store_.get_bytes(kSourceStoreKind, *visual.content_digest));
      if (scene && json::text_member(*scene, "theme") == std::optional<std::string>("technical-dark")) {
        wanted_theme = "dark";
      }
    } catch (const Error&) {
    }
  }
  if (wanted_theme != "dark" && wanted_theme != "light") throw Error("unsupported rendition theme " + wanted_theme);

  const std::string_view renderer = mermaid ? artifacts::kMermaidRendererVersion : artifacts::kSystemsRendererVersion;
  const std::string wanted_size = size_class.value_or("pane");
  auto lookup = [&] {
    return database_.run([&](storage::Connection& conn) {
      return artifacts::get_rendition_for_renderer(conn, visual.id, visual.current_revision, wanted_format,
                                                   wanted_theme, wanted_size, renderer);
    });
  };
  std::optional<artifacts::VisualRendition> rendition;
  try {
    rendition = lookup();
  } catch (const Error&) {
    // Missing (or not a rendition that could exist): draw once and look again.
  }
  if (!rendition) {
    render_visual(visual.id);
    rendition = lookup();
  }
  const std::string bytes = store_.get_bytes(artifacts::kPreviewStoreKind, rendition->content_digest);
  return artifacts::asset_of(*rendition, bytes);
}

}  // namespace orvex::visual_registry
