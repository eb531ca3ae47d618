// The texts compiled into the application from src/context/texts: the collaboration context
// (FORGEWAY_AGENTS.md) and one SKILL.md per built-in skill (skills/<id>.md). Internal to the
// context area; the rest of the application reaches them through skills.h and snapshot.h.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace orvex::context::texts {

struct Text {
  std::string_view name;  ///< the file's path below texts/, such as "skills/use-orvex-visuals.md"
  std::string_view body;  ///< its bytes
};

/// Every text, in file-name order. Defined in the source generated at configuration time.
const std::vector<Text>& all();

/// The body of the text named `name`, or nothing.
inline std::optional<std::string_view> find(std::string_view name) {
  for (const Text& text : all()) {
    if (text.name == name) return text.body;
  }
  return std::nullopt;
}

}  // namespace orvex::context::texts
