// The skill files an agent home carries besides the SKILL.md texts of the agent context: the
// reference files of the built-in skills and the time-dynamic explainer skill, which exists
// only in agent homes. Each file is a path below the home's skills folder and its text.
#pragma once

#include <span>
#include <string_view>

namespace orvex::codex::home {

struct SkillFile {
  std::string_view path;  ///< below skills/, such as "use-orvex-visuals/references/visual-recipes.md"
  std::string_view text;
};

/// The built-in skills in the order they are written.
std::span<const std::string_view> builtin_skill_ids();

/// The files each built-in skill carries besides the SKILL.md of the agent context, and the
/// whole time-dynamic explainer skill, in the order they are written.
std::span<const SkillFile> home_skill_files();

}  // namespace orvex::codex::home
