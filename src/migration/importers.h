// The nine importers of the legacy import, run by the import driver in this order inside its one
// transaction: projects, sessions, runs, events, cursors, containers, traces, visuals, usage.
// Each reads one legacy table from the read-only connection to the backup copy (`source`) and
// writes its rows with INSERT OR IGNORE through the application connection (`destination`),
// counting every row in the ImportState as found and then as imported, existing or skipped.
// A legacy table that is missing imports nothing; a missing column, a NULL where a value is
// required or a value of the wrong kind ends the import with the database error. Ids, texts and
// timestamps are copied unchanged; invalid JSON texts are replaced by a fixed fallback, and a
// reference to a missing row is written as null with a warning.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sqlite.h"

namespace orvex::migration {

struct ImportState;

void import_projects(storage::Connection& source, storage::Connection& destination, ImportState& state);
void import_sessions(storage::Connection& source, storage::Connection& destination, ImportState& state);
void import_runs(storage::Connection& source, storage::Connection& destination, ImportState& state);
/// Also raises the cursor of every session that received events to its largest per-session
/// number, so that the next event the journal appends to it does not collide with them.
void import_events(storage::Connection& source, storage::Connection& destination, ImportState& state);
void import_cursors(storage::Connection& source, storage::Connection& destination, ImportState& state);
void import_containers(storage::Connection& source, storage::Connection& destination, ImportState& state);
void import_traces(storage::Connection& source, storage::Connection& destination, ImportState& state);
void import_visuals(storage::Connection& source, storage::Connection& destination, ImportState& state);
void import_usage(storage::Connection& source, storage::Connection& destination, ImportState& state);

/// Copies the file a legacy row points to into the content store under `kind` ("traces" or
/// "blobs") and returns the stored copy's path, or nothing when there is nothing to copy:
/// no path or a blank one (silently); a file that is missing, not a regular file, or whose
/// real location lies outside the legacy database's folder (each with a warning naming
/// `owner_id`). A relative path is taken from the legacy root. When `recorded_digest` differs
/// from the file's SHA-256 (ASCII case ignored) a warning says so and the file is stored under
/// its actual digest. A copy already in the store is kept as it is. Read and write failures
/// are returned.
std::optional<std::string> copy_legacy_content(const std::optional<std::string>& legacy_path,
                                               std::string_view kind,
                                               const std::optional<std::string>& recorded_digest,
                                               std::string_view owner_id, ImportState& state);

}  // namespace orvex::migration
