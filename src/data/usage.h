// The usage listing of the data view: the newest usage records in the ledger shape of one
// entry per model request (prompt, completion and total tokens and one cost figure). The
// records are written by the usage recorder and the migrations; this only reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/sqlite.h"

namespace orvex::data {

/// One usage_records row as the page sees it.
struct UsageEntry {
  std::string id;
  std::string provider;
  std::string model;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::int64_t prompt_tokens = 0;      ///< 0 when not measured
  std::int64_t completion_tokens = 0;  ///< 0 when not measured
  std::int64_t total_tokens = 0;       ///< the stored generated total, 0 when unmeasured
  std::optional<double> cost_usd;      ///< billed, else estimated, else none
  std::string created_at;              ///< exactly as stored

  bool operator==(const UsageEntry&) const = default;
};

/// The ten camelCase keys in declaration order; absent values and a cost that is not finite
/// are null.
void to_json(nlohmann::ordered_json& j, const UsageEntry& e);

/// The row limit of a listing when the page gives none.
inline constexpr std::int64_t kDefaultUsageLimit = 100;

/// The limit clamped to 1..2000.
std::int64_t clamp_usage_limit(std::int64_t limit);

/// Maps a row of the ten listing columns to an entry; the first failing column fails the row.
UsageEntry usage_from_row(const storage::Statement& row);

/// The newest entries (created_at descending, then id ascending), at most the clamped limit.
std::vector<UsageEntry> list_usage(storage::Connection& conn, std::int64_t limit);

}  // namespace orvex::data
