#include "core/process_records.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>
#include <thread>

#include "core/digest.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

/// The text of /proc/{pid}/{entry}; nothing when it is missing or may not be read.
std::optional<std::string> read_proc_entry(pid_t pid, const char* entry) {
  try {
    return read_file_if_exists("/proc/" + std::to_string(pid) + "/" + entry);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::optional<std::string> stat = read_proc_entry(pid, "stat");
  if (!stat) return std::nullopt;
  // Field 22; the text after the command name's closing parenthesis begins with field 3.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t at = close + 1;
  for (int field = 3; field <= 22; ++field) {
    at = stat->find_first_not_of(' ', at);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t end = stat->find(' ', at);
    if (field == 22) {
      const std::string text = stat->substr(at, end == std::string::npos ? std::string::npos : end - at);
      char* rest = nullptr;
      errno = 0;
      const unsigned long long ticks = std::strtoull(text.c_str(), &rest, 10);
      if (errno != 0 || rest == text.c_str() || *rest != '\0') return std::nullopt;
      return ticks;
    }
    at = end;
  }
  return std::nullopt;
}

std::optional<ProcessRecord> record_of(Child& child) {
  if (child.try_wait()) return std::nullopt;
  std::optional<std::uint64_t> ticks = process_start_ticks(child.pid());
  std::optional<std::uint64_t> own = process_start_ticks(getpid());
  if (!ticks || !own) return std::nullopt;
  return ProcessRecord{child.pid(), child.pgid().has_value(), *ticks, child.mark(), getpid(), *own};
}

bool process_carries_mark(pid_t pid, std::string_view mark) {
  if (pid <= 0 || mark.empty()) return false;
  const std::optional<std::string> environ = read_proc_entry(pid, "environ");
  if (!environ) return false;
  // Entries are NUL-ended; the mark must be one whole entry.
  const std::string entry = std::string(kProcessMarkVariable) + "=" + std::string(mark);
  std::string_view rest = *environ;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    if (rest.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

std::vector<pid_t> processes_carrying_mark(std::string_view mark) {
  std::vector<pid_t> found;
  if (mark.empty()) return found;
  std::error_code error;
  const uid_t me = getuid();
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    struct stat owner;
    if (pid == getpid() || ::stat(it->path().c_str(), &owner) != 0 || owner.st_uid != me) continue;
    if (process_carries_mark(pid, mark)) found.push_back(pid);
  }
  return found;
}

bool is_own_mark(std::string_view mark) {
  const std::string suffix = ":" + process_start_token();
  return mark.size() >= suffix.size() && mark.substr(mark.size() - suffix.size()) == suffix;
}

namespace {

/// Closes a pidfd when it goes away.
struct HeldPidfd {
  int fd;
  explicit HeldPidfd(pid_t pid) : fd(detail::open_pidfd(pid)) {}
  ~HeldPidfd() {
    if (fd >= 0) ::close(fd);
  }
  HeldPidfd(const HeldPidfd&) = delete;
  HeldPidfd& operator=(const HeldPidfd&) = delete;
  /// Whether the process could be held (or the kernel has no pidfds, and its id must do).
  bool usable() const { return fd >= 0 || errno == ENOSYS; }
};

}  // namespace

bool end_recorded_process(const ProcessRecord& record, std::chrono::milliseconds grace,
                          std::chrono::milliseconds kill_grace) {
  if (record.pid < 2 || record.pid == getpid() || record.mark.empty() || is_own_mark(record.mark)) return false;
  // Held first, then checked: what is signalled is what was checked.
  const HeldPidfd held(record.pid);
  if (!held.usable()) return false;
  if (process_start_ticks(record.pid) != record.start_ticks || !process_running(record.pid)) return false;
  if (!process_carries_mark(record.pid, record.mark)) return false;
  const bool leads = record.leads_group && getpgid(record.pid) == record.pid;
  detail::stop_held_process(record.pid, held.fd, leads, grace, kill_grace, SystemClock::instance());
  return true;
}

namespace {

// end_marked_processes without its refusal of this start's marks.
std::size_t end_processes_with_mark(std::string_view mark, std::chrono::milliseconds grace,
                                    std::chrono::milliseconds kill_grace) {
  if (mark.empty()) return 0;
  using Steady = std::chrono::steady_clock;
  constexpr int kQuietScans = 3;
  constexpr auto kQuietTime = std::chrono::milliseconds(50);
  const uid_t me = getuid();
  std::set<std::pair<pid_t, std::uint64_t>> signalled;
  // One scan of /proc, in ascending order of id and read as it goes: each process found carrying
  // the mark is signalled at once, so that one that moves to a fresh pid (a higher one, as a rule)
  // is found again later in the same scan. Returns how many were found.
  struct Scan {
    std::string_view mark;
    uid_t me;
    int sig;
    std::set<std::pair<pid_t, std::uint64_t>>* signalled;
    std::size_t found = 0;
  };
  auto visit = [](pid_t pid, void* context) {
    Scan& scan = *static_cast<Scan*>(context);
    if (pid < 2 || pid == getpid()) return true;
    const std::string folder = "/proc/" + std::to_string(pid);
    struct stat owner;
    if (::stat(folder.c_str(), &owner) != 0 || owner.st_uid != scan.me) return true;
    const HeldPidfd held(pid);
    if (!held.usable()) return true;
    detail::ProcessEntry entry;
    if (!detail::read_process_entry(pid, &entry) || entry.ended()) return true;
    // One signalled already is waited for until it has ended: while it exits, its memory (and
    // with it the environment that shows the mark) goes before it ends.
    const bool signalled = scan.signalled->contains({pid, entry.start_ticks});
    if (!signalled && !process_carries_mark(pid, scan.mark)) return true;
    ++scan.found;
    if (!signalled) scan.signalled->insert({pid, entry.start_ticks});
    if (scan.sig == SIGTERM && signalled) return true;
    // The group it leads, which its children share unless they left it.
    if (entry.group == pid && pid != getpgrp() && (held.fd < 0 || !detail::pidfd_ended(held.fd))) {
      killpg(pid, scan.sig);
    }
    if (held.fd >= 0) {
      detail::pidfd_signal(held.fd, scan.sig);
    } else {
      ::kill(pid, scan.sig);
    }
    return true;
  };
  auto scan = [&](int sig) {
    Scan state{mark, me, sig, &signalled};
    detail::walk_processes(visit, &state);
    return state.found;
  };
  // Done once a few scans in a row, over a while, found none.
  auto until_quiet = [&](int sig, Steady::time_point limit) {
    Steady::time_point last_found = Steady::now();
    for (int quiet = 0;;) {
      if (scan(sig) == 0) {
        ++quiet;
      } else {
        quiet = 0;
        last_found = Steady::now();
      }
      const bool done = quiet >= kQuietScans && Steady::now() - last_found >= kQuietTime;
      if (done || Steady::now() >= limit) return done;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  if (!until_quiet(SIGTERM, Steady::now() + grace)) until_quiet(SIGKILL, Steady::now() + kill_grace);
  return signalled.size();
}

}  // namespace

std::size_t end_marked_processes(std::string_view mark, std::chrono::milliseconds grace,
                                 std::chrono::milliseconds kill_grace) {
  if (is_own_mark(mark)) return 0;
  return end_processes_with_mark(mark, grace, kill_grace);
}

std::size_t end_own_marked_processes(std::string_view owner, std::chrono::milliseconds grace,
                                     std::chrono::milliseconds kill_grace) {
  if (owner.empty()) return 0;
  return end_processes_with_mark(process_mark(owner), grace, kill_grace);
}

namespace {

std::string record_line(const ProcessRecord& record) {
  return json::dump_compact(nlohmann::json{
             {"pid", record.pid},
             {"leadsGroup", record.leads_group},
             {"startTicks", record.start_ticks},
             {"mark", record.mark},
             {"recorder", {{"pid", record.recorder}, {"startTicks", record.recorder_ticks}}}}) +
         "\n";
}

}  // namespace

std::string recorded_owner(const fs::path& folder, std::string_view owner) {
  // The folder's own name is kept as it is, not resolved: a link put in the folder's place names
  // the place it lies in, never the folder it points to (another data root's records).
  std::error_code error;
  fs::path absolute = fs::absolute(folder.empty() ? fs::path(".") : folder, error).lexically_normal();
  if (!error && !absolute.has_filename()) absolute = absolute.parent_path();
  fs::path canonical;
  if (!error) canonical = absolute.has_relative_path() ? fs::weakly_canonical(absolute.parent_path(), error) / absolute.filename() : absolute;
  if (error) throw Error("resolve " + folder.string()).caused_by(os_error(error.value()));
  return std::string(owner) + "@" + sha256_hex(canonical.string()).substr(0, 32);
}

void append_process_record(const fs::path& file, const ProcessRecord& record) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw os_error(errno);
  write_all(fd.get(), record_line(record));
}

std::vector<ProcessRecord> read_process_records(const fs::path& file) {
  std::vector<ProcessRecord> records;
  const std::optional<std::string> text = read_file_if_exists(file);
  if (!text) return records;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::optional<nlohmann::json> entry = json::try_parse_value(line);
    if (!entry || !entry->is_object()) continue;
    const auto member = [&](const nlohmann::json& object, const char* name) -> const nlohmann::json* {
      auto found = object.find(name);
      return found == object.end() ? nullptr : &*found;
    };
    const nlohmann::json* pid = member(*entry, "pid");
    const nlohmann::json* group = member(*entry, "leadsGroup");
    const nlohmann::json* ticks = member(*entry, "startTicks");
    const nlohmann::json* mark = member(*entry, "mark");
    const nlohmann::json* recorder = member(*entry, "recorder");
    if (!pid || !pid->is_number_integer() || !group || !group->is_boolean() || !ticks ||
        !ticks->is_number_unsigned() || !mark || !mark->is_string() || !recorder || !recorder->is_object()) {
      continue;
    }
    const nlohmann::json* recorder_pid = member(*recorder, "pid");
    const nlohmann::json* recorder_ticks = member(*recorder, "startTicks");
    if (!recorder_pid || !recorder_pid->is_number_integer() || !recorder_ticks ||
        !recorder_ticks->is_number_unsigned()) {
      continue;
    }
    const auto id = pid->get<std::int64_t>();
    const auto by = recorder_pid->get<std::int64_t>();
    if (id < 2 || id > INT32_MAX || by < 1 || by > INT32_MAX) continue;
    records.push_back(ProcessRecord{static_cast<pid_t>(id), group->get<bool>(), ticks->get<std::uint64_t>(),
                                    mark->get<std::string>(), static_cast<pid_t>(by),
                                    recorder_ticks->get<std::uint64_t>()});
  }
  return records;
}

namespace {

/// Whether `mark` is "{owner}:{token}" with a token of 32 hex digits.
bool mark_of_owner(std::string_view mark, std::string_view owner) {
  if (mark.size() != owner.size() + 33 || mark.substr(0, owner.size()) != owner || mark[owner.size()] != ':') {
    return false;
  }
  return mark.substr(owner.size() + 1).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool recorder_running(const ProcessRecord& record) {
  if (record.recorder == getpid()) return true;
  return process_start_ticks(record.recorder) == record.recorder_ticks && process_running(record.recorder);
}

// Whether `mark` is "{owner}@{root}:{token}" for a root other than `here`'s ("{owner}@{root}"):
// a record written for this owner while its records folder had another path.
bool mark_of_owner_elsewhere(std::string_view mark, std::string_view owner, std::string_view here) {
  const std::string prefix = std::string(owner) + "@";
  if (!mark.starts_with(prefix) || mark.size() != prefix.size() + 32 + 33) return false;
  const std::string_view root = mark.substr(prefix.size(), 32);
  if (root.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  return mark_of_owner(mark, mark.substr(0, prefix.size() + 32)) && !mark_of_owner(mark, here);
}

}  // namespace

LeftBehind end_left_behind_processes(const fs::path& file, std::string_view owner, std::chrono::milliseconds grace,
                                     std::chrono::milliseconds kill_grace) {
  // A folder that is a link is no records folder of ours: nothing there is read, ended or removed.
  std::error_code error;
  if (fs::is_symlink(file.parent_path(), error)) return {};
  const std::vector<ProcessRecord> records = read_process_records(file);
  // Only marks naming this folder: a process carries one only when a start that records here
  // made it.
  const std::string here = recorded_owner(file.parent_path(), owner);
  std::vector<ProcessRecord> kept;
  std::vector<std::string> marks;
  LeftBehind outcome;
  for (const ProcessRecord& record : records) {
    if (!mark_of_owner(record.mark, here)) {
      // Written while the folder had another path (the data root was moved): what it names
      // cannot be told from a process of someone else's, so it is left alone, and the record
      // is kept for a start that finds the folder where it was.
      if (mark_of_owner_elsewhere(record.mark, owner, here)) {
        ++outcome.unchecked;
        kept.push_back(record);
      }
      continue;
    }
    if (recorder_running(record)) {
      kept.push_back(record);
      continue;
    }
    if (is_own_mark(record.mark)) continue;
    if (end_recorded_process(record, grace, kill_grace)) ++outcome.ended;
    if (std::find(marks.begin(), marks.end(), record.mark) == marks.end()) marks.push_back(record.mark);
  }
  for (const std::string& mark : marks) outcome.ended += end_marked_processes(mark, grace, kill_grace);
  if (kept.empty()) {
    std::error_code ignored;
    fs::remove(file, ignored);
  } else if (kept.size() != records.size()) {
    std::string text;
    for (const ProcessRecord& record : kept) text += record_line(record);
    write_file_atomic(file, text, 0600);
  }
  return outcome;
}

}  // namespace orvex
