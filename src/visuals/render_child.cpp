#include "visuals/render_child.h"

#include <cstdlib>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>

#include "core/error.h"
#include "core/files.h"
#include "core/process.h"
#include "core/report.h"
#include "core/text.h"
#include "visuals/diagram_kind.h"
#include "visuals/mermaid_render.h"

namespace orvex::visuals::mermaid {
namespace {

namespace fs = std::filesystem;

// The path with links resolved, or nullopt when that fails.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

[[noreturn]] void refuse_path() { throw Error("mermaid render paths must stay under the process temp directory"); }

// The source, read no further than one byte past the limit: a huge input is refused without
// being held in memory. Only a regular file is read: a FIFO or a device could block the child
// until it is killed, so anything else is refused before it is opened, and the opening itself
// does not wait (should the path be swapped for a FIFO in between, the second look refuses it).
std::string read_source(const fs::path& path) {
  auto refuse_unless_regular = [&](int status, const struct stat& info) {
    if (status != 0) throw Error("failed to read " + path.string() + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode)) throw Error(path.string() + " is not a regular file");
  };
  struct stat info {};
  refuse_unless_regular(::stat(path.c_str(), &info), info);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw Error("failed to read " + path.string() + ": " + std::strerror(errno));
  refuse_unless_regular(::fstat(fd.get(), &info), info);
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Error("failed to read " + path.string() + ": " + std::strerror(errno));
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > kMaxSourceBytes) {
      bool sized = ::fstat(fd.get(), &info) == 0;
      throw Error("mermaid source exceeds " + std::to_string(kMaxSourceBytes) + " bytes (got " +
                  (sized ? std::to_string(info.st_size) : "more") + ")");
    }
  }
}

// Writes the drawing to `output`, which lies under the temporary directory, without following
// a link anywhere below that directory: each folder is opened (or made) with O_NOFOLLOW from
// the resolved temporary directory down, and the file is made in the last one and renamed over
// the output's name, so a link planted on the way can neither redirect nor receive the write.
void write_output(const fs::path& output, std::string_view svg) {
  const fs::path temp = temp_directory();
  std::optional<fs::path> root = resolved(temp);
  if (!root) refuse_path();
  const fs::path target = output.lexically_normal();
  fs::path inside;
  for (const fs::path& base : {temp.lexically_normal(), *root}) {
    fs::path relative = target.lexically_relative(base);
    if (!relative.empty() && relative != "." && *relative.begin() != "..") {
      inside = relative;
      break;
    }
  }
  if (inside.empty() || !inside.has_filename()) refuse_path();

  UniqueFd folder(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) throw Error(root->string() + ": " + std::strerror(errno));
  for (const fs::path& part : inside.parent_path()) {
    const std::string name = part.string();
    if (::mkdirat(folder.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
      throw Error(name + ": " + std::strerror(errno));
    }
    UniqueFd next(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int error = errno;
      struct stat info {};
      if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        throw Error("mermaid render output must not pass through a link");
      }
      throw Error(name + ": " + std::strerror(error));
    }
    folder = std::move(next);
  }

  const std::string name = inside.filename().string();
  const std::string staging = "." + name + ".tmp-" + std::to_string(::getpid());
  UniqueFd file(::openat(folder.get(), staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         kDefaultFileMode));
  if (!file) throw Error(staging + ": " + std::strerror(errno));
  try {
    write_all(file.get(), svg);
    if (::fsync(file.get()) != 0) throw os_error(errno);
    if (::renameat(folder.get(), staging.c_str(), folder.get(), name.c_str()) != 0) throw os_error(errno);
  } catch (...) {
    ::unlinkat(folder.get(), staging.c_str(), 0);
    throw;
  }
}

// The memory the child may allocate for its drawing, in MiB: the setting when it is a whole
// number from 1 up, else the default.
std::size_t memory_budget_mib() {
  const char* value = std::getenv(kChildMemoryVariable);
  std::size_t mib = 0;
  if (value != nullptr) {
    const std::string_view text(value);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mib);
    if (ec != std::errc() || end != text.data() + text.size()) mib = 0;
  }
  return mib > 0 && mib <= (std::size_t{1} << 20) ? mib : kChildMemoryLimitMiB;
}

