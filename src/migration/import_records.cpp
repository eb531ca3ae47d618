// Evaluation containers and usage ledger entries of the legacy runtime.
#include "migration/helpers.h"
#include "migration/import_rows.h"
#include "migration/importers.h"
#include "migration/receipt.h"

namespace orvex::migration {

// Columns are copied one for one in created_at, id order. A row whose id is already in the
// destination is left as it stands there, because OR IGNORE skips the insert and insert_counted
// then books it as existing.
void import_containers(storage::Connection& source, storage::Connection& destination, ImportState& state) {
  // Prepared once and captured by reference, so each row rebinds the same statement. This relies
  // on insert_counted resetting it after every run.
  storage::Statement insert = destination.prepare(
      "INSERT OR IGNORE INTO containers(id,name,location,status,base_url,pool_id,task_family,last_rollout_id,"
      "health_json,metadata_json,created_at,updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
  rows::for_each_row(
      source, "containers",
      "SELECT id,name,location,status,base_url,pool_id,task_family,last_rollout_id,health_json,metadata_json,"
      "created_at,updated_at FROM containers ORDER BY created_at,id",
      state, [&](const storage::Statement& row) {
        std::string id = rows::text(row, 0);
        std::string name = rows::text(row, 1);
        std::string location = rows::text(row, 2);
        std::string status = rows::text(row, 3);
        std::optional<std::string> base_url = rows::optional_text(row, 4);
        std::optional<std::string> pool_id = rows::optional_text(row, 5);
        std::optional<std::string> task_family = rows::optional_text(row, 6);
        std::optional<std::string> last_rollout_id = rows::optional_text(row, 7);
        std::string health = rows::text(row, 8);
        std::string metadata = rows::text(row, 9);
        std::string created_at = rows::text(row, 10);
        std::string updated_at = rows::text(row, 11);
        // Argument order must match ?1 to ?12. Only the two JSON columns pass through a filter;
        // pool_id and last_rollout_id are bound as read, without the reference check that
        // import_usage applies.
        insert.bind_all(id, name, location, status, base_url, pool_id, task_family, last_rollout_id,
                        valid_json(health, "{}"), valid_json(metadata, "{}"), created_at, updated_at);
        rows::insert_counted(insert, state, "containers", id);
      });
}

// Turns each ledger line into a finished usage record. For example, id "u1" with 120 prompt and 30
// completion tokens and cost 0.002 gives request_id "legacy-ledger:u1", tokens 120 and 30, billed
// cost 0.002 and cost source "provider_reported".
void import_usage(storage::Connection& source, storage::Connection& destination, ImportState& state) {
  // Twelve parameters fill seventeen columns: ?7 serves as both start and completion time, and
  // kind, status, estimated cost and source are fixed in the SQL.
  storage::Statement insert = destination.prepare(
      "INSERT OR IGNORE INTO usage_records(\n"
      "                id, provider, model_id, session_id, run_id, request_id,\n"
      "                measurement_kind, status, started_at_ms, completed_at_ms,\n"
      "                input_tokens, output_tokens, billed_cost_usd, estimated_cost_usd,\n"
      "                cost_source, source, created_at\n"
      "             ) VALUES (?1,?2,?3,?4,?5,?6,'provider_reported','completed',?7,?7,?8,?9,?10,NULL,?11,"
      "'legacy_usage_ledger',?12)");
  rows::for_each_row(
      source, "usage_ledger",
      "SELECT id,provider,model,session_id,run_id,prompt_tokens,completion_tokens,total_tokens,cost_usd,created_at "
      "FROM usage_ledger ORDER BY created_at,id",
      state, [&](const storage::Statement& row) {
        std::string id = rows::text(row, 0);
        std::string provider = rows::text(row, 1);
        std::string model = rows::text(row, 2);
        std::optional<std::string> session_id = rows::optional_text(row, 3);
        std::optional<std::string> run_id = rows::optional_text(row, 4);
        std::int64_t prompt_tokens = rows::integer(row, 5);
        std::int64_t completion_tokens = rows::integer(row, 6);
        rows::integer(row, 7);  // the total must be readable, but the destination derives its own
        std::optional<double> cost = rows::optional_real(row, 8);
        std::string created_at = rows::text(row, 9);
        // Looks the id up in the destination, so the sessions and runs importers must have run
        // first. Otherwise valid references would be taken for missing ones and written as null.
        session_id = valid_fk(destination, "sessions", session_id, "usage_ledger", id, "session_id", state);
        run_id = valid_fk(destination, "runs", run_id, "usage_ledger", id, "run_id", state);
        // The ledger's only time is the text created_at, so the millisecond times are bound as 0.
        // The cost test asks whether a value is present, not whether it is nonzero: 0.0 is still
        // "provider_reported", and only NULL gives "none".
        insert.bind_all(id, provider, model, session_id, run_id, "legacy-ledger:" + id, std::int64_t{0},
                        prompt_tokens, completion_tokens, cost, cost ? "provider_reported" : "none", created_at);
        // The key is the legacy table name, not usage_records, so this count joins the found count
        // that for_each_row keeps.
        rows::insert_counted(insert, state, "usage_ledger", id);
      });
}

}  // namespace orvex::migration
