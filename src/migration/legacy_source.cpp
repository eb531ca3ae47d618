/*
 * Finds, recognises, identifies and copies the legacy database. Detection opens a path read-only
 * and judges it by its tables; the import then derives an identity from the path, builds a timed
 * backup name and has SQLite write the copy there. These functions share no state, so the caller
 * sets the order, and most failures carry a context naming the path involved.
 */
#include "migration/legacy_source.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>

#include "core/digest.h"
#include "core/error.h"
#include "core/files.h"
#include "core/text.h"
#include "core/time.h"
#include "migration/helpers.h"
#include "migration/receipt.h"

namespace orvex::migration {

namespace {

bool names_regular_file(const std::filesystem::path& path) {
  // With the error_code overload, a path that cannot be examined counts as not a regular file
  // instead of throwing.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const LegacyDetection& detection) {
  j = nlohmann::ordered_json::object();
  j["sourcePath"] = detection.source_path;
  j["exists"] = detection.exists;
  j["isLegacyRuntime"] = detection.is_legacy_runtime;
  j["tables"] = detection.tables;
  j["warnings"] = detection.warnings;
}

std::vector<std::filesystem::path> default_legacy_candidates(const std::optional<std::filesystem::path>& home) {
  if (!home) return {};
  std::filesystem::path runtime = *home / ".orvex-desktop" / "runtime";
  return {runtime / "data" / "runtime.sqlite3", runtime / "runtime.sqlite3", runtime / "mcp-data" / "runtime.sqlite3"};
}

LegacyDetection detect_legacy_database(const std::filesystem::path& path) {
  LegacyDetection detection;
  detection.source_path = path.string();
  if (!names_regular_file(path)) return detection;

  storage::Connection conn = open_read_only(path);
  storage::Statement stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name ASC");
  while (stmt.step()) detection.tables.push_back(stmt.column_text(0));
  bool has_sessions =
      std::find(detection.tables.begin(), detection.tables.end(), "sessions") != detection.tables.end();
  // A sessions table alone is too common a sign, so events must also have these two columns.
  bool has_journal = table_has_columns(conn, "events", {"event_kind", "sequence"});
  // Missing tables only add warnings. They do not affect recognition, which rests on sessions and
  // events.
  for (std::string_view table : kEntityKeys) {
    if (std::find(detection.tables.begin(), detection.tables.end(), table) == detection.tables.end()) {
      detection.warnings.push_back("legacy database has no " + std::string(table) + " table; it will be skipped");
    }
  }
  detection.exists = true;
  detection.is_legacy_runtime = has_sessions && has_journal;
  return detection;
}

storage::Connection open_read_only(const std::filesystem::path& path) {
  return with_context("open legacy database read-only " + path.string(), [&] {
    // Without the create flag, a missing file is an error and no empty database appears. NOMUTEX
    // turns off SQLite's own locking of the connection, so two threads must not use it at once.
    return storage::Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  });
}

std::string source_identity(const std::filesystem::path& path) {
  // Resolving links and ".." first gives every spelling of one location the same identity, and so
  // the same receipt key.
  std::filesystem::path canonical =
      with_context("canonicalize " + path.string(), [&] { return canonical_path(path); });
  return sha256_hex(utf8_lossy(canonical.string()));
}

std::string fingerprint_file(const std::filesystem::path& path) {
  return with_context("read " + path.string() + " for fingerprint", [&] { return sha256_file_prefixed(path); });
}

std::string fingerprint_legacy_state(const std::filesystem::path& path) {
  Sha256 hash;
  // The path text goes into the hash as well, so equal bytes at another path give another result.
  // A log that does not exist adds nothing.
  for (const std::string& file : {path.string(), path.string() + "-wal"}) {
    if (!names_regular_file(file)) continue;
    hash.update(utf8_lossy(file));
    with_context("read legacy state file " + file, [&] { hash.update_file(file); });
  }
  return std::string(kSha256Prefix) + hash.finish_hex();
}

std::filesystem::path unique_backup_path(const std::filesystem::path& folder, std::string_view stem) {
  time::Instant now = time::now();
  std::string stamp = time::compact_stamp(now);  // 20250102T030405Z
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03uZ", static_cast<unsigned>(now.nanos / 1'000'000));
  // Replaces the final "Z" with the milliseconds and a new "Z": 678,900,000 ns is cut to 678, so
  // "20250102T030405Z" becomes "20250102T030405.678Z".
  stamp.replace(stamp.size() - 1, 1, millis);
  return folder / (std::string(stem) + "-" + stamp + ".sqlite3");
}

void consistent_backup(storage::Connection& conn, const std::filesystem::path& backup_path) {
  with_context("back up legacy database to " + backup_path.string(), [&] {
    // VACUUM INTO reads from one snapshot, including changes still in the write-ahead log, so a
    // concurrent writer cannot leave the copy half updated as a plain file copy could.
    conn.execute("VACUUM INTO ?1", utf8_lossy(backup_path.string()));
  });
  // The copy holds the user's conversations, like the application database itself.
  restrict_to_owner(backup_path);
}

std::string_view normalize_source(std::string_view source) {
  // Returns the matching literal, not the argument, so the view stays valid after the caller's
  // string is gone. Case matters: "Codex" gives "local".
  for (std::string_view known : {"remote", "vantel", "codex", "system", "mlx", "visual"}) {
    if (source == known) return known;
  }
  return "local";
}

}  // namespace orvex::migration
