#include "context/snapshot.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "context/io_failure.h"
#include "context/texts.h"
#include "core/app_error.h"
#include "core/error.h"
#include "core/files.h"
#include "core/ids.h"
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
    // A folder or a FIFO holds no text to show, and no file to write in its place.
    if (failure && failure->not_a_file) {
      return {std::string(kAgentsNotAFile), std::nullopt, fmt::format("AGENTS.md is {}; it is not written", failure->reason)};
    }
    if (failure && failure->reason.starts_with("larger than")) {
      return {std::string(kAgentsTooLarge), std::nullopt, std::string(kAgentsTooLargeRefusal)};
    }
    const std::string reason = failure ? failure->reason : e.message();
    return {std::string(kAgentsUnreadable), std::nullopt, fmt::format("{}: {}", kAgentsUnreadableRefusal, reason)};
  }
}

void put_back_left_aside(const EntryInside& entry);

ContextFile workspace_agents(std::string_view workspace) {
  ContextFile file;
  const std::filesystem::path path = std::filesystem::path(workspace) / kAgentsName;
  file.path = path.string();
  // A repository (or the agent) may make AGENTS.md a link: it is followed only within the
  // workspace, so that no file elsewhere is shown as the workspace's.
  AgentsRead read;
  try {
    const EntryInside entry = resolve_entry_inside(std::filesystem::path(workspace), kAgentsName);
    put_back_left_aside(entry);
    read = read_agents(entry, path);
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

// The text at `name` in `folder`, when it is a regular file this view could have shown: the one
// thing a file that came out of a swap is compared with.
std::optional<std::string> shown_text_at(int folder, const std::string& name, const std::filesystem::path& shown) {
  try {
    std::optional<OpenedFile> opened = open_outside_file_at_if_exists(folder, name, shown, kMaxWorkspaceAgentsBytes);
    if (!opened) return std::nullopt;
    std::string text = read_opened_file(*opened, shown, kMaxWorkspaceAgentsBytes);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
  } catch (const Error&) {
    // A link, a folder, a FIFO, a file too large: nothing the view was shown.
    return std::nullopt;
  }
}

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_at(int folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return Identity{info.st_dev, info.st_ino};
}

[[noreturn]] void fail_swap(std::string_view what, const std::filesystem::path& shown, int error) {
  throw Error(fmt::format("failed to {} {}: {}", what, shown.string(), errno_text(error)));
}

// The aside names of the saves of this process whose aside file may stand alone for a moment:
// never taken for one a save left behind.
std::mutex& asides_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<std::string>& asides_in_flight() {
  static std::set<std::string> names;
  return names;
}

constexpr std::string_view kAsideInfix = ".aside-";

// Whether a failed link says the file system has no hard links (exFAT answers EPERM, some FUSE
// mounts EOPNOTSUPP).
bool links_unsupported(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS; }

// Whether a second name of `spare` can be made beside it: found by making one, and removing it.
bool links_work(int folder, const std::string& spare, const std::string& probe, const std::filesystem::path& shown) {
  if (::linkat(folder, spare.c_str(), folder, probe.c_str(), 0) == 0) {
    ::unlinkat(folder, probe.c_str(), 0);
    return true;
  }
  if (links_unsupported(errno)) return false;
  fail_swap("write", shown, errno);
}

/// Where the file system can neither swap nor link: what is in place is compared with `base`
/// and, when it holds that, the new text renamed over it at once. Between the two lies only a
/// read of at most 1 MiB, so a text another program renames into place in that moment is the
/// one thing that can be replaced unseen; nothing is ever missing.
void replace_by_compare_then_rename(int folder, const std::string& name, const std::string& spare,
                                    std::string_view base, const std::filesystem::path& shown) {
  struct stat info {};
  const bool present = ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  if (!present && errno != ENOENT) fail_swap("replace", shown, errno);
  const std::optional<std::string> current = present ? shown_text_at(folder, name, shown) : std::string();
  if (!current || *current != base) detail::throw_io(std::string(kAgentsChangedRefusal));
  if (::renameat(folder, spare.c_str(), folder, name.c_str()) != 0) fail_swap("replace", shown, errno);
  if (::fsync(folder) != 0 && errno != EINVAL) fail_swap("sync the folder of", shown, errno);
}

/// Where the folder's file system cannot swap two names in one step (renameat2 answers EINVAL
/// on NFS, CIFS and FUSE mounts): whatever is in place is moved aside (one rename) and compared
/// with `base` there, and the new text (already written and synced at `spare`) goes in by a
/// link, which fails when anything was put in place meanwhile. A text another program renames
/// into place is so either the one moved aside and compared (put back when it differs), or one
/// that keeps its place; nothing is replaced unseen. For that moment the entry is missing; the
/// text moved aside is removed only once another stands in place, and a save that ends before
/// (its process killed) leaves it for the next read to put back. A file system without links
/// gets replace_by_compare_then_rename instead.
void replace_by_moving_aside(int folder, const std::string& name, const std::string& spare, std::string_view base,
                             const std::filesystem::path& shown) {
  static std::atomic<std::uint64_t> counter{0};
  const std::string aside =
      fmt::format(".{}{}{}-{}-{}", name, kAsideInfix, ::getpid(), counter++, random_hex(6));
  if (!links_work(folder, spare, aside, shown)) return replace_by_compare_then_rename(folder, name, spare, base, shown);
  {
    std::lock_guard lock(asides_mutex());
    asides_in_flight().insert(aside);
  }
  struct InFlight {
    const std::string& name;
    ~InFlight() {
      std::lock_guard lock(asides_mutex());
      asides_in_flight().erase(name);
    }
  } in_flight{aside};
  // Puts `from` in place only where nothing is; false when something is. A link that fails for
  // any other reason leaves `from` where it is.
  auto link_in = [&](const std::string& from) -> std::optional<int> {
    if (::linkat(folder, from.c_str(), folder, name.c_str(), 0) == 0) return std::nullopt;
    return errno;
  };
  // The text moved aside goes back where nothing stands; it is removed only where something does.
  auto put_back = [&] {
    const std::optional<int> failed = link_in(aside);
    if (!failed || *failed == EEXIST) {
      ::unlinkat(folder, aside.c_str(), 0);
      return;
    }
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      ::renameat(folder, aside.c_str(), folder, name.c_str());
    }
  };
  if (::renameat(folder, name.c_str(), folder, aside.c_str()) != 0) {
    if (errno != ENOENT) fail_swap("replace", shown, errno);
    // Nothing in place stands for the empty text.
    if (!base.empty()) detail::throw_io(std::string(kAgentsChangedRefusal));
    const std::optional<int> failed = link_in(spare);
    if (failed && *failed == EEXIST) detail::throw_io(std::string(kAgentsChangedRefusal));
    if (failed) fail_swap("write", shown, *failed);
    return;
  }
  const std::optional<std::string> moved = shown_text_at(folder, aside, shown);
  if (!moved || *moved != base) {
    // Someone wrote the entry since it was read: their text goes back in place, unless a newer
    // one was put there meanwhile, which stays.
    put_back();
    detail::throw_io(std::string(kAgentsChangedRefusal));
  }
  // A text put in place since the move stays; this one is not written then.
  if (const std::optional<int> failed = link_in(spare)) {
    put_back();
    if (*failed == EEXIST) detail::throw_io(std::string(kAgentsChangedRefusal));
    fail_swap("write", shown, *failed);
  }
  ::unlinkat(folder, aside.c_str(), 0);
  if (::fsync(folder) != 0 && errno != EINVAL) fail_swap("sync the folder of", shown, errno);
}

// The pid in an aside name of `name` (".{name}.aside-{pid}-..."), when it is one.
std::optional<pid_t> aside_pid(const std::string& entry, const std::string& name) {
  const std::string prefix = "." + name + std::string(kAsideInfix);
  if (!entry.starts_with(prefix)) return std::nullopt;
  const std::size_t dash = entry.find('-', prefix.size());
  if (dash == std::string::npos || dash == prefix.size()) return std::nullopt;
  pid_t pid = 0;
  for (std::size_t at = prefix.size(); at < dash; ++at) {
    if (entry[at] < '0' || entry[at] > '9' || pid > 100'000'000) return std::nullopt;
    pid = pid * 10 + (entry[at] - '0');
  }
  return pid;
}

/// Where the entry is missing and a save that ended between its moving aside and its link left
/// the text aside, that text goes back in place (the latest of them, should there be several).
/// An aside file of a save still under way (in this process, or in one that lives) is left.
void put_back_left_aside(const EntryInside& entry) {
  const int folder = entry.folder.get();
  struct stat info {};
  if (::fstatat(folder, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return;
  std::vector<std::string> names;
  try {
    names = names_in_folder(folder);
  } catch (const Error&) {
    return;
  }
  std::optional<std::string> latest;
  timespec latest_time{};
  for (const std::string& candidate : names) {
    const std::optional<pid_t> pid = aside_pid(candidate, entry.name);
    if (!pid) continue;
    if (*pid == ::getpid()) {
      std::lock_guard lock(asides_mutex());
      if (asides_in_flight().contains(candidate)) continue;
    } else if (*pid > 0 && (::kill(*pid, 0) == 0 || errno == EPERM)) {
      continue;
    }
    struct stat aside {};
    if (::fstatat(folder, candidate.c_str(), &aside, AT_SYMLINK_NOFOLLOW) != 0 || not_a_file_of_ours(aside)) continue;
    if (!latest || aside.st_mtim.tv_sec > latest_time.tv_sec ||
        (aside.st_mtim.tv_sec == latest_time.tv_sec && aside.st_mtim.tv_nsec > latest_time.tv_nsec)) {
      latest = candidate;
      latest_time = aside.st_mtim;
    }
  }
  if (!latest) return;
  // Only where nothing stands meanwhile: a link where the file system has them, else a rename
  // right after the look.
  if (::linkat(folder, latest->c_str(), folder, entry.name.c_str(), 0) == 0) {
    ::unlinkat(folder, latest->c_str(), 0);
  } else if (links_unsupported(errno) &&
             (::fstatat(folder, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)) {
    ::renameat(folder, latest->c_str(), folder, entry.name.c_str());
  }
}

/// Replaces the entry with `content` only while it holds `base` (a missing entry holds the empty
/// text), leaving no moment in which a text someone else writes there could be replaced unseen:
/// the new text is written beside the entry and swapped with it in one step (renameat2 with
/// RENAME_EXCHANGE), and what came out is compared with `base`. When it differs it goes back in
/// place (unless a newer text was put there since, which then stays) and the update is refused.
/// A file system that cannot swap gets replace_by_moving_aside.
void replace_entry_holding(const EntryInside& entry, std::string_view content, std::string_view base,
                           const std::filesystem::path& shown) {
  static std::atomic<std::uint64_t> counter{0};
  const int folder = entry.folder.get();
  struct stat before {};
  const bool existed =
      ::fstatat(folder, entry.name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(before.st_mode);
  const unsigned mode = existed ? static_cast<unsigned>(before.st_mode & 07777) : 0666;
  std::string spare;
  UniqueFd fd;
  for (int attempt = 0; !fd; ++attempt) {
    spare = fmt::format(".{}.tmp-{}-{}-{}", entry.name, ::getpid(), counter++, random_hex(6));
    fd = UniqueFd(::openat(folder, spare.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
    if (!fd && (errno != EEXIST || attempt >= 8)) fail_swap("create a file beside", shown, errno);
  }
  // Whatever holds the spare name when this ends is removed: the new text when it was not put in
  // place, or the text it replaced.
  struct Spare {
    int folder;
    const std::string& name;
    ~Spare() { ::unlinkat(folder, name.c_str(), 0); }
  } remove_spare{folder, spare};
  for (std::size_t written = 0; written < content.size();) {
    const ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_swap("write", shown, errno);
    written += static_cast<std::size_t>(n);
  }
  // The umask may have narrowed the new file; an existing file keeps its bits.
  if (existed && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) fail_swap("set the mode of", shown, errno);
  if (::fsync(fd.get()) != 0) fail_swap("sync", shown, errno);
  struct stat own {};
  if (::fstat(fd.get(), &own) != 0) fail_swap("read back", shown, errno);
  const Identity ours{own.st_dev, own.st_ino};
  auto settle = [&] {
    // Some file systems cannot sync a folder and say so with EINVAL; the swap itself stands.
    if (::fsync(folder) != 0 && errno != EINVAL) fail_swap("sync the folder of", shown, errno);
  };
  const auto cannot_swap = [](int error) { return error == EINVAL || error == ENOSYS; };

  // Nothing there stands for the empty text: the new text then goes in only while nothing is.
  // Twice at most: an entry that comes and goes meanwhile is swapped with below.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (base.empty()) {
      if (::renameat2(folder, spare.c_str(), folder, entry.name.c_str(), RENAME_NOREPLACE) == 0) {
        settle();
        return;
      }
      if (cannot_swap(errno)) return replace_by_moving_aside(folder, entry.name, spare, base, shown);
      if (errno != EEXIST) fail_swap("write", shown, errno);
    }
    if (::renameat2(folder, spare.c_str(), folder, entry.name.c_str(), RENAME_EXCHANGE) == 0) break;
    if (cannot_swap(errno)) return replace_by_moving_aside(folder, entry.name, spare, base, shown);
    // The entry went away since it was read: a change, unless it held nothing.
    if (errno != ENOENT) fail_swap("replace", shown, errno);
    if (!base.empty() || attempt == 1) detail::throw_io(std::string(kAgentsChangedRefusal));
  }
  const std::optional<std::string> replaced = shown_text_at(folder, spare, shown);
  if (replaced && *replaced == base) {
    settle();
    return;
  }
  // Someone wrote the entry since it was read: their text goes back in place. A writer that
  // renames onto the entry meanwhile replaces it as it would have anyway, and its newer text stays.
  const std::optional<Identity> came_out = identity_at(folder, spare);
  for (int step = 0; step < 16; ++step) {
    const std::optional<Identity> placed = identity_at(folder, entry.name);
    const std::optional<Identity> beside = identity_at(folder, spare);
    if (placed != ours && placed != came_out) break;  // a newer text is in place: it stays
    if (placed == came_out && beside == ours) break;  // the text that came out is back
    if (::renameat2(folder, spare.c_str(), folder, entry.name.c_str(), RENAME_EXCHANGE) != 0) break;
  }
  settle();
  detail::throw_io(std::string(kAgentsChangedRefusal));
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
    put_back_left_aside(entry);
    // A file the view could not show is never replaced from it.
    const AgentsRead current = read_agents(entry, folder / kAgentsName);
    if (!current.refusal.empty()) detail::throw_io(current.refusal);
    // Nor one that changed since the text was read (the agent, an editor): that change would be
    // lost unseen. The comparison holds up to the moment the new text goes in.
    if (base && current.text.value_or("") != *base) detail::throw_io(std::string(kAgentsChangedRefusal));
    if (base) {
      replace_entry_holding(entry, content, *base, folder / kAgentsName);
    } else {
      replace_entry(entry, content, folder / kAgentsName);
    }
  } catch (const Error& e) {
    if (error_is<LeadsOutside>(e)) detail::throw_io(std::string(kAgentsOutsideRefusal));
    detail::throw_io(e.message());
  }
  return snapshot(workspace);
}

}  // namespace orvex::context
