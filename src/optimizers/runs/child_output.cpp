#include "optimizers/runs/child_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <thread>

#include "config/backend.h"
#include "config/secret_store.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/report.h"
#include "core/text.h"
#include "instance/withheld.h"
#include "optimizers/runs/families.h"

namespace orvex::optimizers {

namespace {

using Steady = std::chrono::steady_clock;

// The backend's keys, which may live only in its env file.
void add_backend_keys(std::vector<std::string>& values) {
  try {
    config::ResolvedBackend backend = config::resolve();
    if (backend.api_key) values.push_back(*backend.api_key);
    if (backend.worker_api_key) values.push_back(*backend.worker_api_key);
  } catch (const std::exception&) {
    // No backend resolves: none of its keys is held.
  }
}

std::vector<std::string> child_secret_values_of(std::vector<std::string> values) {
  // The recipes' keys may live only in their trusted env files.
  std::vector<std::string> family_keys = builtin_family_secrets();
  values.insert(values.end(), std::make_move_iterator(family_keys.begin()), std::make_move_iterator(family_keys.end()));
  add_backend_keys(values);
  std::erase_if(values, [](const std::string& value) { return trim(value).size() < kMinRedactedChars; });
  // A key that contains another is replaced whole before the shorter one is looked for.
  std::sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// Each key, and beside it the form JSON writes it in inside a string when that differs.
std::vector<std::string> with_json_forms(std::vector<std::string> secrets) {
  std::vector<std::string> all;
  for (std::string& secret : secrets) {
    std::string quoted = orvex::json::quote(secret);
    std::string inner = quoted.substr(1, quoted.size() - 2);
    all.push_back(std::move(secret));
    if (inner != all.back()) all.push_back(std::move(inner));
  }
  return all;
}

}  // namespace

std::vector<std::string> child_secret_values() { return child_secret_values_of(instance::secret_values()); }

namespace {

constexpr std::string_view kRunKeysService = "Orvex optimizer run keys";

}  // namespace

void remember_run_keys(const std::string& run_id, const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  try {
    config::system_secret_store()->save(kRunKeysService, run_id, nlohmann::json(keys).dump());
  } catch (...) {
    report("keep the keys of optimizer run " + run_id + " for its output: " + to_error(std::current_exception()).chain());
  }
}

std::vector<std::string> recall_run_keys(const std::string& run_id) {
  try {
    const std::optional<std::string> kept = config::system_secret_store()->load(kRunKeysService, run_id);
    if (!kept) return {};
    const nlohmann::json keys = orvex::json::parse_value(*kept);
    std::vector<std::string> out;
    if (keys.is_array()) {
      for (const nlohmann::json& key : keys) {
        if (key.is_string()) out.push_back(key.get<std::string>());
      }
    }
    return out;
  } catch (...) {
    report("read the keys of optimizer run " + run_id + ": " + to_error(std::current_exception()).chain());
    return {};
  }
}

void forget_run_keys(const std::string& run_id) {
  try {
    // The store is written only when it holds the run's keys.
    std::unique_ptr<config::SecretStore> store = config::system_secret_store();
    if (store->load(kRunKeysService, run_id)) store->remove(kRunKeysService, run_id);
  } catch (...) {
    report("forget the keys of optimizer run " + run_id + ": " + to_error(std::current_exception()).chain());
  }
}

std::vector<std::string> kept_run_keys() {
  try {
    return config::system_secret_store()->accounts(kRunKeysService);
  } catch (...) {
    report("list the optimizer runs whose keys are kept: " + to_error(std::current_exception()).chain());
    return {};
  }
}

ChildRedaction::ChildRedaction() : ChildRedaction(child_secret_values()) {}

ChildRedaction::ChildRedaction(std::vector<std::string> secrets) : redactor_(with_json_forms(std::move(secrets))) {}

ChildRedaction ChildRedaction::with(std::vector<std::string> also) {
  std::vector<std::string> values = instance::secret_values();
  values.insert(values.end(), std::make_move_iterator(also.begin()), std::make_move_iterator(also.end()));
  return ChildRedaction(child_secret_values_of(std::move(values)));
}

std::string ChildRedaction::text(std::string_view text) const { return redactor_.redact(text); }

void ChildRedaction::json(nlohmann::json& value) const {
  if (value.is_string()) {
    value = text(value.get<std::string>());
  } else if (value.is_array()) {
    for (nlohmann::json& element : value) json(element);
  } else if (value.is_object()) {
    nlohmann::json redacted = nlohmann::json::object();
    for (auto& [key, member] : value.items()) {
      json(member);
      redacted[text(key)] = std::move(member);
    }
    value = std::move(redacted);
  }
}

std::string redact_child_output(std::string text) { return ChildRedaction().text(std::move(text)); }

void redact_child_output(nlohmann::json& value) { ChildRedaction().json(value); }

// --- RedactedLog -----------------------------------------------------------------------------

namespace {

// The first line of a log that lost its earlier part: "[earlier output dropped: {n} bytes; ...]".
constexpr std::string_view kDroppedLine = "[earlier output dropped: ";

std::string dropped_line(std::uint64_t dropped) {
  return std::string(kDroppedLine) + std::to_string(dropped) + " bytes; this log keeps its newest part]\n";
}

std::size_t pread_some(int fd, char* into, std::size_t size, std::uint64_t at) {
  for (;;) {
    const ssize_t got = ::pread(fd, into, size, static_cast<off_t>(at));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw os_error(errno);
  }
}

void pwrite_all(int fd, std::string_view bytes, std::uint64_t at) {
  while (!bytes.empty()) {
    const ssize_t put = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) throw os_error(errno);
    bytes.remove_prefix(static_cast<std::size_t>(put));
    at += static_cast<std::uint64_t>(put);
  }
}

}  // namespace

struct RedactedLog::State {
  State(ChildRedaction redaction_in, std::uint64_t max_bytes_in)
      : redaction(std::move(redaction_in)), max_bytes(std::max<std::uint64_t>(max_bytes_in, 4096)) {}

