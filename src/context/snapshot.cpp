#include "context/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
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

/// What stands at the workspace's AGENTS.md, as far as showing and saving it go.
struct AgentsRead {
  std::string state;              ///< "absent", "overriding", "empty", or a state of snapshot.h
  std::optional<std::string> text;  ///< the text, for "overriding" and "empty"
  std::string refusal;            ///< why an update refuses it; empty where it may be written
};

/// Reads the entry without following a link. A file over the bound is told from one that cannot
/// be read by its size at the open, and by the read's own refusal when it grows meanwhile.
AgentsRead read_agents(const EntryInside& entry, const std::filesystem::path& path) {
  try {
    std::optional<OpenedFile> opened =
        open_outside_file_at_if_exists(entry.folder.get(), entry.name, path, std::numeric_limits<std::uint64_t>::max());
    if (!opened) return {"absent", std::nullopt, ""};
    if (opened->size > kMaxWorkspaceAgentsBytes) {
      return {std::string(kAgentsTooLarge), std::nullopt, std::string(kAgentsTooLargeRefusal)};
    }
    std::string text = read_opened_file(*opened, path, kMaxWorkspaceAgentsBytes);
    if (!is_valid_utf8(text)) return {std::string(kAgentsNotUtf8), std::nullopt, std::string(kAgentsNotUtf8Refusal)};
    std::string state = is_blank(text) ? "empty" : "overriding";
    return {std::move(state), std::move(text), ""};
  } catch (const Error& e) {
    const OutsideReadFailure* failure = e.find<OutsideReadFailure>();
    // A folder or a FIFO holds no file's contents: nothing of the user's is lost by a write.
    if (failure && failure->not_a_file) return {"absent", std::nullopt, ""};
    if (failure && failure->reason.starts_with("larger than")) {
      return {std::string(kAgentsTooLarge), std::nullopt, std::string(kAgentsTooLargeRefusal)};
    }
    const std::string reason = failure ? failure->reason : e.message();
    return {std::string(kAgentsUnreadable), std::nullopt, fmt::format("{}: {}", kAgentsUnreadableRefusal, reason)};
  }
}

ContextFile workspace_agents(std::string_view workspace) {
  ContextFile file;
  const std::filesystem::path path = std::filesystem::path(workspace) / kAgentsName;
  file.path = path.string();
  // A repository (or the agent) may make AGENTS.md a link: it is followed only within the
  // workspace, so that no file elsewhere is shown as the workspace's.
  AgentsRead read;
  try {
    read = read_agents(resolve_entry_inside(std::filesystem::path(workspace), kAgentsName), path);
  } catch (const Error& e) {
    if (error_is<LeadsOutside>(e)) {
      file.state = std::string(kAgentsOutside);
      return file;
    }
    // The folder is missing or cannot be walked: there is no file to show.
    read = {"absent", std::nullopt, ""};
  }
  file.state = std::move(read.state);
  file.editable = read.refusal.empty();
  if (read.text) file.content = std::move(*read.text);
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

ContextSnapshot context_workspace_agents_update(std::string_view workspace, std::string_view content,
                                                std::optional<std::string_view> base) {
  require_workspace(workspace);
  const std::filesystem::path folder(workspace);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) detail::throw_io(ec);
  // Replaced whole, never truncated in place. A link within the workspace (to CLAUDE.md, say)
  // stays a link and its target gets the text; one that leads out is not written through.
  try {
    const EntryInside entry = resolve_entry_inside(folder, kAgentsName);
    // A file the view could not show is never replaced from it.
    const AgentsRead current = read_agents(entry, folder / kAgentsName);
    if (!current.refusal.empty()) detail::throw_io(current.refusal);
    // Nor one that changed since the text was read (the agent, an editor): that change would be
    // lost unseen.
    if (base && current.text.value_or("") != *base) detail::throw_io(std::string(kAgentsChangedRefusal));
    replace_entry(entry, content, folder / kAgentsName);
  } catch (const Error& e) {
    if (error_is<LeadsOutside>(e)) detail::throw_io(std::string(kAgentsOutsideRefusal));
    detail::throw_io(e.message());
  }
  return snapshot(workspace);
}

}  // namespace orvex::context
