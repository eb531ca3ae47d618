// The writers and readers of registered evaluation containers. Each writer changes one row and
// journals exactly one event in the same immediate transaction, and returns both; the caller
// sends the event on the application's broadcast after this returns (after COMMIT). Nothing
// here broadcasts and nothing here contacts a container.
//
// A ContainerStore holds the database handle (a path) and the clock its timestamps come from;
// it keeps no connection or cache, so any number of threads may use one at once.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "data/container_records.h"
#include "storage/app_event.h"
#include "storage/database.h"

namespace orvex::data {

/// A changed container read back after the write, and the event journaled with it.
struct ContainerWrite {
  ContainerDeployment container;
  storage::AppEvent event;
};

/// What a registration stores.
struct ContainerUpsert {
  std::string base_url;  ///< as given; stored with its trailing "/" removed
  std::string status;
  std::optional<std::string> name;         ///< blank or absent: "Attached container"
  std::optional<std::string> location;     ///< absent: "local" (an empty text is kept)
  std::optional<std::string> task_family;  ///< absent clears a stored one
  nlohmann::json health = nlohmann::json::object();
  nlohmann::json metadata = nlohmann::json::object();
};

/// The clock everything uses unless told otherwise: the system's.
std::shared_ptr<const Clock> system_clock();

class ContainerStore {
 public:
  explicit ContainerStore(storage::Database database, std::shared_ptr<const Clock> clock = system_clock());

  /// Registers a container by its base URL key: the row already registered under the key is
  /// updated in place (its id, createdAt, poolId and lastRolloutId kept), else a row with a new
  /// id is made. Journals "container.registered".
  ContainerWrite upsert_container(const ContainerUpsert& upsert) const;

  /// Stores a probe result: status, health, metadata and, when given, the task family (absent
  /// keeps the stored one). Journals "container.probed". Fails with "container not found: {id}".
  ContainerWrite update_container_hydration(std::string_view container_id, std::string_view status,
                                            const nlohmann::json& health, const nlohmann::json& metadata,
                                            const std::optional<std::string>& task_family) const;

  /// Records the rollout last started on the container. Journals "container.rollout.completed".
  /// Fails with "container not found: {id}".
  ContainerWrite update_container_last_rollout(std::string_view container_id, std::string_view rollout_id) const;

  /// The container with this id; fails with "container not found: {id}".
  ContainerDeployment get_container(std::string_view container_id) const;
  /// Every container, most recently changed first (ties by id).
  std::vector<ContainerDeployment> list_containers() const;

  const std::shared_ptr<const Clock>& clock() const { return clock_; }

 private:
  std::string timestamp() const;

  storage::Database database_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace orvex::data
