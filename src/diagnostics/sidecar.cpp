/*
 * Runs the log index server as a child process and keeps a record of it in memory and on disk.
 * Fresh starts and restarts both go through start_process, which finds the executable, ends a
 * leftover server, spawns a new one and polls it until it is healthy, has ended or is out of time.
 * The process handle, URL, state and restart count are shared behind one mutex, which is released
 * before probing, sleeping or writing files. set_state records the outcome of each start step and
 * writes the descriptor when the state changes; stop and clear store "stopped" themselves. The
 * process id in a "ready" descriptor is what lets reap_stale_process find that server in a later
 * run.
 */
#include "diagnostics/sidecar.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "diagnostics/victorialogs.h"
#include "instance/environment.h"
#include "instance/instance.h"

namespace orvex::diagnostics {

namespace {

using namespace std::chrono_literals;

IndexStatus degraded(std::string reason) { return IndexStatus{IndexState::degraded, std::move(reason)}; }

// The regular-file test matters because folders usually carry execute bits too. Any one of the
// owner, group and other bits is enough.
bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// A free port on 127.0.0.1: a listener on port 0, its port read, the listener closed again.
std::uint16_t reserve_loopback_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 1) != 0) {
    throw Error("reserve a loopback port for the diagnostics index").caused_by(Error(errno_text(errno)));
  }
  socklen_t length = sizeof address;
  // Replaces the requested port 0 in address with the one the kernel picked. It is in network byte
  // order, hence ntohs: on a little-endian machine port 8080 (0x1F90) would otherwise read as
  // 36895 (0x901F).
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw Error(errno_text(errno));
  }
  return ntohs(address.sin_port);
}

// The log file for the server's output, opened for appending (created 0666 before the umask).
// The server writes the folder it lies in, so only a file of the log's own is taken: what else
// stands at the path is refused at once, never waited on nor written through.
UniqueFd open_log(const std::filesystem::path& path) {
  try {
    return open_file_for_writing(path, Existing::append_each_write, 0666);
  } catch (const Error& failure) {
    throw Error("open VictoriaLogs log").caused_by(failure);
  }
}

// Treats a missing key and a null alike. A value of the wrong type makes get throw, which
// from_json turns into "not a descriptor".
template <class T>
std::optional<T> optional_member(const nlohmann::json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

}  // namespace

nlohmann::json SidecarDescriptor::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["schema"] = kDescriptorSchema;
  // Written as null when there is no name, because from_json demands that the key exists.
  out["instance"] = json::or_null(instance);
  out["state"] = state;
  if (reason) out["reason"] = *reason;
  if (url) out["url"] = *url;
  if (pid) out["pid"] = *pid;
  out["dataDir"] = data_dir;
  out["retentionDays"] = retention_days;
  out["quotaBytes"] = quota_bytes;
  out["updatedAt"] = updated_at;
  return out;
}

