/*
 * Reads usage rows newest first and turns them into the page's JSON. list_usage runs one query,
 * usage_from_row maps each result row by position and to_json writes the entry, so the SELECT
 * order and the column indexes must change together.
 */
#include "data/usage.h"

#include <algorithm>
#include <cmath>

#include "data/columns.h"

namespace orvex::data {

void to_json(nlohmann::ordered_json& j, const UsageEntry& e) {
  j = nlohmann::ordered_json::object();
  j["id"] = e.id;
  j["provider"] = e.provider;
  j["model"] = e.model;
  j["sessionId"] = e.session_id ? nlohmann::ordered_json(*e.session_id) : nullptr;
  j["runId"] = e.run_id ? nlohmann::ordered_json(*e.run_id) : nullptr;
  j["promptTokens"] = e.prompt_tokens;
  j["completionTokens"] = e.completion_tokens;
  j["totalTokens"] = e.total_tokens;
  // JSON has no NaN or infinity, so a cost that is not finite goes out as null, the same as no
  // cost.
  j["costUsd"] = e.cost_usd && std::isfinite(*e.cost_usd) ? nlohmann::ordered_json(*e.cost_usd) : nullptr;
  j["createdAt"] = e.created_at;
}

std::int64_t clamp_usage_limit(std::int64_t limit) { return std::clamp<std::int64_t>(limit, 1, 2000); }

UsageEntry usage_from_row(const storage::Statement& row) {
  UsageEntry e;
  e.id = text_column(row, 0);
  e.provider = text_column(row, 1);
  e.model = text_column(row, 2);
  e.session_id = optional_text_column(row, 3);
  e.run_id = optional_text_column(row, 4);
  e.prompt_tokens = integer_column(row, 5);
  e.completion_tokens = integer_column(row, 6);
  e.total_tokens = integer_column(row, 7);
  e.cost_usd = optional_real_column(row, 8);
  e.created_at = text_column(row, 9);
  return e;
}

std::vector<UsageEntry> list_usage(storage::Connection& conn, std::int64_t limit) {
  // COALESCE falls through on NULL only: a billed cost of 0 stays 0 even when an estimate exists.
  // The id in the ordering gives rows with equal timestamps a fixed order.
  storage::Statement stmt = conn.prepare(
      "SELECT id, provider, model_id AS model, session_id, run_id,\n"
      "COALESCE(input_tokens, 0) AS prompt_tokens,\n"
      "COALESCE(output_tokens, 0) AS completion_tokens,\n"
      "COALESCE(total_tokens, 0) AS total_tokens,\n"
      "COALESCE(billed_cost_usd, estimated_cost_usd) AS cost_usd,\n"
      "created_at\n"
      "FROM usage_records\n"
      "ORDER BY created_at DESC, id LIMIT ?1");
  // SQLite reads a negative LIMIT as no limit, so the clamp also keeps -1 from returning the whole
  // table: it becomes 1, and 5000 becomes 2000.
  stmt.bind(1, clamp_usage_limit(limit));
  std::vector<UsageEntry> out;
  while (stmt.step()) out.push_back(usage_from_row(stmt));
  return out;
}

}  // namespace orvex::data
