#include "terminal/pty.h"

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <optional>

#include "core/error.h"
#include "core/files.h"

namespace orvex::terminal {

namespace {

winsize to_winsize(PtySize size) {
  winsize w{};
  w.ws_row = size.rows;
  w.ws_col = size.cols;
  w.ws_xpixel = size.pixel_width;
  w.ws_ypixel = size.pixel_height;
  return w;
}

}  // namespace

PtyProcess::PtyProcess(Child child) : child_(std::move(child)) {}

PtyProcess::~PtyProcess() {
  try {
    kill();
    wait();
  } catch (...) {
    // Nothing more can be done for a process that cannot be signalled or waited for.
  }
}

void PtyProcess::kill() { child_.kill(); }

void PtyProcess::hang_up() { child_.signal(SIGHUP); }

std::uint32_t PtyProcess::wait() {
  const ExitStatus status = child_.wait();
  if (std::optional<int> code = status.code()) return static_cast<std::uint32_t>(*code);
  if (std::optional<int> signal = status.signal()) return 128u + static_cast<std::uint32_t>(*signal);
  throw Error("wait: " + status.to_string());
}

PtySpawn start_in_pty(const PtyCommand& command, PtySize size) {
  const std::string program = command.program.string();
  winsize window = to_winsize(size);
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &window) != 0) throw Error("openpty: " + errno_text(errno));
  UniqueFd master_fd(master);
  UniqueFd slave_fd(slave);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

  // The shell leads a session of its own with the terminal side as its controlling terminal and
  // its three streams; the kit starts it with default signal handling and no blocked signals. It
  // is the user's: what it detaches is not the application's to end.
  SpawnOptions options;
  options.cwd = command.cwd;
  options.env = command.env;
  options.std_in = Stdio::fd(slave);
  options.std_out = Stdio::fd(slave);
  options.std_err = Stdio::fd(slave);
  options.group = ProcessGroup::terminal_session;
  options.kill_on_drop = true;
  options.users_own = true;
  std::optional<Child> child;
  try {
    child.emplace(spawn({program}, options));
  } catch (const Error& e) {
    // "spawn {program}: {reason}", where the reason names the working folder when that is what failed.
    std::string reason = e.message();
    if (const std::string prefix = "spawn " + program + ": "; reason.starts_with(prefix)) reason.erase(0, prefix.size());
    if (!reason.starts_with("working folder ")) reason = "exec " + program + ": " + reason;
    throw Error("failed to start shell").caused_by(Error(reason));
  }
  // Only the shell holds the terminal side now: its output ends when the shell and what it
  // started have closed it.
  slave_fd.reset();
  return PtySpawn{std::move(master_fd), std::make_unique<PtyProcess>(std::move(*child))};
}

void resize_pty(int master, PtySize size) {
  winsize window = to_winsize(size);
  if (::ioctl(master, TIOCSWINSZ, &window) != 0) throw Error("resize: " + errno_text(errno));
}

}  // namespace orvex::terminal