  UniqueFd read_end;
  UniqueFd write_end;
  UniqueFd file;
  ChildRedaction redaction;
  const std::uint64_t max_bytes;
  std::uint64_t size = 0;         // the file's length, where the next write goes
  std::uint64_t dropped = 0;      // bytes of earlier output the file no longer holds
  std::uint64_t header = 0;       // the length of the line at its start that says so (0: none)
  std::thread thread;
  std::atomic<bool> finishing{false};
  std::atomic<long long> quiet_ms{0};
  std::atomic<long long> limit_ms{0};
  bool finished = false;

  // Takes the size of a file appended to, and the count of a dropped-output line it starts with.
  void take_existing() {
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) throw os_error(errno);
    size = static_cast<std::uint64_t>(info.st_size);
    char first[128];
    const std::string_view line(first, pread_some(file.get(), first, sizeof first, 0));
    const std::size_t end = line.find('\n');
    if (line.starts_with(kDroppedLine) && end != std::string_view::npos) {
      std::uint64_t count = 0;
      for (std::size_t at = kDroppedLine.size(); at < end && line[at] >= '0' && line[at] <= '9'; ++at) {
        count = count * 10 + static_cast<std::uint64_t>(line[at] - '0');
      }
      dropped = count;
      header = end + 1;
    }
    if (size > max_bytes) keep_newest();
  }

  // Cuts the file down to about half its bound: the newest bytes, from the first line that starts
  // in them (or from a character's start when none does), after a line that counts what went.
  void keep_newest() {
    const std::uint64_t from = size - max_bytes / 2;
    std::uint64_t start = from;
    std::string buffer(64 << 10, '\0');
    auto read_at = [&](std::uint64_t at) {
      const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
      return pread_some(file.get(), buffer.data(), room, at);
    };
    bool line_found = false;
    for (std::uint64_t at = from; at < size && !line_found;) {
      const std::size_t got = read_at(at);
      if (got == 0) break;
      if (const void* feed = std::memchr(buffer.data(), '\n', got)) {
        start = at + static_cast<std::uint64_t>(static_cast<const char*>(feed) - buffer.data()) + 1;
        line_found = true;
      }
      at += got;
    }
    if (!line_found) {
      char lead[3];
      const std::size_t got = pread_some(file.get(), lead, sizeof lead, from);
      for (std::size_t i = 0; i < got && (static_cast<unsigned char>(lead[i]) & 0xC0) == 0x80; ++i) ++start;
    }
    dropped += start - std::min(start, header);
    const std::string line = dropped_line(dropped);
    // The kept part moves towards the start, so copying it forward never overwrites what is still
    // to be copied (the line is far shorter than what is dropped).
    std::uint64_t to = line.size();
    for (std::uint64_t at = start; at < size;) {
      const std::size_t got = read_at(at);
      if (got == 0) break;
      pwrite_all(file.get(), std::string_view(buffer.data(), got), to);
      at += got;
      to += got;
    }
    pwrite_all(file.get(), line, 0);
    if (::ftruncate(file.get(), static_cast<off_t>(to)) != 0) throw os_error(errno);
    if (::lseek(file.get(), static_cast<off_t>(to), SEEK_SET) < 0) throw os_error(errno);
    size = to;
    header = line.size();
  }

