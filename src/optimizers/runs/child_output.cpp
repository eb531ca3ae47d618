#include "optimizers/runs/child_output.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <thread>

#include "config/backend.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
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
  std::stable_sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return all;
}

}  // namespace

std::vector<std::string> child_secret_values() { return child_secret_values_of(instance::secret_values()); }

ChildRedaction::ChildRedaction() : ChildRedaction(child_secret_values()) {}

ChildRedaction::ChildRedaction(std::vector<std::string> secrets) : secrets_(with_json_forms(std::move(secrets))) {}

ChildRedaction ChildRedaction::with(std::vector<std::string> also) {
  std::vector<std::string> values = instance::secret_values();
  values.insert(values.end(), std::make_move_iterator(also.begin()), std::make_move_iterator(also.end()));
  return ChildRedaction(child_secret_values_of(std::move(values)));
}

std::string ChildRedaction::text(std::string text) const {
  for (const std::string& secret : secrets_) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 10)) {
      text.replace(at, secret.size(), "[redacted]");
    }
  }
  return text;
}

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

std::size_t ChildRedaction::longest() const { return secrets_.empty() ? 0 : secrets_.front().size(); }

std::string redact_child_output(std::string text) { return ChildRedaction().text(std::move(text)); }

void redact_child_output(nlohmann::json& value) { ChildRedaction().json(value); }

// --- RedactedLog -----------------------------------------------------------------------------

struct RedactedLog::State {
  explicit State(ChildRedaction redaction_in) : redaction(std::move(redaction_in)) {}

  UniqueFd read_end;
  UniqueFd write_end;
  UniqueFd file;
  ChildRedaction redaction;
  std::thread thread;
  std::atomic<bool> finishing{false};
  std::atomic<long long> quiet_ms{0};
  std::atomic<long long> limit_ms{0};
  bool finished = false;

  // Writes what `pending` holds that no key can still be cut from: everything up to its last line
  // feed, and of the rest all but the bytes where a key could begin and end in the next read.
  void flush(std::string& pending, bool all) {
    pending = redaction.text(std::move(pending));
    std::size_t keep = 0;
    if (!all) {
      const std::size_t line_end = pending.rfind('\n');
      const std::size_t open_line = line_end == std::string::npos ? pending.size() : pending.size() - line_end - 1;
      const std::size_t longest = redaction.longest();
      keep = std::min(open_line, longest == 0 ? std::size_t{0} : longest - 1);
    }
    const std::size_t ready = pending.size() - keep;
    if (ready == 0) return;
    try {
      write_all(file.get(), std::string_view(pending).substr(0, ready));
    } catch (const Error&) {
      // A log that cannot be written loses this text; the child is not held up for it.
    }
    pending.erase(0, ready);
  }

  void copy() {
    std::string pending;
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
          pending.append(buffer, static_cast<std::size_t>(got));
          last = Steady::now();
          flush(pending, false);
          continue;
        }
      }
      // Nothing came: once finishing, a stream that stays silent is left.
      if (since && Steady::now() - std::max(last, *since) >= std::chrono::milliseconds(quiet_ms.load())) break;
    }
    flush(pending, true);
  }
};

RedactedLog::RedactedLog(const std::filesystem::path& path, Mode mode, std::vector<std::string> also)
    : state_(std::make_unique<State>(ChildRedaction::with(std::move(also)))) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (mode == Mode::truncate ? O_TRUNC : O_APPEND);
  state_->file.reset(::open(path.c_str(), flags, 0600));
  if (!state_->file) throw os_error(errno).context("open " + path.string());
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
