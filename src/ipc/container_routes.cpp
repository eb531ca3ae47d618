// The container routes: thin over the data store's container operations, which journal and
// broadcast their changes exactly as the page commands do.
#include "core/error.h"
#include "core/json.h"
#include "data/container_commands.h"
#include "data/data_store.h"
#include "core/url.h"
#include "ipc/service_routes.h"
#include "storage/committed_events.h"

namespace orvex::ipc {

namespace {

constexpr std::string_view kList = "/v1/containers";
constexpr std::string_view kPrefix = "/v1/containers/";
constexpr std::string_view kProbe = "/probe";

nlohmann::json record_json(const data::ContainerDeployment& container) {
  nlohmann::ordered_json ordered;
  to_json(ordered, container);
  return nlohmann::json::parse(ordered.dump());
}

data::ContainerStore store_of(const RouteCall& call, const data::ContainerHydrator* hydrator = nullptr) {
  auto data = call.shared<data::DataStore>("the data store");
  return hydrator ? data::ContainerStore(data->database(), hydrator->clock()) : data::ContainerStore(data->database());
}

nlohmann::json list(const RouteCall& call) {
  nlohmann::json containers = nlohmann::json::array();
  for (const data::ContainerDeployment& container : store_of(call).list_containers()) {
    containers.push_back(record_json(container));
  }
  return nlohmann::json{{"containers", std::move(containers)}};
}

nlohmann::json get(const RouteCall& call, const std::string& id) {
  return nlohmann::json{{"container", record_json(store_of(call).get_container(id))}};
}

nlohmann::json register_one(const RouteCall& call) {
  const data::ContainerRegisterRequest request = data::container_register_request_spec().read(call.input);
  if (!request.base_url.starts_with("http://") && !request.base_url.starts_with("https://")) {
    throw Error("container baseUrl must start with http:// or https://");
  }
  auto hydrator = call.shared<data::ContainerHydrator>("the container hydrator");
  auto events = call.shared<storage::CommittedEvents>("the event broadcast");
  data::ContainerDeployment stored = data::register_container(store_of(call, hydrator.get()), *hydrator, request, *events);
  nlohmann::json live_eval = nullptr;
  if (stored.metadata.is_object() && stored.metadata.contains("liveEval")) live_eval = stored.metadata["liveEval"];
  return nlohmann::json{{"container", record_json(stored)}, {"liveEval", std::move(live_eval)}};
}

nlohmann::json probe(const RouteCall& call, const std::string& id) {
  auto hydrator = call.shared<data::ContainerHydrator>("the container hydrator");
  auto events = call.shared<storage::CommittedEvents>("the event broadcast");
  const data::ContainerStore store = store_of(call, hydrator.get());
  if (!store.get_container(id).base_url) throw Error("container has no base URL");
  return nlohmann::json{{"container", record_json(data::probe_container(store, *hydrator, id, *events))}};
}

std::optional<nlohmann::json> dispatch(const RouteCall& call) {
  const bool get_method = call.method == "GET";
  const bool post_method = call.method == "POST";
  if (call.path == kList) {
    if (get_method) return list(call);
    if (post_method) return register_one(call);
    return std::nullopt;
  }
  if (!call.path.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = call.path;
  while (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
  if (get_method && !rest.ends_with(kProbe) && rest.find("/rollouts/") == std::string_view::npos) {
    return get(call, percent_decode(rest));
  }
  if (post_method && rest.ends_with(kProbe)) {
    while (rest.ends_with(kProbe)) rest.remove_suffix(kProbe.size());
    while (rest.ends_with('/')) rest.remove_suffix(1);
    return probe(call, percent_decode(rest));
  }
  return std::nullopt;  // the rollout routes, or no route at all
}

}  // namespace

void register_container_routes(RouteTable& routes) { routes.add(RouteFamily::visuals, dispatch); }

void register_service_routes(RouteTable& routes) {
  register_container_routes(routes);
  register_diagnostics_routes(routes);
  register_session_routes(routes);
}

}  // namespace orvex::ipc
