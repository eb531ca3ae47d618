// The data root of the application: the content store's folder, the log folder and the one
// database, laid out and opened once at start-up by Storage::open. Storage also answers the
// storage diagnostics shown to the user and used for the start-up event.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "storage/content_store.h"
#include "storage/database.h"

namespace orvex::storage {

/// Storage health as the page shows it.
struct CoreDiagnostics {
  std::string database_path;
  std::int64_t schema_version = 0;
  bool integrity_ok = false;
  std::string content_store_path;
  std::int64_t journal_head = 0;
  std::int64_t session_count = 0;
  std::int64_t run_count = 0;
  std::int64_t visual_count = 0;
  bool migration_complete = false;
  /// Only while the disk holding the data root has less than its margin free (disk_room.h): the
  /// words that name it and the files that take its room.
  std::optional<std::string> full_disk;

  bool operator==(const CoreDiagnostics&) const = default;
};

/// camelCase keys in declaration order: databasePath, schemaVersion, integrityOk, ...; fullDisk
/// last, and only when there is one.
void to_json(nlohmann::ordered_json& j, const CoreDiagnostics& d);
void from_json(const nlohmann::ordered_json& j, CoreDiagnostics& d);

struct Storage {
  /// The content store's root: the folder store under the data root.
  std::filesystem::path content_store_root;
  /// The shared database handle (orvex.sqlite3 in the data root).
  Database database;

  /// Creates the data root ("create app data {root}"), store/blobs, store/previews,
  /// store/traces, store/exports and logs (each folder made here owner-only, 0700), opens and
  /// migrates the database (its files 0600), and removes the temporary files that writers
  /// killed mid-write left in the content store.
  static Storage open(const std::filesystem::path& data_root);

  ContentStore content_store() const { return ContentStore(content_store_root); }

  /// Storage health on fresh connections of the calling thread; cost grows with the
  /// database, as the integrity check reads all of it. A failure for lack of room (on a full disk
  /// even a read may need some) names the full disk before the store's own words.
  CoreDiagnostics diagnostics() const;
  /// The data root: the folder of the database.
  std::filesystem::path data_root() const { return database.path().parent_path(); }

 private:
  CoreDiagnostics diagnostics_unchecked() const;
};

}  // namespace orvex::storage
