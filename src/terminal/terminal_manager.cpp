#include "terminal/terminal_manager.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/error.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "terminal/shell_environment.h"

namespace orvex::terminal {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// How long a write waits for the program to take its input.
constexpr std::chrono::seconds kWriteWait{5};
/// Reads after the shell has ended, for what it wrote just before (at most 512 KiB).
constexpr int kDrainReads = 64;


Error unknown_terminal(const std::string& id) { return Error("Unknown terminal: " + id); }

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

std::string title_of(const fs::path& cwd) {
  std::string name = cwd.filename().native();
  if (name.empty() || !is_valid_utf8(name)) return "Terminal";
  return name;
}

fs::path canonical_or(const fs::path& path, const char* message) {
  try {
    return canonical_path(path);
  } catch (const Error& e) {
    throw Error(message).caused_by(e);
  }
}

std::uint64_t created_now() { return static_cast<std::uint64_t>(std::max<std::int64_t>(time::now_millis(), 0)); }

// Waits, at most until `deadline`, until `fd` is ready for `events`. Returns false on timeout.
bool poll_until(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) throw Error("poll: " + errno_text(errno));
  }
}

}  // namespace

PtySize terminal_size(std::optional<std::uint16_t> cols, std::optional<std::uint16_t> rows) {
  PtySize size;
  size.cols = cols ? std::clamp<std::uint16_t>(*cols, 2, 500) : 100;
  size.rows = rows ? std::clamp<std::uint16_t>(*rows, 1, 300) : 28;
  return size;
}

// --- TerminalSession ----------------------------------------------------------------------------

TerminalSession::TerminalSession(TerminalInfo info, UniqueFd master, std::unique_ptr<PtyProcess> process)
    : master_(std::move(master)), process_(std::move(process)), info_(std::move(info)) {}

TerminalInfo TerminalSession::info() const {
  std::shared_lock lock(info_mutex_);
  return info_;
}

void TerminalSession::write(std::string_view data) {
  std::lock_guard lock(writer_mutex_);
  const auto deadline = Clock::now() + kWriteWait;
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(master_.get(), data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) throw Error("write: " + errno_text(errno));
    if (!poll_until(master_.get(), POLLOUT, deadline)) {
      throw Error(fmt::format("terminal is not reading its input ({} of {} bytes written)", written, data.size()));
    }
  }
}

void TerminalSession::resize(PtySize size) {
  std::lock_guard lock(master_mutex_);
  resize_pty(master_.get(), size);
}

void TerminalSession::kill_shell() { process_->kill(); }

void TerminalSession::hang_up() noexcept {
  {
    // The kernel picks the foreground group itself when it delivers, so no group id of ours
    // is signalled after it may have been taken by another.
    std::lock_guard lock(master_mutex_);
    const pid_t foreground = ::tcgetpgrp(master_.get());
    if (foreground > 0 && foreground != process_->pid()) ::ioctl(master_.get(), TIOCSIG, SIGHUP);
  }
  try {
    process_->hang_up();
  } catch (...) {
    // A shell that cannot be signalled is killed after the grace, or left to its reader.
  }
}

void TerminalSession::stop_pacing() {
  std::lock_guard lock(pace_mutex_);
  unpaced_ = true;
  pace_cv_.notify_all();
}

bool TerminalSession::wait_finished(Clock::time_point deadline) const {
  std::unique_lock lock(pace_mutex_);
  return pace_cv_.wait_until(lock, deadline, [&] { return finished_; });
}

void TerminalSession::release_slot() {
  std::lock_guard lock(pace_mutex_);
  if (in_flight_ > 0) --in_flight_;
  pace_cv_.notify_all();
}

void TerminalSession::send(const PageSend& page, TerminalEvent event, std::size_t byte_count) {
  // Kept before it is sent, so that a snapshot taken on its arrival already holds it.
  TerminalEvent recorded = record(std::move(event), byte_count);
  std::string payload = json::dump_compact(nlohmann::ordered_json(recorded));
  {
    std::unique_lock lock(pace_mutex_);
    pace_cv_.wait_for(lock, kPageWait, [&] { return unpaced_ || in_flight_ < kEventsInFlight; });
    ++in_flight_;
  }
  // The slot is given back when the page has taken the event in, or when the sender drops the
  // notice without calling it.
  struct Slot {
    std::weak_ptr<TerminalSession> session;
    ~Slot() {
      if (auto s = session.lock()) s->release_slot();
    }
  };
  auto slot = std::make_shared<Slot>();  // made in place: a copy going away would give the slot back
  slot->session = weak_from_this();
  try {
    page(kTerminalEventName, std::move(payload), [slot]() mutable { slot.reset(); });
  } catch (...) {
    // The event stays in the scrollback; a page that missed it fetches it with a snapshot.
  }
}

