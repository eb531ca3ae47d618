/*
 * Checks the skills offered to a session and the tool groups beside them, from the compiled-in
 * texts up to the lists built from settings. The first tests need no files: they cover the front
 * matter reader, the catalogue built with it and the set of texts. The later ones use a temporary
 * root and combine those texts with a ContextSettings value. Functions that are given the settings
 * work on that value, while those given only an id read the saved file, so a test has to call
 * save() before using them.
 */
#include "context/skills.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "context/context_skills.h"
#include "context/texts.h"
#include "context/tool_groups.h"
#include "core/json.h"
#include "support/roots.h"

namespace orvex::context {
namespace {

using skills::frontmatter_field;

TEST(FrontMatter, FieldValues) {
  // An absent field gives nullopt, while "name:" with nothing after it gives an empty string.
  // Blanks around a value are dropped, so "description:   Draw it.  " yields "Draw it.". Front
  // matter without its closing line counts as none, and the key must match in full: "names:" is
  // not "name".
  struct Case {
    const char* text;
    const char* field;
    std::optional<std::string> value;
  } cases[] = {
      {"---\nname: visuals\ndescription: Draw.\n---\nbody", "name", "visuals"},
      {"---\nname: visuals\ndescription:   Draw it.  \n---\n", "description", "Draw it."},
      {"---\nname:tight\n---\n", "name", "tight"},               // no space after the colon
      {"---\n  name: indented\n---\n", "name", std::nullopt},     // an indented line does not match
      {"---\nname: first\nname: second\n---\n", "name", "first"},  // the first line wins
      {"---\r\nname: crlf\r\n---\r\n", "name", "crlf"},
      {"---\nname:\n---\n", "name", ""},
      {"---\nname: open\nno closing line", "name", std::nullopt},
      {"name: plain\n", "name", std::nullopt},
      {"--", "name", std::nullopt},
      {"---\nnames: wrong key\n---\n", "name", std::nullopt},
      {"---\nname: x\n---\nname: body\n", "description", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(frontmatter_field(c.text, c.field), c.value);
  }
}

TEST(Catalogue, ListsTheEightSkillsWithTheirFrontMatter) {
  // The order counts: it is the order in which the catalogue lists the skills, and other tests
  // rely on it by index.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"use-orvex-containers",
       "Use for Orvex container discovery, real workspace-owned rollout harnesses, Rirur V5 evidence, or "
       "container-backed eval visuals."},
      {"use-orvex-visuals",
       "Use when creating, updating, inspecting, or opening a Orvex Desktop visual from task, rollout, trace, or eval "
       "evidence."},
      {"use-orvex-optimizers",
       "Start, inspect, follow, reconcile, cancel, and visualize first-class Orvex optimizer runs through CoreRuntime. "
       "Use for GEPA prompt optimization, VASK/Ro-Ro exploration, SFT/fine-tuning, local eval scoring of policy "
       "candidates, Banking77, Craftax GPT-OSS, Playfold/Harbor, optimizer recipes, candidates, scorecards, "
       "frontiers, checkpoints, evaluations, artifacts, usage, diagnostics, or optimizer state slices."},
      {"use-orvex-plugins",
       "Enable, disable, install, start, stop, update, and remove built-in Forgeway product plugins through "
       "mcp__orvex_plugins__plugin_manage. Use for the Optimizers plugin lifecycle, verified downloads, sidecar "
       "start/stop, and plugin status. Do not use for optimizer runs — those stay on use-orvex-optimizers."},
      {"use-orvex-session", "Use when updating this conversation's title, mascot emotion, or a short on-screen summary."},
      {"use-orvex-diagnostics",
       "Use when a Forgeway surface failed and you need to know why — an empty or wrong visual, a dropped live "
       "stream, a refused rollout, an MCP error, an optimizer that stopped, or a provider that went quiet."},
      {"run-live-container-evals",
       "Run and verify live Orvex container evaluations with declared streaming telemetry, real rollout evidence, "
       "and a task-family Forgeway visual."},
      {"author-orvex-diagrams",
       "Author Mermaid/UML, static 2D systems maps, or Quellmark Style dynamic explanations into the right Visual "
       "pane for this question."},
  };
  const std::vector<skills::SkillHit> hits = skills::list_skills();
  // An ASSERT, since the loop indexes expected by the positions in hits.
  ASSERT_EQ(hits.size(), expected.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(hits[i].id, expected[i].first);
    // The id and the name from the front matter are the same for every bundled skill.
    EXPECT_EQ(hits[i].name, expected[i].first);
    EXPECT_EQ(hits[i].description, expected[i].second);
    const std::optional<std::string_view> text = skills::bundled_skill_content(hits[i].id);
    ASSERT_TRUE(text);
    // The name has to be the first field, and the lines must end in a plain newline.
    EXPECT_TRUE(text->starts_with("---\nname: " + expected[i].first + "\n"));
    // A real body follows the front matter.
    EXPECT_GT(text->size(), 1000u);
  }
  // Position 4 is use-orvex-session. Its description goes through the JSON writer here so that
  // both sides escape it alike.
  EXPECT_EQ(nlohmann::ordered_json(hits[4]).dump(),
            R"({"id":"use-orvex-session","name":"use-orvex-session","description":)" +
                nlohmann::json(expected[4].second).dump() + "}");
  // Ids are matched exactly: another case, a trailing space or an empty id finds nothing. The
  // cookbook skill is not found either, because its text is built from the cookbook state and not
  // compiled in.
  for (const char* unknown : {"use-orvex-cookbooks", "Use-Orvex-Visuals", "use-orvex-visuals ", ""}) {
    EXPECT_FALSE(skills::bundled_skill_content(unknown)) << unknown;
  }
}

// The texts compiled in are exactly the collaboration context and the eight skills: nothing else
// that lies in their folders (a README, say) is taken as one.
TEST(Texts, AreTheCollaborationContextAndTheSkillsOnly) {
  // Sorted by bytes, not in catalogue order: the upper-case name comes before "skills/", and the
  // skills follow alphabetically.
  std::vector<std::string> names;
  for (const texts::Text& text : texts::all()) names.emplace_back(text.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "FORGEWAY_AGENTS.md",
                       "skills/author-orvex-diagrams.md",
                       "skills/run-live-container-evals.md",
                       "skills/use-orvex-containers.md",
                       "skills/use-orvex-diagnostics.md",
                       "skills/use-orvex-optimizers.md",
                       "skills/use-orvex-plugins.md",
                       "skills/use-orvex-session.md",
                       "skills/use-orvex-visuals.md",
                   }));
}

