// The catalogue of the eight built-in skills that ship inside the application: Markdown
// instruction files (SKILL.md) that the coding agent loads on demand. Each text opens with a
// front-matter block ("---", lines "key: value", "---") carrying `name` (equal to the id) and
// `description`. The texts are constants; everything here is safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::context::skills {

/// One row of the catalogue: the skill id and its full SKILL.md text.
struct BundledSkill {
  std::string_view id;
  std::string_view content;
};

/// One catalogue entry as the page lists it.
struct SkillHit {
  std::string id;
  std::string name;
  std::string description;

  bool operator==(const SkillHit&) const = default;
};

void to_json(nlohmann::ordered_json& j, const SkillHit& hit);

/// The eight built-in skills, in catalogue order (the order of every list of skills).
const std::vector<BundledSkill>& catalogue();

/// One SkillHit per catalogue row, in catalogue order: the front matter's name (the id when it
/// has none) and description ("" when it has none).
std::vector<SkillHit> list_skills();

/// The catalogue text of exactly this id (compared byte for byte), or nothing.
std::optional<std::string_view> bundled_skill_content(std::string_view id);

/// The value of `field` in the text's front matter: the first line starting with "field:",
/// without the prefix and trimmed. Nothing when the text has no front matter (it must start
/// with "---" and hold a later line starting with "---") or no such line.
std::optional<std::string> frontmatter_field(std::string_view text, std::string_view field);

}  // namespace orvex::context::skills