void TerminalSession::send_output(const PageSend& page, const char* bytes, std::size_t count) {
  TerminalEvent event;
  event.terminal_id = info().id;
  event.kind = "output";
  event.data_base64 = base64_encode(std::string_view(bytes, count));
  send(page, std::move(event), count);
}

void TerminalSession::drain(const PageSend& page, char* buffer) {
  for (int i = 0; i < kDrainReads; ++i) {
    ssize_t n = ::read(master_.get(), buffer, kReadChunkBytes);
    if (n > 0) {
      send_output(page, buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // nothing waiting (EAGAIN), the end (0 or EIO), or a failure
    }
  }
}

void TerminalSession::run_reader(const PageSend& page) {
  std::vector<char> buffer(kReadChunkBytes, '\0');
  std::optional<std::string> failure;
  // The reading ends with the output (every holder of the terminal side has closed it) or with
  // the shell: a background job that keeps the terminal open must not keep the shell unreaped.
  for (;;) {
    pollfd fds[2] = {{master_.get(), POLLIN, 0}, {process_->exit_fd(), POLLIN, 0}};
    int ready = ::poll(fds, process_->exit_fd() >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure = "poll: " + errno_text(errno);
      break;
    }
    if (fds[0].revents != 0) {
      ssize_t n = ::read(master_.get(), buffer.data(), buffer.size());
      if (n > 0) {
        send_output(page, buffer.data(), static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || errno == EIO) break;  // Linux reports the closed terminal side as EIO
      if (errno == EAGAIN && (fds[0].revents & (POLLHUP | POLLERR)) != 0) break;
      if (errno == EAGAIN || errno == EINTR) continue;
      failure = errno_text(errno);
      break;
    }
    if (fds[1].revents != 0) {
      drain(page, buffer.data());
      break;
    }
  }
  if (failure) {
    TerminalEvent error;
    error.terminal_id = info().id;
    error.kind = "error";
    error.message = *failure;
    send(page, std::move(error), 0);
  }

  std::optional<std::uint32_t> code;
  try {
    code = process_->wait();
  } catch (...) {
    // No exit status: the exit event carries none.
  }
  std::string id;
  {
    std::unique_lock lock(info_mutex_);
    info_.status = "exited";
    info_.exit_code = code;
    id = info_.id;
  }
  TerminalEvent exit;
  exit.terminal_id = id;
  exit.kind = "exit";
  exit.exit_code = code;
  send(page, std::move(exit), 0);

  std::lock_guard lock(pace_mutex_);
  finished_ = true;
  pace_cv_.notify_all();
}

void spawn_reader(PageSend page, std::shared_ptr<TerminalSession> session) {
  std::thread([page = std::move(page), session = std::move(session)] { session->run_reader(page); }).detach();
}

// --- TerminalManager ----------------------------------------------------------------------------

TerminalManager::TerminalManager(PageSend page) : page_(std::move(page)) {}

TerminalManager::~TerminalManager() { shutdown(std::chrono::seconds(1)); }

std::size_t TerminalManager::count_in_workspace(const std::string& workspace_id) const {
  return static_cast<std::size_t>(std::count_if(table_.begin(), table_.end(), [&](const auto& entry) {
    return entry.second->info().workspace_id == workspace_id;
  }));
}

TerminalInfo TerminalManager::create(const TerminalCreateRequest& request) {
  const fs::path workspace = canonical_or(request.workspace_root, "workspace folder does not exist");
  const fs::path start =
      canonical_or(request.cwd ? fs::path(*request.cwd) : workspace, "terminal folder does not exist");
  std::error_code ignored;
  if (!fs::is_directory(start, ignored) || !path_is_within(workspace, start)) {
    throw Error("terminal folder must be inside the workspace");
  }
  const Error too_many(fmt::format("A workspace may have at most {} terminals", kTerminalsPerWorkspace));
  {
    std::shared_lock lock(table_mutex_);
    if (count_in_workspace(request.workspace_id) >= kTerminalsPerWorkspace) throw too_many;
  }

  const fs::path shell = default_shell();
  PtyCommand command{shell, start, shell_environment()};
  PtySpawn spawned = start_in_pty(command, terminal_size(request.cols, request.rows));

  TerminalInfo info;
  info.id = uuid_v4();
  info.workspace_id = request.workspace_id;
  info.cwd = path_text(start);
  info.shell = path_text(shell);
  info.title = title_of(start);
  info.status = "running";
  info.created_at = created_now();
  auto session = std::make_shared<TerminalSession>(info, std::move(spawned.master), std::move(spawned.process));
  {
    std::unique_lock lock(table_mutex_);
    // Counted again: another creation may have filled the workspace meanwhile. The new shell
    // is then killed and reaped as its session goes away.
    if (count_in_workspace(request.workspace_id) >= kTerminalsPerWorkspace) throw too_many;
    table_[info.id] = session;
  }
  spawn_reader(page_, std::move(session));
  return info;
}

std::vector<TerminalInfo> TerminalManager::list(const std::optional<std::string>& workspace_id) const {
  std::vector<TerminalInfo> infos;
  {
    std::shared_lock lock(table_mutex_);
    for (const auto& [id, session] : table_) {
      TerminalInfo info = session->info();
      if (!workspace_id || info.workspace_id == *workspace_id) infos.push_back(std::move(info));
    }
  }
  std::stable_sort(infos.begin(), infos.end(),
                   [](const TerminalInfo& a, const TerminalInfo& b) { return a.created_at < b.created_at; });
  return infos;
}

std::shared_ptr<TerminalSession> TerminalManager::session(const std::string& id) const {
  std::shared_lock lock(table_mutex_);
  auto it = table_.find(id);
  if (it == table_.end()) throw unknown_terminal(id);
  return it->second;
}

void TerminalManager::write(const std::string& id, std::string_view data) {
  if (data.size() > kMaxWriteBytes) throw Error("terminal input exceeds 64 KiB");
  session(id)->write(data);
}

void TerminalManager::resize(const std::string& id, std::uint16_t cols, std::uint16_t rows) {
  session(id)->resize(terminal_size(cols, rows));
}

std::vector<TerminalEvent> TerminalManager::snapshot(const std::string& id, std::uint64_t after) const {
  return session(id)->events_after(after);
}

void TerminalManager::close(const std::string& id) {
  std::shared_ptr<TerminalSession> removed;
  {
    std::unique_lock lock(table_mutex_);
    auto it = table_.find(id);
    if (it == table_.end()) throw unknown_terminal(id);
    removed = std::move(it->second);
    table_.erase(it);
  }
  removed->stop_pacing();
  removed->hang_up();
  // The grace runs off the caller's thread: closing answers the page at once.
  std::thread([removed = std::move(removed)] {
    if (removed->wait_finished(Clock::now() + kHangUpGrace)) return;
    try {
      removed->kill_shell();
    } catch (...) {
      // A shell that cannot be signalled is left to its reader.
    }
  }).detach();
}

void TerminalManager::shutdown(std::chrono::milliseconds grace) noexcept {
  std::vector<std::shared_ptr<TerminalSession>> sessions;
  {
    std::shared_lock lock(table_mutex_);
    for (const auto& [id, session] : table_) sessions.push_back(session);
  }
  const auto start = Clock::now();
  for (const auto& session : sessions) {
    session->stop_pacing();
    session->hang_up();
  }
  const auto hung_up_until = start + std::min<std::chrono::milliseconds>(kHangUpGrace, grace / 2);
  for (const auto& session : sessions) {
    if (session->wait_finished(hung_up_until)) continue;
    try {
      session->kill_shell();
    } catch (...) {
      // A shell that cannot be signalled is left to its reader.
    }
  }
  const auto deadline = start + grace;
  for (const auto& session : sessions) session->wait_finished(deadline);
}

}  // namespace orvex::terminal
