// Usage records for the account's spending tests: only the columns the dollar sum reads vary.
#pragma once

#include <optional>
#include <string>

#include "storage/database.h"

namespace orvex::cloud::test {

/// Adds usage record `id` with the given costs (dollars, null when absent) created at
/// `created_at`.
inline void add_usage(const storage::Database& database, const std::string& id, std::optional<double> billed,
                      std::optional<double> estimated, const std::string& created_at) {
  database.with_conn([&](storage::Connection& conn) {
    conn.execute(
        "INSERT INTO usage_records (id, provider, model_id, request_id, measurement_kind, status, started_at_ms, "
        "completed_at_ms, billed_cost_usd, estimated_cost_usd, source, created_at) "
        "VALUES (?1, 'orvex-cloud', 'm', ?1, 'provider_reported', 'completed', 0, 1, ?2, ?3, 'test', ?4)",
        id, billed, estimated, created_at);
  });
}

}  // namespace orvex::cloud::test
