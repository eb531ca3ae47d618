// The context snapshot: everything the page's context view shows, rebuilt from disk for one
// workspace on every call (the settings file once, the workspace's AGENTS.md once). Every context
// and cookbook command answers with it, so the page replaces its whole view with each reply.
// The settings are per user; the workspace only selects which AGENTS.md is shown and written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/context_skills.h"
#include "context/settings.h"
#include "context/tool_groups.h"

namespace orvex::context {

/// One context document as the page shows it.
struct ContextFile {
  std::string path;     ///< where it lives, as shown to the user
  std::string content;  ///< its full text
  std::string state;    ///< "bundled", "absent", "empty", "overriding" or "outside" (below)
  bool editable = false;
  std::optional<std::string> version;  ///< of a built-in document; null for workspace files

  bool operator==(const ContextFile&) const = default;
};

struct ContextSnapshot {
  ContextFile forgeway_agents;   ///< the built-in collaboration context
  ContextFile workspace_agents;  ///< the workspace's AGENTS.md
  CookbookContext cookbooks;
  std::vector<ContextSkill> skills;
  std::vector<McpContextGroup> mcp_groups;
};

void to_json(nlohmann::ordered_json& j, const ContextFile& file);
void to_json(nlohmann::ordered_json& j, const ContextSnapshot& snapshot);

/// The state of a workspace AGENTS.md that is a symbolic link leading out of the workspace (to
/// a file elsewhere, through "..", or through a link in its way): it is neither read nor
/// written, and shows without content and not editable.
inline constexpr std::string_view kAgentsOutside = "outside";
/// The message that refuses to write such an AGENTS.md.
inline constexpr std::string_view kAgentsOutsideRefusal =
    "AGENTS.md is a link to a file outside the workspace; it is not written";

/// The built-in collaboration context, byte for byte the AGENTS.md of every agent home.
std::string_view collaboration_context();

/// The version the collaboration context ships with.
inline constexpr std::string_view kCollaborationContextVersion = "0.4.0";

/// Checks a workspace folder named by the page: it must be an absolute path. Throws the AppError
/// "invalid_argument" otherwise, before anything is read or written.
void require_workspace(std::string_view workspace);

/// The snapshot for `workspace`. Never fails: unreadable settings show the defaults, an
/// unreadable AGENTS.md shows as "absent", and one that links out of the workspace as "outside".
/// Links are followed only within the workspace (core/files.h's resolve_entry_inside).
ContextSnapshot snapshot(std::string_view workspace);

/// Writes `content` as the workspace's AGENTS.md (creating the workspace folder and its parents
/// when missing) and returns the new snapshot. A link within the workspace stays and its target
/// gets the content; one that leads out is refused with the AppError "io" kAgentsOutsideRefusal,
/// and nothing is written. A failure to create or write is the AppError "io" with the system's
/// error text. The settings are not touched.
ContextSnapshot context_workspace_agents_update(std::string_view workspace, std::string_view content);

}  // namespace orvex::context
