// The store layer of the visual registry: how a row of `visuals` becomes a VisualRecord and back,
// how revision rows are written and read, the placeholder session a visual may need, and the
// two checks every writer shares (visual ids and the digest of a JSON value). Each helper takes
// a connection that the caller opened through Database::run or run_transaction and runs on it;
// none opens a transaction, journals or publishes anything, so the registry's operations
// compose them inside their own database work.
//
// Stateless functions; a connection is used by one thread at a time. Failures throw
// orvex::Error.
#pragma once

#include <string_view>
#include <vector>

#include "core/ids.h"
#include "storage/journal.h"
#include "storage/sqlite.h"
#include "visuals/json_digest.h"
#include "visuals/visual_record.h"
#include "visuals/visual_requests.h"

namespace orvex::visual_registry {

using visuals::digest_json;

/// The listing's bounds: a given limit is held to 1..kMaxListLimit; none gives kDefaultListLimit.
inline constexpr std::int64_t kDefaultListLimit = 200;
inline constexpr std::int64_t kMaxListLimit = 1000;

/// Accepts at most 128 bytes of ASCII letters, digits, "-", "." and "_" (not empty); anything
/// else throws "invalid visual id".
void validate_visual_id(std::string_view id);

/// The visual of `id`. Throws "visual not found: {id}", or the database's error (a column of the
/// wrong type included). JSON columns that do not parse read as {}; an unknown status reads as
/// draft and an unknown renderer kind as template.
visuals::VisualRecord load_visual(storage::Connection& conn, std::string_view id);

/// The visuals that match `query`, newest `updated_at` first and then by id; archived visuals
/// only when the status filter asks for them. Throws "invalid visual status filter" for a status
/// other than the five names (before any SQL runs). The search text is matched with LIKE as
/// given, so "%" and "_" in it are wildcards.
std::vector<visuals::VisualRecord> list_visuals(storage::Connection& conn, const visuals::VisualQuery& query);

/// Inserts a new visual's row; a failure (an id that exists: "visual already exists: {id}", a
/// reference to a missing run, trace or parent visual) carries "insert visual".
void insert_visual(storage::Connection& conn, const visuals::VisualRecord& record);

/// Overwrites every column of the visual's row but its id and creation time. Throws "visual not
/// found: {id}" when no row changed.
void persist_visual(storage::Connection& conn, const visuals::VisualRecord& record);

/// Inserts one revision row; a failure (a number the visual has already) carries "insert visual
/// revision".
void insert_revision(storage::Connection& conn, const visuals::VisualRevision& revision);

/// The visual's revisions, newest first; empty for an id without any. Bindings text that does
/// not parse gives a revision without bindings.
std::vector<visuals::VisualRevision> list_revisions(storage::Connection& conn, std::string_view visual_id);

/// The journal entry of a visual event: source visual, the given session and run, `payload`.
storage::EventAppend visual_event(std::string kind, const std::optional<std::string>& session_id,
                                  const std::optional<std::string>& run_id, nlohmann::json payload);

}  // namespace orvex::visual_registry
