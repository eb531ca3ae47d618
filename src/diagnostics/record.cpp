/*
 * Gives stored diagnostics their JSON form and cuts a list of them to the record and byte limits
 * of one answer.
 */
#include "diagnostics/record.h"

#include "core/json.h"

namespace orvex::diagnostics {

nlohmann::json DiagnosticRecord::to_json() const {
  nlohmann::json out = event.to_payload();
  out["journal_sequence"] = sequence;
  return out;
}

BoundedRecords bound_response(std::vector<DiagnosticRecord> records, std::size_t limit) {
  BoundedRecords out;
  if (records.size() > limit) records.resize(limit);
  std::size_t total = 0;
  for (DiagnosticRecord& record : records) {
    total += json::dump_compact(record.to_json()).size();
    // The second test lets an oversized first record through, so a non-empty list with a positive
    // limit never gives an empty answer.
    if (total > kMaxResponseBytes && !out.records.empty()) {
      out.truncated = true;
      break;
    }
    out.records.push_back(std::move(record));
  }
  return out;
}

}  // namespace orvex::diagnostics
