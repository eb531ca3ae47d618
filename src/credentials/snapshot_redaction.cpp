#include "credentials/snapshot_redaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/files.h"
#include "core/process.h"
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

bool is_secret_name(std::string_view name) { return instance::is_known_credential_name(name); }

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

Error os_failure(const std::string& context, int error) { return Error(context).caused_by(os_error(error)); }

constexpr std::size_t kChunkBytes = 64 << 10;

// Streams the open snapshot from its start through a fresh redactor, handing each piece of the
// result to `sink` (when given); returns whether the result differs from the file.
bool redact_stream(int fd, const fs::path& file, const FileSink* sink) {
  if (::lseek(fd, 0, SEEK_SET) != 0) throw os_failure("read " + file.string(), errno);
  StreamRedactor redactor;
  std::string chunk(kChunkBytes, '\0');
  std::string out;
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw os_failure("read " + file.string(), errno);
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

// A folder below the agent root, opened from its parent's descriptor without following a link.
struct OpenedFolder {
  UniqueFd fd;
  bool missing = false;
  std::optional<std::string> not_a_folder;  // the kind of what stands there instead
};

// The agent writes its home, so a link there may lead anywhere: nothing below the homes folder is
// reached through one. Any other failure is an Error "read {path}" over the system's reason.
OpenedFolder open_folder_at(int parent, const std::string& name, const fs::path& path) {
  OpenedFolder opened;
  opened.fd.reset(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened.fd) return opened;
  const int error = errno;
  if (error == ENOENT) {
    opened.missing = true;
    return opened;
  }
  struct stat info {};
  if ((error == ENOTDIR || error == ELOOP) && ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISDIR(info.st_mode)) {
    opened.not_a_folder = std::string(file_kind(info.st_mode));
    return opened;
  }
  throw os_failure("read " + path.string(), error);
}

// Sets the open snapshot's permission bits to 0600 unless they are exactly that.
void restrict_opened(int fd, const fs::path& file) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw os_failure("stat " + file.string(), errno);
  if ((info.st_mode & 07777) == kSecretFileMode) return;
  if (::fchmod(fd, kSecretFileMode) != 0) throw os_failure("restrict " + file.string(), errno);
}

enum class Scrubbed { skipped, kept, rewritten, removed };

Scrubbed skip(const fs::path& file, const std::string& why) {
  report("skipped Codex shell snapshot " + file.string() + ": " + why);
  return Scrubbed::skipped;
}

// Opens the entry `name` of the snapshots folder as a regular file of a single name without
// following a link or waiting; nullopt (after a line on standard error) when it is anything else.
std::optional<UniqueFd> open_snapshot(int folder, const std::string& name, const fs::path& file) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;  // gone meanwhile
    throw os_failure("read " + file.string(), errno);
  }
  // A link, a FIFO, a folder or a second name of a file elsewhere (whose mode the restriction
  // would change) holds nothing of ours: it is left as it is, never opened.
  if (const std::optional<std::string> why = not_a_file_of_ours(info)) {
    skip(file, *why);
    return std::nullopt;
  }
  UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) {
      skip(file, "not a regular file (a symbolic link)");
      return std::nullopt;
    }
    throw os_failure("read " + file.string(), errno);
  }
  // What was opened decides: the entry may have been swapped, or given a second name, since it
  // was looked at.
  if (::fstat(fd.get(), &info) != 0) throw os_failure("read " + file.string(), errno);
  if (const std::optional<std::string> why = not_a_file_of_ours(info)) {
    skip(file, *why);
    return std::nullopt;
  }
  return fd;
}

// Scrubs one snapshot, the entry `name` of the snapshots folder open as `folder`. A snapshot of
// any size is read and rewritten in pieces, never held whole; the rewrite replaces the entry
// through the folder's descriptor, and the mode is set through the file's own.
Scrubbed scrub_snapshot(int folder, const std::string& name, const fs::path& file) {
  std::optional<UniqueFd> opened = open_snapshot(folder, name, file);
  if (!opened) return Scrubbed::skipped;
  const int fd = opened->get();
  if (!redact_stream(fd, file, nullptr)) {
    restrict_opened(fd, file);
    return Scrubbed::kept;
  }
  try {
    write_file_atomic_at(
        folder, name, [&](const FileSink& write) { redact_stream(fd, file, &write); }, kSecretFileMode, file);
  } catch (...) {
    Error failure = to_error(std::current_exception()).context("rewrite " + file.string());
    // A snapshot that holds a secret and cannot be rewritten (on a full disk, say) goes, so that
    // no secret stays; the agent writes a new one when it needs it.
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) throw failure;
    report("removed Codex shell snapshot " + file.string() + ", which could not be rewritten without its secrets: " +
           failure.chain());
    return Scrubbed::removed;
  }
  // The new file was made 0600 through the umask; made exact through a descriptor of its own.
  if (std::optional<UniqueFd> rewritten = open_snapshot(folder, name, file)) restrict_opened(rewritten->get(), file);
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

std::size_t redact_managed_shell_snapshots(const fs::path& agent_root) {
  // The agent root and its homes folder are the application's own; below them the agent writes.
  const fs::path homes = agent_root / "homes";
  UniqueFd homes_fd(::open(homes.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!homes_fd) {
    if (errno == ENOENT) return 0;
    throw os_failure("read " + homes.string(), errno);
  }
  std::vector<std::string> conversations;
  try {
    conversations = names_in_folder(homes_fd.get());
  } catch (const Error& failure) {
    throw Error("enumerate " + homes.string()).caused_by(failure);
  }

  std::size_t rewritten = 0;
  for (const std::string& conversation : conversations) {
    const fs::path home = homes / conversation;
    const OpenedFolder home_folder = open_folder_at(homes_fd.get(), conversation, home);
    if (home_folder.missing) continue;
    if (home_folder.not_a_folder) {
      report("skipped Codex agent home " + home.string() + ": not a folder (" + *home_folder.not_a_folder + ")");
      continue;
    }
    const fs::path snapshots = home / "shell_snapshots";
    const OpenedFolder folder = open_folder_at(home_folder.fd.get(), "shell_snapshots", snapshots);
    if (folder.missing) continue;
    if (folder.not_a_folder) {
      report("skipped Codex shell snapshots " + snapshots.string() + ": not a folder (" + *folder.not_a_folder + ")");
      continue;
    }
    std::vector<std::string> files;
    try {
      files = names_in_folder(folder.fd.get());
    } catch (const Error& failure) {
      throw Error("enumerate " + snapshots.string()).caused_by(failure);
    }
    for (const std::string& name : files) {
      if (scrub_snapshot(folder.fd.get(), name, snapshots / name) == Scrubbed::rewritten) ++rewritten;
    }
  }
  return rewritten;
}

}  // namespace orvex::credentials
