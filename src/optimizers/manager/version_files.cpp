#include "optimizers/manager/version_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "core/digest.h"
#include "core/error.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "core/process.h"
#include "core/text.h"

namespace orvex::optimizers::manager {

namespace fs = std::filesystem;

namespace {

const json::RecordSpec<WheelArtifact>& artifact_spec() {
  static const json::RecordSpec<WheelArtifact> spec = json::RecordSpec<WheelArtifact>("WheelArtifact")
                                                          .field("fileName", &WheelArtifact::file_name)
                                                          .field("sha256", &WheelArtifact::sha256)
                                                          .field("sizeBytes", &WheelArtifact::size_bytes);
  return spec;
}

const json::RecordSpec<WheelhouseManifest>& wheelhouse_spec() {
  static const json::RecordSpec<WheelhouseManifest> spec =
      json::RecordSpec<WheelhouseManifest>("WheelhouseManifest")
          .field("schemaVersion", &WheelhouseManifest::schema_version)
          .field("artifacts", &WheelhouseManifest::artifacts, artifact_spec());
  return spec;
}

std::string be64(std::uint64_t n) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(n & 0xff);
    n >>= 8;
  }
  return out;
}

// The small files of a version folder, the runtime home and the project: manifests and records
// of a few members each, the selection and key files of a line. The payload lists what a
// version carries; the launcher is compared with what installation wrote, so a larger file
// cannot match it.
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;
constexpr std::uint64_t kMaxPayloadBytes = 16 << 20;
constexpr std::uint64_t kMaxKeyFileBytes = 64 << 10;
constexpr std::uint64_t kMaxProjectFileBytes = 1 << 20;

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

const nlohmann::json* text_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

std::string text_or(const nlohmann::json& object, const char* key, std::string fallback) {
  const nlohmann::json* found = text_member(object, key);
  return found ? found->get<std::string>() : std::move(fallback);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const OptimizerSidecarVersion& v) {
  j = nlohmann::ordered_json::object();
  j["version"] = v.version;
  j["digest"] = v.digest;
  j["signature"] = v.signature;
  j["algorithmId"] = v.algorithm_id;
  j["algorithmVersion"] = v.algorithm_version;
  j["recipeSchemaVersion"] = v.recipe_schema_version;
  j["selected"] = v.selected;
  j["path"] = v.path;
}

nlohmann::ordered_json artifacts_json(const std::vector<WheelArtifact>& artifacts) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const WheelArtifact& a : artifacts) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["fileName"] = a.file_name;
    item["sha256"] = a.sha256;
    item["sizeBytes"] = a.size_bytes;
    list.push_back(std::move(item));
  }
  return list;
}

WheelArtifact hash_wheel(const fs::path& wheel) {
  Sha256 hash;
  const std::uint64_t size = hash.update_file(wheel);
  return WheelArtifact{utf8_lossy(wheel.filename().string()), hash.finish_hex(), size};
}

std::string wheelhouse_text(const WheelhouseManifest& manifest) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["schemaVersion"] = manifest.schema_version;
  j["artifacts"] = artifacts_json(manifest.artifacts);
  return json::dump_pretty(j);
}

WheelhouseManifest read_wheelhouse(std::string_view text) { return wheelhouse_spec().read_text(text); }

void validate_version_id(std::string_view version) {
  bool ok = !version.empty() && version.size() <= 64 && version != "." && version != "..";
  for (char c : version) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '.' || c == '_';
    if (!allowed) ok = false;
  }
  // With only these characters the id holds no separator, so it is one path component.
  if (!ok) throw Error("invalid optimizer sidecar version `" + std::string(version) + "`");
}

std::string distribution_digest(std::string_view payload, std::string_view wheelhouse) {
  Sha256 hash;
  hash.update(be64(payload.size()));
  hash.update(payload);
  hash.update(be64(wheelhouse.size()));
  hash.update(wheelhouse);
  return hash.finish_hex();
}

std::string sign_manifest(std::string_view key, std::string_view version, std::string_view digest) {
  std::string message = std::string(version) + "\n" + std::string(digest);
  return std::string(kSignaturePrefix) + hmac_sha256_hex(key, message);
}

