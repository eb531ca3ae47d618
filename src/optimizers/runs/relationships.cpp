/*
 * Stores relationship edges as rows, with their metadata as compact JSON text, and reads back
 * those touching one id. The creation time is stamped at insertion and serves only to order the
 * reads; it is not returned with the edge.
 */
#include "optimizers/runs/relationships.h"

#include "core/json.h"
#include "core/time.h"

namespace orvex::optimizers {

void insert_relationship(storage::Connection& conn, const OptimizerRelationship& edge) {
  const std::string metadata = json::dump_compact(edge.metadata);
  conn.execute(
      "INSERT OR IGNORE INTO optimizer_relationships (from_kind, from_id, edge, to_kind, to_id, metadata_json, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      edge.from_kind, edge.from_id, edge.edge, edge.to_kind, edge.to_id, metadata, time::now_rfc3339());
}

std::vector<OptimizerRelationship> load_relationships(storage::Connection& conn, std::string_view id) {
  storage::Statement stmt = conn.prepare(
      "SELECT from_kind, from_id, edge, to_kind, to_id, metadata_json FROM optimizer_relationships "
      "WHERE from_id = ?1 OR to_id = ?1 ORDER BY created_at ASC");
  // One bind fills both places where ?1 stands, so an edge from an id to itself still matches as a
  // single row.
  stmt.bind_all(id);
  std::vector<OptimizerRelationship> out;
  while (stmt.step()) {
    OptimizerRelationship edge;
    edge.from_kind = stmt.column_text(0);
    edge.from_id = stmt.column_text(1);
    edge.edge = stmt.column_text(2);
    edge.to_kind = stmt.column_text(3);
    edge.to_id = stmt.column_text(4);
    // With exceptions turned off, bad text gives a discarded value, which is replaced below so
    // that one unreadable row does not fail the whole load.
    edge.metadata = nlohmann::json::parse(stmt.column_text(5), nullptr, false);
    if (edge.metadata.is_discarded()) edge.metadata = nlohmann::json::object();
    out.push_back(std::move(edge));
  }
  return out;
}

}  // namespace orvex::optimizers
