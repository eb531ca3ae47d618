// A process that will not stay put, as hostile code run by an evaluation could be: it leaves its
// group and session, ignores SIGTERM and keeps moving to a fresh pid (each generation starts the
// next and exits, every few milliseconds). Header-only.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "core/process.h"
#include "core/process_records.h"

namespace orvex::test {

/// The argument vector of a pid hopper: the spawned shell starts the first generation in a
/// session of its own and ends as soon as that generation has started the second.
inline std::vector<std::string> pid_hopper() {
  const std::string generation = "trap '' TERM; sleep 0.002; /bin/sh -c \"$0\" \"$0\" &";
  return {"/bin/sh", "-c", "trap '' TERM; setsid /bin/sh -c \"$0\" \"$0\"", generation};
}

/// Options that start a pid hopper carrying `tag` as its mark (inherited by every generation),
/// which processes_carrying_mark finds.
inline SpawnOptions hopper_tagged(const std::string& tag) {
  SpawnOptions options;
  options.set_env(kProcessMarkVariable, tag);
  return options;
}

/// Whether a process carrying `tag` still runs. /proc is read as it goes, in ascending order of
/// id, and each process looked at as soon as it is found, since a hopper's generation lives only
/// a few milliseconds and the next one has a higher id as a rule; "no" takes three scans in a row.
inline bool tag_alive(const std::string& tag) {
  struct Search {
    const std::string* tag;
    bool found = false;
  } search{&tag};
  for (int scan = 0; scan < 3 && !search.found; ++scan) {
    detail::walk_processes(
        [](pid_t pid, void* context) {
          auto& s = *static_cast<Search*>(context);
          s.found = pid != getpid() && process_carries_mark(pid, *s.tag) && process_running(pid);
          return !s.found;
        },
        &search);
  }
  return search.found;
}

}  // namespace orvex::test