  void write(std::string_view bytes) {
    if (bytes.empty()) return;
    try {
      write_all(file.get(), bytes);
      size += bytes.size();
      if (size > max_bytes) keep_newest();
    } catch (const Error&) {
      // A log that cannot be written loses this text; the child is not held up for it.
      const off_t at = ::lseek(file.get(), 0, SEEK_END);
      if (at >= 0) size = static_cast<std::uint64_t>(at);
    }
  }

  void copy() {
    // Whatever the reads cut, a key is taken out whole: the stream holds back only the bytes at
    // the end of what came that may begin one.
    TextRedactor::Stream stream = redaction.stream();
    std::string out;
    char buffer[65536];
    Steady::time_point last = Steady::now();
    std::optional<Steady::time_point> since;
    for (;;) {
      if (finishing.load()) {
        if (!since) since = Steady::now();
        if (Steady::now() - *since >= std::chrono::milliseconds(limit_ms.load())) break;
      }
      pollfd watched{read_end.get(), POLLIN, 0};
      const int ready = ::poll(&watched, 1, 50);
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0) {
        const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
        if (got == 0) break;  // every writer has closed the stream
        if (got < 0 && errno != EINTR && errno != EAGAIN) break;
        if (got > 0) {
          last = Steady::now();
          out.clear();
          stream.feed(std::string_view(buffer, static_cast<std::size_t>(got)), out);
          write(out);
          continue;
        }
      }
      // Nothing came: once finishing, a stream that stays silent is left.
      if (since && Steady::now() - std::max(last, *since) >= std::chrono::milliseconds(quiet_ms.load())) break;
    }
    out.clear();
    stream.finish(out);
    write(out);
  }
};

RedactedLog::RedactedLog(const std::filesystem::path& path, Mode mode, std::vector<std::string> also,
                         std::uint64_t max_bytes)
    : state_(std::make_unique<State>(ChildRedaction::with(std::move(also)), max_bytes)) {
  state_->file = open_file_for_writing(path, mode == Mode::truncate ? Existing::truncate : Existing::append);
  if (mode == Mode::append) {
    try {
      state_->take_existing();
    } catch (const Error& failure) {
      throw Error("open " + path.string()).caused_by(failure);
    }
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw os_error(errno).context("make the pipe of " + path.string());
  state_->read_end.reset(ends[0]);
  state_->write_end.reset(ends[1]);
  State* state = state_.get();
  state_->thread = std::thread([state] { state->copy(); });
}

RedactedLog::RedactedLog(RedactedLog&&) noexcept = default;

RedactedLog::~RedactedLog() {
  if (state_) finish();
}

int RedactedLog::child_end() const { return state_->write_end.get(); }

void RedactedLog::release_child_end() { state_->write_end.reset(); }

UniqueFd RedactedLog::take_child_end() { return std::move(state_->write_end); }

void RedactedLog::finish(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  if (!state_ || state_->finished) return;
  state_->finished = true;
  // Our own copy of the writing end would keep the stream from ever ending.
  state_->write_end.reset();
  state_->quiet_ms = quiet.count();
  state_->limit_ms = limit.count();
  state_->finishing = true;
  if (state_->thread.joinable()) state_->thread.join();
  state_->file.reset();
}

}  // namespace orvex::optimizers
