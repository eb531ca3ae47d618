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
  std::string state;    ///< "bundled", "absent", "empty", "overriding", or one of the states below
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

/// The states of a workspace AGENTS.md that is there but is no text this view can edit: over
/// 1 MiB, not UTF-8, unreadable (no permission, say), or no regular file at all. It shows without content and not
/// editable, and an update refuses it with the message beside the state, so that saving here
/// never replaces a file the user was never shown.
inline constexpr std::string_view kAgentsTooLarge = "too_large";
inline constexpr std::string_view kAgentsTooLargeRefusal = "AGENTS.md is larger than 1 MiB; it is not written";
inline constexpr std::string_view kAgentsNotUtf8 = "not_utf8";
inline constexpr std::string_view kAgentsNotUtf8Refusal = "AGENTS.md is not UTF-8 text; it is not written";
inline constexpr std::string_view kAgentsUnreadable = "unreadable";
/// Something that is no regular file (a folder, a FIFO): refused with "AGENTS.md is not a
/// regular file (a FIFO); it is not written".
inline constexpr std::string_view kAgentsNotAFile = "not_a_file";
/// Followed by ": {the system's reason}".
inline constexpr std::string_view kAgentsUnreadableRefusal = "AGENTS.md cannot be read, so it is not written";
/// An update made from a text the file no longer holds (the agent or an editor changed it).
inline constexpr std::string_view kAgentsChangedRefusal =
    "AGENTS.md changed since it was read (the agent or another program wrote it); it is not written";

/// The built-in collaboration context, byte for byte the AGENTS.md of every agent home.
std::string_view collaboration_context();

/// The version the collaboration context ships with.
inline constexpr std::string_view kCollaborationContextVersion = "0.4.0";

/// Checks a workspace folder named by the page: it must be an absolute path. Throws the AppError
/// "invalid_argument" otherwise, before anything is read or written.
void require_workspace(std::string_view workspace);

/// The snapshot for `workspace`. Never fails: unreadable settings show the defaults; a missing
/// AGENTS.md shows as "absent"; one that links out of the workspace as "outside"; one that
/// cannot be shown as text (something that is no regular file among them) in the states above.
/// Links are followed only within the workspace (core/files.h's resolve_entry_inside).
ContextSnapshot snapshot(std::string_view workspace);

/// Writes `content` as the workspace's AGENTS.md (creating the workspace folder and its parents
/// when missing) and returns the new snapshot. A link within the workspace stays and its target
/// gets the content; one that leads out, or a file in one of the states above, is refused with
/// the AppError "io" and that state's refusal, and nothing is written. A failure to create or write is the AppError "io" with the system's
/// error text. With `base`, the text the caller read (a missing file reads as ""), a file that
/// holds anything else now is refused the same way ("AGENTS.md changed since it was read; …"),
/// also where the folder's file system cannot swap two files in one step.
/// The settings are not touched.
ContextSnapshot context_workspace_agents_update(std::string_view workspace, std::string_view content,
                                                std::optional<std::string_view> base = std::nullopt);

}  // namespace orvex::context
