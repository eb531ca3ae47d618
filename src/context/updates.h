// The page's two changes to the skill and tool-group choices. Each is saved at once in the
// settings file and reaches an agent the next time its home is prepared; neither journals an
// event. Both check the workspace first and answer with its snapshot.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "context/snapshot.h"

namespace orvex::context {

/// Switches a built-in skill and, when `content` is given (the empty text included), makes it the
/// skill's replacement text and mirrors it to context/skills/<id>/SKILL.md. Without `content` an
/// earlier replacement stays. Fails with "unknown editable skill" for anything but the eight
/// catalogue ids, with the AppError "io" when the mirror cannot be written (nothing saved then),
/// or with the save's failure.
ContextSnapshot context_skill_update(std::string_view workspace, std::string_view skill_id, bool enabled,
                                     const std::optional<std::string>& content);

/// Switches the tool group "bundled", "productivity" or "development" (exact case); any other id
/// fails with "unknown MCP group" and writes nothing.
ContextSnapshot context_mcp_group_update(std::string_view workspace, std::string_view group_id, bool enabled);

}  // namespace orvex::context
