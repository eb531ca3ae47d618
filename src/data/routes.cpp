// The container routes. Registering and probing hydrate the container: they ask it for its
// health, its self-description (/info, else /metadata) and its task documents every time (no
// fresh look is skipped, as a probe promises current answers), classify its live-evaluation
// family with the application's checks and store the result through the container store, which
// journals the change; the event is broadcast after the commit.
#include "core/error.h"
#include "core/json.h"
#include "core/json_members.h"
#include "core/time.h"
#include "core/url.h"
#include "data/container_capabilities.h"
#include "data/container_commands.h"
#include "data/container_preflight.h"
#include "data/data_store.h"
#include "data/routes.h"
#include "ipc/route_table.h"
#include "storage/committed_events.h"

namespace orvex::data {

namespace {

using ipc::RouteCall;

constexpr std::string_view kList = "/v1/containers";
constexpr std::string_view kPrefix = "/v1/containers/";
constexpr std::string_view kProbe = "/probe";

// to_json fills an ordered_json, which is another type than the replies use, so the record goes
// through text: dump and parse. The keys come out sorted, as nlohmann::json keeps them, and text
// that is not valid UTF-8 makes dump throw.
nlohmann::json record_json(const ContainerDeployment& container) {
  nlohmann::ordered_json ordered;
  to_json(ordered, container);
  return nlohmann::json::parse(ordered.dump());
}

// Register and probe pass their hydrator, so that the store works with the same clock that stamps
// hydratedAt; list and get pass none and take the store's default.
ContainerStore store_of(const RouteCall& call, const ContainerHydrator* hydrator = nullptr) {
  auto data = call.shared<DataStore>("the data store");
  return hydrator ? ContainerStore(data->database(), hydrator->clock()) : ContainerStore(data->database());
}

nlohmann::json list(const RouteCall& call) {
  nlohmann::json containers = nlohmann::json::array();
  for (const ContainerDeployment& container : store_of(call).list_containers()) {
    containers.push_back(record_json(container));
  }
  return nlohmann::json{{"containers", std::move(containers)}};
}

nlohmann::json get(const RouteCall& call, const std::string& id) {
  return nlohmann::json{{"container", record_json(store_of(call).get_container(id))}};
}

// What a hydration asks a container, with the probe client's 3-second limit per request.
struct Looked {
  Health health;
  std::optional<nlohmann::json> info;  // the first of /info and /metadata that answers
};

// Registration follows up to 10 redirects and a probe follows none. with_context names the step
// when the client cannot be built.
http::Client probe_client(const HydratorSettings& settings, bool follow_redirects) {
  http::ClientOptions options;
  options.timeout = settings.request_timeout;
  options.max_body_bytes = settings.max_body_bytes;
  options.max_redirects = follow_redirects ? 10 : 0;
  return with_context("build Orvex Desktop HTTP client", [&] { return http::Client(options); });
}

Looked look_at(const http::Client& client, const std::string& base) {
  // Braces evaluate from left to right, so health is asked before /info. /metadata is asked only
  // when /info gave nothing, which makes up to three lookups in turn, and a slow container costs
  // the sum of their waits.
  Looked looked{check_health(client, base), fetch_document(client, base, "info")};
  if (!looked.info) looked.info = fetch_document(client, base, "metadata");
  return looked;
}

// Turns "base//" into "base". Registration uses this form for its requests, while the record keeps
// the base URL as it was given.
std::string probe_base(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url);
}

// The live-evaluation family of the description (or of none), given the caller's hint.
std::optional<std::string> family_of(const LiveEvalHooks& hooks, const std::optional<nlohmann::json>& info,
                                     const std::optional<std::string>& hint) {
  if (!hooks.classify) return std::nullopt;
  if (info) {
    if (std::optional<std::string> family = hooks.classify(*info, hint)) return family;
  }
  // A description that yields no family does not end the search: the hint is tried again with an
  // empty description, as it is for a container that gave none.
  return hooks.classify(nlohmann::json::object(), hint);
}

// Binds the live-evaluation metadata of a found family; a refusal fails the hydration.
void bind_live_eval(const LiveEvalHooks& hooks, nlohmann::json& metadata, const std::string& family,
                    const std::optional<nlohmann::json>& info, const std::optional<nlohmann::json>& policy_refs) {
  // Without a binder the metadata is left alone, so a liveEval stored earlier stays in what a
  // probe writes back.
  if (!hooks.bind) return;
  metadata["liveEval"] = hooks.bind(family, info ? *info : nlohmann::json::object(), policy_refs);
}

void write_capabilities(const HydratorSettings& settings, nlohmann::json& metadata,
                        const std::optional<nlohmann::json>& info, const std::string& base,
                        std::chrono::system_clock::time_point now) {
  // Lives outside the try block because its address is passed on below. It stays empty when there
  // is no declaration callback or the callback throws, and then a null pointer is passed.
  std::optional<nlohmann::json> declaration;
  if (settings.declaration) {
    try {
      declaration = settings.declaration(base);
    } catch (const std::exception&) {
      // An unreadable configuration means no declaration.
    }
  }
  write_capability_metadata(metadata, info ? &*info : nullptr, declaration ? &*declaration : nullptr, true,
                                  time::Instant::from(now));
}

std::optional<std::string> text_member(const std::optional<nlohmann::json>& document, const char* key) {
  return document ? orvex::json::text_member(*document, key) : std::nullopt;
}

// A copy and not a pointer: the source lies inside the metadata, whose liveEval member
// bind_live_eval replaces.
std::optional<nlohmann::json> copy_of(const nlohmann::json& value, const char* key) {
  const nlohmann::json* member = orvex::json::member(value, key);
  return member ? std::optional<nlohmann::json>(*member) : std::nullopt;
}

// The store is written after the lookups, the binding and the task documents, so an exception from
// one of them leaves no half-hydrated record. The broadcast follows the write for the same reason:
// no event is sent for a change that failed.
nlohmann::json register_one(const RouteCall& call) {
  // The page command's rule: no credentials in the base URL, no metadata that hydration owns.
  const ContainerRegisterRequest request = checked_registration(container_register_request_spec().read(call.input));
  auto hydrator = call.shared<ContainerHydrator>("the container hydrator");
  auto events = call.shared<storage::CommittedEvents>("the event broadcast");
  const HydratorSettings& settings = hydrator->settings();
  const std::string base = probe_base(request.base_url);
  const http::Client client = probe_client(settings, true);
  const Looked looked = look_at(client, base);

  // The family found, else the one the description reports, else the caller's.
  std::optional<std::string> family = family_of(settings.live_eval, looked.info, request.task_family);
  // A caller's "a" gives way to a reported env_family "b". Once env_family is present, task_family
  // is not looked at, even if env_family yields no text; the caller's family then stays.
  std::optional<std::string> task_family = family;
  if (!task_family) {
    task_family = request.task_family;
    if (looked.info && orvex::json::member(*looked.info, "env_family")) {
      if (auto reported = text_member(looked.info, "env_family")) task_family = reported;
    } else if (looked.info && orvex::json::member(*looked.info, "task_family")) {
      if (auto reported = text_member(looked.info, "task_family")) task_family = reported;
    }
  }

  const auto now = hydrator->clock()->now();
  nlohmann::json metadata = *request.metadata;
  metadata["hydratedAt"] = time::format_rfc3339(now);
  // Also "info" when the description came from /metadata.
  metadata["contractHint"] = looked.info ? "info" : "health-only";
  // Binding needs a family found by the classifier; one that is merely reported or passed by the
  // caller is stored without it.
  if (family) {
    // Here policyRefs sits at the top level of the caller's metadata; a probe takes it from the
    // stored liveEval.
    const std::optional<nlohmann::json> policy_refs = copy_of(metadata, "policyRefs");
    bind_live_eval(settings.live_eval, metadata, *family, looked.info, policy_refs);
  }
  write_capabilities(settings, metadata, looked.info, base, now);
  if (looked.info) metadata["info"] = *looked.info;
  fetch_task_documents(client, base, metadata);

  ContainerUpsert upsert;
  upsert.base_url = request.base_url;
  upsert.status = looked.health.status;
  upsert.name = request.name;
  upsert.location = request.location;
  upsert.task_family = std::move(task_family);
  upsert.health = looked.health.health;
  upsert.metadata = std::move(metadata);
  ContainerWrite written = store_of(call, hydrator.get()).upsert_container(upsert);
  events->send(std::move(written.event));
  // The reply carries liveEval in either case, as null when the written metadata has none.
  nlohmann::json live_eval = nullptr;
  if (written.container.metadata.is_object() && written.container.metadata.contains("liveEval")) {
    live_eval = written.container.metadata["liveEval"];
  }
  return nlohmann::json{{"container", record_json(written.container)}, {"liveEval", std::move(live_eval)}};
}

// Refreshes a stored container. A missing base URL is caught before a request goes out, and the
// stored metadata is the starting point, so members that the refresh does not set are carried
// over.
nlohmann::json probe(const RouteCall& call, const std::string& id) {
  auto hydrator = call.shared<ContainerHydrator>("the container hydrator");
  auto events = call.shared<storage::CommittedEvents>("the event broadcast");
  const HydratorSettings& settings = hydrator->settings();
  const ContainerStore store = store_of(call, hydrator.get());
  const ContainerDeployment container = store.get_container(id);
  if (!container.base_url) throw Error("container has no base URL");
  const std::string base = probe_base(*container.base_url);
  const http::Client client = probe_client(settings, false);
  const Looked looked = look_at(client, base);

  const auto now = hydrator->clock()->now();
  // Setting a member by key throws on a JSON array or string, so metadata that is no object starts
  // over as an empty one.
  nlohmann::json metadata = container.metadata.is_object() ? container.metadata : nlohmann::json::object();
  metadata["hydratedAt"] = time::format_rfc3339(now);  // "contractHint" stays as registered
  write_capabilities(settings, metadata, looked.info, base, now);
  // When neither document answers, the info from an earlier look stays in place.
  if (looked.info) metadata["info"] = *looked.info;
  if (std::optional<std::string> family = family_of(settings.live_eval, looked.info, container.task_family)) {
    const nlohmann::json* live = orvex::json::member(metadata, "liveEval");
    const std::optional<nlohmann::json> policy_refs =
        live ? copy_of(*live, "policyRefs") : std::nullopt;
    bind_live_eval(settings.live_eval, metadata, *family, looked.info, policy_refs);
  }
  fetch_task_documents(client, base, metadata);

  // Only a family the description reports itself replaces the stored one.
  ContainerWrite written = store.update_container_hydration(container.id, looked.health.status,
                                                                  looked.health.health, metadata,
                                                                  text_member(looked.info, "env_family"));
  events->send(std::move(written.event));
  return nlohmann::json{{"container", record_json(written.container)}};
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
  // The tests run on the encoded path and decoding comes last: "a%2Fprobe" does not end in
  // "/probe", so a GET reads the container "a/probe".
  if (get_method && !rest.ends_with(kProbe) && rest.find("/rollouts/") == std::string_view::npos) {
    return get(call, percent_decode(rest));
  }
  if (post_method && rest.ends_with(kProbe)) {
    while (rest.ends_with(kProbe)) rest.remove_suffix(kProbe.size());
    while (rest.ends_with('/')) rest.remove_suffix(1);
    // "c%201/probe" has lost its suffix by now and probes the container "c 1".
    return probe(call, percent_decode(rest));
  }
  return std::nullopt;  // the rollout routes, or no route at all
}

}  // namespace

void register_routes(ipc::RouteTable& routes) {
  routes.add(ipc::RouteFamily::containers, dispatch);
  routes.add_failure_reply([](const Error& error) -> std::optional<ipc::JsonHttpResponse> {
    if (preflight_refusal(error) == nullptr) return std::nullopt;
    ipc::JsonHttpResponse reply;
    reply.status = 409;
    reply.body = preflight_error_body(error);
    return reply;
  });
}

}  // namespace orvex::data
