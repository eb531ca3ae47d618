/*
 * Runs upsert and summarize through Database::run. For the page, usage_summary fixes the time and
 * offset, usage_summary_at turns the window text into a start time, and the repository reads the
 * rows.
 */
#include "usage/usage_records.h"

namespace orvex::usage {

void UsageRecordsRepository::record(const UsageRecord& record) const {
  database_.run([&](storage::Connection& conn) { upsert(conn, record); });
}

UsageSummary UsageRecordsRepository::summary(const std::string& window, std::optional<std::int64_t> since,
                                             std::int32_t offset_seconds) const {
  return database_.run([&](storage::Connection& conn) { return summarize(conn, window, since, offset_seconds); });
}

UsageSummary usage_summary_at(const storage::Database& database, const std::string& window, time::Instant now,
                              std::int32_t offset_seconds) {
  std::optional<std::int64_t> since = window_start_ms(window, now, offset_seconds);
  return UsageRecordsRepository(database).summary(window, since, offset_seconds);
}

UsageSummary usage_summary(const storage::Database& database, const std::string& window) {
  // One instant serves both the offset and the window start, so the two cannot fall on different
  // sides of a clock change.
  time::Instant now = time::now();
  auto offset = static_cast<std::int32_t>(time::local_utc_offset(now).count());
  return usage_summary_at(database, window, now, offset);
}

}  // namespace orvex::usage
