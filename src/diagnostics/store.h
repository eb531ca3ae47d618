// Diagnostics in the event journal. Diagnostics have no table of their own: each is one row of
// the `events` table with the kind "diagnostic.event", source "system", its event id and
// timestamp as the row's id and creation time, its correlation command id in `command_id`, and
// its payload object as `payload_json`. DiagnosticStore appends them in batches and reads them
// back by query, by journal sequence, as a count and as the journal head, and trims them by age
// and number; no statement here ever touches another kind of row.
//
// DiagnosticStore is a small value over the database handle; every operation opens its own
// connection on a blocking worker, so any number of threads may use it at once. Rows whose
// payload does not read as a diagnostic are skipped by every reader, so one damaged row never
// hides the others.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "diagnostics/event.h"
#include "diagnostics/query.h"
#include "diagnostics/record.h"
#include "storage/database.h"

namespace orvex::diagnostics {

/// The journal kind of a diagnostic row.
inline constexpr std::string_view kDiagnosticKind = "diagnostic.event";

/// The journal keeps diagnostics at most this old, and at most this many of the newest.
inline constexpr std::chrono::seconds kJournalMaxAge{2'592'000};  // 30 days
inline constexpr std::int64_t kJournalMaxRows = 200000;

/// How many diagnostics the journal holds and the creation time of the oldest (absent when none).
struct JournalSummary {
  std::int64_t count = 0;
  std::optional<std::string> oldest;
};

/// A page of diagnostic rows after a sequence: those that read as diagnostics, and the sequence
/// of the last row of the page, readable or not (0 when the page is empty), so that a reader
/// walking the journal can step past rows it cannot read.
struct DiagnosticPage {
  std::vector<DiagnosticRecord> records;
  std::int64_t last_sequence = 0;
};

/// A bound parameter of a compiled search: text or integer.
using SqlParam = std::variant<std::string, std::int64_t>;

/// One SELECT of (sequence, payload_json) rows and its positional parameters.
struct CompiledSql {
  std::string sql;
  std::vector<SqlParam> params;
};

/// The journal search of `query` at `now`: the kind, the window (created_at >= now - since, and
/// < now - until), the cursor, the component, severity, code and event lists (one parameter per
/// value, matched with json_extract on the payload), the identity ids, then ORDER BY sequence
/// DESC and the limit as the last parameter. Placeholders are numbered ?1, ?2, ... in the order
/// their parameters are added.
CompiledSql compile_sql(const DiagnosticQuery& query, time::Instant now);

/// Runs a (sequence, payload_json) SELECT on `conn` and reads its rows as records, in the
/// statement's order; rows whose payload is not JSON or not a diagnostic are skipped.
std::vector<DiagnosticRecord> run_records(storage::Connection& conn, std::string_view sql,
                                          const std::vector<SqlParam>& params);

/// The records grouped by code, in the order the codes first appear: one object per code with
/// "code", "count", "severity" (the highest of the group), "component" and "message" (of the
/// group's first record) and "first_seen" (its smallest timestamp text).
nlohmann::json group_by_code(const std::vector<DiagnosticRecord>& records);

class DiagnosticStore {
 public:
  explicit DiagnosticStore(storage::Database database) : database_(std::move(database)) {}

  const storage::Database& database() const { return database_; }

  /// Journals `events` in one immediate transaction, in the given order, and returns one record
  /// per event with its new sequence. All or nothing: any failure (an event id the journal
  /// already holds, say) leaves no row of the batch and is thrown. An empty list opens nothing.
  std::vector<DiagnosticRecord> append_batch(std::vector<DiagnosticEvent> events) const;

  /// The sequence of the newest diagnostic, 0 when there is none.
  std::int64_t head_sequence() const;

  /// The number of diagnostics and the smallest creation time among them.
  JournalSummary summary() const;

  /// The diagnostics among the first `limit` diagnostic rows with a sequence above `after`,
  /// oldest first.
  std::vector<DiagnosticRecord> records_after(std::int64_t after, std::int64_t limit) const;
  /// The same page with the sequence of its last row.
  DiagnosticPage page_after(std::int64_t after, std::int64_t limit) const;

  /// The diagnostics with these sequences, newest first; sequences the journal no longer holds
  /// are simply absent. An empty list opens nothing.
  std::vector<DiagnosticRecord> load_by_sequences(const std::vector<std::int64_t>& sequences) const;

  /// The diagnostics matching `query` at `now`, newest first, at most the query's limit.
  std::vector<DiagnosticRecord> search(const DiagnosticQuery& query, time::Instant now) const;

  /// Deletes the diagnostics created before `now - max_age`, then every diagnostic beyond the
  /// newest `max_rows`; returns how many rows the two deletions removed. A failure of the first
  /// deletion skips the second; a failure of the second keeps the first's deletions.
  std::int64_t trim(std::chrono::seconds max_age, std::int64_t max_rows, time::Instant now) const;

 private:
  storage::Database database_;
};

}  // namespace orvex::diagnostics
