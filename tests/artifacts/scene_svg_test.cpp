#include "artifacts/scene_svg.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/scene_fixtures.h"
#include "core/error.h"
#include "core/files.h"
#include "core/process.h"
#include "support/failure.h"
#include "support/temp_dir.h"

namespace orvex::artifacts::systems {
namespace {

using nlohmann::json;

const std::filesystem::path kFixtures = ORVEX_ARTIFACTS_FIXTURES;

TEST(SceneSvg, NumberText) {
  const std::pair<double, const char*> cases[] = {
      {12, "12"},         {12.5, "12.5"}, {0.1234, "0.123"}, {2.9999999, "3"},   {100.0000004, "100"},
      {7.250002, "7.25"}, {-0.0004, "-0"}, {-75.5, "-75.5"}, {16384, "16384"}, {-3.0000001, "-3"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(n(value), text) << value;
}

TEST(SceneSvg, EscapesMarkupCharacters) {
  EXPECT_EQ(escape("a&b<c>\"d'&amp;"), "a&amp;b&lt;c&gt;&quot;d&apos;&amp;amp;");
  EXPECT_EQ(text_at(1.5, 2, "x<y", "middle", "#000000"),
            "<text x=\"1.5\" y=\"2\" text-anchor=\"middle\" fill=\"#000000\">x&lt;y</text>");
}

// The goldens were written by hand from the drawing rules; rsvg-convert must accept them too.
TEST(SceneSvg, FixtureScenesRenderToTheirGoldens) {
  const struct {
    const char* name;
    bool dynamic;
    std::uint32_t width, height;
  } cases[] = {{"static_light", false, 401, 300}, {"dynamic_dark", true, 300, 200}};
  test::TempDir out;
  for (const auto& c : cases) {
    const std::filesystem::path golden = kFixtures / (std::string(c.name) + ".svg");
    const RenderedSystems rendered = render_svg(read_file(kFixtures / (std::string(c.name) + ".json")), c.dynamic);
    EXPECT_EQ(rendered.svg, read_file(golden)) << c.name;
    EXPECT_EQ(rendered.width_px, c.width) << c.name;
    EXPECT_EQ(rendered.height_px, c.height) << c.name;
    // The same input always gives the same bytes.
    EXPECT_EQ(render_svg(read_file(kFixtures / (std::string(c.name) + ".json")), c.dynamic).svg, rendered.svg);

    const std::string png = (out / (std::string(c.name) + ".png")).string();
    const RunOutput check =
        run_to_completion({"rsvg-convert", "-o", png, golden.string()}, SpawnOptions{}, std::chrono::seconds(30));
    EXPECT_TRUE(check.status.success()) << c.name << ": " << check.err;
    EXPECT_GT(std::filesystem::file_size(png), 0u) << c.name;
  }
}

TEST(SceneSvg, EdgeLabelsAndHiddenEnds) {
  json scene = test::static_scene();
  scene["nodes"][1]["visible"] = false;
  scene["edges"][0]["label"] = "\u00e9\u00e9\u00e9";  // three characters, six bytes: a plate 37.4 wide
  scene["edges"].push_back({{"from", "b"}, {"to", "a"}, {"label", std::string(60, 'x')}});
  const std::string svg = render_svg(scene.dump(), false).svg;
  // An edge to a hidden node is still drawn; hidden node b is not.
  EXPECT_NE(svg.find("<path d=\"M120 60 H160 V60 H200\""), std::string::npos) << svg;
  EXPECT_EQ(svg.find(">B</text>"), std::string::npos);
  EXPECT_NE(svg.find("width=\"37.4\" height=\"22\""), std::string::npos);
  EXPECT_NE(svg.find("<rect x=\"-20\" y=\"38\" width=\"360\" height=\"22\""), std::string::npos) << svg;
}

TEST(SceneSvg, EdgeLabelsAreDrawnAboveTheNodesAndUnderTheNotes) {
  // Nodes 30 apart: the plate of "commands" (76.4 wide, about the gap's middle) reaches over both
  // nodes' sides, and drawn before them it lost its first and last letters under them. A note
  // on the plate still covers it.
  json scene = test::static_scene();
  scene["nodes"][1]["x"] = 150;
  scene["edges"][0]["label"] = "commands";
  scene["notes"][0]["x"] = 120;
  scene["notes"][0]["y"] = 40;
  const std::string svg = render_svg(scene.dump(), false).svg;
  const std::size_t plate = svg.find("<rect x=\"96.8\" y=\"38\" width=\"76.4\" height=\"22\" rx=\"5\"");
  const std::size_t label = svg.find(">commands</text>");
  const std::size_t a = svg.find("<rect x=\"20\" y=\"40\" width=\"100\"");
  const std::size_t b = svg.find("<rect x=\"150\" y=\"40\" width=\"100\"");
  const std::size_t note = svg.find("<rect x=\"120\" y=\"40\" width=\"200\" height=\"38\"");
  ASSERT_NE(plate, std::string::npos) << svg;
  ASSERT_NE(label, std::string::npos);
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(note, std::string::npos);
  EXPECT_GT(plate, std::max(a, b));
  EXPECT_GT(label, plate);
  EXPECT_GT(note, label);
}

TEST(SceneSvg, ScenesGivingMoreThanTwoMebibytesAreRefused) {
  // Twenty nodes of 2048 one-letter lines each: within the scene limits, above the SVG limit.
  json scene = {{"version", 1}, {"canvas", {{"width", 1000}, {"height", 100}}}};
  std::string label;
  for (int i = 0; i < 2048; ++i) label += "a\n";
  for (int i = 0; i < 20; ++i) {
    scene["nodes"].push_back(
        {{"id", "n" + std::to_string(i)}, {"x", 20 * i}, {"y", 0}, {"width", 10}, {"height", 10}, {"label", label}});
  }
  EXPECT_EQ(test::failure_message([&] { render_svg(scene.dump(), false); }), "systems SVG exceeds 2097152 bytes");
}

TEST(SceneSvg, GateErrorsPassUnchanged) {
  json scene = test::static_scene();
  scene["edges"][0]["to"] = "nowhere";
  EXPECT_EQ(test::failure_message([&] { render_svg(scene.dump(), false); }),
            "edge references missing node: a -> nowhere");
}

}  // namespace
}  // namespace orvex::artifacts::systems