std::string ensure_signing_key(const fs::path& home) {
  try {
    std::string key = read_outside_file(home / "signing.key", kMaxKeyFileBytes);
    if (!key.empty()) return key;
  } catch (...) {
    // Missing or unreadable: a new key replaces it.
  }
  std::string key = random_bytes(32);
  write_secret(home / "signing.key", key, false);
  return key;
}

void write_secret(const fs::path& path, std::string_view contents, bool ensure_final_newline) {
  if (path.has_parent_path()) create_private_folders(path.parent_path());
  // The runtime child can reach these files: a link there is not written through, and a FIFO
  // or a device is refused without waiting for a reader.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) throw os_error(errno).context("open " + path.string());
  UniqueFd closer(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw os_error(errno).context("open " + path.string());
  if (!S_ISREG(info.st_mode)) throw Error("open " + path.string() + ": not a regular file");
  if (::ftruncate(fd, 0) != 0) throw os_error(errno).context("write " + path.string());
  std::string text(contents);
  if (ensure_final_newline && (text.empty() || text.back() != '\n')) text.push_back('\n');
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno).context("write " + path.string());
    }
    written += static_cast<size_t>(n);
  }
}

fs::path resolve_uv() {
  std::vector<fs::path> candidates;
  if (const char* configured = std::getenv("ORVEX_OPTIMIZER_UV_PATH")) candidates.emplace_back(configured);
  candidates.emplace_back("/opt/homebrew/bin/uv");
  candidates.emplace_back("/usr/local/bin/uv");
  if (const char* home = std::getenv("HOME"); home && *home) {
    candidates.push_back(fs::path(home) / ".local/bin/uv");
    candidates.push_back(fs::path(home) / ".cargo/bin/uv");
  }
  for (const fs::path& candidate : candidates) {
    if (!regular_file(candidate)) continue;
    return with_context("canonicalize trusted uv path " + candidate.string(), [&] {
      std::error_code ec;
      fs::path canonical = fs::canonical(candidate, ec);
      if (ec) throw Error(ec.message());
      return canonical;
    });
  }
  throw Error("Optimizer sidecar requires uv; install it or set ORVEX_OPTIMIZER_UV_PATH in the Desktop process");
}

OptimizerSidecarVersion load_verified_manifest(const fs::path& home, const fs::path& version_dir) {
  std::string manifest_text = with_context("read sidecar manifest", [&] { return read_outside_file(version_dir / "manifest.json", kMaxManifestBytes); });
  nlohmann::json manifest = json::parse_value(manifest_text);
  const nlohmann::json* version = text_member(manifest, "version");
  if (!version) throw Error("sidecar manifest missing version");
  const nlohmann::json* digest = text_member(manifest, "digest");
  if (!digest) throw Error("sidecar manifest missing digest");
  const nlohmann::json* signature = text_member(manifest, "signature");
  if (!signature) throw Error("sidecar manifest missing signature");
  const std::string version_id = version->get<std::string>();

  std::string payload = with_context(
      "read sidecar payload", [&] { return read_outside_file(version_dir / "payload.json", kMaxPayloadBytes); });
  std::string wheelhouse_bytes = with_context("read optimizer wheelhouse manifest", [&] {
    return read_outside_file(version_dir / "wheelhouse-manifest.json", kMaxManifestBytes);
  });
  WheelhouseManifest wheelhouse =
      with_context("decode optimizer wheelhouse manifest", [&] { return read_wheelhouse(wheelhouse_bytes); });
  if (wheelhouse.schema_version != kWheelhouseSchema) throw Error("optimizer wheelhouse manifest schema is unsupported");

  for (const WheelArtifact& artifact : wheelhouse.artifacts) {
    if (artifact.file_name.find('/') != std::string::npos || artifact.file_name.find('\\') != std::string::npos) {
      throw Error("optimizer wheelhouse manifest contains an invalid file name");
    }
    fs::path wheel = version_dir / "wheels" / artifact.file_name;
    const WheelArtifact found = with_context("read optimizer wheel " + wheel.string(), [&] { return hash_wheel(wheel); });
    if (found.size_bytes != artifact.size_bytes || found.sha256 != artifact.sha256) {
      throw Error("optimizer wheel `" + artifact.file_name + "` digest mismatch");
    }
  }

  if (distribution_digest(payload, wheelhouse_bytes) != digest->get<std::string>()) {
    throw Error("optimizer sidecar `" + version_id + "` digest mismatch");
  }
  std::string key = ensure_signing_key(home);
  if (sign_manifest(key, version_id, digest->get<std::string>()) != signature->get<std::string>()) {
    throw Error("optimizer sidecar `" + version_id + "` signature mismatch");
  }

  // The runtime executable is not covered by the digest: it must be exactly what installation
  // wrote. A live install (which always has wheels) has the relocatable launcher, a fixture
  // install the fixture script of its version.
  const fs::path executable = version_dir / "runtime" / "bin" / "orvex-optimizers";
  const std::string expected = wheelhouse.artifacts.empty() ? fixture_script_text(version_id) : launcher_text();
  std::optional<std::string> found;
  try {
    found = read_outside_file_if_exists(executable, expected.size());
  } catch (const Error&) {
    // Not a regular file, or longer than the launcher: not what installation wrote.
  }
  if (found != expected) throw Error("optimizer sidecar `" + version_id + "` runtime executable does not match its install");

  OptimizerSidecarVersion record;
  record.version = version_id;
  record.digest = digest->get<std::string>();
  record.signature = signature->get<std::string>();
  record.algorithm_id = text_or(manifest, "algorithmId", "gepa");
  record.algorithm_version = text_or(manifest, "algorithmVersion", "orvex-optimizers-0.2.14");
  record.recipe_schema_version = text_or(manifest, "recipeSchemaVersion", "gepa.recipe.v1");
  record.path = utf8_lossy(version_dir.string());
  return record;
}

