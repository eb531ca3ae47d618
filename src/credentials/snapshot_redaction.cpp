#include "credentials/snapshot_redaction.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/error.h"
#include "core/files.h"
#include "core/report.h"

namespace orvex::credentials {

namespace fs = std::filesystem;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// The longest secret name: a longer name cannot be one, so no more of it is held.
constexpr std::size_t kLongestSecretName = [] {
  std::size_t longest = 0;
  for (std::string_view name : kSnapshotSecretNames) longest = std::max(longest, name.size());
  return longest;
}();

bool is_secret_name(std::string_view name) {
  return std::find(kSnapshotSecretNames.begin(), kSnapshotSecretNames.end(), name) != kSnapshotSecretNames.end();
}

// Redacts a snapshot as it streams past, holding at most a keyword or a name, never a line: an
// assignment line is "{blanks}NAME=value", "{blanks}export {blanks}NAME=value" or
// "{blanks}declare {blanks}{options, each followed by blanks}NAME=value". Of a line whose NAME
// is a secret, everything after the "=" is dropped and the quoted marker written instead; every
// other line passes unchanged. A carriage return before a line feed is dropped.
class StreamRedactor {
 public:
  /// Appends to `out` what `in` becomes.
  void feed(std::string_view in, std::string& out) {
    std::size_t at = 0;
    while (at < in.size()) {
      if ((state_ == State::verbatim || state_ == State::discard) && !pending_return_) {
        // The rest of a decided line goes through (or is dropped) up to its end in one step.
        const std::size_t stop = std::min(in.find_first_of("\r\n", at), in.size());
        const std::string_view run = in.substr(at, stop - at);
        if (state_ == State::verbatim) {
          out.append(run);
        } else {
          for (char c : run) drop(c);
        }
        at = stop;
        if (at == in.size()) break;
      }
      const char c = in[at++];
      if (pending_return_) {
        pending_return_ = false;
        if (c == '\n') {
          changed_ = true;  // "\r\n" becomes "\n"
          end_line(out);
          out.push_back('\n');
          continue;
        }
        step('\r', out);
      }
      if (c == '\r') {
        pending_return_ = true;
      } else if (c == '\n') {
        end_line(out);
        out.push_back('\n');
      } else {
        step(c, out);
      }
    }
  }

  /// Appends what the end of the text still holds back.
  void finish(std::string& out) {
    if (pending_return_) {
      pending_return_ = false;
      step('\r', out);
    }
    end_line(out);
  }

  /// Whether the output differs from the input so far.
  bool changed() const { return changed_; }

 private:
  enum class State { lead, keyword, after_export, after_declare, option, name, verbatim, discard };

  static constexpr std::string_view kExport = "export ";
  static constexpr std::string_view kDeclare = "declare ";

  void step(char c, std::string& out) {
    switch (state_) {
      case State::lead:
        if (is_blank(c)) {
          out.push_back(c);
        } else if (c == kExport[0] || c == kDeclare[0]) {
          held_.assign(1, c);
          state_ = State::keyword;
        } else {
          start_name(c, out);
        }
        return;
      case State::keyword: {
        const std::string_view word = held_[0] == kExport[0] ? kExport : kDeclare;
        if (c != word[held_.size()]) {
          // Not the keyword: what was held begins the name.
          state_ = State::name;
          in_name(c, out);
          return;
        }
        held_.push_back(c);
        if (held_.size() == word.size()) {
          out.append(held_);
          held_.clear();
          state_ = word == kExport ? State::after_export : State::after_declare;
        }
        return;
      }
      case State::after_export:
        if (is_blank(c)) {
          out.push_back(c);
        } else {
          start_name(c, out);
        }
        return;
      case State::after_declare:
        if (is_blank(c)) {
          out.push_back(c);
        } else if (c == '-') {
          out.push_back(c);
          state_ = State::option;
        } else {
          start_name(c, out);
        }
        return;
      case State::option:
        out.push_back(c);
        if (is_blank(c)) state_ = State::after_declare;
        return;
      case State::name:
        in_name(c, out);
        return;
      case State::verbatim:
        out.push_back(c);
        return;
      case State::discard:
        drop(c);
        return;
    }
  }

  void start_name(char c, std::string& out) {
    held_.clear();
    state_ = State::name;
    in_name(c, out);
  }

  // `held_` is the name so far.
  void in_name(char c, std::string& out) {
    if (c == '=') {
      out.append(held_);
      out.push_back('=');
      if (!held_.empty() && is_secret_name(held_)) {
        out.append("'").append(kSnapshotMarker).append("'");
        state_ = State::discard;
        dropped_ = 0;
        dropped_is_marker_ = true;
      } else {
        state_ = State::verbatim;
      }
      held_.clear();
      return;
    }
    held_.push_back(c);
    if (held_.size() > kLongestSecretName) {
      out.append(held_);
      held_.clear();
      state_ = State::verbatim;
    }
  }

  // A byte of a secret's value: the line changes unless the value is the quoted marker itself.
  void drop(char c) {
    const std::size_t quoted = kSnapshotMarker.size() + 2;
    if (dropped_ < quoted) {
      const char expected = dropped_ == 0 || dropped_ == quoted - 1 ? '\'' : kSnapshotMarker[dropped_ - 1];
      dropped_is_marker_ = dropped_is_marker_ && c == expected;
    } else {
      dropped_is_marker_ = false;
    }
    ++dropped_;
  }

