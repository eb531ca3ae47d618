// Showing a visual and handing out its source; delivering renditions, drawn on demand.
#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/digest.h"
#include "support/errors.h"
#include "visual_registry/registry_fixture.h"

namespace orvex::visual_registry {
namespace {

using nlohmann::json;
using test::error_message;
using visuals::VisualRecord;

// Drives three registry operations against temporary storage: showing a visual, handing out its
// source and delivering renditions. A test creates visuals through the fixture's registry, then
// checks what comes back against the stored record, the tables or the journal. Journal length
// serves as the measure of drawing, since one drawing leaves two events. The order of calls within
// a test matters, because later counts build on what earlier calls left behind.
class DisplayTest : public test::RegistryTest {};

TEST_F(DisplayTest, ShowJournalsInTheGivenOrTheVisualsSession) {
  visuals::VisualCreateRequest request = note_request();
  request.session_id = "own";
  const VisualRecord v = registry_.create(request).visual;
  const VisualRecord loose = registry_.create(note_request()).visual;

  const VisualChange shown = registry_.show(v.id, "other");
  EXPECT_EQ(shown.event.kind, "visual.show");
  EXPECT_EQ(shown.event.session_id, "other");
  EXPECT_EQ(shown.event.payload,
            (json{{"visualId", v.id}, {"revision", 1}, {"title", v.title}, {"templateId", "note.card.v1"}}));
  // Showing adds a journal event but leaves the record alone: the timestamp is unchanged both in
  // the returned visual and when it is read again.
  EXPECT_EQ(shown.visual.updated_at, v.updated_at);
  EXPECT_EQ(registry_.get(v.id).updated_at, v.updated_at);
  EXPECT_EQ(registry_.show(v.id, std::nullopt).event.session_id, "own");
  EXPECT_FALSE(registry_.show(loose.id, std::nullopt).event.session_id);
  // The rows are "own" and "other"; showing the visual without a session adds none.
  EXPECT_EQ(count("sessions"), 2);  // "other" was made by the journal
  EXPECT_EQ(error_message([&] { registry_.show("vis_none", std::nullopt); }), "visual not found: vis_none");
}

TEST_F(DisplayTest, SourceOfDiagramVisualsOnly) {
  const std::string source = "flowchart LR\n  A --> B\n";
  const VisualRecord mermaid = registry_.create(mermaid_request(source)).visual;
  const artifacts::VisualAsset asset = registry_.visual_source(mermaid.id);
  EXPECT_EQ(asset.format, "source");
  EXPECT_EQ(asset.media_type, "text/vnd.mermaid");
  EXPECT_EQ(asset.digest, *mermaid.content_digest);
  // The digest covers the decoded bytes, not the base64 text that carries them.
  EXPECT_EQ(sha256_hex(base64_decode(asset.base64)), asset.digest);
  EXPECT_EQ(base64_decode(asset.base64), source);
  // Fields that only a rendition fills are left out of the JSON altogether, not written as null.
  const json written = asset;
  for (const char* absent : {"theme", "sizeClass", "widthPx", "heightPx"}) EXPECT_FALSE(written.contains(absent));

  const VisualRecord dynamic = registry_.create(scene_request(test::dynamic_scene(), true)).visual;
  EXPECT_EQ(registry_.visual_source(dynamic.id).media_type, "application/vnd.orvex.systems+json");

  visuals::VisualCreateRequest note = note_request();
  // Content alone does not make a visual hand out source, so this note has some and is still
  // refused.
  note.content = "text";
  const VisualRecord plain = registry_.create(note).visual;
  EXPECT_EQ(error_message([&] { registry_.visual_source(plain.id); }),
            "visual " + plain.id + " does not expose canonical renderer source");
  // The rows are changed behind the registry's back. A template id that differs only in case must
  // not count as a diagram, and a diagram without its digest must fail with its own message.
  db().with_conn([&](storage::Connection& c) {
    c.execute("UPDATE visuals SET template_id = 'Diagram.Mermaid.v1' WHERE id = ?1", plain.id);
    c.execute("UPDATE visuals SET content_digest = NULL WHERE id = ?1", mermaid.id);
  });
  EXPECT_EQ(error_message([&] { registry_.visual_source(plain.id); }),
            "visual " + plain.id + " does not expose canonical renderer source");
  EXPECT_EQ(error_message([&] { registry_.visual_source(mermaid.id); }), "visual is missing canonical source");
}

TEST_F(DisplayTest, RenditionsOfTheCurrentRevision) {
  const VisualRecord v = registry_.create(mermaid_request()).visual;
  // The format asked for does not decide the one delivered: "png" still yields SVG. With no theme
  // or size given, a Mermaid visual falls back to light and pane.
  const artifacts::VisualAsset png = registry_.visual_rendition(v.id, "png", std::nullopt, std::nullopt);
  EXPECT_EQ(png.format, "svg");
  EXPECT_EQ(png.media_type, "image/svg+xml");
  EXPECT_EQ(png.theme, "light");
  EXPECT_EQ(png.size_class, "pane");
  EXPECT_EQ(png.digest, *v.preview_digest);
  EXPECT_EQ(sha256_hex(base64_decode(png.base64)), png.digest);
  EXPECT_TRUE(png.width_px);

  // A new revision has no rendition until one is asked for: then it is drawn once.
  registry_.update(v.id, visuals::visual_update_request_spec().read(json{{"metadata", {{"a", 1}}}}));
  EXPECT_TRUE(registry_.list_renditions(v.id).empty());
  const std::size_t drawn_before = events().size();
  const artifacts::VisualAsset thumb = registry_.visual_rendition(v.id, std::nullopt, "light", "thumbnail");
  EXPECT_EQ(thumb.revision, 2);
  EXPECT_EQ(thumb.size_class, "thumbnail");
  EXPECT_EQ(events().size(), drawn_before + 2);  // requested, rendered
  // One drawing stores two renditions, although only the thumbnail was requested.
  EXPECT_EQ(registry_.list_renditions(v.id).size(), 2u);

  // An unknown size is refused only after the stored renditions fail to match and a drawing has
  // run, which takes the journal from 2 to 4 events past the baseline.
  EXPECT_EQ(error_message([&] { registry_.visual_rendition(v.id, std::nullopt, std::nullopt, "huge"); }),
            "unsupported rendition size huge");
  EXPECT_EQ(events().size(), drawn_before + 4);  // drawn once more before the refusal
  EXPECT_EQ(error_message([&] { registry_.visual_rendition(v.id, std::nullopt, "technical-dark", std::nullopt); }),
            "unsupported rendition theme technical-dark");
  EXPECT_EQ(error_message([&] { registry_.visual_rendition(v.id, std::nullopt, "dark", std::nullopt); }),
            "rendition not found");  // Mermaid visuals are drawn light only
  // The two theme refusals together add two events, as many as a single drawing.
  EXPECT_EQ(events().size(), drawn_before + 6);

  const VisualRecord note = registry_.create(note_request()).visual;
  // A template without a renderer gets a message of its own, distinct from a rendition that was
  // not found.
  EXPECT_EQ(error_message([&] { registry_.visual_rendition(note.id, std::nullopt, std::nullopt, std::nullopt); }),
            "visual " + note.id + " has no SVG rendition renderer");
  EXPECT_EQ(error_message([&] { registry_.list_renditions("vis_none"); }), "visual not found: vis_none");
}

TEST_F(DisplayTest, SceneRenditionsDefaultToTheScenesTheme) {
  json dark_scene = test::static_scene();
  // The scene's "technical-dark" becomes the rendition theme "dark"; the scene's name for it is
  // not a theme a caller can request.
  dark_scene["theme"] = "technical-dark";
  const VisualRecord dark = registry_.create(scene_request(dark_scene)).visual;
  EXPECT_EQ(registry_.visual_rendition(dark.id, std::nullopt, std::nullopt, std::nullopt).theme, "dark");

  const VisualRecord light = registry_.create(scene_request(test::static_scene())).visual;  // no theme
  EXPECT_EQ(registry_.visual_rendition(light.id, std::nullopt, std::nullopt, std::nullopt).theme, "light");
}

}  // namespace
}  // namespace orvex::visual_registry
