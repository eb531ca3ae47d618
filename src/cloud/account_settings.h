// The account's small facts in the database: settings in the runtime_settings table, written
// once and never overwritten (when this device was first paired; the seeded plan of a local
// development backend), and the dollars spent according to the usage records. Each operation
// runs one statement on a fresh connection on the calling thread and passes database errors on
// unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/time.h"
#include "storage/database.h"

namespace orvex::cloud {

/// The time of this device's first successful pairing, a JSON string.
inline constexpr std::string_view kPairedOnceSetting = "account.paired_once.v1";
/// The plan seeded for a local development backend, a JSON object.
inline constexpr std::string_view kDevPlanSetting = "account.dev_plan.v1";

/// The stored JSON text of `key`, or nothing when it was never written. The text is returned
/// as it is, valid JSON or not.
std::optional<std::string> read_setting(const storage::Database& database, std::string_view key);

/// Inserts `key` unless a row with that key exists; an existing row stays as it is and the call
/// still succeeds.
void write_setting_once(const storage::Database& database, std::string_view key, std::string_view value_json,
                        std::string_view updated_at);

/// The dollars (despite the name) of every usage record whose cost is known (billed, else
/// estimated) and whose created_at sorts at or after `since` (RFC 3339 UTC text); 0 when none.
double used_cents_since(const storage::Database& database, std::string_view since);

/// Records the first pairing at `now` (its RFC 3339 text as a JSON string, and as the update
/// time); a later pairing leaves the first time in place.
void mark_paired(const storage::Database& database, time::Instant now);

}  // namespace orvex::cloud
