// Evaluation containers as records: a stored container (one row of the containers table) as the
// page and the tool loopback server see it, the request that registers one, and the reads of
// the table on an open connection. The writers that change rows are in container_store.h.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "storage/sqlite.h"

namespace orvex::data {

/// One row of the containers table.
struct ContainerDeployment {
  std::string id;
  std::string name;
  std::string location;
  std::string status;  ///< free text decided by the writer ("ready", "unhealthy", ...)
  std::optional<std::string> base_url;
  std::optional<std::string> pool_id;
  std::optional<std::string> task_family;
  std::optional<std::string> last_rollout_id;
  nlohmann::json health;    ///< any JSON value
  nlohmann::json metadata;  ///< any JSON value
  std::string created_at;
  std::string updated_at;

  bool operator==(const ContainerDeployment&) const = default;
};

/// The twelve camelCase keys in declaration order (id, name, location, status, baseUrl, poolId,
/// taskFamily, lastRolloutId, health, metadata, createdAt, updatedAt); absent texts are null.
void to_json(nlohmann::ordered_json& j, const ContainerDeployment& c);

/// What a caller sends to register a container.
struct ContainerRegisterRequest {
  std::optional<std::string> name;
  std::string base_url;
  std::optional<std::string> location;
  std::optional<std::string> task_family;
  std::optional<nlohmann::json> metadata;  ///< null counts as absent

  bool operator==(const ContainerRegisterRequest&) const = default;
};

/// Reads the request from an object (keys name, baseUrl, location, taskFamily, metadata exactly
/// as written; unknown keys ignored) or an array of exactly five values in that order; named
/// "struct ContainerRegisterRequest" in messages.
const json::RecordSpec<ContainerRegisterRequest>& container_register_request_spec();
void from_json(const nlohmann::json& j, ContainerRegisterRequest& r);

/// "ctr_" and the 32 lowercase hex digits of a fresh random UUID (36 characters).
std::string new_container_id();

/// The base URL with every trailing "/" removed (and nothing else): the key a container is
/// registered under.
std::string container_base_url_key(std::string_view base_url);

/// Maps a row of the twelve container columns (in ContainerDeployment order). A required column
/// that is NULL or a JSON column that does not parse fails the row.
ContainerDeployment container_from_row(const storage::Statement& row);

/// The container with this id; fails with "container not found: {id}".
ContainerDeployment load_container(storage::Connection& conn, std::string_view id);

/// Every container, updated_at descending and then id ascending. The first row that fails to
/// map fails the listing.
std::vector<ContainerDeployment> list_containers(storage::Connection& conn);

}  // namespace orvex::data
