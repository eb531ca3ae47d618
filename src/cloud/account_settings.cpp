/*
 * Reads and writes single rows of runtime_settings and sums usage costs, each through a connection
 * lent by with_conn for one statement.
 */
#include "cloud/account_settings.h"

#include "core/json.h"

namespace orvex::cloud {

std::optional<std::string> read_setting(const storage::Database& database, std::string_view key) {
  return database.with_conn([&](storage::Connection& conn) {
    return conn.query_optional<std::string>("SELECT value_json FROM runtime_settings WHERE key = ?1",
                                            std::string(key));
  });
}

void write_setting_once(const storage::Database& database, std::string_view key, std::string_view value_json,
                        std::string_view updated_at) {
  // The conflict clause keeps the existence check and the insert in one statement, so of two
  // racing writers the first row stands.
  database.with_conn([&](storage::Connection& conn) {
    conn.execute(
        "INSERT INTO runtime_settings(key, value_json, updated_at) VALUES(?1, ?2, ?3)\n"
        "             ON CONFLICT(key) DO NOTHING",
        std::string(key), std::string(value_json), std::string(updated_at));
  });
}

double used_cents_since(const storage::Database& database, std::string_view since) {
  return database.with_conn([&](storage::Connection& conn) {
    // The inner COALESCE prefers the billed cost to the estimate; the outer one turns the NULL
    // that SUM gives over no rows into 0.
    return conn.query_value<double>(
        "SELECT COALESCE(SUM(COALESCE(billed_cost_usd, estimated_cost_usd)), 0)\n"
        "             FROM usage_records\n"
        "             WHERE COALESCE(billed_cost_usd, estimated_cost_usd) IS NOT NULL\n"
        "               AND created_at >= ?1",
        std::string(since));
  });
}

void mark_paired(const storage::Database& database, time::Instant now) {
  // Formatted once, so the quoted JSON value and the plain updated_at carry the same time.
  const std::string at = time::format_rfc3339(now);
  write_setting_once(database, kPairedOnceSetting, json::quote(at), at);
}

}  // namespace orvex::cloud
