/*
 * Derives skill state from a ContextSettings value and never writes it back. The overloads that
 * take only an id read the settings file on each call, while context_skills works from the one
 * value it is given, so the switches and texts in its list come from the same read. The cookbook
 * skill takes its own path: its state comes from the cookbook entry, not from the two skill maps.
 */
#include "context/context_skills.h"

#include <system_error>

#include "context/skills.h"
#include "core/json.h"

namespace orvex::context {

namespace {

constexpr std::string_view kCookbookSkillDescription =
    "Read the pinned public cookbook checkout without treating run residue or private overlays as recipes.";

bool cookbook_offered(const CookbookContext& cookbook) {
  return cookbook.enabled && cookbook.installed && cookbook.path.has_value();
}

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as no
// folder.
bool is_folder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ContextSkill& skill) {
  j = nlohmann::ordered_json::object();
  j["id"] = skill.id;
  j["name"] = skill.name;
  j["description"] = skill.description;
  j["source"] = skill.source;
  j["enabled"] = skill.enabled;
  j["editable"] = skill.editable;
  j["content"] = skill.content;
  j["path"] = json::or_null(skill.path);
}

bool skill_enabled(const ContextSettings& settings, std::string_view id) {
  if (id == kCookbookSkillId) {
    // cookbook_offered must come first: it proves that path holds a value before it is
    // dereferenced.
    return cookbook_offered(settings.cookbooks) && is_folder(*settings.cookbooks.path);
  }
  auto it = settings.skill_enabled.find(std::string(id));
  // With {"a": false} stored, "a" is off and an id without an entry is on.
  return it == settings.skill_enabled.end() || it->second;
}

bool skill_enabled(std::string_view id) { return skill_enabled(settings(), id); }

std::optional<std::string> skill_override(const ContextSettings& settings, std::string_view id) {
  auto it = settings.skill_overrides.find(std::string(id));
  if (it == settings.skill_overrides.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> skill_override(std::string_view id) { return skill_override(settings(), id); }

std::optional<std::string> cookbook_skill(const CookbookContext& cookbook) {
  if (!cookbook_offered(cookbook)) return std::nullopt;
  std::string text =
      "---\nname: use-orvex-cookbooks\ndescription: Use the digest-pinned public Orvex cookbook checkout.\n---\n\n"
      "The public cookbook pin is available read-only at `";
  text += *cookbook.path;
  text += "` (commit `";
  text += cookbook.pin.value_or("unknown");
  text +=
      "`). Read recipes and skills there when relevant. Never read or advertise `runs/`, infer a missing recipe, or "
      "treat private overlays as public.\n";
  return text;
}

std::filesystem::path skill_mirror_path(std::string_view id) {
  return context_folder() / "skills" / std::string(id) / "SKILL.md";
}

std::vector<ContextSkill> context_skills(const ContextSettings& settings) {
  std::vector<ContextSkill> out;
  for (const skills::SkillHit& hit : skills::list_skills()) {
    ContextSkill skill{hit.id, hit.name, hit.description};
    // An entry holding an empty text still counts as a replacement, so the bundled text is not
    // used.
    if (std::optional<std::string> replacement = skill_override(settings, hit.id)) {
      skill.source = "yours";
      skill.content = std::move(*replacement);
      skill.path = skill_mirror_path(hit.id).string();
    } else {
      skill.source = "bundled";
      // Dereferenced unchecked, so each id from list_skills must have bundled content.
      skill.content = std::string(*skills::bundled_skill_content(hit.id));
    }
    skill.enabled = skill_enabled(settings, hit.id);
    skill.editable = true;
    out.push_back(std::move(skill));
  }
  const CookbookContext& cookbook = settings.cookbooks;
  ContextSkill entry{std::string(kCookbookSkillId), std::string(kCookbookSkillId),
                     std::string(kCookbookSkillDescription)};
  entry.source = "cookbook";
  entry.editable = false;
  entry.enabled = skill_enabled(settings, kCookbookSkillId);
  // This looks only at the settings, so when the checkout folder has vanished the entry shows
  // enabled false but still carries its text.
  entry.content = cookbook_skill(cookbook).value_or("");
  entry.path = cookbook.path;
  out.push_back(std::move(entry));
  return out;
}

}  // namespace orvex::context
