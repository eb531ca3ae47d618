/*
 * Agent context settings are first gathered into one plain value and later applied to a skills
 * folder on disk. agent_home_context() does the gathering and touches no home; apply_skills()
 * works from that value alone and does not look at the settings again.
 */
#include "context/agent_home.h"

#include <string_view>
#include <system_error>

#include "context/context_skills.h"
#include "context/io_failure.h"
#include "context/snapshot.h"
#include "context/tool_groups.h"
#include "core/error.h"
#include "core/files.h"

namespace orvex::context {

namespace {

// The built-in skills whose switches and replacement texts reach an agent home.
constexpr std::string_view kHomeSkills[] = {"use-orvex-containers", "use-orvex-visuals", "author-orvex-diagrams",
                                            "use-orvex-optimizers", "run-live-container-evals"};

void write_skill(const std::filesystem::path& folder, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw Error(detail::io_text(ec));
  write_file_atomic(folder / "SKILL.md", text);
}

}  // namespace

AgentHomeContext agent_home_context(const ContextSettings& settings) {
  AgentHomeContext out;
  out.agents_md = std::string(collaboration_context());
  for (std::string_view id : kHomeSkills) {
    // The replacement is recorded for a disabled skill too; apply_skills() tests enabled first, so
    // it then has no effect.
    out.skills.push_back(SkillPlacement{std::string(id), skill_enabled(settings, id), skill_override(settings, id)});
  }
  out.cookbook_skill = cookbook_skill(settings.cookbooks);
  out.bundled_tools = mcp_group_enabled(settings, "bundled");
  return out;
}

// settings() is called once, so all the answers come from the same state.
AgentHomeContext agent_home_context() { return agent_home_context(settings()); }

void apply_skills(const AgentHomeContext& context, const std::filesystem::path& skills_folder) {
  for (const SkillPlacement& skill : context.skills) {
    const std::filesystem::path folder = skills_folder / skill.id;
    if (!skill.enabled) {
      std::error_code ec;
      // A folder that does not exist is no error here, so applying the same context twice works.
      std::filesystem::remove_all(folder, ec);
      if (ec) throw Error(detail::io_text(ec));
    } else if (skill.replacement) {
      write_skill(folder, *skill.replacement);
    }
  }
  if (context.cookbook_skill) write_skill(skills_folder / std::string(kCookbookSkillId), *context.cookbook_skill);
}

}  // namespace orvex::context
