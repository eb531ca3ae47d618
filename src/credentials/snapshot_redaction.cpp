#include "credentials/snapshot_redaction.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/error.h"
#include "core/files.h"

namespace orvex::credentials {

namespace fs = std::filesystem;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

std::size_t skip_blanks(std::string_view line, std::size_t at) {
  while (at < line.size() && is_blank(line[at])) ++at;
  return at;
}

bool starts_at(std::string_view line, std::size_t at, std::string_view word) {
  return line.substr(at, word.size()) == word;
}

// Where the variable name of an assignment line begins: after leading blanks, and after "export "
// or "declare " with its options ("-x", "-rx", "--"), each followed by blanks.
std::size_t name_start(std::string_view line) {
  std::size_t at = skip_blanks(line, 0);
  if (starts_at(line, at, "export ")) return skip_blanks(line, at + 7);
  if (starts_at(line, at, "declare ")) {
    at = skip_blanks(line, at + 8);
    while (at < line.size() && line[at] == '-') {
      while (at < line.size() && !is_blank(line[at])) ++at;
      at = skip_blanks(line, at);
    }
  }
  return at;
}

void redact_line(std::string_view line, std::string& out) {
  std::size_t start = name_start(line);
  std::size_t equals = line.find('=', start);
  if (equals != std::string_view::npos && equals > start) {
    std::string_view name = line.substr(start, equals - start);
    for (std::string_view secret : kSnapshotSecretNames) {
      if (name == secret) {
        out.append(line.substr(0, equals + 1)).append("'").append(kSnapshotMarker).append("'");
        return;
      }
    }
  }
  out.append(line);
}

Error os_failure(const std::string& context, const std::error_code& code) {
  return Error(context).caused_by(Error(fmt::format("{} (os error {})", code.message(), code.value())));
}

// A shell snapshot is the agent's dump of a shell's variables and functions; far more than that
// takes is refused.
constexpr std::uint64_t kMaxSnapshotBytes = 64 << 20;

// The file's bytes: the agent writes these files, so it is opened without following a link and
// without waiting, and only as a regular file within the bound.
std::string read_snapshot(const fs::path& file) {
  try {
    return read_outside_file(file, kMaxSnapshotBytes, Links::refuse);
  } catch (const Error& failure) {
    throw Error("read " + file.string()).caused_by(failure);
  }
}

}  // namespace

std::string redact_snapshot_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    redact_line(line, out);
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    rest.remove_prefix(end + 1);
  }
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
      if (!fs::is_regular_file(kind)) continue;
      std::string text = read_snapshot(file);
      std::string redacted = redact_snapshot_text(text);
      if (redacted != text) {
        try {
          write_file_atomic(file, redacted, kSecretFileMode);
        } catch (...) {
          throw to_error(std::current_exception()).context("rewrite " + file.string());
        }
        ++rewritten;
      }
      restrict_to_owner(file);
    }
    if (code) throw os_failure("enumerate " + snapshots.string(), code);
  }
  if (code) throw os_failure("enumerate " + homes.string(), code);
  return rewritten;
}

}  // namespace orvex::credentials
