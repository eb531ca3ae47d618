// Small valid systems scenes that tests change one key at a time (the scene tests, and the
// registry tests that create and draw scene visuals).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace orvex::test {

/// A static scene: one group holding two nodes side by side, an edge between them, one note.
inline nlohmann::json static_scene() {
  return nlohmann::json::parse(R"({
    "version": 1, "title": "Map", "canvas": {"width": 800, "height": 600},
    "groups": [{"id": "g1", "x": 10, "y": 10, "width": 400, "height": 300, "label": "Core"}],
    "nodes": [{"id": "a", "x": 20, "y": 40, "width": 100, "height": 40, "label": "A", "group": "g1"},
              {"id": "b", "x": 200, "y": 40, "width": 100, "height": 40, "label": "B", "group": "g1"}],
    "edges": [{"id": "e1", "from": "a", "to": "b", "label": "calls"}],
    "notes": [{"id": "n1", "x": 500, "y": 500, "width": 200, "text": "note"}]
  })");
}

/// The static scene made dynamic: a running time, a poster time, one beat and one change.
inline nlohmann::json dynamic_scene() {
  nlohmann::json scene = static_scene();
  scene["durationMs"] = 1000;
  scene["posterTimeMs"] = 500;
  scene["beats"] = nlohmann::json::parse(R"([{"id": "b1", "atMs": 0, "caption": "Start"}])");
  scene["reducedMotion"] = "poster";
  scene["timeline"] = nlohmann::json::parse(R"([{"atMs": 0, "target": "a", "changes": {"opacity": 0.5}}])");
  return scene;
}

}  // namespace orvex::test
