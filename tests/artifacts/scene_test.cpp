/*
 * Feeds JSON text to Scene::deserialize and checks either the scene or the error that comes out,
 * then checks how template_kind sorts identifiers. Two tests pin what a key reads as when it is
 * left out or set to null. A table of faulty documents then expects an Error whose text names both
 * the fault and its position.
 */
#include "artifacts/scene.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace orvex::artifacts::systems {
namespace {

// Only version and canvas are given. The height 20.5 shows that sizes are fractional, while an
// integer such as 10 is accepted for the same kind of field.
TEST(SceneReading, MinimalDocumentTakesEveryDefault) {
  const Scene scene = Scene::deserialize(R"({"version": 1, "canvas": {"width": 10, "height": 20.5}})");
  EXPECT_EQ(scene.version, 1);
  EXPECT_EQ(scene.theme, "light");
  EXPECT_FALSE(scene.title);
  EXPECT_EQ(scene.canvas.width, 10);
  EXPECT_EQ(scene.canvas.height, 20.5);
  EXPECT_TRUE(scene.groups.empty() && scene.nodes.empty() && scene.edges.empty() && scene.notes.empty());
  EXPECT_TRUE(scene.beats.empty() && scene.timeline.empty());
  EXPECT_FALSE(scene.duration_ms || scene.design_rules);
}

// A null label on a group reads as absent. This holds for optional keys only: the fault table
// below refuses null for theme and for visible, although both have defaults when left out.
TEST(SceneReading, NestedDefaultsAndNullsForOptionalKeys) {
  const Scene scene = Scene::deserialize(R"({"version": 1, "canvas": {"width": 100, "height": 100},
    "groups": [{"id": "g", "x": 0, "y": 0, "width": 10, "height": 10, "label": null}],
    "nodes": [{"id": "a", "x": 0, "y": 0, "width": 1, "height": 1, "label": ""},
              {"id": "b", "x": 5, "y": 5, "width": 1, "height": 1, "label": "", "visible": false, "opacity": 0}],
    "edges": [{"from": "a", "to": "b"}],
    "timeline": [{"atMs": 5, "target": "a", "changes": {}}]})");
  EXPECT_FALSE(scene.groups[0].label);
  EXPECT_TRUE(scene.groups[0].visible);
  EXPECT_EQ(scene.groups[0].opacity, 1);
  EXPECT_FALSE(scene.nodes[1].visible);
  EXPECT_EQ(scene.edges[0].route, "orthogonal");
  EXPECT_TRUE(scene.edges[0].directed);
  EXPECT_FALSE(scene.edges[0].id);
  EXPECT_EQ(scene.timeline[0].duration_ms, 600u);
  EXPECT_EQ(scene.timeline[0].easing, "ease-in-out");
}

TEST(SceneReading, RefusesTheWholeDocumentOnAnyReadingFault) {
  // Each row holds one fault and a fragment of its message. Version 256 is one more than an
  // unsigned byte can hold, so it is refused and not wrapped to 0.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"version": 1})", "missing field `canvas`"},
      {R"({"version": 1, "canvas": {"width": 1, "height": 1, "depth": 1}})", "unknown field `depth`, expected `width` or `height`"},
      {R"({"version": 1, "version": 1, "canvas": {"width": 1, "height": 1}})", "duplicate field `version`"},
      {R"({"version": 256, "canvas": {"width": 1, "height": 1}})", "invalid value: integer `256`, expected u8"},
      {R"({"version": 1, "canvas": {"width": "1", "height": 1}})", "invalid type: string \"1\", expected f64"},
      {R"({"version": 1, "canvas": {"width": 1, "height": 1}, "theme": null})", "invalid type: null, expected a string"},
      {R"({"version": 1, "canvas": {"width": 1, "height": 1},
           "nodes": [{"id": "a", "x": 0, "y": 0, "width": 1, "height": 1, "label": "", "visible": null}]})",
       "invalid type: null, expected a boolean"},
      {R"({"version": 1, "canvas": {"width": 1, "height": 1},
           "timeline": [{"atMs": 1.5, "target": "a", "changes": {}}]})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"version": 1, "canvas": {"width": 1, "height": 1},
           "timeline": [{"atMs": -1, "target": "a", "changes": {}}]})", "invalid value: integer `-1`, expected u64"},
      {R"({"version": 1, "canvas": {"width": 1, "height": 1}, "designRules": {"font": "x"}})",
       "unknown field `font`, expected one of `fontFamily`, `spacing`, `easing`"},
      {R"([1, {"width": 1, "height": 1}])", "invalid type: sequence, expected struct Scene"},
      {R"({"version": 1, "canvas": {"width": 1, "height": 1}} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    try {
      Scene::deserialize(c.text);
      // ADD_FAILURE records the miss and lets the loop go on, so one document that is wrongly read
      // does not hide the rows after it.
      ADD_FAILURE() << "read: " << c.text;
    } catch (const Error& e) {
      // Searching for a fragment leaves room for the position that follows the fault; the next
      // check requires that position.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(" at line "), std::string::npos) << e.what();
    }
  }
}

// The refused names differ from a known one by a capital letter or a trailing blank, so neither
// case folding nor trimming may be added.
TEST(SceneReading, TemplateKindComparesExactly) {
  EXPECT_EQ(template_kind("diagram.systems.v1"), TemplateKind::Static);
  EXPECT_EQ(template_kind("diagram.systems.dynamic.v1"), TemplateKind::Dynamic);
  for (const char* other : {"Diagram.systems.v1", "diagram.systems.v1 ", "diagram.mermaid.v1", ""}) {
    EXPECT_FALSE(template_kind(other)) << other;
  }
}

}  // namespace
}  // namespace orvex::artifacts::systems
