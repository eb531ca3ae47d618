// A diagnostic as it is read back from the event journal: the event and the journal sequence of
// its row. Readers hand records out newest first; a record's JSON form is the event's payload
// with "journal_sequence" added. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/event.h"

namespace orvex::diagnostics {

struct DiagnosticRecord {
  DiagnosticEvent event;
  std::int64_t sequence = 0;

  /// The event's payload with "journal_sequence" (a JSON number) added.
  nlohmann::json to_json() const;

  bool operator==(const DiagnosticRecord&) const = default;
};

/// The most that one answer of records may hold: 256 KiB of their compact JSON.
inline constexpr std::size_t kMaxResponseBytes = 262144;

/// Records of an answer, cut to its bounds.
struct BoundedRecords {
  std::vector<DiagnosticRecord> records;
  /// True only when the byte budget cut the list, not the limit or its end.
  bool truncated = false;
};

/// The leading records of `records` (in the order given) while fewer than `limit` are kept and
/// their compact JSON (to_json) adds up to at most kMaxResponseBytes. The first record is always
/// kept, however large.
BoundedRecords bound_response(std::vector<DiagnosticRecord> records, std::size_t limit);

}  // namespace orvex::diagnostics
