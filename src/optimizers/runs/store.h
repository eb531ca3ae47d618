// The rows of optimizer runs and their events: a run written whole into optimizer_runs (its
// payload_json is the truth, the other columns copies for filtering), events into
// optimizer_events (keyed by run and event id, and by run and sequence number; the first stored
// copy wins, and an event is placed above the run's cursor), the per-run cursor row, and the
// reads of a run's event log. Every function runs on the connection it is given, inside the
// caller's transaction when there is one; a Connection belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "optimizers/runs/models.h"
#include "storage/sqlite.h"

namespace orvex::optimizers {

/// Inserts or replaces the run's row; `created_at` keeps its first value, `updated_at` is now.
/// Fails with "optimizer sequence number out of range" for a cursor above 2^63-1.
void upsert_run(storage::Connection& conn, const OptimizerRunRecord& run);

/// The run read from its payload_json; fails with "optimizer run not found", or with the
/// reading error of a payload that does not read.
OptimizerRunRecord load_run(storage::Connection& conn, std::string_view run_id);

/// Stores one envelope (INSERT OR IGNORE on its run and event id, and on its run and sequence
/// number: another run's use of the same id is no conflict). Returns whether a row was added.
bool insert_event(storage::Connection& conn, const OptimizerEventEnvelope& event);

/// What place_event did with an event.
enum class Placement {
  stored,  ///< stored under its own number
  renumbered,  ///< its number was taken: stored under the next one after the cursor
  held,    ///< the run already holds an event of its id: nothing stored
};

/// Stores one event of a run whose cursor is `cursor`, never silently dropping it: an event whose
/// id (its own, else "{run}:{number}") the run already holds is that event again and is not
/// stored twice; one numbered at or below the cursor but carrying an id of its own is new, and
/// is stored under the next number after the cursor (`event` is changed to it), so a producer
/// that numbered from a cursor another append has since moved loses nothing, and the id still
/// finds it when it is offered again. An event without an id is known only by its number, so a
/// taken number cannot be told from a repeat: that fails with "optimizer event {number} of type
/// `{type}` has no id and is numbered at or below the run's cursor {cursor}".
Placement place_event(storage::Connection& conn, std::uint64_t cursor, OptimizerEventEnvelope& event);

/// Sets the run's optimizer_event_cursors row to the cursor and the event time.
void upsert_event_cursor(storage::Connection& conn, std::string_view run_id, std::uint64_t cursor,
                         std::string_view occurred_at);

/// The run's stored envelopes with a sequence number at most `cursor`, ascending. A payload that
/// does not read fails the call.
std::vector<OptimizerEventEnvelope> load_events_upto(storage::Connection& conn, std::string_view run_id,
                                                     std::uint64_t cursor);

/// The run's stored envelopes with a sequence number above `after` and at most `upto`, ascending.
std::vector<OptimizerEventEnvelope> load_events_between(storage::Connection& conn, std::string_view run_id,
                                                        std::uint64_t after, std::uint64_t upto);

/// The run's stored envelopes above `after`, ascending, at most `limit` (held to 1..2000; 500
/// when not given).
std::vector<OptimizerEventEnvelope> load_events_after(storage::Connection& conn, std::string_view run_id,
                                                      std::uint64_t after, std::optional<std::int64_t> limit);

/// The "sourceSequenceNumber" in the raw part of the run's newest stored event that carries
/// one (0 when none does). Sources number their events upwards and pages are stored in order,
/// so this is where the run's source stands; read from the newest event back.
std::uint64_t last_source_sequence(storage::Connection& conn, std::string_view run_id);

/// Whether the run holds a stored event under this id.
bool has_stored_event(storage::Connection& conn, std::string_view run_id, std::string_view event_id);

/// The ids of every event the run holds, however many.
std::unordered_set<std::string> stored_event_ids(storage::Connection& conn, std::string_view run_id);

/// Whether the run holds the event that ended it (one of the ending types that ends_run).
bool holds_ending(storage::Connection& conn, std::string_view run_id);

}  // namespace orvex::optimizers
