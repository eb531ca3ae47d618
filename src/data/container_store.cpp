/*
 * Writes container rows together with the journal events that describe them. The three writers
 * follow one path: take a single timestamp, change the row, read it back, append the event and
 * return both. All of it happens inside one transaction, so row and event are committed together.
 * The readers delegate to the record functions on a connection from the database handle.
 */
#include "data/container_store.h"

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "storage/journal.h"

namespace orvex::data {

namespace {

// The update branch leaves out created_at, pool_id and last_rollout_id, which is how a repeated
// registration keeps them. A new row gets the same value, ?9, for both created_at and updated_at.
constexpr std::string_view kUpsert =
    "INSERT INTO containers(id,name,location,status,base_url,task_family,health_json,metadata_json,created_at,"
    "updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?9) ON CONFLICT(id) DO UPDATE SET name=excluded.name,"
    "location=excluded.location,status=excluded.status,base_url=excluded.base_url,task_family=excluded.task_family,"
    "health_json=excluded.health_json,metadata_json=excluded.metadata_json,updated_at=excluded.updated_at";

// COALESCE keeps the stored task family when ?4 is NULL, unlike the upsert, which overwrites it
// with NULL.
constexpr std::string_view kUpdateHydration =
    "UPDATE containers SET status=?1,health_json=?2,metadata_json=?3,task_family=COALESCE(?4,task_family),"
    "updated_at=?5 WHERE id=?6";

constexpr std::string_view kUpdateRollout = "UPDATE containers SET last_rollout_id=?1,updated_at=?2 WHERE id=?3";

// Journals one locally produced event, dated with the write's own timestamp.
storage::AppEvent journal(storage::Connection& conn, std::string kind, nlohmann::json payload, const std::string& at) {
  storage::EventAppend append;
  append.created_at = at;
  append.source = storage::EventSource::Local;
  append.kind = std::move(kind);
  append.payload = std::move(payload);
  // The connection must be the one the row was written on; otherwise the event would not share the
  // fate of that transaction.
  return storage::append_event(conn, append);
}

// A name that is not blank is stored as given, without trimming. Because the upsert also
// overwrites the name, registering again without one replaces a stored name with this default.
std::string stored_name(const std::optional<std::string>& name) {
  return name && !is_blank(*name) ? *name : std::string("Attached container");
}

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  // The system clock lives for the whole program; the pointer does not own it.
  return std::shared_ptr<const Clock>(&SystemClock::instance(), [](const Clock*) {});
}

// A null clock is replaced by the system clock, so timestamp() can dereference the pointer without
// a check.
ContainerStore::ContainerStore(storage::Database database, std::shared_ptr<const Clock> clock)
    : database_(std::move(database)), clock_(clock ? std::move(clock) : system_clock()) {}

std::string ContainerStore::timestamp() const { return time::format_rfc3339(clock_->now()); }

ContainerWrite ContainerStore::upsert_container(const ContainerUpsert& upsert) const {
  return database_.run_transaction([&](storage::Connection& conn) {
    // Taken once, so the row's updated_at and the event's date are identical.
    std::string now = timestamp();
    std::string key = container_base_url_key(upsert.base_url);
    // The lookup shares the write's immediate transaction. Done separately, two registrations of
    // one URL could both find no row and insert two ids.
    std::optional<std::string> existing =
        conn.query_optional<std::string>("SELECT id FROM containers WHERE base_url = ?1 LIMIT 1", key);
    // Reusing the found id is what triggers the statement's conflict branch, since the conflict is
    // on id and not on base_url.
    std::string id = existing ? *existing : new_container_id();
    conn.execute(kUpsert, id, stored_name(upsert.name), upsert.location.value_or("local"), upsert.status, key,
                 upsert.task_family, json::dump_compact(upsert.health), json::dump_compact(upsert.metadata), now);
    // Read back because the row may hold values this call did not supply, such as the pool id and
    // the original creation time.
    ContainerDeployment container = load_container(conn, id);
    nlohmann::json payload = {{"containerId", id},
                              {"baseUrl", key},
                              {"status", upsert.status},
                              {"taskFamily", upsert.task_family ? nlohmann::json(*upsert.task_family) : nullptr}};
    storage::AppEvent event = journal(conn, "container.registered", std::move(payload), now);
    return ContainerWrite{std::move(container), std::move(event)};
  });
}

ContainerWrite ContainerStore::update_container_hydration(std::string_view container_id, std::string_view status,
                                                          const nlohmann::json& health, const nlohmann::json& metadata,
                                                          const std::optional<std::string>& task_family) const {
  return database_.run_transaction([&](storage::Connection& conn) {
    std::string now = timestamp();
    std::int64_t changed = conn.execute(kUpdateHydration, status, json::dump_compact(health),
                                        json::dump_compact(metadata), task_family, now, container_id);
    // No changed row means the id does not exist. Throwing here, before the journal call, keeps an
    // event for an unknown container from being appended.
    if (changed == 0) throw Error("container not found: " + std::string(container_id));
    ContainerDeployment container = load_container(conn, container_id);
    nlohmann::json payload = {{"containerId", container_id}, {"status", status}, {"hydratedAt", now}};
    storage::AppEvent event = journal(conn, "container.probed", std::move(payload), now);
    return ContainerWrite{std::move(container), std::move(event)};
  });
}

ContainerWrite ContainerStore::update_container_last_rollout(std::string_view container_id,
                                                             std::string_view rollout_id) const {
  return database_.run_transaction([&](storage::Connection& conn) {
    std::string now = timestamp();
    // Same rule as for a probe result: an unknown id fails before anything is journaled.
    if (conn.execute(kUpdateRollout, rollout_id, now, container_id) == 0) {
      throw Error("container not found: " + std::string(container_id));
    }
    ContainerDeployment container = load_container(conn, container_id);
    nlohmann::json payload = {{"containerId", container_id}, {"rolloutId", rollout_id}, {"updatedAt", now}};
    storage::AppEvent event = journal(conn, "container.rollout.completed", std::move(payload), now);
    return ContainerWrite{std::move(container), std::move(event)};
  });
}

ContainerDeployment ContainerStore::get_container(std::string_view container_id) const {
  return database_.run([container_id](storage::Connection& conn) { return load_container(conn, container_id); });
}

std::vector<ContainerDeployment> ContainerStore::list_containers() const {
  // The qualifier is needed: inside the class, the plain name finds this member function and hides
  // the free function that takes a connection.
  return database_.run([](storage::Connection& conn) { return data::list_containers(conn); });
}

}  // namespace orvex::data
