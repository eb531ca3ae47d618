/*
 * Turns page requests about evaluation containers into store reads and into hydrate-then-write
 * sequences. Registration passes the request through one check, asks the container itself and
 * upserts the answer, while probing starts from the stored record and updates it. In both, the
 * store's write hands back an event beside the record, and the event goes out only once that call
 * has returned, so a throw on the way announces nothing. The command rows keep no state: each call
 * builds a ContainerStore over the shared DataStore's database.
 */
#include "data/container_commands.h"

#include "contract/registry.h"
#include "core/app_error.h"
#include "core/error.h"
#include "core/url.h"
#include "data/data_store.h"

namespace orvex::data {

using namespace contract;

namespace {

// Members of a container's metadata that only hydration writes. A registration request that
// carries them would otherwise pose as fresh (skipping the container's own description) or
// plant capabilities that the preflight trusts.
constexpr std::string_view kHydrationOwned[] = {"hydratedAt", "info", "capabilities", "healthCheckedAt"};

// Whether the URL names a user or a password: as the URL layer reads it, or as any '@' in the
// authority that a more lenient reader could take for one.
bool has_user_info(std::string_view url) {
  // Parsing can settle only a yes. A URL that does not parse, or parses without credentials, still
  // goes through the text scan below.
  if (std::optional<Url> parsed = Url::try_parse(url); parsed && parsed->has_credentials()) return true;
  const std::size_t start = url.find("://");
  if (start == std::string_view::npos) return false;
  std::string_view authority = url.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return authority.find('@') != std::string_view::npos;
}

void describe_types(CommandRegistry& registry) {
  registry.structure("ContainerDeployment", "orvex::data")
      .field("id", "text")
      .field("name", "text")
      .field("location", "text")
      .field("status", "text")
      .field("base_url", "text?")
      .field("pool_id", "text?")
      .field("task_family", "text?")
      .field("last_rollout_id", "text?")
      .field("health", "json")
      .field("metadata", "json")
      .field("created_at", "text")
      .field("updated_at", "text");
  registry.structure("ContainerRegisterRequest", "orvex::data")
      .optional_field("name", "text?")
      .field("base_url", "text")
      .optional_field("location", "text?")
      .optional_field("task_family", "text?")
      .optional_field("metadata", "json");
}

}  // namespace

// Works on its own copy and hands it back. On return the metadata holds an object, which
// register_container relies on when it dereferences it without a test.
ContainerRegisterRequest checked_registration(ContainerRegisterRequest request) {
  if (!request.base_url.starts_with("http://") && !request.base_url.starts_with("https://")) {
    throw Error("container baseUrl must start with http:// or https://");
  }
  // The base URL is stored, journaled and shown to the page; credentials must not ride in it.
  if (has_user_info(request.base_url)) throw Error("container baseUrl must not carry credentials");
  if (!request.metadata || !request.metadata->is_object()) {
    request.metadata = nlohmann::json::object();
  } else {
    for (std::string_view key : kHydrationOwned) request.metadata->erase(std::string(key));
  }
  return request;
}

ContainerDeployment register_container(const ContainerStore& store, const ContainerHydrator& hydrator,
                                       const ContainerRegisterRequest& given, const storage::CommittedEvents& events) {
  const ContainerRegisterRequest request = checked_registration(given);
  // The check has removed "hydratedAt", so rehydration_due answers true and a registration makes
  // the full look, even for a base URL hydrated a moment ago.
  HydrationResult hydrated = hydrator.hydrate(request.base_url, *request.metadata);
  // Hydration keeps a binding refusal as text in the metadata instead of throwing, so it has to be
  // looked for here, before the write. Only a text containing "live_frames" stops the
  // registration; another refusal is stored with the rest. The is_string test must come before
  // get_ref, which throws on another type.
  if (const auto it = hydrated.metadata.find("liveEvalError");
      it != hydrated.metadata.end() && it->is_string() &&
      it->get_ref<const std::string&>().find("live_frames") != std::string::npos) {
    throw AppError::coded(app_error_code::kInternal, it->get<std::string>());
  }
  ContainerUpsert upsert;
  upsert.base_url = request.base_url;
  upsert.status = std::move(hydrated.status);
  upsert.name = request.name;
  upsert.location = request.location;
  // What hydration found wins over what the request claims: "harbor" found and "craftax" requested
  // stores "harbor". The request's family counts only when none was found.
  upsert.task_family = hydrated.task_family ? std::move(hydrated.task_family) : request.task_family;
  upsert.health = std::move(hydrated.health);
  upsert.metadata = std::move(hydrated.metadata);
  ContainerWrite written = store.upsert_container(upsert);
  events.send(std::move(written.event));
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return.
  return std::move(written.container);
}

ContainerDeployment probe_container(const ContainerStore& store, const ContainerHydrator& hydrator,
                                    std::string_view container_id, const storage::CommittedEvents& events) {
  ContainerDeployment container = store.get_container(container_id);
  if (!container.base_url) return container;
  // The stored metadata brings its "hydratedAt" along. A probe 120 seconds after the last full
  // look therefore asks only for health and works from the stored "info"; one 300 seconds after it
  // fetches the documents again.
  HydrationResult hydrated = hydrator.hydrate(*container.base_url, container.metadata);
  ContainerWrite written = store.update_container_hydration(container.id, hydrated.status, hydrated.health,
                                                            hydrated.metadata, hydrated.task_family);
  events.send(std::move(written.event));
  return std::move(written.container);
}

void register_container_commands(CommandRegistry& registry) {
  describe_types(registry);

  registry.add({.name = "data_containers_list", .mode = Mode::async, .result = "[ContainerDeployment]"},
               params(shared<DataStore>("state")),
               [](DataStore& data) { return ContainerStore(data.database()).list_containers(); });

  registry.add(
      {.name = "data_containers_get", .mode = Mode::async, .result = "ContainerDeployment"},
      params(shared<DataStore>("state"), arg<std::string>("container_id")),
      [](DataStore& data, const std::string& id) { return ContainerStore(data.database()).get_container(id); });

  registry.add({.name = "data_containers_register", .mode = Mode::async, .result = "ContainerDeployment"},
               params(shared<DataStore>("state"), shared<ContainerHydrator>("state"), shared<storage::CommittedEvents>("state"),
                      arg<ContainerRegisterRequest>("request", container_register_request_spec())),
               [](DataStore& data, ContainerHydrator& hydrator, storage::CommittedEvents& events,
                  const ContainerRegisterRequest& request) {
                 // The store gets the hydrator's clock, so time read by the store and the
                 // "hydratedAt" stamp come from one source. The temporary store lives until the
                 // call has returned.
                 return register_container(ContainerStore(data.database(), hydrator.clock()), hydrator, request,
                                           events);
               });

  registry.add({.name = "data_containers_probe", .mode = Mode::async, .result = "ContainerDeployment"},
               params(shared<DataStore>("state"), shared<ContainerHydrator>("state"), shared<storage::CommittedEvents>("state"),
                      arg<std::string>("container_id")),
               [](DataStore& data, ContainerHydrator& hydrator, storage::CommittedEvents& events, const std::string& id) {
                 // The page supplies only an id; the URL to ask comes from the stored record.
                 return probe_container(ContainerStore(data.database(), hydrator.clock()), hydrator, id, events);
               });
}

}  // namespace orvex::data