// The bytes of private writable memory (heap, anonymous maps) this process holds: what the data
// limit counts. Libraries reserve some at start, which is no part of a drawing's cost.
std::optional<std::size_t> data_bytes_in_use() {
  std::optional<std::string> status;
  try {
    status = read_file_if_exists("/proc/self/status");
  } catch (const Error&) {
  }
  if (!status) return std::nullopt;
  const std::size_t at = status->find("\nVmData:");
  if (at == std::string::npos) return std::nullopt;
  const std::string_view rest = trim(std::string_view(*status).substr(at + 8, 32));
  std::size_t kib = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return kib * 1024;
}

// Bounds what the drawing may allocate, beyond what the process holds now, to `budget` bytes:
// an allocation past it fails (std::bad_alloc) instead of taking the machine's memory. A tighter
// limit the child was started with stays.
void bound_memory(std::size_t budget) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_DATA, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(data_bytes_in_use().value_or(0) + budget);
  limit.rlim_cur = std::min(wanted, limit.rlim_cur);
  ::setrlimit(RLIMIT_DATA, &limit);
}

}  // namespace

fs::path temp_directory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path("/tmp");
}

bool hidden_mode_requested(const std::vector<std::string>& args) {
  return !args.empty() && args.front() == kHiddenModeArgument;
}

void assert_temp_path(const fs::path& path) {
  const fs::path temp = temp_directory();
  std::optional<fs::path> root = resolved(temp);
  std::optional<fs::path> target;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    target = resolved(path);
  } else if (path.has_parent_path()) {
    if (std::optional<fs::path> parent = resolved(path.parent_path())) target = *parent / path.filename();
  }
  bool inside = root && target ? path_is_within(*root, *target)
                               : path_is_within(temp.lexically_normal(), path.lexically_normal());
  if (!inside) throw Error("mermaid render paths must stay under the process temp directory");
}

void run_render_request(const std::vector<std::string>& args) {
  std::optional<std::string> input;
  std::optional<std::string> output;
  std::string format = "svg";
  bool dark = false;
  for (size_t i = 1; i < args.size();) {
    const std::string& flag = args[i];
    const bool has_value = i + 1 < args.size();
    if (flag == "--size") {
      i += has_value ? 2 : 1;
      continue;
    }
    if (flag != "--input" && flag != "--output" && flag != "--format" && flag != "--theme") {
      throw Error("unknown mermaid render flag: " + flag);
    }
    if (!has_value) throw Error("missing " + flag);
    const std::string& value = args[i + 1];
    if (flag == "--input") input = value;
    if (flag == "--output") output = value;
    if (flag == "--format") format = value;
    if (flag == "--theme") dark = equals_ignore_ascii_case(value, "dark");
    i += 2;
  }
  if (!input) throw Error("require --input");
  if (!output) throw Error("require --output");
  assert_temp_path(*input);
  assert_temp_path(*output);
  if (format != "svg") throw Error("Vurl renderer emits svg only (requested " + format + ")");

  std::string source = with_context("read mermaid source", [&] {
    std::string text = read_source(*input);
    if (!is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
    return text;
  });
  RenderedDiagram drawing = render_svg(source, dark);
  with_context("write mermaid svg", [&] { write_output(*output, drawing.svg); });
}

int run_hidden_mode(const std::vector<std::string>& args) {
  const std::size_t budget = memory_budget_mib();
  bound_memory(budget << 20);
  std::string failure;
  try {
    run_render_request(args);
    return 0;
  } catch (const std::bad_alloc&) {
    failure = std::string(kOutOfMemoryRefusal);
  } catch (...) {
    failure = to_error(std::current_exception()).chain();
  }
  // What was allocated is given back by now, so the line can be written.
  if (failure == kOutOfMemoryRefusal) failure += " (it may use " + std::to_string(budget) + " MiB)";
  write_stderr_line(std::string(kChildFailurePrefix) + failure);
  return 1;
}

}  // namespace orvex::visuals::mermaid
