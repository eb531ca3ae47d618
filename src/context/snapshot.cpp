#include "context/snapshot.h"

#include <system_error>

#include <fmt/format.h>

#include "config/file_io.h"
#include "context/io_failure.h"
#include "context/texts.h"
#include "core/app_error.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace orvex::context {

namespace {

// A workspace's AGENTS.md comes from the repository: far more than any instructions file holds
// shows as unreadable.
constexpr std::uint64_t kMaxWorkspaceAgentsBytes = 1 << 20;

ContextFile workspace_agents(std::string_view workspace) {
  ContextFile file;
  const std::filesystem::path path = std::filesystem::path(workspace) / "AGENTS.md";
  file.path = path.string();
  file.editable = true;
  std::optional<std::string> text;
  try {
    text = read_outside_file_if_exists(path, kMaxWorkspaceAgentsBytes);
  } catch (const Error&) {
  }
  if (!text || !is_valid_utf8(*text)) {
    file.state = "absent";
    return file;
  }
  file.state = is_blank(*text) ? "empty" : "overriding";
  file.content = std::move(*text);
  return file;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ContextFile& file) {
  j = nlohmann::ordered_json::object();
  j["path"] = file.path;
  j["content"] = file.content;
  j["state"] = file.state;
  j["editable"] = file.editable;
  j["version"] = json::or_null(file.version);
}

void to_json(nlohmann::ordered_json& j, const ContextSnapshot& snapshot) {
  j = nlohmann::ordered_json::object();
  j["forgewayAgents"] = snapshot.forgeway_agents;
  j["workspaceAgents"] = snapshot.workspace_agents;
  j["cookbooks"] = snapshot.cookbooks;
  j["skills"] = snapshot.skills;
  j["mcpGroups"] = snapshot.mcp_groups;
}

std::string_view collaboration_context() {
  static const std::string_view text = *texts::find("FORGEWAY_AGENTS.md");
  return text;
}

void require_workspace(std::string_view workspace) {
  if (workspace.empty() || !std::filesystem::path(workspace).is_absolute()) {
    throw AppError::coded(app_error_code::kInvalidArgument,
                          fmt::format("workspace must be an absolute folder path, got `{}`", workspace));
  }
}

ContextSnapshot snapshot(std::string_view workspace) {
  const ContextSettings current = settings();
  ContextSnapshot out;
  out.skills = context_skills(current);
  out.forgeway_agents = ContextFile{"bundled://FORGEWAY_AGENTS.md", std::string(collaboration_context()), "bundled",
                                    false, std::string(kCollaborationContextVersion)};
  out.workspace_agents = workspace_agents(workspace);
  out.cookbooks = current.cookbooks;
  out.mcp_groups = mcp_groups(current);
  return out;
}

ContextSnapshot context_workspace_agents_update(std::string_view workspace, std::string_view content) {
  require_workspace(workspace);
  const std::filesystem::path folder(workspace);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) detail::throw_io(ec);
  try {
    // Replaced whole, never truncated in place; a link the user made stays a link.
    config::replace_file(folder / "AGENTS.md", content);
  } catch (const Error& e) {
    detail::throw_io(e.message());
  }
  return snapshot(workspace);
}

}  // namespace orvex::context