std::optional<SidecarDescriptor> SidecarDescriptor::from_json(const nlohmann::json& value) {
  try {
    if (!value.is_object()) return std::nullopt;
    // Tests presence only, so "instance": null passes while an object without "instance" is
    // refused. Wrong types surface later as json exceptions and end in the catch below.
    for (const char* key : {"schema", "instance", "state", "dataDir", "retentionDays", "quotaBytes", "updatedAt"}) {
      if (!value.contains(key)) return std::nullopt;
    }
    if (!value.at("schema").is_string()) return std::nullopt;
    SidecarDescriptor out;
    out.instance = optional_member<std::string>(value, "instance");
    out.state = value.at("state").get<std::string>();
    out.reason = optional_member<std::string>(value, "reason");
    out.url = optional_member<std::string>(value, "url");
    out.pid = optional_member<std::uint32_t>(value, "pid");
    out.data_dir = value.at("dataDir").get<std::string>();
    out.retention_days = value.at("retentionDays").get<std::uint32_t>();
    out.quota_bytes = value.at("quotaBytes").get<std::uint64_t>();
    out.updated_at = value.at("updatedAt").get<std::string>();
    return out;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// For /opt/app/bin/tool the order is /opt/app/bin, /opt/app/bin/Resources, /opt/app/bin/resources,
// /opt/app/share/orvex, /opt/app/resources. A bare file name has no folder and gives an empty
// list. For a program directly in "/", the parent of the folder is "/" again, so the last two are
// left out.
std::vector<std::filesystem::path> binary_search_folders(const std::filesystem::path& executable) {
  std::filesystem::path dir = executable.parent_path();
  if (dir.empty()) return {};
  std::vector<std::filesystem::path> out = {dir, dir / "Resources", dir / "resources"};
  std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    out.push_back(parent / "share" / "orvex");
    out.push_back(parent / "resources");
  }
  return out;
}

std::optional<std::filesystem::path> locate_binary() {
  if (std::optional<std::string> named = instance::env_raw(kSidecarBinaryVariable.data())) {
    if (is_executable_file(*named)) return std::filesystem::path(*named);
    return std::nullopt;
  }
  std::error_code ec;
  // The link names the running program's real file, so a program launched through a symbolic link
  // is searched for around its target, not around the link.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  for (const std::filesystem::path& folder : binary_search_folders(exe)) {
    std::filesystem::path candidate = folder / kSidecarBinaryPath;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

bool process_is_our_sidecar(pid_t pid, const std::filesystem::path& data_dir) {
  try {
    // The empty title in "command=" suppresses ps's header line, so a process id that no longer
    // exists yields no text to match. The data folder appears in the command line because
    // start_process passes it as -storageDataPath.
    RunOutput ps = run_to_completion({"/bin/ps", "-o", "command=", "-p", std::to_string(pid)}, SpawnOptions{}, 10s);
    const std::string command = utf8_lossy(ps.out);
    return command.find("victoria-logs") != std::string::npos && command.find(data_dir.string()) != std::string::npos;
  } catch (...) {
    return false;
  }
}

// The clock is kept by reference and must outlive the sidecar.
VictoriaLogsSidecar::VictoriaLogsSidecar(SidecarConfig config, const Clock& clock)
    : config_(std::move(config)), clock_(clock) {}

VictoriaLogsSidecar::~VictoriaLogsSidecar() = default;  // the handle kills its process when dropped

IndexStatus VictoriaLogsSidecar::status() const {
  std::lock_guard lock(mutex_);
  return state_.value_or(IndexStatus{});
}

std::optional<std::string> VictoriaLogsSidecar::url() const {
  std::lock_guard lock(mutex_);
  return url_;
}

std::optional<pid_t> VictoriaLogsSidecar::pid() const {
  std::lock_guard lock(mutex_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

bool VictoriaLogsSidecar::exited() const {
  std::lock_guard lock(mutex_);
  if (!child_) return false;
  try {
    // A wait that fails counts as "not ended", so the readiness loop keeps polling until its
    // deadline. start_process takes the opposite view of such a failure when it checks a "ready"
    // process.
    return child_->try_wait().has_value();
  } catch (...) {
    return false;
  }
}

std::vector<std::int64_t> VictoriaLogsSidecar::search_sequences(const std::string& url, const DiagnosticQuery& query,
                                                                 std::size_t max, time::Instant now) const {
  // Works on the caller's URL rather than url_, so it needs no lock, and a slow search cannot hold
  // up a state change.
  VictoriaLogsClient client(url);
  return client.search_sequences(compile(query, now), max);
}

IndexStatus VictoriaLogsSidecar::start() { return start_process(StartKind::fresh); }

IndexStatus VictoriaLogsSidecar::start_process(StartKind kind) {
  // Only the exact text "0" disables the server; an unset variable or a value such as "false"
  // leaves it enabled.
  if (instance::env_raw(kSidecarDisableVariable.data()) == "0") return set_state(degraded("disabled_by_environment"));
  {
    std::lock_guard lock(mutex_);
    if (state_ && state_->state == IndexState::ready && child_) {
      // A process that has ended is not ready, whatever was recorded: it is replaced below.
      bool ended = true;
      // If the wait throws, ended stays true and the start goes on to replace the process.
      try {
        ended = child_->try_wait().has_value();
      } catch (...) {
      }
      if (!ended) return *state_;
    }
  }

  std::optional<std::filesystem::path> binary = locate_binary();
  if (!binary) return set_state(degraded("binary_missing"));

  const std::filesystem::path data = data_dir();
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  if (ec) return set_state(degraded("data_dir_unavailable: " + ec.message()));

  // Must come before "starting" is recorded: that write replaces the descriptor, and with it the
  // process id of the leftover server.
  reap_stale_process();
  set_state(IndexStatus{IndexState::starting, ""});

  std::uint16_t port = 0;
  if (config_.port) {
    port = *config_.port;
  } else {
    try {
      port = reserve_loopback_port();
    } catch (const Error& e) {
      return set_state(degraded("no_port: " + e.message()));
    }
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  std::optional<Child> spawned;
  // A log that cannot be opened and a failed spawn both end as "spawn_failed: ..."; the inner try
  // only adds context to the second. Output and errors share one log file.
  try {
    UniqueFd log = open_log(config_.root_dir / kSidecarLogFile);
    SpawnOptions options;
    options.std_in = Stdio::null();
    options.std_out = Stdio::fd(log.get());
    options.std_err = Stdio::fd(log.get());
    options.group = ProcessGroup::own;
    options.kill_on_drop = true;
    const std::vector<std::string> argv = {
        binary->string(),
        "-storageDataPath=" + data.string(),
        "-httpListenAddr=127.0.0.1:" + std::to_string(port),
        "-retentionPeriod=" + std::to_string(config_.retention_days) + "d",
        "-retention.maxDiskSpaceUsageBytes=" + std::to_string(config_.quota_bytes),
        "-loggerLevel=WARN",
    };
    try {
      spawned.emplace(spawn(argv, options));
    } catch (const Error& e) {
      throw Error("spawn bundled VictoriaLogs").caused_by(e);
    }
  } catch (const Error& e) {
    return set_state(degraded("spawn_failed: " + e.message()));
  }

  // Read before the handle is moved into child_, since the "ready" descriptor needs it later.
  const pid_t pid = spawned->pid();
  {
    std::lock_guard lock(mutex_);
    child_ = std::move(spawned);  // an older handle is dropped here, which kills its process
    url_ = base;
  }

  std::optional<VictoriaLogsClient> client;
  try {
    client.emplace(base);
  } catch (const Error& e) {
    return set_state(degraded("client_failed: " + e.message()));
  }

  // With a 20 s limit and a 200 ms pause, at most about 100 probes are made, fewer when the probes
  // themselves take time. The deadline is tested first in each round, so no probe begins after it.
  const auto deadline = clock_.steady_now() + kReadinessTimeout;
  for (;;) {
    if (clock_.steady_now() >= deadline) {
      terminate();
      return set_state(degraded("readiness_timeout"));
    }
    if (client->healthy()) {
      // Only a fresh start restores the restart budget. A server that becomes healthy after each
      // restart and then crashes again therefore still uses the budget up.
      if (kind == StartKind::fresh) {
        std::lock_guard lock(mutex_);
        restart_attempts_ = 0;
      }
      // The one call that passes a process id; descriptors written for other states carry none.
      return set_state(IndexStatus{IndexState::ready, ""}, pid);
    }
    if (exited()) {
      // The process has already ended, but its handle must still leave child_, or pid() would go
      // on reporting it.
      terminate();
      return set_state(degraded("process_exited_before_ready"));
    }
    clock_.sleep_for(kReadinessPoll);
  }
}

IndexStatus VictoriaLogsSidecar::restart_with_backoff(std::stop_token stop) {
  std::uint64_t attempt = 0;
  {
    std::lock_guard lock(mutex_);
    // Takes the old count, so the first call gets 0 and waits 1 s, and the fifth gets 4 and waits
    // 16 s. The sixth gets 5 and is refused before the shift. The attempt is counted before the
    // pause, so one cut short by stop uses up budget too.
    attempt = restart_attempts_++;
  }
  if (attempt >= kRestartBudget) return set_state(degraded("restart_budget_exhausted"));
  if (!clock_.sleep_for(std::chrono::seconds(1 << attempt), stop)) return status();
  // The ended process is reaped and forgotten, so that the start spawns a new one instead of
  // finding a "ready" state with a dead process behind it.
  terminate();
  return start_process(StartKind::restart);
}

void VictoriaLogsSidecar::stop() noexcept {
  // The process is ended first, so the descriptor does not say "stopped" while the server is still
  // being shut down. url_ is cleared before the write because write_descriptor copies it.
  terminate();
  {
    std::lock_guard lock(mutex_);
    state_ = IndexStatus{IndexState::stopped, ""};
    url_.reset();
  }
  write_descriptor(IndexStatus{IndexState::stopped, ""}, std::nullopt);
}

void VictoriaLogsSidecar::clear() {
  // The server must be gone before its files are removed, as it would otherwise still be using
  // them. The lock is taken only after the removal, so a removal that throws leaves state, URL and
  // restart count unchanged.
  terminate();
  remove_index_files(config_.root_dir);
  std::lock_guard lock(mutex_);
  state_ = IndexStatus{IndexState::stopped, ""};
  url_.reset();
  restart_attempts_ = 0;
}

IndexStatus VictoriaLogsSidecar::set_state(IndexStatus state, std::optional<pid_t> pid) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    changed = !state_ || *state_ != state;
    state_ = state;
    // "starting" and "ready" keep the URL: start_process stores it before the first probe, so it
    // is already there when "ready" is recorded.
    if (state.state == IndexState::stopped || state.state == IndexState::degraded) url_.reset();
  }
  // Called after the lock is released: write_descriptor tries the same mutex, which a thread must
  // not do while it already holds it. Repeating an equal state writes nothing, so "updatedAt"
  // keeps the time of the last change.
  if (changed) write_descriptor(state, pid);
  return state;
}

void VictoriaLogsSidecar::write_descriptor(const IndexStatus& state, std::optional<pid_t> pid) const noexcept {
  try {
    SidecarDescriptor descriptor;
    descriptor.instance = instance::name();
    descriptor.state = std::string(index_state_text(state.state));
    if (state.state == IndexState::degraded) descriptor.reason = state.reason;
    // Only tried: a writer never waits for the lock (the URL is left out when it is busy).
    if (mutex_.try_lock()) {
      descriptor.url = url_;
      mutex_.unlock();
    }
    if (pid) descriptor.pid = static_cast<std::uint32_t>(*pid);
    descriptor.data_dir = data_dir().string();
    descriptor.retention_days = config_.retention_days;
    descriptor.quota_bytes = config_.quota_bytes;
    descriptor.updated_at = time::now_rfc3339();

    std::error_code ignored;
    // A failure here needs no handling of its own: without the folder the write below fails, and
    // the catch drops that.
    std::filesystem::create_directories(config_.root_dir, ignored);
    write_file_atomic(descriptor_path(), json::dump_pretty(descriptor.to_json()), 0600);
    std::filesystem::permissions(descriptor_path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ignored);
  } catch (...) {
    // The descriptor is advisory: without it a later run only cannot find a leftover server.
  }
}

// A missing file, broken JSON and a wrong shape all give nothing, which reap_stale_process takes
// as no server to end.
std::optional<SidecarDescriptor> VictoriaLogsSidecar::read_descriptor() const {
  try {
    std::optional<std::string> text = read_file_if_exists(descriptor_path());
    if (!text) return std::nullopt;
    std::optional<nlohmann::json> value = json::try_parse_value(*text);
    if (!value) return std::nullopt;
    return SidecarDescriptor::from_json(*value);
  } catch (...) {
    return std::nullopt;
  }
}

void VictoriaLogsSidecar::reap_stale_process() const {
  std::optional<SidecarDescriptor> descriptor = read_descriptor();
  if (!descriptor || !descriptor->pid) return;
  // A descriptor for another data folder, for example after the diagnostics folder was copied
  // elsewhere, belongs to a different server, which is left alone.
  if (descriptor->data_dir != data_dir().string()) return;
  const auto pid = static_cast<pid_t>(*descriptor->pid);
  // The process we run ourselves is ended through its handle, never through the descriptor.
  {
    std::lock_guard lock(mutex_);
    if (child_ && child_->pid() == pid) return;
  }
  // Process ids are reused, so the recorded one may by now belong to an unrelated program; the
  // command line decides. The id also names the group, because the server is spawned in a process
  // group of its own.
  if (process_is_our_sidecar(pid, data_dir())) stop_process_group(pid, kTerminateGrace);
}

void VictoriaLogsSidecar::terminate() noexcept {
  std::optional<Child> child;
  {
    std::lock_guard lock(mutex_);
    // Taking the handle out under the lock lets the grace period pass without blocking other
    // threads, and a second caller finds nothing and returns. From here on pid() reports no
    // process, even while this one is still ending.
    child.swap(child_);
  }
  if (!child) return;
  try {
    child->terminate(kTerminateGrace);
  } catch (...) {
    // Signals to a process that is gone, or a failed wait: the handle still kills and reaps it.
  }
}

}  // namespace orvex::diagnostics
