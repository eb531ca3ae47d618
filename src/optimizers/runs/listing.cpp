/*
 * Reads stored runs through one SQL query assembled from the filters that are set, and maps
 * algorithm ids to short labels.
 */
#include "optimizers/runs/listing.h"

#include <variant>

#include "core/error.h"

namespace orvex::optimizers {

std::vector<OptimizerRunRecord> list_runs(storage::Connection& conn, const OptimizerQuery& query) {
  // The condition that is true for every row lets each filter begin with AND, whichever of them
  // comes first.
  std::string sql = "SELECT payload_json FROM optimizer_runs WHERE 1=1";
  std::vector<std::variant<std::string, std::int64_t>> params;
  // Clause and value are added together, so the order of `params` matches the order of the
  // placeholders.
  const auto equals = [&](const std::optional<std::string>& value, const char* clause) {
    if (!value) return;
    sql += clause;
    params.emplace_back(*value);
  };
  equals(query.status, " AND status = ?");
  equals(query.algorithm_id, " AND algorithm_id = ?");
  equals(query.source, " AND source = ?");
  equals(query.session_ref, " AND session_ref = ?");
  if (query.search) {
    sql += " AND (id LIKE ? OR objective LIKE ? OR algorithm_id LIKE ?)";
    const std::string pattern = "%" + *query.search + "%";
    // The same pattern is added once for each of the three LIKE placeholders.
    for (int i = 0; i < 3; ++i) params.emplace_back(pattern);
  }
  sql += " ORDER BY updated_at DESC LIMIT ? OFFSET ?";
  params.emplace_back(query.page_size());
  params.emplace_back(query.skip());

  storage::Statement stmt = conn.prepare(sql);
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQL parameters count from 1. With status and search set, status is 1, the patterns are 2 to
    // 4, the limit 5 and the offset 6.
    std::visit([&](const auto& value) { stmt.bind(static_cast<int>(i + 1), value); }, params[i]);
  }
  std::vector<OptimizerRunRecord> runs;
  while (stmt.step()) {
    const std::string payload = stmt.column_text(0);
    runs.push_back(with_context("decode optimizer run", [&] { return OptimizerRunRecord::deserialize(payload); }));
  }
  return runs;
}

std::string algorithm_label(std::string_view algorithm_id) {
  if (algorithm_id == "gepa") return "GEPA";
  if (algorithm_id == "ro-ro") return "VASK";
  if (algorithm_id == "sft") return "SFT";
  if (algorithm_id == "eval") return "Eval";
  // "dag.x" gets this label, whereas "dagger" falls through to "Optimizer".
  if (algorithm_id == "dag" || algorithm_id.starts_with("dag.")) return "DAG";
  return "Optimizer";
}

}  // namespace orvex::optimizers
