/*
 * Maps rows of the containers table to records and records to JSON, and reads registration
 * requests. Both queries select the same twelve columns, and one row mapper reads them by
 * position, so the select lists and the mapper must change together. The functions run on a
 * connection the caller supplies, which lets a writer read a row back inside its own transaction.
 */
#include "data/container_records.h"

#include "core/error.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/url.h"
#include "data/columns.h"

namespace orvex::data {

namespace {

constexpr std::string_view kLoadContainer =
    "SELECT id,name,location,status,base_url,pool_id,task_family,last_rollout_id,health_json,metadata_json,"
    "created_at,updated_at FROM containers WHERE id=?1";
// The id breaks ties between equal updated_at values, which keeps the order of the listing stable.
constexpr std::string_view kListContainers =
    "SELECT id,name,location,status,base_url,pool_id,task_family,last_rollout_id,health_json,metadata_json,"
    "created_at,updated_at FROM containers ORDER BY updated_at DESC, id";

}  // namespace

void to_json(nlohmann::ordered_json& j, const ContainerDeployment& c) {
  j = nlohmann::ordered_json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["location"] = c.location;
  j["status"] = c.status;
  // Absent texts are written as null instead of being left out, so readers find the same keys for
  // any container.
  j["baseUrl"] = json::or_null(c.base_url);
  j["poolId"] = json::or_null(c.pool_id);
  j["taskFamily"] = json::or_null(c.task_family);
  j["lastRolloutId"] = json::or_null(c.last_rollout_id);
  j["health"] = json::to_document(c.health);
  j["metadata"] = json::to_document(c.metadata);
  j["createdAt"] = c.created_at;
  j["updatedAt"] = c.updated_at;
}

const json::RecordSpec<ContainerRegisterRequest>& container_register_request_spec() {
  using R = ContainerRegisterRequest;
  // clang-format off
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("ContainerRegisterRequest")
      .field("name", &R::name)
      .field("baseUrl", &R::base_url)
      .field("location", &R::location)
      .field("taskFamily", &R::task_family)
      .field("metadata", &R::metadata);
  // clang-format on
  return spec;
}

void from_json(const nlohmann::json& j, ContainerRegisterRequest& r) { r = container_register_request_spec().read(j); }

std::string new_container_id() { return "ctr_" + uuid_v4_simple(); }

std::string container_base_url_key(std::string_view base_url) {
  return std::string(without_trailing_slashes(base_url));
}

ContainerDeployment container_from_row(const storage::Statement& row) {
  // The indexes follow the select lists above; a column inserted in the middle would shift the
  // later fields.
  ContainerDeployment c;
  c.id = text_column(row, 0);
  c.name = text_column(row, 1);
  c.location = text_column(row, 2);
  c.status = text_column(row, 3);
  c.base_url = optional_text_column(row, 4);
  c.pool_id = optional_text_column(row, 5);
  c.task_family = optional_text_column(row, 6);
  c.last_rollout_id = optional_text_column(row, 7);
  c.health = read_json_column(row, 8);
  c.metadata = read_json_column(row, 9);
  c.created_at = text_column(row, 10);
  c.updated_at = text_column(row, 11);
  return c;
}

ContainerDeployment load_container(storage::Connection& conn, std::string_view id) {
  storage::Statement stmt = conn.prepare(kLoadContainer);
  stmt.bind(1, id);
  // A step without a row means the id is unknown. The record must be built while the statement
  // still stands on its row.
  if (!stmt.step()) throw Error("container not found: " + std::string(id));
  return container_from_row(stmt);
}

std::vector<ContainerDeployment> list_containers(storage::Connection& conn) {
  storage::Statement stmt = conn.prepare(kListContainers);
  std::vector<ContainerDeployment> out;
  while (stmt.step()) out.push_back(container_from_row(stmt));
  return out;
}

}  // namespace orvex::data
