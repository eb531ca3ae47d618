/*
 * Exercises stored renditions against a fixture database: writing rows, looking them up for one
 * renderer, and turning them into JSON. A row is identified by visual, revision, format, theme and
 * size class; the renderer version is stored with it but is not part of that key. Each test first
 * adds the visual, because a rendition cannot be stored without its revision.
 */
#include "artifacts/renditions.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/json.h"
#include "support/failure.h"
#include "support/visual_fixture.h"

namespace orvex::artifacts {
namespace {

TEST(Renditions, WritesReplaceTheRowOfTheirKeyAndLookupsMatchTheRendererVersion) {
  test::VisualFixture fixture;
  fixture.add_visual("vis_a", 1, 1);
  fixture.database().run([](storage::Connection& conn) {
    EXPECT_TRUE(list_renditions(conn, "vis_a", 1).empty());
    insert_svg_rendition(conn, "vis_a", 1, "d1", 100, 50, false, "thumbnail");
    // Same digest as the thumbnail but another size class, so this is a second row and not a
    // replacement.
    insert_svg_rendition(conn, "vis_a", 1, "d1", 100, 50, false, "pane");
    // A systems render of the same key replaces the Mermaid row whole.
    const VisualRendition systems = insert_systems_svg_rendition(conn, "vis_a", 1, "d2", 801, 600, "light", "pane");
    EXPECT_EQ(systems.renderer_version, kSystemsRendererVersion);

    const std::vector<VisualRendition> rows = list_renditions(conn, "vis_a", 1);
    ASSERT_EQ(rows.size(), 2u);
    // The list is not in insertion order: "pane" comes first although the thumbnail was written
    // before it.
    EXPECT_EQ(rows[0].size_class, "pane");
    EXPECT_EQ(rows[0].content_digest, "d2");
    EXPECT_EQ(rows[0].width_px, 801);
    EXPECT_EQ(rows[1].size_class, "thumbnail");
    EXPECT_EQ(rows[1].renderer_version, kMermaidRendererVersion);

    EXPECT_EQ(get_rendition_for_renderer(conn, "vis_a", 1, "svg", "light", "pane", kSystemsRendererVersion).content_digest,
              "d2");
    // The key matches, but the row now belongs to the systems renderer. The lookup reports nothing
    // found and does not hand back another renderer's image.
    EXPECT_EQ(test::failure_message([&] { get_rendition_for_renderer(conn, "vis_a", 1, "svg", "light", "pane", kMermaidRendererVersion); }),
              "rendition not found");
    // The flag selects the theme, true for dark and false for light, so this write leaves the
    // light "pane" row alone.
    EXPECT_EQ(insert_svg_rendition(conn, "vis_a", 1, "d3", 1, 1, true, "pane").theme, "dark");
  });
}

TEST(Renditions, LookupVocabularyIsCheckedBeforeTheDatabase) {
  test::VisualFixture fixture;
  fixture.add_visual("vis_a", 1, 1);
  // The first row is wrong in all three words and reports the format; the second shows the theme
  // checked next. The last two use accepted words for which no row exists, which gives a different
  // message.
  const struct {
    const char *format, *theme, *size, *message;
  } cases[] = {
      {"jpeg", "technical-dark", "huge", "unsupported rendition format jpeg"},
      {"svg", "technical-dark", "pane", "unsupported rendition theme technical-dark"},
      {"svg", "light", "Pane", "unsupported rendition size Pane"},
      {"png", "light", "pane", "rendition not found"},
      {"svg", "dark", "export", "rendition not found"},
  };
  fixture.database().run([&](storage::Connection& conn) {
    for (const auto& c : cases) {
      EXPECT_EQ(test::failure_message([&] {
                  get_rendition_for_renderer(conn, "vis_a", 1, c.format, c.theme, c.size, kSystemsRendererVersion);
                }),
                c.message);
    }
  });
}

TEST(Renditions, RowsNeedTheirRevision) {
  test::VisualFixture fixture;
  fixture.add_visual("vis_a", 1, 1);
  // Only revision 1 was added, so writing for revision 2 must throw and not leave a row without
  // its revision.
  EXPECT_THROW(fixture.database().run([](storage::Connection& conn) {
    insert_systems_svg_rendition(conn, "vis_a", 2, "d", 1, 1, "dark", "pane");
  }),
               Error);
}

TEST(Renditions, JsonFormsLeaveOutAbsentSizes) {
  test::VisualFixture fixture;
  fixture.add_visual("vis_a", 1, 1);
  const VisualRendition row = fixture.database().run([](storage::Connection& conn) {
    insert_svg_rendition(conn, "vis_a", 1, "abc", std::nullopt, std::nullopt, false, "pane");
    return list_renditions(conn, "vis_a", 1).at(0);
  });
  // Both sizes were written as nullopt and must come back absent, not as 0.
  EXPECT_FALSE(row.width_px || row.height_px);
  // The ordered type keeps keys as they were written, so the comparison below fixes their order as
  // well as the absence of both size keys.
  nlohmann::ordered_json j = row;
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"visualId", "revision", "format", "theme", "sizeClass", "contentDigest",
                                            "mediaType", "rendererVersion", "createdAt"}));

  // The sizes are set on a copy of the row, to show that they appear once present.
  VisualRendition sized = row;
  sized.width_px = 3;
  sized.height_px = 4;
  // The asset carries the image itself: the six bytes of "<svg/>" become the eight base64
  // characters "PHN2Zy8+". The digest is taken from the row, "abc", not computed from these bytes.
  const nlohmann::ordered_json asset = asset_of(sized, "<svg/>");
  EXPECT_EQ(json::dump_compact(asset),
            R"({"visualId":"vis_a","revision":1,"format":"svg","mediaType":"image/svg+xml","theme":"light",)"
            R"("sizeClass":"pane","digest":"abc","base64":"PHN2Zy8+","widthPx":3,"heightPx":4})");
}

}  // namespace
}  // namespace orvex::artifacts
