/*
 * Checks how saved context settings shape the skills folder and instructions of an agent's home. A
 * test fills the folder with the built-in skills, takes a context from agent_home_context() and
 * passes it to apply_skills(), then looks at what the folder holds. Settings reach the context
 * only through save(), so a change must be saved before the context is taken.
 */
#include "context/agent_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "context/skills.h"
#include "context/snapshot.h"
#include "support/files.h"
#include "support/roots.h"

namespace orvex::context {
namespace {

namespace fs = std::filesystem;

class AgentHomeTest : public ::testing::Test {
 protected:
  // A home whose skills folder holds every built-in skill, as the home writer leaves it before
  // it applies the context.
  fs::path home_skills() {
    const fs::path skills = roots.root() / "codex/homes/s1/skills";
    for (const skills::BundledSkill& row : skills::catalogue()) {
      test::spit(skills / std::string(row.id) / "SKILL.md", row.content);
      // A second file beside SKILL.md lets a test tell a rewritten SKILL.md from a replaced
      // folder.
      test::spit(skills / std::string(row.id) / "references/notes.md", "notes");
    }
    return skills;
  }

  // gtest builds a new fixture object for each test, so one test's roots are not handed to the
  // next.
  test::TempRoots roots;
};

TEST_F(AgentHomeTest, WithoutSettingsTheHomeKeepsWhatTheWriterPutThere) {
  const fs::path skills = home_skills();
  const AgentHomeContext ctx = agent_home_context();
  EXPECT_EQ(ctx.agents_md, snapshot("/nowhere").forgeway_agents.content);
  EXPECT_TRUE(ctx.agents_md.starts_with("# Forgeway collaboration context\n"));
  EXPECT_TRUE(ctx.bundled_tools);
  EXPECT_FALSE(ctx.cookbook_skill);
  apply_skills(ctx, skills);
  // Eight is the built-in set alone; an added cookbook skill would make it nine.
  EXPECT_EQ(test::names_in(skills).size(), 8u);
  EXPECT_EQ(test::slurp(skills / "use-orvex-visuals/SKILL.md"), *skills::bundled_skill_content("use-orvex-visuals"));
}

TEST_F(AgentHomeTest, SwitchesReplacementsAndTheCookbookReachTheHome) {
  const fs::path checkout = roots.root() / "cookbooks/0123";
  fs::create_directories(checkout);
  ContextSettings s;
  s.skill_enabled["use-orvex-visuals"] = false;        // consulted: its folder goes
  s.skill_enabled["use-orvex-session"] = false;        // not consulted: its folder stays
  s.skill_overrides["use-orvex-containers"] = "mine";  // consulted: written over the built-in text
  s.skill_overrides["use-orvex-plugins"] = "ignored";  // not consulted
  // An empty text still counts as a replacement, not as "no override".
  s.skill_overrides["run-live-container-evals"] = "";
  s.skill_enabled["author-orvex-diagrams"] = false;
  // Switch and replacement disagree here: off wins, and the folder goes.
  s.skill_overrides["author-orvex-diagrams"] = "not written while off";
  s.mcp_group_enabled["bundled"] = false;
  s.cookbooks.enabled = true;
  s.cookbooks.installed = true;
  s.cookbooks.phase = "ready";
  s.cookbooks.pin = "0123";
  s.cookbooks.path = checkout.string();
  save(s);

  fs::path skills = home_skills();
  // With its folder gone, the override can only land if apply_skills creates the folder again.
  fs::remove_all(skills / "run-live-container-evals");
  const AgentHomeContext ctx = agent_home_context();
  EXPECT_FALSE(ctx.bundled_tools);
  apply_skills(ctx, skills);

  EXPECT_FALSE(fs::exists(skills / "use-orvex-visuals"));
  EXPECT_FALSE(fs::exists(skills / "author-orvex-diagrams"));
  EXPECT_TRUE(fs::exists(skills / "use-orvex-session/SKILL.md"));
  EXPECT_EQ(test::slurp(skills / "use-orvex-containers/SKILL.md"), "mine");
  EXPECT_EQ(test::slurp(skills / "use-orvex-containers/references/notes.md"), "notes");
  EXPECT_EQ(test::slurp(skills / "use-orvex-plugins/SKILL.md"), *skills::bundled_skill_content("use-orvex-plugins"));
  // Existence is checked on its own because the expected text is empty.
  EXPECT_TRUE(fs::exists(skills / "run-live-container-evals/SKILL.md"));
  EXPECT_EQ(test::slurp(skills / "run-live-container-evals/SKILL.md"), "");
  EXPECT_EQ(test::slurp(skills / "use-orvex-cookbooks/SKILL.md"), *cookbook_skill(s.cookbooks));

  // Once the cookbook is no longer offered, the skill written earlier stays where it is.
  s.cookbooks.enabled = false;
  save(s);
  // The folder is not refilled, so this second pass also meets skills that the first one already
  // removed.
  apply_skills(agent_home_context(), skills);
  EXPECT_TRUE(fs::exists(skills / "use-orvex-cookbooks/SKILL.md"));
}

}  // namespace
}  // namespace orvex::context
