// Who the running process is and where it came from: canonical installation or named development
// instance, names, version and build provenance, the executable's digest, process id, data root,
// and the development server and instance manifest it was started with. A development launcher
// may name a JSON instance manifest in ORVEX_DESKTOP_INSTANCE_MANIFEST; the program reads the
// executable's digest from it and, once at start-up, records its own runtime facts in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvex::instance {

inline constexpr const char* kManifestVariable = "ORVEX_DESKTOP_INSTANCE_MANIFEST";
inline constexpr const char* kSourceRevisionVariable = "ORVEX_DESKTOP_SOURCE_REVISION";
inline constexpr const char* kViteUrlVariable = "ORVEX_DESKTOP_VITE_URL";

/// Values fixed when the program is built.
struct BuildInfo {
  std::string app_version;      ///< "0.4.0"
  std::string source_revision;  ///< 12 lower-case hex digits of the source tree's revision
  std::string build_timestamp;  ///< the source tree's time (its commit's), whole seconds since the epoch
};
const BuildInfo& build_info();

struct InstanceDiagnostics {
  std::string mode;  ///< "development" for a named instance, else "canonical"
  std::optional<std::string> name;
  std::string display_name;
  std::string app_version;
  std::string source_revision;  ///< ORVEX_DESKTOP_SOURCE_REVISION when set, else the built-in one
  std::string build_revision;
  std::string build_timestamp;
  std::optional<std::string> executable_digest;  ///< "sha256:" and 64 lower-case hex digits
  std::uint32_t process_id = 0;
  std::string executable;  ///< "unknown" when the platform cannot tell
  std::string data_root;
  std::optional<std::string> vite_url;
  std::optional<std::string> manifest;
};

/// camelCase keys in declaration order; absent values as null.
void to_json(nlohmann::ordered_json& j, const InstanceDiagnostics& diagnostics);

/// The record, built afresh. Never fails: each field falls back. Reads the whole executable
/// when the manifest supplies no usable digest.
InstanceDiagnostics diagnostics();

/// Replaces the manifest's "runtime" object with {status "running", pid, executable,
/// executableDigest, sourceRevision, buildRevision, buildTimestamp}, through a temporary file
/// beside it and a rename. Does nothing without a manifest; reports nothing: any failure leaves
/// the manifest as it was.
void mark_manifest_running();

/// "sha256:" and the 64 lower-case hex digits of everything from `fd`'s position to its end,
/// read 64 KiB at a time. Closes `fd` in every case. Throws orvex::Error on a read error.
std::string sha256_digest(int fd);

}  // namespace orvex::instance
