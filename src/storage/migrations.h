// The schema of the application database, as 20 numbered migrations applied in order.
// Each migration commits together with its row in schema_migrations, so a database is always
// at a whole version. After the migrations, every open repeats migration 11 (the fold step),
// which moves usage-ledger rows written by older builds into usage_records.
//
// Safe against other processes opening the same file at the same time: each migration
// re-reads the version once it holds the write lock and skips what another process applied.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "storage/sqlite.h"

namespace orvex::storage {

/// The highest migration this build knows.
inline constexpr std::int64_t kLatestSchemaVersion = 20;

/// The migration scripts, migration v at index v - 1.
std::span<const std::string_view> migration_scripts();

/// The highest applied migration, 0 for a new file. Fails with "read schema version".
std::int64_t schema_version(Connection& conn);

/// Brings the database on `conn` up to date and runs the fold step; returns the version after
/// the run. A database newer than this build opens as it is, with a warning on stderr.
std::int64_t apply_migrations(Connection& conn);

}  // namespace orvex::storage
