/*
 * Builds the list of built-in skills from embedded texts and answers lookups on it. The first call
 * to reach the catalogue loads every row, and later calls share that one vector. Listing parses
 * each row's front matter anew, while a content lookup returns a view of the stored text without
 * copying it.
 */
#include "context/skills.h"

#include <stdexcept>

#include "context/texts.h"
#include "core/text.h"

namespace orvex::context::skills {

namespace {

// Catalogue order; each id's text is texts/skills/<id>.md.
constexpr std::string_view kCatalogueIds[] = {
    "use-orvex-containers",  "use-orvex-visuals",     "use-orvex-optimizers",     "use-orvex-plugins",
    "use-orvex-session",     "use-orvex-diagnostics", "run-live-container-evals", "author-orvex-diagrams",
};

std::vector<BundledSkill> build_catalogue() {
  std::vector<BundledSkill> rows;
  for (std::string_view id : kCatalogueIds) {
    std::optional<std::string_view> body = texts::find("skills/" + std::string(id) + ".md");
    if (!body) throw std::logic_error("the built-in skill text of " + std::string(id) + " is missing");
    rows.push_back(BundledSkill{id, *body});
  }
  return rows;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const SkillHit& hit) {
  j = nlohmann::ordered_json::object();
  j["id"] = hit.id;
  j["name"] = hit.name;
  j["description"] = hit.description;
}

const std::vector<BundledSkill>& catalogue() {
  // Initialised once even when threads race here. If the build throws, the next call tries again.
  static const std::vector<BundledSkill> rows = build_catalogue();
  return rows;
}

std::vector<SkillHit> list_skills() {
  std::vector<SkillHit> hits;
  for (const BundledSkill& row : catalogue()) {
    // The fallbacks cover only an absent field: a bare "name:" line gives an empty name, not the
    // id.
    hits.push_back(SkillHit{std::string(row.id), frontmatter_field(row.content, "name").value_or(std::string(row.id)),
                            frontmatter_field(row.content, "description").value_or("")});
  }
  return hits;
}

std::optional<std::string_view> bundled_skill_content(std::string_view id) {
  for (const BundledSkill& row : catalogue()) {
    if (row.id == id) return row.content;
  }
  return std::nullopt;
}

std::optional<std::string> frontmatter_field(std::string_view text, std::string_view field) {
  if (!text.starts_with("---")) return std::nullopt;
  std::string_view rest = text.substr(3);
  if (rest.starts_with('\n')) rest.remove_prefix(1);
  const std::size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view block = rest.substr(0, close);

  // The colon keeps a search for "name" from matching a line such as "names: x".
  const std::string prefix = std::string(field) + ":";
  while (true) {
    const std::size_t end = block.find('\n');
    // The block ends before the newline of the closing marker, so its last line finds no '\n';
    // substr with npos then takes the remainder, and that line is still tested before the loop
    // gives up.
    std::string_view line = block.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(prefix)) return std::string(trim(line.substr(prefix.size())));
    if (end == std::string_view::npos) return std::nullopt;
    block.remove_prefix(end + 1);
  }
}

}  // namespace orvex::context::skills