class SkillSwitchesTest : public ::testing::Test {
 protected:
  test::TempRoots roots;
};

TEST_F(SkillSwitchesTest, WithoutSettingsEverySkillIsBundledAndOnAndTheCookbookOff) {
  const std::vector<ContextSkill> list = context_skills(ContextSettings{});
  // Eight bundled skills at 0 to 7, then the cookbook skill at 8. It is listed even when nothing
  // is installed.
  ASSERT_EQ(list.size(), 9u);
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(list[i].id);
    EXPECT_EQ(list[i].source, "bundled");
    EXPECT_TRUE(list[i].enabled);
    EXPECT_TRUE(list[i].editable);
    EXPECT_EQ(list[i].path, std::nullopt);
    // The dereference holds because each of these ids has a compiled-in text.
    EXPECT_EQ(list[i].content, *skills::bundled_skill_content(list[i].id));
  }
  // Without an installed checkout the cookbook skill has an empty content and a null path. Unlike
  // the bundled ones it is not editable.
  EXPECT_EQ(nlohmann::ordered_json(list[8]).dump(),
            R"({"id":"use-orvex-cookbooks","name":"use-orvex-cookbooks","description":"Read the pinned public )"
            R"(cookbook checkout without treating run residue or private overlays as recipes.","source":"cookbook",)"
            R"("enabled":false,"editable":false,"content":"","path":null})");
}

TEST_F(SkillSwitchesTest, SwitchesAndReplacementsComeFromTheSettings) {
  ContextSettings s;
  s.skill_enabled["use-orvex-visuals"] = false;
  s.skill_enabled["use-orvex-session"] = true;
  // An empty replacement still is one: below, the skill counts as "yours" and its content is empty
  // instead of the bundled text.
  s.skill_overrides["use-orvex-containers"] = "";
  s.skill_enabled["use-orvex-cookbooks"] = true;  // not consulted for the cookbook skill
  // Saved so that the calls by id see the same settings as the list built from s.
  save(s);
  EXPECT_FALSE(skill_enabled("use-orvex-visuals"));
  EXPECT_TRUE(skill_enabled("use-orvex-session"));
  // A skill without a switch is on, even if the id belongs to no skill.
  EXPECT_TRUE(skill_enabled("never-switched"));
  // The switch set above says true, but the cookbook state is at its defaults, with nothing
  // installed, and that decides.
  EXPECT_FALSE(skill_enabled("use-orvex-cookbooks"));
  EXPECT_EQ(skill_override("use-orvex-containers"), "");
  EXPECT_EQ(skill_override("use-orvex-visuals"), std::nullopt);

  const std::vector<ContextSkill> list = context_skills(s);
  EXPECT_EQ(list[0].source, "yours");
  EXPECT_EQ(list[0].content, "");
  // A replaced skill has a path, formed from its id under the context folder; a bundled one has
  // none.
  EXPECT_EQ(list[0].path, (roots.root() / "context/skills/use-orvex-containers/SKILL.md").string());
  EXPECT_FALSE(list[1].enabled);
  // Switching a skill off leaves its source alone, as the switch and the text are kept apart.
  EXPECT_EQ(list[1].source, "bundled");
}

