/*
 * Gathers the facts about the running process from the build constants, the environment, /proc and
 * the instance manifest, and writes some of them back into that manifest. The costly fact is the
 * executable's digest: a usable one recorded in the manifest is taken as it stands, and otherwise
 * the whole program file is hashed. Reading degrades step by step to empty optionals instead of
 * raising errors, so one absent source blanks one field and leaves the rest of the record intact.
 * No state is kept between calls, and the manifest is read again each time.
 */
#include "instance/diagnostics.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/digest.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "instance/environment.h"
#include "instance/instance.h"

namespace orvex::instance {

namespace fs = std::filesystem;

namespace {

// The kernel's link names the running program. Callers get nothing when it cannot be read, which
// later becomes the text "unknown" and, without a recorded digest, a null digest.
std::optional<fs::path> current_executable() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

// The manifest's document, or nothing when it is absent, unreadable, not UTF-8 or not JSON.
std::optional<nlohmann::json> read_manifest(const fs::path& path) {
  std::optional<std::string> text;
  try {
    // The manifest is named from outside (the environment); a small JSON document.
    text = read_outside_file(path, 1 << 20);
  } catch (const std::exception&) {
    // Whatever stopped the read, the manifest is then treated exactly like an absent one.
    return std::nullopt;
  }
  if (!is_valid_utf8(*text)) return std::nullopt;
  return json::try_parse_value(*text);
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A recorded digest is used only when it is exactly "sha256:" and 64 hex digits.
std::optional<std::string> usable_digest(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  // The 71 is 7 characters of prefix plus 64 digits, so the loop below can start at index 7 and
  // check digits only.
  if (text.size() != 71 || text.compare(0, 7, kSha256Prefix) != 0) return std::nullopt;
  for (size_t i = 7; i < text.size(); ++i) {
    if (!is_hex_digit(text[i])) return std::nullopt;
  }
  // Upper-case digits are accepted but normalised, so a recorded "sha256:AB..." compares equal to
  // the lower-case form that sha256_digest produces.
  return ascii_lower(text);
}

// The first place of the manifest that holds a digest decides, usable or not.
std::optional<std::string> manifest_digest() {
  std::optional<std::string> path = env_raw(kManifestVariable);
  if (!path) return std::nullopt;
  std::optional<nlohmann::json> document = read_manifest(*path);
  if (!document) return std::nullopt;
  // Lookup goes from the top level to provenance to runtime and stops at the first key present. A
  // top-level executableDigest of null, for example, still sets the pointer, so provenance is not
  // consulted, usable_digest refuses the null, and executable_digest goes on to hash the file.
  const nlohmann::json* found = nullptr;
  if (document->is_object() && document->contains("executableDigest")) found = &(*document)["executableDigest"];
  if (!found) found = json::lookup(*document, "/provenance/executableDigest");
  if (!found) found = json::lookup(*document, "/runtime/executableDigest");
  return found ? usable_digest(*found) : std::nullopt;
}

// The recorded digest is tried first because it spares reading the whole executable, and it works
// even when the executable's path is unknown.
std::optional<std::string> executable_digest(const std::optional<fs::path>& executable) {
  if (std::optional<std::string> recorded = manifest_digest()) return recorded;
  if (!executable) return std::nullopt;
  const int fd = ::open(executable->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // sha256_digest owns the descriptor from here and closes it on success and on failure, so
  // closing it again here could hit an unrelated descriptor that reused the number.
  try {
    return sha256_digest(fd);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Counterpart of the lambda in to_json for the plain json type, which is what the manifest is held
// in.
nlohmann::json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const InstanceDiagnostics& d) {
  auto nullable = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  // An ordered object keeps insertion order, so the order of these assignments is the order of the
  // keys in the output.
  j = nlohmann::ordered_json::object();
  j["mode"] = d.mode;
  j["name"] = nullable(d.name);
  j["displayName"] = d.display_name;
  j["appVersion"] = d.app_version;
  j["sourceRevision"] = d.source_revision;
  j["buildRevision"] = d.build_revision;
  j["buildTimestamp"] = d.build_timestamp;
  j["executableDigest"] = nullable(d.executable_digest);
  j["processId"] = d.process_id;
  j["executable"] = d.executable;
  j["dataRoot"] = d.data_root;
  j["viteUrl"] = nullable(d.vite_url);
  j["manifest"] = nullable(d.manifest);
}

std::string sha256_digest(int fd) {
  Sha256 digest;
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // errno is saved first because close may overwrite it before the message is built.
      const int error = errno;
      ::close(fd);
      throw Error(std::string("read the executable: ") + errno_text(error));
    }
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return std::string(kSha256Prefix) + digest.finish_hex();
}

InstanceDiagnostics diagnostics() {
  const BuildInfo& build = build_info();
  InstanceDiagnostics d;
  d.name = name();
  // The mode follows the validated name, so an instance variable with an invalid name is reported
  // as "canonical".
  d.mode = d.name ? "development" : "canonical";
  d.display_name = display_name();
  d.app_version = build.app_version;
  // Only an unset or non-UTF-8 variable falls back to the built-in revision; one that is set but
  // empty is kept as empty text. build_revision below holds the built-in value in either case.
  d.source_revision = env_text(kSourceRevisionVariable).value_or(build.source_revision);
  d.build_revision = build.source_revision;
  d.build_timestamp = build.build_timestamp;
  const std::optional<fs::path> executable = current_executable();
  d.executable_digest = executable_digest(executable);
  d.process_id = static_cast<std::uint32_t>(::getpid());
  // A path may hold any bytes while the record carries text, hence the lossy conversion here and
  // for the data root.
  d.executable = executable ? utf8_lossy(executable->string()) : "unknown";
  d.data_root = utf8_lossy(data_root().string());
  d.vite_url = env_text(kViteUrlVariable);
  // Read as text for display, whereas the manifest is opened through env_raw. A path that is not
  // valid UTF-8 is therefore still used but shown as null.
  d.manifest = env_text(kManifestVariable);
  return d;
}

void mark_manifest_running() {
  std::optional<std::string> path_text = env_raw(kManifestVariable);
  if (!path_text) return;
  const fs::path path(*path_text);
  std::optional<nlohmann::json> document = read_manifest(path);
  // Only an object, or a JSON null that is turned into an empty object, can take the runtime key.
  // An array, string or number is left untouched on disk.
  if (!document || !(document->is_object() || document->is_null())) return;
  if (document->is_null()) *document = nlohmann::json::object();

  // Taken before the runtime object is replaced. The whole object is assigned, so older keys
  // inside it disappear while the manifest's other top-level keys stay.
  const InstanceDiagnostics d = diagnostics();
  (*document)["runtime"] = nlohmann::json{
      {"status", "running"},
      {"pid", d.process_id},
      {"executable", d.executable},
      {"executableDigest", optional_text(d.executable_digest)},
      {"sourceRevision", d.source_revision},
      {"buildRevision", d.build_revision},
      {"buildTimestamp", d.build_timestamp},
  };
  const std::string text = json::dump_pretty(*document);

  try {
    write_file_atomic(path, text);
  } catch (const Error&) {
    // The manifest is a courtesy to the launcher; a failure to update it is not the app's.
  }
}

}  // namespace orvex::instance