  void end_line(std::string& out) {
    if (state_ == State::keyword || state_ == State::name) out.append(held_);
    if (state_ == State::discard && !(dropped_is_marker_ && dropped_ == kSnapshotMarker.size() + 2)) changed_ = true;
    held_.clear();
    state_ = State::lead;
  }

  State state_ = State::lead;
  std::string held_;  // the keyword or name read so far
  bool pending_return_ = false;
  std::size_t dropped_ = 0;
  bool dropped_is_marker_ = true;
  bool changed_ = false;
};

Error os_failure(const std::string& context, const std::error_code& code) {
  return Error(context).caused_by(Error(fmt::format("{} (os error {})", code.message(), code.value())));
}

constexpr std::size_t kChunkBytes = 64 << 10;

// Streams the open snapshot from its start through a fresh redactor, handing each piece of the
// result to `sink` (when given); returns whether the result differs from the file.
bool redact_stream(int fd, const fs::path& file, const FileSink* sink) {
  if (::lseek(fd, 0, SEEK_SET) != 0) throw os_failure("read " + file.string(), std::error_code(errno, std::generic_category()));
  StreamRedactor redactor;
  std::string chunk(kChunkBytes, '\0');
  std::string out;
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw os_failure("read " + file.string(), std::error_code(errno, std::generic_category()));
    out.clear();
    if (got == 0) {
      redactor.finish(out);
    } else {
      redactor.feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)), out);
    }
    if (sink && !out.empty()) (*sink)(out);
    if (got == 0) return redactor.changed();
  }
}

enum class Scrubbed { skipped, kept, rewritten };

// Scrubs one snapshot. The agent writes these files, so the open
// never follows a link or waits, and only a regular file is read; a snapshot of any size is read
// and rewritten in pieces, never held whole.
Scrubbed scrub_snapshot(const fs::path& file) {
  OpenedFile opened;
  try {
    opened = open_outside_file(file, std::numeric_limits<std::uint64_t>::max(), Links::refuse);
  } catch (const Error& failure) {
    const OutsideReadFailure* why = failure.find<OutsideReadFailure>();
    if (why && why->not_a_file) {
      report("skipped Codex shell snapshot " + file.string() + ": " + why->reason);
      return Scrubbed::skipped;
    }
    throw Error("read " + file.string()).caused_by(failure);
  }
  const int fd = opened.fd.get();
  if (!redact_stream(fd, file, nullptr)) return Scrubbed::kept;
  try {
    write_file_atomic_streamed(file, [&](const FileSink& write) { redact_stream(fd, file, &write); }, kSecretFileMode);
  } catch (...) {
    throw to_error(std::current_exception()).context("rewrite " + file.string());
  }
  return Scrubbed::rewritten;
}

}  // namespace

std::string redact_snapshot_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  StreamRedactor redactor;
  redactor.feed(text, out);
  redactor.finish(out);
  return out;
}

void restrict_to_owner(const fs::path& file) {
  std::error_code code;
  fs::file_status status = fs::status(file, code);
  if (code) throw os_failure("stat " + file.string(), code);
  constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;
  if ((status.permissions() & fs::perms::mask) == kOwnerOnly) return;
  fs::permissions(file, kOwnerOnly, fs::perm_options::replace, code);
  if (code) throw os_failure("restrict " + file.string(), code);
}

std::size_t redact_managed_shell_snapshots(const fs::path& agent_root) {
  const fs::path homes = agent_root / "homes";
  std::error_code code;
  fs::directory_iterator home_entries(homes, code);
  if (code == std::errc::no_such_file_or_directory) return 0;
  if (code) throw os_failure("read " + homes.string(), code);

  std::size_t rewritten = 0;
  for (; home_entries != fs::directory_iterator(); home_entries.increment(code)) {
    if (code) throw os_failure("enumerate " + homes.string(), code);
    const fs::path snapshots = home_entries->path() / "shell_snapshots";
    fs::directory_iterator files(snapshots, code);
    if (code == std::errc::no_such_file_or_directory) continue;
    if (code) throw os_failure("read " + snapshots.string(), code);
    for (; files != fs::directory_iterator(); files.increment(code)) {
      if (code) throw os_failure("enumerate " + snapshots.string(), code);
      const fs::path file = files->path();
      fs::file_status kind = files->symlink_status(code);
      if (code) throw os_failure("read " + file.string(), code);
      if (!fs::is_regular_file(kind)) {
        // A link, a FIFO or a folder holds nothing of ours: it is left as it is.
        report("skipped Codex shell snapshot " + file.string() + ": not a regular file");
        continue;
      }
      const Scrubbed scrubbed = scrub_snapshot(file);
      if (scrubbed == Scrubbed::skipped) continue;
      if (scrubbed == Scrubbed::rewritten) ++rewritten;
      restrict_to_owner(file);
    }
    if (code) throw os_failure("enumerate " + snapshots.string(), code);
  }
  if (code) throw os_failure("enumerate " + homes.string(), code);
  return rewritten;
}

}  // namespace orvex::credentials