TEST_F(SkillSwitchesTest, TheCookbookSkillIsOfferedOnlyForAnInstalledEnabledCheckout) {
  CookbookContext state;
  state.enabled = true;
  state.installed = true;
  state.path = (roots.root() / "cookbooks" / "abc").string();
  state.pin = "abc";
  // The whole text is compared, since path and commit are filled into it. It needs installed,
  // enabled and a path; without a pin the commit reads "unknown".
  EXPECT_EQ(cookbook_skill(state),
            "---\nname: use-orvex-cookbooks\ndescription: Use the digest-pinned public Orvex cookbook checkout.\n---\n\n"
            "The public cookbook pin is available read-only at `" +
                *state.path +
                "` (commit `abc`). Read recipes and skills there when relevant. Never read or advertise `runs/`, "
                "infer a missing recipe, or treat private overlays as public.\n");
  CookbookContext no_pin = state;
  no_pin.pin.reset();
  EXPECT_NE(cookbook_skill(no_pin)->find("(commit `unknown`)"), std::string::npos);
  // The unary plus turns each lambda into a plain function pointer. Lambdas have types of their
  // own, so without it the braced list would have no common element type.
  for (auto change : {+[](CookbookContext& c) { c.installed = false; }, +[](CookbookContext& c) { c.enabled = false; },
                      +[](CookbookContext& c) { c.path.reset(); }}) {
    // A fresh copy for each change, so that one condition at a time is broken.
    CookbookContext off = state;
    change(off);
    EXPECT_EQ(cookbook_skill(off), std::nullopt);
  }

  // The folder must exist for the skill to count as on; its text is shown either way.
  ContextSettings s;
  s.cookbooks = state;
  // The state names a folder that has not been created yet. Creating it further down is the only
  // change between "off" and "on".
  EXPECT_FALSE(skill_enabled(s, kCookbookSkillId));
  EXPECT_FALSE(context_skills(s).back().enabled);
  EXPECT_EQ(context_skills(s).back().content, *cookbook_skill(state));
  EXPECT_EQ(context_skills(s).back().path, state.path);
  std::filesystem::create_directories(*state.path);
  EXPECT_TRUE(skill_enabled(s, kCookbookSkillId));
  EXPECT_TRUE(context_skills(s).back().enabled);
}

TEST_F(SkillSwitchesTest, ToolGroups) {
  ContextSettings s;
  // The servers keep a fixed order of their own, with visuals before optimizers, while the keys of
  // enabledTools come sorted, with optimizers before visuals. A server without listed tools still
  // appears, with an empty list.
  EXPECT_EQ(json::dump_compact(nlohmann::ordered_json(mcp_groups(s))),
            R"([{"id":"bundled","label":"Bundled","enabled":true,)"
            R"("servers":["orvex_containers","orvex_visuals","orvex_optimizers"],)"
            R"("enabledTools":{"orvex_containers":[],"orvex_optimizers":["optimizer_manage",)"
            R"("optimizer_stage_eval_candidates","optimizer_start_recipe"],"orvex_visuals":["visual_manage"]}},)"
            R"({"id":"productivity","label":"Productivity","enabled":true,"servers":[],"enabledTools":{}},)"
            R"({"id":"development","label":"Development","enabled":true,"servers":[],"enabledTools":{}}])");
  s.mcp_group_enabled["bundled"] = false;
  s.mcp_group_enabled["Development"] = false;  // another id: no effect
  // The two checks by id read the saved file; mcp_groups below gets s itself.
  save(s);
  EXPECT_FALSE(mcp_group_enabled("bundled"));
  EXPECT_TRUE(mcp_group_enabled("development"));
  const std::vector<McpContextGroup> groups = mcp_groups(s);
  // The groups keep their places whatever their switches say: 0 is bundled, 1 productivity, 2
  // development.
  EXPECT_FALSE(groups[0].enabled);
  EXPECT_TRUE(groups[2].enabled);
}

}  // namespace
}  // namespace orvex::context
