// What an agent home takes from the agent context: the entry point of the agent home writer.
// The writer reads the context once per home with agent_home_context() and uses the one answer
// throughout, so a change made while a home is written applies to all of it or to none:
//
//   const context::AgentHomeContext ctx = context::agent_home_context();
//   write(home / "AGENTS.md", ctx.agents_md);
//   ... write the built-in skills into home / "skills" ...
//   context::apply_skills(ctx, home / "skills");     // switches, replacements, cookbook skill
//   if (ctx.bundled_tools) ... write the tool-server entries of config.toml ...
//
// The answers are the same as the single queries of context_skills.h and tool_groups.h give.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "context/settings.h"

namespace orvex::context {

/// One of the switchable skills whose folder the home writer keeps in step with the settings.
struct SkillPlacement {
  std::string id;
  bool enabled = true;                  ///< off: the skill's folder is removed from the home
  std::optional<std::string> replacement;  ///< on, with a text: written as the skill's SKILL.md
};

struct AgentHomeContext {
  /// The collaboration context, written as AGENTS.md.
  std::string agents_md;
  /// "use-orvex-containers", "use-orvex-visuals", "author-orvex-diagrams",
  /// "use-orvex-optimizers" and "run-live-container-evals", in this order. The switches of the
  /// other built-in skills are shown to the page but change nothing in a home.
  std::vector<SkillPlacement> skills;
  /// SKILL.md of "use-orvex-cookbooks" while the cookbook is installed and enabled.
  std::optional<std::string> cookbook_skill;
  /// The "bundled" tool group: when false the home lists no tool server at all.
  bool bundled_tools = true;
};

/// The context for `settings`.
AgentHomeContext agent_home_context(const ContextSettings& settings);
/// The context from the settings file as it is now. Never fails.
AgentHomeContext agent_home_context();

/// Brings a home's skills folder in step with `context`, after the built-in skills were written
/// there: for each placement in order, a disabled skill's folder is removed, an enabled one with
/// a replacement gets it as SKILL.md (its folder created), an enabled one without is left alone;
/// then the cookbook skill, when there is one, is written to use-orvex-cookbooks/SKILL.md (an
/// earlier one is left in place when there is none). Throws orvex::Error on an I/O failure; the
/// steps before it stay done.
void apply_skills(const AgentHomeContext& context, const std::filesystem::path& skills_folder);

}  // namespace orvex::context