namespace {

// The entries below `folder` (relative to `root`), folders descended into, links not followed.
void tree_entries(const fs::path& root, const fs::path& folder, std::vector<std::pair<std::string, fs::path>>& out) {
  std::error_code code;
  fs::directory_iterator entries(folder, code);
  if (code) throw Error(code.message()).context("read optimizer runtime " + folder.string());
  for (const fs::directory_entry& entry : entries) {
    out.emplace_back(utf8_lossy(entry.path().lexically_relative(root).generic_string()), entry.path());
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) == 0 && S_ISDIR(info.st_mode)) tree_entries(root, entry.path(), out);
  }
}

std::string runtime_tree_message(std::string_view version) {
  return "optimizer sidecar `" + std::string(version) +
         "` runtime was changed after installation; install it again to repair it";
}

std::string runtime_tree_signature(std::string_view key, std::string_view version, std::string_view digest) {
  return sign_manifest(key, std::string(version) + "\nruntime-tree", digest);
}

}  // namespace

std::string runtime_tree_digest(const fs::path& version_dir) {
  const fs::path root = version_dir / "runtime";
  std::vector<std::pair<std::string, fs::path>> entries;
  tree_entries(root, root, entries);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Sha256 tree;
  const std::string_view nul("\0", 1);
  for (const auto& [relative, path] : entries) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throw os_error(errno).context("read optimizer runtime " + path.string());
    tree.update(relative);
    tree.update(nul);
    if (S_ISDIR(info.st_mode)) {
      tree.update("d");
    } else if (S_ISLNK(info.st_mode)) {
      tree.update("l");
      tree.update(fs::read_symlink(path).native());
    } else if (S_ISREG(info.st_mode)) {
      tree.update((info.st_mode & S_IXUSR) ? "x" : "f");
      tree.update(sha256_file_hex(path));
    } else {
      tree.update("o");
    }
    tree.update(nul);
  }
  return tree.finish_hex();
}

void record_runtime_tree(const fs::path& home, const fs::path& version_dir, std::string_view version) {
  const std::string digest = runtime_tree_digest(version_dir);
  nlohmann::ordered_json record;
  record["schemaVersion"] = "orvex.optimizer-runtime-tree.v1";
  record["digest"] = digest;
  record["signature"] = runtime_tree_signature(ensure_signing_key(home), version, digest);
  write_file_atomic(version_dir / std::string(kRuntimeTreeFile), json::dump_pretty(record), kSecretFileMode);
}

