// Outside text in what the artifacts area writes for a browser: the sealed page's embedded data
// and the systems scene SVG. Whatever a title, binding, annotation or label holds, it stays data.
#include <gtest/gtest.h>

#include <filesystem>

#include "artifacts/bundle.h"
#include "artifacts/scene_svg.h"
#include "artifacts/viewer.h"
#include "core/process.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/hostile_text.h"
#include "support/scene_fixtures.h"
#include "support/temp_dir.h"

namespace orvex::artifacts {
namespace {

using nlohmann::json;

// Puts the same text in each place the test treats as outside input: the title, a binding, an
// array inside a binding, and an annotation's body.
json data_holding(const std::string& text) {
  return json{{"title", text},
              {"template_id", "custom.card.v1"},
              {"bindings", {{"metric", text}, {"rows", json::array({text})}}},
              {"overlays", json::array({{{"body", text}, {"kind", "note"}}})}};
}

TEST(SealedPageEmbedding, HostileTextStaysInsideTheDataElement) {
  // The page for harmless text is the baseline. Both pages use the same runtime digest, so they
  // differ only in their data.
  const std::string benign = build_index_html(data_holding("plain"), runtime_digest());
  for (const test::HostileText& hostile : test::hostile_texts()) {
    const json data = data_holding(hostile.text);
    test::expect_script_data_contained(build_index_html(data, runtime_digest()), benign,
                                       R"(<script id="orvex-artifact-data" type="application/json">)", data,
                                       hostile.name);
  }
}

TEST(SceneSvgEmbedding, HostileTextIsRefusedByTheGateOrDrawnAsText) {
  test::TempDir out;
  // Counts the texts that pass the gate. If all were refused, the checks on the drawing would
  // never run and the test would still look green.
  int drawn = 0;
  for (const test::HostileText& hostile : test::hostile_texts()) {
    SCOPED_TRACE(hostile.name);
    json scene = test::static_scene();
    scene["title"] = hostile.text;
    scene["groups"][0]["label"] = hostile.text;
    scene["nodes"][0]["label"] = hostile.text;
    scene["edges"][0]["label"] = hostile.text;
    scene["notes"][0]["text"] = hostile.text;
    std::string svg;
    // A refusal is an accepted outcome, but only with the one message checked below; any other
    // error fails the test.
    const std::optional<Error> refused = test::error_from([&] { svg = systems::render_svg(orvex::json::dump_compact(scene), false).svg; });
    if (refused) {
      EXPECT_EQ(refused->message(), "systems text contains unsafe markup, URL, or excessive content");
      continue;
    }
    ++drawn;
    // Drawn text may still contain these words, but with its angle bracket escaped: "<script"
    // becomes "&lt;script", which does not match.
    for (std::string_view marker : {"<script", "<img", "<!--", "]]>", "<![cdata"}) {
      EXPECT_EQ(test::count_any_case(svg, marker), 0u) << marker;
    }
    // The single closer is the drawing's own. A second one would mean that the title text had
    // ended its element early.
    EXPECT_EQ(test::count_any_case(svg, "</title>"), 1u);
    EXPECT_TRUE(is_valid_utf8(svg));
    const std::string file = (out / "scene.svg").string();
    test::spit(file, svg);
    // A real SVG reader has to accept the file, which catches broken markup that the string
    // searches miss. rsvg-convert must be installed where the test runs.
    const RunOutput check = run_to_completion({"rsvg-convert", "-o", (out / "scene.png").string(), file}, SpawnOptions{},
                                              std::chrono::seconds(30));
    EXPECT_TRUE(check.status.success()) << check.err;
  }
  EXPECT_GT(drawn, 0) << "some of the table must reach the writer";

  // The writer escapes on its own whatever the gate lets through.
  for (const test::HostileText& hostile : test::hostile_texts()) {
    // Calls escape directly, so the texts refused above are covered too. The ampersand is not in
    // the search because the entities themselves contain it.
    EXPECT_EQ(systems::escape(hostile.text).find_first_of("<>\"'"), std::string::npos) << hostile.name;
  }
}

}  // namespace
}  // namespace orvex::artifacts
