// Making the machine give a freed process id to a process of the test's choosing, so that a test
// can show nothing signals a process that only came to have an id later. The next id is chosen
// through /proc/sys/kernel/ns_last_pid, which only root may write: callers skip without it
// (pid_choice_available). Header-only.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/process.h"

namespace orvex::test {

/// Whether the next process id can be chosen here.
inline bool pid_choice_available() { return ::access("/proc/sys/kernel/ns_last_pid", W_OK) == 0; }

/// A process of its own group that the machine gave the id `target` (the kernel is told the id
/// it gave last; another process may take the id first, so a few tries), or nothing when the id
/// is not free. It is forked here, outside the kit's watcher.
inline std::optional<pid_t> stranger_at(pid_t target) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::ofstream("/proc/sys/kernel/ns_last_pid") << target - 1;
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      for (;;) pause();
    }
    if (pid < 0) return std::nullopt;
    setpgid(pid, pid);
    if (pid == target) return pid;
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return std::nullopt;
}

/// Ends `stranger` with a signal of our own; true when that signal, and not one sent before it,
/// ended it (the first fatal signal sent decides how a process ends).
inline bool ended_by_our_signal(pid_t stranger) {
  ::kill(stranger, SIGUSR2);
  int status = 0;
  waitpid(stranger, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR2;
}

/// A later child of ours, started by the kit (so below its watcher) as the leader of a group of
/// its own, that the machine gave the id `target`; nothing when it would not within a few tries.
inline std::optional<Child> child_at(pid_t target) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::ofstream("/proc/sys/kernel/ns_last_pid") << target - 1;
    SpawnOptions options;
    options.kill_on_drop = true;
    Child child = spawn({"sleep", "600"}, options);
    if (child.pid() == target) return child;
    child.kill();
    child.wait();
  }
  return std::nullopt;
}

/// Ends a child of ours with a signal of our own; true when that signal ended it.
inline bool ended_by_our_signal(Child& child) {
  child.signal(SIGUSR2);
  const ExitStatus status = child.wait();
  return status.signal() == SIGUSR2;
}

}  // namespace orvex::test
