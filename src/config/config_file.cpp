/*
 * Finds, reads and writes config.toml and translates the paths kept in it. Reads take no lock,
 * while write_toml and update_toml share one process-wide mutex and a common unlocked writer.
 * update_toml also reads under that mutex, so an edit starts from the result of the one before it.
 * The path functions work on text and components alone and do not look at the files they name.
 */
#include "config/config_file.h"

#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "config/file_io.h"
#include "core/error.h"
#include "core/files.h"
#include "core/text.h"
#include "instance/environment.h"
#include "instance/instance.h"
#include "instance/user_dirs.h"

namespace orvex::config {

namespace {

// Guards every read-modify-write of config.toml in this process.
std::mutex& settings_mutex() {
  // Created on first use, which C++ makes thread-safe, so it is ready even for a caller that runs
  // during static initialization.
  static std::mutex mutex;
  return mutex;
}

// The caller must hold settings_mutex(). Locking here instead would make update_toml lock a
// non-recursive mutex twice.
void write_toml_unlocked(const std::filesystem::path& path, const toml::table& document) {
  create_parent_folders(path);
  const std::string text = format_toml(document);
  replace_file(path, text);
}

// The path's components, without empty names (trailing or repeated separators) and without "."
// after the first component.
std::vector<std::string> components(const std::filesystem::path& path) {
  // On POSIX "/a//b/./c/" becomes "/", "a", "b", "c". A ".." is kept, because dropping it could
  // change the target when a link is involved.
  std::vector<std::string> out;
  for (const std::filesystem::path& part : path) {
    const std::string text = part.string();
    if (text.empty() || (text == "." && !out.empty())) continue;
    out.push_back(text);
  }
  return out;
}

}  // namespace

std::filesystem::path config_path() {
  if (auto value = instance::env_raw(kConfigVariable)) return *value;
  if (auto value = instance::env_raw(kVantelConfigVariable)) return *value;
  return instance::state_root() / "config.toml";
}

// The user's configuration, a few settings tables: far more than that is refused.
constexpr std::uint64_t kMaxConfigFileBytes = 4 << 20;

toml::table read_toml(const std::filesystem::path& path) {
  std::optional<std::string> text;
  try {
    text = read_outside_file_if_exists(path, kMaxConfigFileBytes);
    // Thrown inside the try so that bad UTF-8 gets the same "Read {path}" context as an I/O error.
    if (text && !is_valid_utf8(*text)) throw Error("stream did not contain valid UTF-8");
  } catch (Error& error) {
    throw std::move(error).context(fmt::format("Read {}", path.string()));
  }
  if (!text) return toml::table{};
  try {
    return toml::parse(*text, path.string());
  } catch (const toml::parse_error& error) {
    const toml::source_position where = error.source().begin;
    throw Error(fmt::format("Invalid TOML in {}", path.string()))
        .caused_by(Error(fmt::format("{} at line {}, column {}", error.description(), where.line,
                                     where.column)));
  }
}

void write_toml(const std::filesystem::path& path, const toml::table& document) {
  std::lock_guard lock(settings_mutex());
  write_toml_unlocked(path, document);
}

void update_toml(const std::filesystem::path& path,
                 const std::function<void(toml::table&)>& edit) {
  std::lock_guard lock(settings_mutex());
  toml::table document = read_toml(path);
  edit(document);
  write_toml_unlocked(path, document);
}

// Only a lone "~" or a leading "~/" means the home folder: "~bob/x" is an ordinary relative path
// and lands under base. When no home folder is known, "~/x" is reduced to "x" and is joined to
// base as well.
std::filesystem::path expand_path(std::string_view text, const std::filesystem::path& base) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) throw Error("env file path is required");
  std::filesystem::path result;
  if (trimmed == "~") {
    result = instance::home_dir().value_or(std::filesystem::path());
  } else if (trimmed.substr(0, 2) == "~/") {
    const std::filesystem::path rest(trimmed.substr(2));
    std::optional<std::filesystem::path> home = instance::home_dir();
    result = home ? *home / rest : rest;
  } else {
    result = std::filesystem::path(trimmed);
  }
  if (result.is_absolute()) return result;
  return base / result;
}

std::string path_for_toml(const std::filesystem::path& path) {
  std::optional<std::filesystem::path> home = instance::home_dir();
  if (!home) return path.string();
  const std::vector<std::string> home_parts = components(*home);
  const std::vector<std::string> parts = components(path);
  // The length test comes first because std::equal reads as many elements from parts as home_parts
  // has. With home /home/u, the path /home/u/cfg/.env has five components against three and
  // becomes "~/cfg/.env", while /home/u2/x differs in the third and is written in full.
  if (home_parts.empty() || parts.size() < home_parts.size() ||
      !std::equal(home_parts.begin(), home_parts.end(), parts.begin())) {
    return path.string();
  }
  std::string out = "~/";
  for (size_t i = home_parts.size(); i < parts.size(); ++i) {
    if (i > home_parts.size()) out += '/';
    out += parts[i];
  }
  return out;
}

std::string api_key_env_name(const toml::table& document) {
  if (const toml::table* vantel = document["vantel"].as_table()) {
    if (const auto* name = (*vantel)["api_key_env"].as_string()) return name->get();
  }
  return kDefaultApiKeyEnv;
}

std::filesystem::path env_file_path(const toml::table& document,
                                    const std::filesystem::path& config_file) {
  // The default also passes through expand_path below; an absolute one comes out unchanged. A
  // value of another type than string is ignored in its favour.
  std::string text = (instance::state_root() / ".env").string();
  if (const toml::table* vantel = document["vantel"].as_table()) {
    if (const auto* env_file = (*vantel)["env_file"].as_string()) text = env_file->get();
  }
  std::filesystem::path base = config_file.parent_path();
  if (base.empty()) base = ".";
  return expand_path(text, base);
}

// Purely textual: "/a//b/" equals "/a/b", but "/a/c/../b" does not, and two links to one file
// count as different.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

}  // namespace orvex::config
