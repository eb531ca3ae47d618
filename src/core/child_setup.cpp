/*
 * Gathers what a child process needs and starts it with posix_spawn. The environment map is built
 * first, because the program lookup reads PATH from that map and not from the application. Stream
 * opening yields close-on-exec descriptors numbered 3 or more, and the start copies them onto 0, 1
 * and 2 through file actions that run in the child. A failed lookup, open or start is thrown as an
 * Error whose text begins with "spawn" and the program.
 */
#include "core/child_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/error.h"
#include "core/files.h"

namespace orvex::detail {

namespace {

/// Moves `fd` to a number of 3 or more (keeping close-on-exec), so that placing the three
/// standard streams can never overwrite a descriptor still to be placed.
UniqueFd above_stdio(UniqueFd fd) {
  if (fd.get() >= 3) return fd;
  // Takes the lowest free number from 3 up. If the application runs with standard input closed, a
  // file opened for the child's output can land on 0, where placing the child's input would
  // replace it.
  int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw Error("dup: " + errno_text(errno));
  return UniqueFd(moved);
}

/// posix_spawn's attribute and file-action objects, destroyed together.
struct SpawnPlan {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnPlan() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
};

}  // namespace

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::map<std::string, std::string> child_environment(const SpawnOptions& o, const std::string& program) {
  std::map<std::string, std::string> env;
  if (!o.env_cleared) {
    // `environ` itself can be null, for instance after clearenv().
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      // Splits at the first "=", so "A=b=c" gives A the value "b=c". When a name occurs twice,
      // emplace keeps the first entry.
      env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : o.env) {
    // A "=" inside a name would shift the split: name "A=B" with value "c" reads back as A holding
    // "B=c".
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name)) {
      throw Error(fmt::format("spawn {}: invalid environment variable name `{}`", program, name));
    }
    if (value && has_nul(*value)) {
      throw Error(fmt::format("spawn {}: environment variable {} holds a NUL byte", program, name));
    }
    // An edit without a value removes the variable; a name that was not there is no error.
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  return env;
}

std::string resolve_program(const std::string& program, const std::map<std::string, std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  auto it = env.find("PATH");
  std::string path = it != env.end() ? it->second : "/usr/local/bin:/usr/bin:/bin";
  // Stays ENOENT unless a regular file of that name turns up without execute permission. The
  // search goes on after such a file, and EACCES is reported only if no later folder has a usable
  // one.
  int err = ENOENT;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty PATH element means the current folder: ":/bin" tries "./program", then
    // "/bin/program". A PATH set to "" is thus one such element, unlike an unset PATH, which takes
    // the default list.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st;
    // Folders commonly carry execute permission too, so access() alone would accept one of that
    // name.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  throw Error(fmt::format("spawn {}: {}", program, errno_text(err)));
}

std::pair<UniqueFd, UniqueFd> open_stream(const Stdio& s, bool is_input, const std::string& program) {
  auto fail = [&](const std::string& what) { return Error(fmt::format("spawn {}: {}", program, what)); };
  auto open_path = [&](int flags, const std::filesystem::path& path) {
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) throw fail(fmt::format("open {}: {}", path.string(), errno_text(errno)));
    return UniqueFd(fd);
  };
  UniqueFd child, parent;
  switch (s.kind()) {
    case Stdio::Kind::inherit:
      // Leaves before the final above_stdio, which needs an open descriptor.
      return {};
    case Stdio::Kind::null:
      // Opened for both directions, so one case serves input and output.
      child = open_path(O_RDWR, "/dev/null");
      break;
    case Stdio::Kind::read_file:
      child = open_path(O_RDONLY, s.path());
      break;
    case Stdio::Kind::write_file:
      child = open_path(O_WRONLY | O_CREAT | O_TRUNC, s.path());
      break;
    case Stdio::Kind::append_file:
      child = open_path(O_WRONLY | O_CREAT | O_APPEND, s.path());
      break;
    case Stdio::Kind::fd: {
      // The child gets a duplicate, so the lender's descriptor stays open and its own. Both share
      // one file offset.
      int fd = fcntl(s.borrowed_fd(), F_DUPFD_CLOEXEC, 3);
      if (fd < 0) throw fail(fmt::format("duplicate descriptor {}: {}", s.borrowed_fd(), errno_text(errno)));
      child = UniqueFd(fd);
      break;
    }
    case Stdio::Kind::pipe: {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) throw fail("pipe: " + errno_text(errno));
      UniqueFd read_end(ends[0]), write_end(ends[1]);
      child = is_input ? std::move(read_end) : std::move(write_end);
      parent = is_input ? std::move(write_end) : std::move(read_end);
      // Left at 1, the parent's end would receive whatever the application prints to standard
      // output.
      parent = above_stdio(std::move(parent));
      break;
    }
  }
  return {above_stdio(std::move(child)), std::move(parent)};
}


pid_t spawn_here(const std::string& path, const std::vector<std::string>& argv, std::vector<std::string>& env_lines,
                 const SpawnOptions& options, const int streams[3]) {
  SpawnPlan plan;
  // File actions run in the order they are added. The copies made by dup2 lack close-on-exec and
  // so survive the exec; a negative entry adds no action.
  for (int target = 0; target < 3; ++target) {
    if (streams[target] >= 0) posix_spawn_file_actions_adddup2(&plan.actions, streams[target], target);
  }
  // Opening its terminal again, as the leader of a new session that has none, makes it the
  // session's controlling terminal (the session is made before the file actions run). It is
  // opened through the descriptor it was given, still open in the child until the exec: the
  // open action closes standard input before it opens the path.
  std::string terminal;
  if (options.group == ProcessGroup::terminal_session) {
    if (streams[0] < 0) throw Error(fmt::format("spawn {}: a terminal session needs its terminal as input", argv[0]));
    // With streams[0] at 5 this is "/proc/self/fd/5", resolved in the child, where "self" is the
    // child.
    terminal = "/proc/self/fd/" + std::to_string(streams[0]);
    posix_spawn_file_actions_addopen(&plan.actions, 0, terminal.c_str(), O_RDWR, 0);
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&plan.actions, options.cwd->c_str());
  // Whatever descriptors the rest of the program left open without close-on-exec, the child
  // gets only its three standard streams. Its umask is the application's, inherited unchanged.
  posix_spawn_file_actions_addclosefrom_np(&plan.actions, 3);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.group == ProcessGroup::own) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child leader of a new group whose id is its own pid.
    posix_spawnattr_setpgroup(&plan.attr, 0);
  } else if (options.group == ProcessGroup::new_session || options.group == ProcessGroup::terminal_session) {
    // A new session brings a new process group with it, so no group is set here.
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&plan.attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&plan.attr, &none);
  posix_spawnattr_setsigdefault(&plan.attr, &all);  // undo ignored signals such as SIGPIPE

  // Both arrays only point into `argv` and `env_lines`, which must stay unchanged until
  // posix_spawn returns. Each ends with the null pointer that exec requires.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &plan.actions, &plan.attr, args.data(), envp.data());
  // posix_spawn returns its error number, so `rc` is reported and not errno. The message reads
  // argv[0], so `argv` must not be empty.
  if (rc != 0) throw Error(fmt::format("spawn {}: {}", argv[0], errno_text(rc)));
  return pid;
}

}  // namespace orvex::detail
