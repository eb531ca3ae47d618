/*
 * Builds a container's status, health, metadata and task family from a series of GET requests.
 * Health is asked for each time, while the age of the stamp in the given metadata decides whether
 * the description and task documents are fetched or the stored "info" is used again. The results
 * are layered onto a copy of that metadata, which the caller then stores. A request, a declaration
 * lookup or a binding that throws becomes an absent value or a recorded text, so hydration carries
 * on.
 */
#include "data/container_hydration.h"

#include <exception>

#include "core/error.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/json_members.h"
#include "core/time.h"
#include "data/container_capabilities.h"
#include "data/container_records.h"
#include "data/container_store.h"

namespace orvex::data {

namespace {

// A hydration that happened within this many whole seconds is still fresh.
constexpr std::int64_t kFreshSeconds = 299;

// The documents asked for only when a fresh look is due, and the metadata members they fill.
constexpr std::pair<std::string_view, std::string_view> kDueDocuments[] = {
    {"task_catalog", "taskCatalog"}, {"task_info", "taskInfo"}, {"program", "program"}, {"dataset", "dataset"}};

}  // namespace

// A failed request, a status outside 2xx and a body that is not JSON look the same to the caller.
// Whether the container answers at all is told by check_health.
std::optional<nlohmann::json> fetch_document(const http::Client& client, const std::string& base,
                                             std::string_view segment) {
  try {
    http::Response reply = client.send(http::Request::get(base + "/" + std::string(segment)));
    if (!reply.ok()) return std::nullopt;
    return json::try_parse_value(reply.body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Health check_health(const http::Client& client, const std::string& base) {
  http::Response reply;
  try {
    reply = client.send(http::Request::get(base + "/health"));
  } catch (const std::exception& e) {
    return Health{"unhealthy", {{"ok", false}, {"error", e.what()}}};
  }
  // An empty object has none of the members observed_status examines, so the HTTP status alone
  // decides: 200 with a plain text body is "ready", 503 is "unhealthy".
  nlohmann::json body = json::try_parse_value(reply.body).value_or(nlohmann::json::object());
  std::string status = observed_status(static_cast<std::uint16_t>(reply.status), body);
  // "ok" follows the derived status, not the container's own "ok" member: 200 with {"status":
  // "degraded"} gives false. The body is moved only now, after observed_status has read it.
  return Health{status, {{"ok", status == "ready"}, {"status", reply.status}, {"payload", std::move(body)}}};
}

void fetch_task_documents(const http::Client& client, const std::string& base, nlohmann::json& metadata) {
  for (const auto& [segment, key] : kDueDocuments) {
    // Assigning only on an answer leaves the value from an earlier look in place when a document
    // cannot be fetched this time.
    if (auto reply = fetch_document(client, base, segment)) metadata[std::string(key)] = std::move(*reply);
  }
}

namespace {

// The task family: a recognized benchmark family of the document, else the family the document
// reports itself, else the one the health payload reports.
std::optional<std::string> task_family_of(const std::optional<nlohmann::json>& document, const nlohmann::json& health,
                                          const LiveEvalHooks& hooks) {
  if (document) {
    if (hooks.classify) {
      // No hint is given because the family is not known yet; bind_live_eval asks the classifier
      // again with the result of this function as the hint.
      if (auto family = hooks.classify(*document, std::nullopt)) return family;
    }
    // The presence of "env_family" decides which member is read. For {"env_family": 7,
    // "task_family": "x"} the second is not consulted, and the health payload has the last word.
    if (json::member(*document, "env_family")) {
      if (auto family = json::text_member(*document, "env_family")) return family;
    } else if (auto family = json::text_member(*document, "task_family")) {
      return family;
    }
  }
  // A health record made without an answer has "error" and no "payload", so it yields no family.
  const nlohmann::json* payload = json::member(health, "payload");
  return payload ? json::text_member(*payload, "env_family") : std::nullopt;
}

std::optional<nlohmann::json> declaration_for(const DeclarationLookup& lookup, std::string_view base_url) {
  if (!lookup) return std::nullopt;
  try {
    return lookup(base_url);
  } catch (const std::exception&) {
    // An unreadable configuration means no declaration; hydration goes on without one.
    return std::nullopt;
  }
}

// Binds the live-evaluation metadata of a recognized family. A refusal is kept beside an
// earlier binding rather than replacing it.
void bind_live_eval(nlohmann::json& metadata, const nlohmann::json& document,
                    const std::optional<std::string>& task_family, const LiveEvalHooks& hooks) {
  if (!hooks.classify || !hooks.bind) return;
  std::optional<std::string> family = hooks.classify(document, task_family);
  if (!family) return;
  std::optional<nlohmann::json> policy_refs;
  if (const nlohmann::json* live = json::member(metadata, "liveEval")) {
    // Copied rather than pointed to, because the assignment below replaces the "liveEval" value
    // that holds them. This carries the earlier policy choice into the new binding.
    if (const nlohmann::json* refs = json::member(*live, "policyRefs")) policy_refs = *refs;
  }
  try {
    // The right side of an assignment is evaluated first, so when bind throws, "liveEval" has been
    // neither created nor changed.
    metadata["liveEval"] = hooks.bind(*family, document, policy_refs);
  } catch (...) {
    metadata["liveEvalError"] = to_error(std::current_exception()).message();
  }
}

}  // namespace

bool rehydration_due(const nlohmann::json& metadata, std::chrono::system_clock::time_point now) {
  std::optional<std::string> stamp = json::text_member(metadata, "hydratedAt");
  if (!stamp) return true;
  time::Instant then;
  try {
    then = time::parse_rfc3339(*stamp);
  } catch (const Error&) {
    return true;
  }
  time::Instant current = time::Instant::from(now);
  // An age of 299 seconds is still fresh, 300 is due. The future is tested separately because a
  // negative age would not exceed the limit, and such a stamp would pass as fresh until the clock
  // caught up.
  return then > current || time::whole_seconds_between(then, current) > kFreshSeconds;
}

ContainerHydrator::ContainerHydrator(HydratorSettings settings) : settings_(std::move(settings)) {
  // Filling the clock in once lets hydrate and users of clock() do without a null test.
  if (!settings_.clock) settings_.clock = system_clock();
}

HydrationResult ContainerHydrator::hydrate(std::string_view base_url, const nlohmann::json& metadata) const {
  http::ClientOptions options;
  options.timeout = settings_.request_timeout;
  options.max_body_bytes = settings_.max_body_bytes;
  // A redirect is not followed, so these requests stay at the base URL given.
  options.max_redirects = 0;
  http::Client client = with_context("build Orvex Desktop HTTP client", [&] { return http::Client(options); });

  const std::string base = container_base_url_key(base_url);
  // Read once, so the due test, the capability record and "hydratedAt" share one instant however
  // long the requests take.
  const auto now = settings_.clock->now();
  const bool due = rehydration_due(metadata, now);

  Health health = check_health(client, base);

  std::optional<nlohmann::json> document;
  if (due) {
    document = fetch_document(client, base, "info");
    // Whichever of the two answers is stored under "info" below, where a later hydration that is
    // not due finds it. If neither does, an "info" already in the metadata stays but is not used
    // in this run.
    if (!document) document = fetch_document(client, base, "metadata");
  } else if (const nlohmann::json* stored = json::member(metadata, "info")) {
    document = *stored;
  }

  std::optional<std::string> task_family = task_family_of(document, health.health, settings_.live_eval);

  nlohmann::json working = metadata.is_object() ? metadata : nlohmann::json::object();
  working["contractHint"] = document ? "info" : "health-only";
  std::optional<nlohmann::json> declaration = declaration_for(settings_.declaration, base_url);
  // Passing due as the refresh flag keeps the earlier observation time when the record is only
  // projected again from the stored document.
  write_capability_metadata(working, document ? &*document : nullptr, declaration ? &*declaration : nullptr, due,
                            time::Instant::from(now));
  // Stamped for each due look, whether or not a document answered, so the next full look waits for
  // this stamp to age.
  if (due) working["hydratedAt"] = time::format_rfc3339(now);
  if (document) {
    bind_live_eval(working, *document, task_family, settings_.live_eval);
    working["info"] = *document;
  }
  if (due) fetch_task_documents(client, base, working);
  return HydrationResult{std::move(health.status), std::move(health.health), std::move(working),
                         std::move(task_family)};
}

}  // namespace orvex::data
