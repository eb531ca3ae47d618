/*
 * Runs scene documents through parse_and_validate, which refuses a bad scene with an error, and
 * through authoring_findings, which returns advice about a scene that passed. The rule table
 * starts from a valid static or dynamic scene, changes it and compares the full message. Further
 * tests cover the checks on the raw text, the error chain of a reading failure, and the density
 * and text-fit thresholds of the advice. Scenes are edited as JSON and dumped to text, so reading
 * and validation are exercised together.
 */
#include "artifacts/scene_validation.h"

#include <functional>

#include <gtest/gtest.h>

#include "support/scene_fixtures.h"
#include "core/error.h"
#include "support/failure.h"

namespace orvex::artifacts::systems {
namespace {

using nlohmann::json;
using test::dynamic_scene;
using test::static_scene;

// The verdict of the gate: "" when the scene passes, else the outermost message.
std::string verdict(const std::string& text, bool dynamic) {
  // A reading failure gives only the general outer message here; its cause has to be checked
  // through the error's links, as a later test does.
  return test::failure_message([&] { parse_and_validate(text, dynamic); });
}

// One row of the rule table. The change edits a scene that was valid before it, and the name tells
// which row failed.
struct RuleCase {
  const char* name;
  bool dynamic;
  std::function<void(json&)> change;
  std::string expected;  // "" when the scene must pass
};

// Builds a node whose label repeats its id. Callers that measure label length must set their own
// label afterwards.
json node(const std::string& id, double x, double y, double w = 10, double h = 10) {
  return {{"id", id}, {"x", x}, {"y", y}, {"width", w}, {"height", h}, {"label", id}};
}

// Limits are tested from both sides where it matters. A note has no height of its own and counts
// as one unit high: at y 599 it ends on the canvas bottom at 600 and passes, while at y 600 it
// falls outside.
TEST(SceneGate, RulesInOrder) {
  const std::string unsafe = "systems text contains unsafe markup, URL, or excessive content";
  // The area rows keep the width at its limit of 16384: times 1953.125 that is exactly 32000000
  // and passes, times 1954 it is 32014336 and fails. The overlap rows rely on node a ending at x
  // 120, so b may start at 120 but not at 119.5.
  const std::vector<RuleCase> cases = {
      {"static base", false, [](json&) {}, ""},
      {"dynamic base", true, [](json&) {}, ""},
      {"version 2", false, [](json& s) { s["version"] = 2; }, "systems scene version must be 1"},
      {"canvas area exactly 32e6", false, [](json& s) { s["canvas"] = {{"width", 16384}, {"height", 1953.125}}; }, ""},
      {"canvas area above", false, [](json& s) { s["canvas"] = {{"width", 16384}, {"height", 1954}}; },
       "systems canvas exceeds 32 megapixels"},
      {"canvas width beyond bound", false, [](json& s) { s["canvas"]["width"] = 16384.5; },
       "width must be finite and within 16384"},
      {"canvas height zero", false, [](json& s) { s["canvas"]["height"] = 0; }, "canvas rectangle falls outside canvas"},
      {"theme", false, [](json& s) { s["theme"] = "dark"; }, "theme must be light or technical-dark"},
      {"technical-dark theme", false, [](json& s) { s["theme"] = "technical-dark"; }, ""},
      {"513 items", false,
       [](json& s) {
         // The base scene already holds five items, so 508 more notes make 513. The added notes
         // have no id, which keeps the duplicate id rule out of play.
         for (int i = 0; i < 508; ++i) s["notes"].push_back({{"x", 0}, {"y", 0}, {"width", 1}, {"text", "n"}});
       },
       "systems scene exceeds 512 items"},
      {"2001 timeline items", true,
       [](json& s) {
         // With the one change of the base scene this makes 2001, a single entry over the limit.
         for (int i = 0; i < 2000; ++i) s["timeline"].push_back(s["timeline"][0]);
       },
       "systems timeline exceeds 2000 changes"},
      {"title with markup", false, [](json& s) { s["title"] = "a <b>"; }, unsafe},
      {"title with an upper-case scheme", false, [](json& s) { s["title"] = "see HTTPS://x"; }, unsafe},
      {"title mentioning data and a colon", false, [](json& s) { s["title"] = "raw DATA: rows"; }, unsafe},
      {"label of 4097 bytes", false, [](json& s) { s["nodes"][0]["label"] = std::string(4097, 'x'); }, unsafe},
      {"label of 4096 letters", false, [](json& s) { s["nodes"][0]["label"] = std::string(4096, 'x'); }, ""},
      {"id of 80 bytes", false, [](json& s) { s["notes"][0]["id"] = std::string(80, 'i'); }, ""},
      {"id of 81 bytes", false, [](json& s) { s["notes"][0]["id"] = std::string(81, 'i'); },
       "invalid systems item id '" + std::string(81, 'i') + "'"},
      {"id with every allowed kind of character", false, [](json& s) { s["notes"][0]["id"] = "aZ09.-_"; }, ""},
      {"id with a blank", false, [](json& s) { s["groups"][0]["id"] = "g 1"; }, "invalid systems item id 'g 1'"},
      {"id with a slash", false, [](json& s) { s["edges"][0]["id"] = "e/1"; }, "invalid systems item id 'e/1'"},
      {"id with a non-ASCII letter", false, [](json& s) { s["notes"][0]["id"] = "n\u00e9"; },
       "invalid systems item id 'n\u00e9'"},
      {"node and note share an id", false, [](json& s) { s["notes"][0]["id"] = "a"; }, "duplicate systems item id 'a'"},
      {"beat shares a node's id", true, [](json& s) { s["beats"][0]["id"] = "a"; }, ""},
      {"group outside the canvas", false, [](json& s) { s["groups"][0]["x"] = 401; }, "g1 rectangle falls outside canvas"},
      {"nodes sharing an edge", false, [](json& s) { s["nodes"][1]["x"] = 120; }, ""},
      {"nodes overlapping", false, [](json& s) { s["nodes"][1]["x"] = 119.5; }, "nodes a and b overlap"},
      {"hidden nodes overlapping", false,
       [](json& s) {
         // Moves b onto a and hides it. Hidden nodes still count for overlap, which matters
         // because a timeline change can make them visible.
         s["nodes"][1]["x"] = 30;
         s["nodes"][1]["visible"] = false;
       },
       "nodes a and b overlap"},
      {"node naming a missing group", false, [](json& s) { s["nodes"][0]["group"] = "zz"; },
       "node a references missing group zz"},
      {"node one unit wider than its group", false, [](json& s) { s["nodes"][0]["width"] = 391; },
       "node a falls outside group g1"},
      {"edge from a group", false, [](json& s) { s["edges"][0]["from"] = "g1"; },
       "edge references missing node: g1 -> b"},
      {"self edge", false, [](json& s) { s["edges"][0]["to"] = "a"; }, "self edges are not supported: a"},
      {"edge route", false, [](json& s) { s["edges"][0]["route"] = "curved"; },
       "edge route must be orthogonal or straight"},
      {"style outside the vocabulary", false, [](json& s) { s["edges"][0]["style"] = "Accent"; },
       "unsupported systems style 'Accent'"},
      {"opacity above 1", false, [](json& s) { s["groups"][0]["opacity"] = 1.5; }, "opacity must be between 0 and 1"},
      {"note one pixel above the canvas bottom", false, [](json& s) { s["notes"][0]["y"] = 599; }, ""},
      {"note on the canvas bottom", false, [](json& s) { s["notes"][0]["y"] = 600; },
       "note rectangle falls outside canvas"},
      {"static with poster keys", false,
       [](json& s) {
         // These values pass because the gate does not apply the poster and design rules to a
         // static scene. A URL in fontFamily is refused in the dynamic row further down.
         s["posterTimeMs"] = 5;
         s["reducedMotion"] = "bogus";
         s["designRules"] = {{"fontFamily", "http://x"}};
       },
       ""},
      {"static with a duration", false, [](json& s) { s["durationMs"] = 1000; },
       "static systems scenes cannot contain a timeline"},
      {"dynamic without duration", true, [](json& s) { s.erase("durationMs"); },
       "dynamic systems scene requires durationMs"},
      {"shortest duration with poster at its end", true,
       [](json& s) {
         // Both limits are inclusive: 100 is the shortest duration, and the poster may sit exactly
         // on the end.
         s["durationMs"] = 100;
         s["posterTimeMs"] = 100;
         // The base transition lasts 600 ms and could not end within 100 ms, so it has to go for
         // this row to pass.
         s["timeline"] = json::array();
       },
       ""},
      {"duration 99", true, [](json& s) { s["durationMs"] = 99; }, "durationMs must be between 100 and 600000"},
      {"poster after the end", true, [](json& s) { s["posterTimeMs"] = 1001; }, "posterTimeMs exceeds durationMs"},
      {"no beats", true, [](json& s) { s["beats"] = json::array(); }, "dynamic systems scene requires at least one beat"},
      {"beats at one time, the last at the end", true,
       [](json& s) {
         // Ordering allows ties: b2 shares time 0 with the first beat, and b3 sits exactly on the
         // end at 1000.
         s["beats"].push_back({{"id", "b2"}, {"atMs", 0}, {"caption", "x"}});
         s["beats"].push_back({{"id", "b3"}, {"atMs", 1000}, {"caption", "y"}});
       },
       ""},
      {"beat after the end", true, [](json& s) { s["beats"][0]["atMs"] = 1001; },
       "beats must be ordered within durationMs"},
      {"missing reduced motion", true, [](json& s) { s.erase("reducedMotion"); },
       "dynamic systems scene requires reducedMotion poster or final"},
      {"longest transition ending at the end", true,
       [](json& s) {
         s["durationMs"] = 60000;
         s["timeline"][0]["durationMs"] = 60000;
       },
       ""},
      {"transition of 60001", true,
       [](json& s) {
         // The scene is made longer than the transition, so the end rule holds and only the 60000
         // ms cap can refuse it.
         s["durationMs"] = 70000;
         s["timeline"][0]["durationMs"] = 60001;
       },
       "timeline transition must end within durationMs and be at most 60000ms"},
      {"transition ending a millisecond late", true, [](json& s) { s["timeline"][0]["atMs"] = 401; },
       "timeline transition must end within durationMs and be at most 60000ms"},
      {"timeline out of order", true,
       [](json& s) {
         // The first change runs from 100 to 700 and the second takes no time at 50. Both end
         // within the scene, which leaves their order as the only fault.
         s["timeline"][0]["atMs"] = 100;
         s["timeline"].push_back({{"atMs", 50}, {"durationMs", 0}, {"target", "b"}, {"changes", json::object()}});
       },
       "timeline must be ordered within durationMs"},
      {"easing", true, [](json& s) { s["timeline"][0]["easing"] = "bounce"; }, "unsupported timeline easing 'bounce'"},
      {"missing target", true, [](json& s) { s["timeline"][0]["target"] = "zz"; }, "timeline references missing target zz"},
      {"edge opacity and visibility", true,
       [](json& s) { s["timeline"][0] = {{"atMs", 0}, {"target", "e1"}, {"changes", {{"opacity", 0}, {"visible", false}}}}; },
       ""},
      {"edge moved", true, [](json& s) { s["timeline"][0] = {{"atMs", 0}, {"target", "e1"}, {"changes", {{"x", 5}}}}; },
       "timeline target e1 does not support geometry changes"},
      {"node moved partly off the canvas", true, [](json& s) { s["timeline"][0]["changes"] = {{"x", 750}}; },
       "a rectangle falls outside canvas"},
      {"note moved onto the bottom edge", true,
       [](json& s) { s["timeline"][0] = {{"atMs", 0}, {"target", "n1"}, {"changes", {{"y", 600}}}}; },
       "n1 rectangle falls outside canvas"},
      {"timeline x beyond the bound", true, [](json& s) { s["timeline"][0]["changes"] = {{"x", 20000}}; },
       "timeline x must be finite and within 16384"},
      {"design font with a URL", true, [](json& s) { s["designRules"] = {{"fontFamily", "file:x"}}; }, unsafe},
      {"design spacing beyond the bound", true, [](json& s) { s["designRules"] = {{"spacing", -17000}}; },
       "spacing must be finite and within 16384"},
      {"design easing outside the vocabulary", true, [](json& s) { s["designRules"] = {{"easing", "bounce"}}; }, ""},
  };
  for (const RuleCase& c : cases) {
    // Every row gets a new base scene, so no edit carries over into the next one.
    json scene = c.dynamic ? dynamic_scene() : static_scene();
    c.change(scene);
    EXPECT_EQ(verdict(scene.dump(), c.dynamic), c.expected) << c.name;
  }
}

TEST(SceneGate, BoundsTheTextBeforeReadingIt) {
  std::string text = static_scene().dump();
  // Pads with blanks, which JSON allows after the document, to reach exactly the byte limit with
  // valid content. One blank more must then be refused for size alone.
  text.resize(kMaxSceneBytes, ' ');
  EXPECT_EQ(verdict(text, false), "");
  EXPECT_EQ(verdict(text + " ", false), "systems scene exceeds 131072 bytes");

  std::string with_nul = static_scene().dump();
  // The NUL goes in just before the closing brace. Building it as a string of length one keeps it,
  // since a plain literal would end at the NUL. The message shows that this check comes before
  // JSON reading, which would report a general JSON error.
  with_nul.insert(with_nul.size() - 1, std::string(1, '\0'));
  EXPECT_EQ(verdict(with_nul, false), "systems scene must not contain NUL");
}

TEST(SceneGate, ReadingFailureKeepsTheReadersMessageAsCause) {
  json scene = static_scene();
  scene["canvas"]["depth"] = 3;
  try {
    parse_and_validate(scene.dump(), false);
    FAIL() << "accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "systems scene must be valid bounded JSON");
    // The chain holds the outer message and then the reader's. The assertion stops the test here
    // if the second link is missing, before it is indexed.
    ASSERT_EQ(e.links().size(), 2u);
    EXPECT_NE(e.links()[1].message.find("unknown field `depth`"), std::string::npos) << e.chain();
  }
}

// Builds a valid scene with the given number of items. Keys whose count is 0 are left out. Every
// edge runs from n0 to n1, so asking for edges needs at least two nodes.
json grid_scene(int nodes, int notes, int edges) {
  json scene = {{"version", 1}, {"canvas", {{"width", 4000}, {"height", 4000}}}};
  for (int i = 0; i < nodes; ++i) {
    // A step of 20 with boxes 10 wide leaves gaps of 10, so the overlap rule never fires. Notes
    // may share one place, as the ones below do.
    scene["nodes"].push_back(node("n" + std::to_string(i), 20.0 * i, 0));
    scene["nodes"].back()["label"] = "x";  // fits its small box
  }
  for (int i = 0; i < notes; ++i) scene["notes"].push_back({{"x", 0}, {"y", 100}, {"width", 100}, {"text", "t"}});
  for (int i = 0; i < edges; ++i) scene["edges"].push_back({{"from", "n0"}, {"to", "n1"}});
  return scene;
}

// Findings are plain strings that start with a code. Callers pass the colon too, so a longer code
// with the same beginning does not match.
bool has_code(const std::vector<std::string>& findings, std::string_view code) {
  for (const std::string& f : findings) {
    if (f.starts_with(code)) return true;
  }
  return false;
}

// The first row sits on all three limits and gives no density finding. One step over gives
// high_density for 13 nodes or 3 notes, and edge_density for 17 edges.
TEST(SceneFindings, DensityThresholds) {
  const struct {
    int nodes, notes, edges;
    bool high, edge;
  } cases[] = {
      {12, 2, 16, false, false},
      {13, 0, 0, true, false},
      {12, 3, 0, true, false},
      {2, 0, 17, false, true},
  };
  for (const auto& c : cases) {
    const auto findings = authoring_findings(grid_scene(c.nodes, c.notes, c.edges).dump(), false);
    EXPECT_EQ(has_code(findings, "high_density:"), c.high) << c.nodes << " nodes, " << c.notes << " notes";
    EXPECT_EQ(has_code(findings, "edge_density:"), c.edge) << c.edges << " edges";
  }
  const auto findings = authoring_findings(grid_scene(13, 1, 0).dump(), false);
  // The escape takes exactly four hexadecimal digits, so it stands for an en dash and the 7 after
  // it is an ordinary character.
  EXPECT_EQ(findings.front(),
            "high_density: poster begins with 13 visible nodes and 1 visible notes; prefer progressive disclosure and "
            "roughly 5\u20137 focal elements per beat");
  // Hidden items do not count.
  json hidden = grid_scene(13, 0, 0);
  // Hiding one of 13 nodes leaves 12 visible, which is back on the limit.
  hidden["nodes"][0]["visible"] = false;
  EXPECT_TRUE(authoring_findings(hidden.dump(), false).empty());
}

// Text is compared with an estimate of characters per line times lines, and exactly full is still
// fine. Length is counted in characters: the label of b has 16 bytes but only 8 characters, so it
// gives no finding.
TEST(SceneFindings, TextThatWillNotFitItsBox) {
  json scene = {{"version", 1}, {"canvas", {{"width", 800}, {"height", 600}}}};
  scene["nodes"] = {node("a", 0, 0, 100, 40), node("b", 200, 0, 100, 40)};
  scene["nodes"][0]["label"] = "123456789";  // capacity 8 x 1
  scene["nodes"][1]["label"] = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";  // 8 characters, 16 bytes
  const std::string long_text(47, 't');                                     // capacity 2 x 23
  // Three of the four notes are one character over 46 and have no id. The one with an id is
  // exactly full and must stay out of the list.
  scene["notes"] = {{{"x", 0}, {"y", 100}, {"width", 200}, {"text", long_text}},
                    {{"x", 0}, {"y", 200}, {"width", 200}, {"text", long_text}},
                    {{"id", "named"}, {"x", 0}, {"y", 300}, {"width", 200}, {"text", std::string(46, 't')}},
                    {{"x", 0}, {"y", 400}, {"width", 200}, {"text", long_text}}};
  scene["edges"] = {{{"from", "a"}, {"to", "b"}, {"label", std::string(24, 'x')}},
                    {{"from", "b"}, {"to", "a"}, {"label", std::string(25, 'x')}}};
  // Findings come in the order nodes, notes, edges, and equal texts are kept. The first note
  // without an id appears as note, the later ones as unnamed-note. An edge is named by its two
  // ends, and only the caption of 25 characters is reported.
  const std::vector<std::string> expected = {
      "label_truncation:a: 9 characters exceed the estimated 8-character node capacity",
      "note_truncation:note: 47 characters exceed the estimated 46-character note capacity",
      "note_truncation:unnamed-note: 47 characters exceed the estimated 46-character note capacity",
      "note_truncation:unnamed-note: 47 characters exceed the estimated 46-character note capacity",
      "edge_label_truncation:b->a: keep connector captions at 24 characters or fewer",
  };
  EXPECT_EQ(authoring_findings(scene.dump(), false), expected);
}

// Advice is given only for scenes that pass the gate. A failing scene throws the gate's own
// message instead of returning findings.
TEST(SceneFindings, FailingSceneGivesTheGateError) {
  json scene = static_scene();
  scene["version"] = 3;
  EXPECT_EQ(test::failure_message([&] { authoring_findings(scene.dump(), false); }),
            "systems scene version must be 1");
}

}  // namespace
}  // namespace orvex::artifacts::systems
