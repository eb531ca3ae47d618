// The legacy import: refuses unsuitable inputs, takes a consistent backup copy of the legacy
// database, runs the nine importers against that copy inside one transaction on the application
// database, checks the result, records a receipt in runtime_settings (with "migration_complete")
// and beside the backup, and returns it. A legacy file that was imported before (by its
// canonical path) gets its stored receipt back, marked as already applied, and nothing changes.
//
// One call runs on the calling thread with the connection it is given and takes no locks of its
// own; other writers of the application database wait while the import's transaction is open.
#pragma once

#include <filesystem>

#include "migration/receipt.h"
#include "storage/sqlite.h"

namespace orvex::migration {

struct LegacyMigrationOptions {
  std::filesystem::path source_path;   ///< the legacy database file, as the caller names it
  std::filesystem::path backup_dir;    ///< receives the backup copy and the receipt file
  std::filesystem::path content_root;  ///< the content store's root, where content files go
};

/// Imports `options.source_path` into the application database open on `destination` (a
/// connection made by storage::connect, on the file `destination_path`). Returns the receipt;
/// throws an Error whose chain says what failed. Only folders, the backup copy and content
/// files already copied survive a failure; the application database is left as it was.
MigrationReceipt migrate_legacy_database(storage::Connection& destination,
                                         const std::filesystem::path& destination_path,
                                         const LegacyMigrationOptions& options);

}  // namespace orvex::migration
