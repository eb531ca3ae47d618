// The legacy database of the older local runtime (a Python program that kept its records in one
// SQLite file, runtime.sqlite3): where it is looked for, how it is recognised, named and
// fingerprinted, how a consistent copy of it is taken, and how its event sources map onto ours.
// Every function runs on the calling thread, keeps no state and never writes to the legacy file;
// the legacy runtime may still be writing to it while these read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/sqlite.h"

namespace orvex::migration {

/// What one inspected path holds.
struct LegacyDetection {
  std::string source_path;          ///< the path as passed, not canonicalized
  bool exists = false;              ///< the path names a regular file (links followed)
  bool is_legacy_runtime = false;   ///< it has a "sessions" table and journal events
  std::vector<std::string> tables;  ///< every table it declares, ascending by bytes
  std::vector<std::string> warnings;  ///< one per known legacy table it lacks

  bool operator==(const LegacyDetection&) const = default;
};

/// camelCase keys in declaration order.
void to_json(nlohmann::ordered_json& j, const LegacyDetection& detection);

/// The default places of the legacy database below `home`/.orvex-desktop/runtime:
/// data/runtime.sqlite3, runtime.sqlite3 and mcp-data/runtime.sqlite3, in that order, whether
/// or not they exist; none without a home folder.
std::vector<std::filesystem::path> default_legacy_candidates(const std::optional<std::filesystem::path>& home);

/// Inspects `path`. A path that is not a regular file gives exists false and nothing else;
/// a file that cannot be opened or is not a database throws the database error.
LegacyDetection detect_legacy_database(const std::filesystem::path& path);

/// Opens an existing database file read-only. Fails with the context
/// "open legacy database read-only {path}".
storage::Connection open_read_only(const std::filesystem::path& path);

/// The name of a legacy file's place: the SHA-256 of its canonical path text (64 lowercase hex
/// digits). Fails with the context "canonicalize {path}" when the path cannot be resolved.
std::string source_identity(const std::filesystem::path& path);

/// "sha256:" + the SHA-256 of the file's bytes, read as a stream. Fails with the context
/// "read {path} for fingerprint".
std::string fingerprint_file(const std::filesystem::path& path);

/// "sha256:" + one SHA-256 fed, for the database file and then its write-ahead log ("-wal"),
/// each when it is a regular file, with the file's path text and then its bytes. Any write to
/// the database or its log changes it; the "-shm" file does not. Fails with the context
/// "read legacy state file {path}".
std::string fingerprint_legacy_state(const std::filesystem::path& path);

/// `folder`/`stem`-{UTC time as 20250102T030405.678Z}.sqlite3. Checks and creates nothing.
std::filesystem::path unique_backup_path(const std::filesystem::path& folder, std::string_view stem);

/// Writes a complete, consistent copy of the database `conn` reads into `backup_path` (which
/// must not exist or be empty), made readable by its owner only. Fails with the context
/// "back up legacy database to {path}".
void consistent_backup(storage::Connection& conn, const std::filesystem::path& backup_path);

/// "remote", "vantel", "codex", "system", "mlx" and "visual" (exact bytes) stay; anything else
/// is "local".
std::string_view normalize_source(std::string_view source);

}  // namespace orvex::migration
