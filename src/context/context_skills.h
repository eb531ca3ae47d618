// The user's choices about skills: each built-in skill's switch and replacement text, and the
// cookbook skill, offered while a cookbook checkout is installed and enabled. These answer the
// agent home writer (see agent_home.h) and build the skill list the page shows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/settings.h"

namespace orvex::context {

/// The id of the skill built from the cookbook checkout.
inline constexpr std::string_view kCookbookSkillId = "use-orvex-cookbooks";

/// One skill as the page shows it.
struct ContextSkill {
  std::string id;
  std::string name;
  std::string description;
  std::string source;  ///< "bundled", "yours" (a replacement text) or "cookbook"
  bool enabled = true;
  bool editable = true;
  std::string content;  ///< the text in force
  std::optional<std::string> path;  ///< the mirror file of a replacement, or the cookbook checkout

  bool operator==(const ContextSkill&) const = default;
};

void to_json(nlohmann::ordered_json& j, const ContextSkill& skill);

/// Whether the skill is on. For the cookbook skill: the cookbook is enabled and installed and its
/// path is an existing folder. For any other id: its stored switch, true when it has none.
bool skill_enabled(const ContextSettings& settings, std::string_view id);
/// The same from the settings file as it is now.
bool skill_enabled(std::string_view id);

/// The user's replacement text of the skill, or nothing.
std::optional<std::string> skill_override(const ContextSettings& settings, std::string_view id);
std::optional<std::string> skill_override(std::string_view id);

/// The cookbook skill's SKILL.md text for this state when it is enabled, installed and has a
/// path; otherwise nothing. Does not look at the disk.
std::optional<std::string> cookbook_skill(const CookbookContext& cookbook);

/// Where a replacement text is mirrored: context/skills/<id>/SKILL.md in the state root.
std::filesystem::path skill_mirror_path(std::string_view id);

/// The eight built-in skills in catalogue order, then the cookbook skill.
std::vector<ContextSkill> context_skills(const ContextSettings& settings);

}  // namespace orvex::context