void verify_runtime_tree(const fs::path& home, const fs::path& version_dir, std::string_view version) {
  std::optional<nlohmann::json> record;
  try {
    record = json::try_parse_value(read_outside_file(version_dir / std::string(kRuntimeTreeFile), kMaxManifestBytes));
  } catch (const Error&) {
    // A version installed before the record existed has none: it is repaired like a changed one.
  }
  const nlohmann::json* digest = record ? text_member(*record, "digest") : nullptr;
  const nlohmann::json* signature = record ? text_member(*record, "signature") : nullptr;
  bool intact = digest && signature &&
                runtime_tree_signature(ensure_signing_key(home), version, digest->get<std::string>()) ==
                    signature->get<std::string>();
  if (intact) {
    try {
      intact = runtime_tree_digest(version_dir) == digest->get<std::string>();
    } catch (const Error& failure) {
      throw Error(runtime_tree_message(version)).caused_by(failure);
    }
  }
  if (!intact) throw Error(runtime_tree_message(version));
}

fs::path installed_runtime_bin(const fs::path& home, std::string_view version) {
  validate_version_id(version);
  const fs::path dir = home / "versions" / std::string(version) / "runtime";
  for (const fs::path& candidate :
       {dir / "bin" / "orvex-optimizers", dir / "Scripts" / "orvex-optimizers.exe", dir / "orvex-optimizers"}) {
    if (regular_file(candidate)) return candidate;
  }
  throw Error("installed optimizer runtime for `" + std::string(version) + "` is missing; install the plugin before start");
}

std::optional<std::string> read_selected_version(const fs::path& home) {
  std::optional<std::string> text = read_outside_file_if_exists(home / "selected_version", kMaxKeyFileBytes);
  if (!text) return std::nullopt;
  std::string trimmed(trim(*text));
  if (trimmed.empty()) return std::nullopt;
  // The selection names a folder under versions/: "../x" or an absolute path must not lead out.
  validate_version_id(trimmed);
  return trimmed;
}

fs::path template_package_dir(const fs::path& home, std::string_view template_id, std::string_view version) {
  return home / "templates" / (std::string(template_id) + "@" + std::string(version));
}

std::optional<fs::path> optimizer_project_root() {
  const char* configured = std::getenv("ORVEX_OPTIMIZER_PROJECT_ROOT");
  if (!configured) return std::nullopt;
  fs::path root = with_context("canonicalize optimizer project root " + std::string(configured), [&] {
    std::error_code ec;
    fs::path canonical = fs::canonical(configured, ec);
    if (ec) throw Error(ec.message());
    return canonical;
  });
  std::string text = with_context("read optimizer project pyproject.toml", [&] { return read_outside_file(root / "pyproject.toml", kMaxProjectFileBytes); });
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = std::string(trim(line.substr(0, line.find('#'))));
    if (line == "name='orvex-optimizers'" || line == "name = \"orvex-optimizers\"" || line == "name = 'orvex-optimizers'") {
      return root;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  throw Error("ORVEX_OPTIMIZER_PROJECT_ROOT must identify the orvex-optimizers project");
}

std::vector<std::string> optimizer_command(const fs::path& home, std::string_view version) {
  validate_version_id(version);
  bool dev = hook_on("ORVEX_OPTIMIZER_DEV_MODE") || optimizer_project_root().has_value();
  if (!dev) {
    const fs::path executable = installed_runtime_bin(home, version);
    verify_runtime_tree(home, home / "versions" / std::string(version), version);
    return {executable.string()};
  }
  std::vector<std::string> command{resolve_uv().string()};
  if (std::optional<fs::path> root = optimizer_project_root()) {
    command.insert(command.end(), {"run", "--project", root->string(), "orvex-optimizers"});
  } else {
    command.insert(command.end(),
                   {"run", "--no-project", "--with", "orvex-optimizers==" + std::string(version), "orvex-optimizers"});
  }
  return command;
}

std::string launcher_text() {
  return "#!/bin/sh\n"
         "set -eu\n"
         "bin_dir=$(CDPATH= cd -- \"$(dirname -- \"$0\")\" && pwd)\n"
         "exec \"$bin_dir/python\" -m orvex_optimizers.cli \"$@\"\n";
}

std::string fixture_script_text(std::string_view version) {
  return "#!/bin/sh\n"
         "if [ \"$1\" = \"--version\" ]; then echo orvex-optimizers " +
         std::string(version) +
         "; exit 0; fi\n"
         "exit 0\n";
}

bool hook_on(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace orvex::optimizers::manager
