// UsageRecordsRepository: the usage ledger's writer and summariser over the shared database.
// Each call runs on a fresh connection on a blocking worker and waits for it. The page command
// usage_summary reads through it with the local time zone's offset at the moment of the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "storage/database.h"
#include "usage/usage_record.h"
#include "usage/usage_summary.h"

namespace orvex::usage {

class UsageRecordsRepository {
 public:
  explicit UsageRecordsRepository(storage::Database database) : database_(std::move(database)) {}

  /// upsert on a fresh connection, outside any explicit transaction.
  void record(const UsageRecord& record) const;
  /// summarize on a fresh connection.
  UsageSummary summary(const std::string& window, std::optional<std::int64_t> since,
                       std::int32_t offset_seconds) const;

 private:
  storage::Database database_;
};

/// The summary of `window` ("today", "7d", "30d"; any other text, "all" included, covers every
/// row) at `now` with the local offset `offset_seconds`.
UsageSummary usage_summary_at(const storage::Database& database, const std::string& window, time::Instant now,
                              std::int32_t offset_seconds);

/// The usage_summary command's operation: usage_summary_at with the current time and the local
/// time zone's offset in force at this moment.
UsageSummary usage_summary(const storage::Database& database, const std::string& window);

}  // namespace orvex::usage
