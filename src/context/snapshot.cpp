#include "context/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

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

constexpr const char* kAgentsName = "AGENTS.md";

ContextFile workspace_agents(std::string_view workspace) {
  ContextFile file;
  const std::filesystem::path path = std::filesystem::path(workspace) / kAgentsName;
  file.path = path.string();
  file.editable = true;
  // A repository (or the agent) may make AGENTS.md a link: it is followed only within the
  // workspace, so that no file elsewhere is shown as the workspace's.
  std::optional<std::string> text;
  try {
    EntryInside entry = resolve_entry_inside(std::filesystem::path(workspace), kAgentsName);
    if (std::optional<OpenedFile> opened =
            open_outside_file_at_if_exists(entry.folder.get(), entry.name, path, kMaxWorkspaceAgentsBytes)) {
      text = read_opened_file(*opened, path, kMaxWorkspaceAgentsBytes);
    }
  } catch (const Error& e) {
    if (error_is<LeadsOutside>(e)) {
      file.state = std::string(kAgentsOutside);
      file.editable = false;
      return file;
    }
  }
  if (!text || !is_valid_utf8(*text)) {
    file.state = "absent";
    return file;
  }
  file.state = is_blank(*text) ? "empty" : "overriding";
  file.content = std::move(*text);
  return file;
}

/// Replaces the entry through its folder's descriptor, never following a link put in its place
/// meanwhile. An existing file keeps its permission bits; a new one gets 0666 less the umask.
void replace_entry(const EntryInside& entry, std::string_view content, const std::filesystem::path& shown) {
  struct stat before {};
  const bool existed = ::fstatat(entry.folder.get(), entry.name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISREG(before.st_mode);
  const unsigned mode = existed ? static_cast<unsigned>(before.st_mode & 07777) : 0666;
  write_file_atomic_at(
      entry.folder.get(), entry.name, [&](const FileSink& write) { write(content); }, mode & 0777, shown);
  if (!existed) return;
  // The umask may have narrowed the new file: its bits are put back through a descriptor of its
  // own, and only on the file just written (one name, no link).
  UniqueFd fd(
      ::openat(entry.folder.get(), entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat after {};
  if (!fd || ::fstat(fd.get(), &after) != 0 || not_a_file_of_ours(after)) return;
  if ((after.st_mode & 07777) != mode && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    throw Error(fmt::format("failed to set the mode of {}: {}", shown.string(), errno_text(errno)));
  }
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
  // Replaced whole, never truncated in place. A link within the workspace (to CLAUDE.md, say)
  // stays a link and its target gets the text; one that leads out is not written through.
  try {
    const EntryInside entry = resolve_entry_inside(folder, kAgentsName);
    replace_entry(entry, content, folder / kAgentsName);
  } catch (const Error& e) {
    if (error_is<LeadsOutside>(e)) detail::throw_io(std::string(kAgentsOutsideRefusal));
    detail::throw_io(e.message());
  }
  return snapshot(workspace);
}

}  // namespace orvex::context
