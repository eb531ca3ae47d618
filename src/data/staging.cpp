#include "data/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "core/error.h"
#include "core/files.h"
#include "core/ids.h"
#include "data/projection.h"

namespace orvex::data {

namespace {

// The file in a staging folder that marks it as a live writer's, holding the writer's pid.
constexpr const char* kOwnerMark = ".owner";

// A leftover whose writer cannot be told dead by its pid (it died before writing it, or the pid
// now names another process) is removed once it is this old.
constexpr std::chrono::hours kStagingGrace{1};

}  // namespace

StagingFolder::StagingFolder(const std::filesystem::path& root, std::string_view prefix) {
  std::error_code ec;
  with_context(root.string(), [&] { create_private_folders(root); });
  const std::filesystem::path absolute_root = std::filesystem::absolute(root, ec);
  if (ec) throw Error(ec.message() + ": " + root.string());
  std::filesystem::path mark;
  // A start-up sweep removes an empty folder that has no mark yet; the folder is then made anew.
  for (int attempt = 0; owner_ < 0; ++attempt) {
    std::filesystem::path folder = absolute_root / (std::string(prefix) + uuid_v4_simple());
    if (::mkdir(folder.c_str(), kPrivateFolderMode) != 0) throw Error(errno_text(errno) + ": " + folder.string());
    path_ = std::move(folder);
    mark = path_ / kOwnerMark;
    owner_ = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (owner_ < 0 && errno == ENOENT && attempt < 3) continue;
    break;
  }
  if (owner_ < 0) {
    int code = errno;
    std::filesystem::remove_all(path_, ec);
    throw Error(errno_text(code) + ": " + mark.string());
  }
  try {
    mark_owned(owner_);
  } catch (const Error& e) {
    ::close(owner_);
    std::filesystem::remove_all(path_, ec);
    throw Error(e.message() + ": " + mark.string());
  }
  std::string pid = std::to_string(::getpid());
  (void)!::write(owner_, pid.data(), pid.size());
}

StagingFolder::~StagingFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  ::close(owner_);
}

void remove_abandoned_staging(const std::filesystem::path& root) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_symlink(entry_ec) || !it->is_directory(entry_ec)) continue;
    std::filesystem::path mark = it->path() / kOwnerMark;
    bool abandoned = false;
    if (std::filesystem::exists(std::filesystem::symlink_status(mark, entry_ec))) {
      std::optional<long> pid;
      try {
        pid = std::stol(read_outside_file(mark, 32, Links::refuse));
      } catch (const std::exception&) {
        // No pid written yet: only the age can tell.
      }
      abandoned = left_by_dead_writer(mark, pid, kStagingGrace);
    } else if (::rmdir(it->path().c_str()) == 0) {
      // Empty and unmarked: a writer killed between making and marking it. A live writer in
      // that moment makes another; a folder that is not empty is never removed this way.
      continue;
    } else {
      // A writer killed before it marked the folder (or one from before marks existed).
      auto written = std::filesystem::last_write_time(it->path(), entry_ec);
      abandoned = !entry_ec && std::filesystem::file_time_type::clock::now() - written > kStagingGrace;
    }
    if (abandoned) std::filesystem::remove_all(it->path(), entry_ec);
  }
}

std::string tool_argument(const std::filesystem::path& path) {
  if (!path.native().starts_with('-')) return path.string();
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? (std::filesystem::path(".") / path).string() : absolute.string();
}

RunOutput run_trace_tool(const std::vector<std::string>& argv, const TraceToolSettings& tool) {
  SpawnOptions options;
  options.std_in = Stdio::null();
  RunOptions run;
  run.output_cap = kMaxToolOutputBytes + 1;
  return run_to_completion(argv, options, tool.timeout, run);
}

}  // namespace orvex::data
