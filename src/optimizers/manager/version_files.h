// The files of an installed optimizer runtime version and the checks that make it trustworthy:
// the version-id rule, the distribution digest over payload.json and wheelhouse-manifest.json,
// its local HMAC signature under the home's signing.key, and load_verified_manifest, the gate of
// every use of a version folder. Also the small lookups every use goes through: the selected
// version, the runtime executable, the runtime's command line (installed or through uv in
// development mode), the uv locator and the owner-only file writer.
//
// The files of a version, of the home (which the runtime child can reach) and of the project are
// read as files from outside, with bounds; wheels are hashed as streams. Bytecode caches count as
// part of the runtime tree (a planted one would run), which is why no child may write them
// (keep_runtime_tree_unwritten, manager.h).
//
// Free functions over paths; none keeps state or takes a lock, so they are safe from any thread
// (two threads that create signing.key at once may each write one; the later write wins).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::optimizers::manager {

inline constexpr std::string_view kWheelhouseSchema = "orvex.optimizer-wheelhouse.v1";
inline constexpr std::string_view kSignaturePrefix = "orvex-local-hmac:";
inline constexpr std::string_view kPackageName = "orvex-optimizers";

/// One installed version as discovery and verification report it. to_json writes "version",
/// "digest", "signature", "algorithmId", "algorithmVersion", "recipeSchemaVersion", "selected",
/// "path", in this order.
struct OptimizerSidecarVersion {
  std::string version;
  std::string digest;  ///< bare hexadecimal
  std::string signature;
  std::string algorithm_id;
  std::string algorithm_version;
  std::string recipe_schema_version;
  bool selected = false;
  std::string path;  ///< the version folder

  bool operator==(const OptimizerSidecarVersion&) const = default;
};
void to_json(nlohmann::ordered_json& j, const OptimizerSidecarVersion& version);

/// One wheel file of a version's wheelhouse.
struct WheelArtifact {
  std::string file_name;
  std::string sha256;
  std::uint64_t size_bytes = 0;

  bool operator==(const WheelArtifact&) const = default;
};

/// wheelhouse-manifest.json: {"schemaVersion", "artifacts": [{"fileName", "sha256",
/// "sizeBytes"}]}, keys in this order.
struct WheelhouseManifest {
  std::string schema_version{kWheelhouseSchema};
  std::vector<WheelArtifact> artifacts;
};
nlohmann::ordered_json artifacts_json(const std::vector<WheelArtifact>& artifacts);
/// The wheel at `wheel` as the wheelhouse records it: its file name, the SHA-256 of its bytes and
/// their count, read as a stream (a wheel is not held in memory; it is opened as a file from
/// outside, so only a regular file is read). Throws "failed to read {path}: {reason}".
WheelArtifact hash_wheel(const std::filesystem::path& wheel);
/// The file's text: pretty JSON, two spaces, no final line feed.
std::string wheelhouse_text(const WheelhouseManifest& manifest);
/// Reads the file's bytes; every key is required, others are ignored. Throws the decoding error.
WheelhouseManifest read_wheelhouse(std::string_view text);

/// Accepts 1 to 64 bytes of ASCII letters, digits, "-", "." and "_", not "." or "..". Throws
/// "invalid optimizer sidecar version `{version}`".
void validate_version_id(std::string_view version);

/// SHA-256 over: length of P as u64 big-endian, P, length of W as u64 big-endian, W; 64 hex digits.
std::string distribution_digest(std::string_view payload, std::string_view wheelhouse);
/// "orvex-local-hmac:" + hex HMAC-SHA256 of "{version}\n{digest}" under `key`.
std::string sign_manifest(std::string_view key, std::string_view version, std::string_view digest);
/// The bytes of {home}/signing.key; when it is missing, unreadable or empty, 32 new random bytes
/// written there with write_secret.
std::string ensure_signing_key(const std::filesystem::path& home);

/// Creates the parent folders, then writes `contents` (and one "\n" when asked and missing) to
/// `path`, created with mode 0600 (an existing file keeps its mode and is truncated). A symbolic
/// link, a FIFO, a device or a folder at `path` is refused ("open {path}: ..."), never written
/// through or waited on.
void write_secret(const std::filesystem::path& path, std::string_view contents, bool ensure_final_newline);

/// The first of ORVEX_OPTIMIZER_UV_PATH, /opt/homebrew/bin/uv, /usr/local/bin/uv,
/// ~/.local/bin/uv, ~/.cargo/bin/uv that is a regular file, canonicalized. Throws "Optimizer
/// sidecar requires uv; install it or set ORVEX_OPTIMIZER_UV_PATH in the Desktop process".
std::filesystem::path resolve_uv();

/// Re-reads a version folder and proves it untouched: every wheel against the wheelhouse
/// manifest, the distribution digest against manifest.json, the signature against signing.key,
/// and runtime/bin/orvex-optimizers against the launcher (or, for a manifest of a fixture
/// install, the fixture script) that installation writes. Throws the first failure.
OptimizerSidecarVersion load_verified_manifest(const std::filesystem::path& home, const std::filesystem::path& version_dir);

/// The file, in a version folder, that records the digest of the installed runtime tree.
inline constexpr std::string_view kRuntimeTreeFile = "runtime-tree.json";
/// SHA-256, 64 hex digits, over every entry below {version_dir}/runtime in byte order of their
/// relative paths: the path, its kind, and a file's owner-executable bit and content digest or a
/// link's target (links are not followed). Group and other permission bits do not count.
std::string runtime_tree_digest(const std::filesystem::path& version_dir);
/// Writes runtime-tree.json ({"schemaVersion", "digest", "signature"}: the tree digest, signed
/// under signing.key with the version) into the version folder; installation does, last.
void record_runtime_tree(const std::filesystem::path& home, const std::filesystem::path& version_dir,
                         std::string_view version);
/// Proves the installed runtime that is about to run untouched since installation: the record
/// present, its signature good and the tree's digest equal to it. Throws "optimizer sidecar
/// `{version}` runtime was changed after installation; install it again to repair it".
void verify_runtime_tree(const std::filesystem::path& home, const std::filesystem::path& version_dir,
                         std::string_view version);

/// The runtime executable of an installed version: runtime/bin/orvex-optimizers,
/// runtime/Scripts/orvex-optimizers.exe or runtime/orvex-optimizers, the first regular file.
std::filesystem::path installed_runtime_bin(const std::filesystem::path& home, std::string_view version);

/// The trimmed content of {home}/selected_version; none when missing or blank. Throws the
/// version-id rule's error when it is not a valid version id.
std::optional<std::string> read_selected_version(const std::filesystem::path& home);

/// {home}/templates/{template_id}@{version}
std::filesystem::path template_package_dir(const std::filesystem::path& home, std::string_view template_id,
                                           std::string_view version);

/// The canonical ORVEX_OPTIMIZER_PROJECT_ROOT when set and its pyproject.toml names
/// orvex-optimizers; none when unset.
std::optional<std::filesystem::path> optimizer_project_root();

/// The runtime's program and first arguments: the installed executable, its runtime tree
/// verified first (verify_runtime_tree), or uv in development mode (ORVEX_OPTIMIZER_DEV_MODE=1
/// or a project root).
std::vector<std::string> optimizer_command(const std::filesystem::path& home, std::string_view version);

/// The relocatable launcher of a live install and the fixture script of a fixture install.
std::string launcher_text();
std::string fixture_script_text(std::string_view version);

/// True when the environment variable `name` is exactly "1".
bool hook_on(const char* name);

}  // namespace orvex::optimizers::manager
