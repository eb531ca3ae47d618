// The visual family's record, render, rendition, seal and template routes, and the route of the
// page's latest rendered observation. Review routes live in review_routes.cpp.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/json_members.h"
#include "ipc/request_diagnostics.h"
#include "storage/committed_events.h"
#include "visual_registry/events.h"
#include "visual_registry/review_routes.h"
#include "visual_registry/rollout_routes.h"
#include "visual_registry/routes.h"
#include "visual_registry/trace_routes.h"
#include "visual_registry/visual_registry.h"
#include "visuals/visual_requests.h"

namespace orvex::visual_registry {

using nlohmann::json;
using orvex::json::member;
using orvex::json::text_member;

namespace {

// The trailing "/" keeps the collection path "/v1/visuals" from matching this prefix, so both
// route functions compare that path on its own. The template paths do match it and have to be
// tested before it.
constexpr std::string_view kVisualsPrefix = "/v1/visuals/";
constexpr std::string_view kTemplatesPath = "/v1/visuals/templates";
constexpr std::string_view kTemplatesPrefix = "/v1/visuals/templates/";
constexpr std::string_view kSealsPath = "/v1/seals";
constexpr std::string_view kSealsPrefix = "/v1/seals/";
constexpr std::string_view kObservationsPrefix = "/v1/review-observations/";

json change_reply(const VisualChange& change) { return json{{"event", change.event}, {"visual", change.visual}}; }

// The one-rendition route: the id before the first "/renditions/" after the prefix, the format
// after it.
json one_rendition(const ipc::RouteCall& call) {
  std::string_view rest = ipc::strip_repeated_prefix(call.path, kVisualsPrefix);
  // Taking the first match leaves any later "/renditions/" inside the format: "v1/renditions/svg"
  // splits into id "v1" and format "svg". A path such as "/v1/visuals/renditions/svg" passes the
  // test in get_route but has no id; once the prefix is gone no separator is left, and it is
  // refused here.
  std::size_t at = rest.find("/renditions/");
  if (at == std::string_view::npos) throw Error("invalid rendition path");
  std::string id(rest.substr(0, at));
  std::string format(rest.substr(at + std::string_view("/renditions/").size()));
  std::optional<std::string> theme = text_member(call.input, "theme");
  std::optional<std::string> size;
  // Finding "size" is enough for it to win; "size_class" is then not consulted, whatever
  // text_member makes of the value.
  if (member(call.input, "size") != nullptr) {
    size = text_member(call.input, "size");
  } else {
    size = text_member(call.input, "size_class");
  }
  return json{{"rendition", visuals_of(call)->visual_rendition(id, format, theme, size)}};
}

json annotation_list(const ipc::RouteCall& call, const std::string& id) {
  std::shared_ptr<VisualRegistry> visuals = visuals_of(call);
  std::vector<visuals::VisualAnnotation> annotations = visuals->annotations(id);
  // The revision given to overlay_digest is the one put in the reply, so a reader can tell which
  // revision the digest belongs to.
  const std::int64_t revision = visuals->get(id).current_revision;
  return json{{"annotations", annotations},
              {"overlayDigest", visuals->overlay_digest(id, revision)},
              {"revision", revision}};
}

// Shows a visual for the session named in the input, else for the one in the process environment.
// With neither, the registry receives an empty optional and decides what that means.
json show(const ipc::RouteCall& call, const std::string& id) {
  std::optional<std::string> session = text_member(call.input, "sessionId");
  if (!session) {
    if (const char* own = std::getenv("ORVEX_SESSION_ID")) session = std::string(own);
  }
  VisualChange change = visuals_of(call)->show(id, session);
  // The broadcast and the reply carry the same event. It may be moved into the reply only after
  // the broadcast has used it.
  json event = change.event;
  // Journaled first, then sent: a page that hears "visual:show" finds the event in the journal.
  broadcast_visual_event(*call.shared<storage::CommittedEvents>("the event broadcast"), event);
  return json{{"event", std::move(event)}, {"opened", true}, {"visual", std::move(change.visual)}};
}

// Tests run from the specific to the general, because the last step takes whatever remains as a
// visual id. An empty result means the path is not answered here, while a malformed path under a
// known prefix throws.
std::optional<json> get_route(const ipc::RouteCall& call) {
  const std::string_view path = call.path;
  if (path == "/v1/visuals") {
    visuals::VisualQuery query;
    try {
      query = visuals::visual_query_spec().read(call.input);
    } catch (const Error&) {
      // A query that does not read lists without filters.
      query = visuals::VisualQuery{};
    }
    // The listing stands outside the try block, so an error from the registry reaches the caller
    // instead of turning into an unfiltered list.
    return json{{"visuals", visuals_of(call)->list(query)}};
  }
  // Has to precede the visual id lookup below, which would otherwise read a visual called
  // "templates".
  if (path == kTemplatesPath) {
    return json{{"templates", visuals::list_templates(text_member(call.input, "genre"))}};
  }
  if (path.starts_with(kTemplatesPrefix)) {
    return json{{"template", visuals::resolve_template(ipc::strip_repeated_prefix(path, kTemplatesPrefix))}};
  }
  if (path == kSealsPath) {
    const json* chosen = ipc::json_field(call.input, "visual_id", "visualId");
    std::optional<std::string> visual_id;
    // A value that is not a string is treated like an absent one, not refused.
    if (chosen != nullptr && chosen->is_string()) visual_id = chosen->get<std::string>();
    return json{{"seals", visuals_of(call)->list_seals(visual_id)}};
  }
  if (path.starts_with(kSealsPrefix)) {
    std::string_view digest = ipc::strip_repeated_prefix(path, kSealsPrefix);
    if (digest.empty() || digest.find('/') != std::string_view::npos) throw Error("invalid seal receipt digest");
    return json{{"bundle", visuals_of(call)->get_seal(digest)}};
  }
  // Seal paths have been dealt with by now, so everything below can rely on the visuals prefix.
  if (!path.starts_with(kVisualsPrefix)) return std::nullopt;
  if (path.ends_with("/annotations")) return annotation_list(call, suffix_route_id(path, kVisualsPrefix, "/annotations"));
  if (path.ends_with("/authoring")) return authoring_route(call, suffix_route_id(path, kVisualsPrefix, "/authoring"));
  if (path.ends_with("/content")) {
    return json{{"content", visuals_of(call)->visual_source(suffix_route_id(path, kVisualsPrefix, "/content"))}};
  }
  if (path.ends_with("/renditions")) {
    return json{{"renditions", visuals_of(call)->list_renditions(suffix_route_id(path, kVisualsPrefix, "/renditions"))}};
  }
  if (path.find("/renditions/") != std::string_view::npos) return one_rendition(call);
  // Showing changes state and is answered by post_route only. Without this line a GET would fall
  // through to the slash check and throw instead of going unanswered.
  if (path.ends_with("/show")) return std::nullopt;
  std::string_view id = ipc::strip_repeated_prefix(path, kVisualsPrefix);
  if (id.find('/') != std::string_view::npos) throw Error("unsupported visuals path");
  return json{{"visual", visuals_of(call)->read(id)}};
}

// Seals are read under their own prefix but made through a visual's "/seal" suffix, so a post to
// "/v1/seals" gets an empty result.
std::optional<json> post_route(const ipc::RouteCall& call) {
  const std::string_view path = call.path;
  if (path == "/v1/visuals") return change_reply(visuals_of(call)->create(visuals::visual_create_request_spec().read(call.input)));
  if (!path.starts_with(kVisualsPrefix)) return std::nullopt;
  if (path.ends_with("/annotations")) {
    // The body is read before the id is taken from the path, so a malformed body is reported
    // first.
    visuals::VisualAnnotationCreate request = visuals::visual_annotation_create_spec().read(call.input);
    AnnotationChange change = visuals_of(call)->create_annotation(suffix_route_id(path, kVisualsPrefix, "/annotations"), request);
    return json{{"annotation", change.annotation}, {"event", change.event}};
  }
  if (path.ends_with("/seal")) {
    // There is no fallback to the current revision: the caller must name the one to seal, and a
    // missing or inexact number is refused.
    std::optional<std::int64_t> revision = orvex::json::exact_i64(member(call.input, "revision"));
    if (!revision) throw Error("seal requires exact revision");
    SealChange change = visuals_of(call)->seal(suffix_route_id(path, kVisualsPrefix, "/seal"), *revision);
    return json{{"event", change.event}, {"seal", change.seal}};
  }
  if (path.ends_with("/reviews")) return review_route(call, suffix_route_id(path, kVisualsPrefix, "/reviews"));
  if (path.ends_with("/ready")) return ready_route(call, suffix_route_id(path, kVisualsPrefix, "/ready"));
  if (path.ends_with("/save")) {
    return change_reply(visuals_of(call)->save(suffix_route_id(path, kVisualsPrefix, "/save"), text_member(call.input, "tsx")));
  }
  if (path.ends_with("/fork")) {
    return change_reply(visuals_of(call)->fork(suffix_route_id(path, kVisualsPrefix, "/fork"), text_member(call.input, "title"),
                                               text_member(call.input, "sessionId")));
  }
  if (path.ends_with("/archive")) return change_reply(visuals_of(call)->archive(suffix_route_id(path, kVisualsPrefix, "/archive")));
  if (path.ends_with("/show")) return show(call, suffix_route_id(path, kVisualsPrefix, "/show"));
  if (path.ends_with("/render")) {
    return json{{"visual", visuals_of(call)->render_visual(suffix_route_id(path, kVisualsPrefix, "/render"))}};
  }
  // Whatever matched no suffix is an update. A new suffix route must go above this line, or
  // "/v1/visuals/v1/foo" would be taken as an update of the id "v1/foo".
  std::string id(ipc::strip_repeated_prefix(path, kVisualsPrefix));
  return change_reply(visuals_of(call)->update(id, visuals::visual_update_request_spec().read(call.input)));
}

// Needs no registry: the observation is looked up by the visual id alone, which must be one
// non-empty path segment.
std::optional<json> observation_route(const ipc::RouteCall& call) {
  std::string_view id = ipc::strip_repeated_prefix(call.path, kObservationsPrefix);
  if (id.empty() || id.find('/') != std::string_view::npos) throw Error("invalid review observation visual id");
  return json{{"observation", rendered_observation(id)}};
}

}  // namespace

void register_routes(ipc::RouteTable& routes) {
  routes.add(ipc::RouteFamily::review_observations, observation_route);
  routes.add(ipc::RouteFamily::review_window, [](const ipc::RouteCall& call) -> std::optional<json> {
    // The local shared pointer keeps the window alive while resize_review_window works on a plain
    // reference to it.
    std::shared_ptr<contract::ReviewWindow> window = review_window_of(call);
    if (!window) throw Error("review capture requires the main Desktop window");
    return resize_review_window(*window, call.input);
  });
  routes.add(ipc::RouteFamily::visuals, [](const ipc::RouteCall& call) -> std::optional<json> {
    // The snapshot path is compared before post_route gets the call, since that function ends by
    // treating unmatched visual paths as updates. Any method other than GET that arrives here is
    // handled as a write.
    if (call.method == "POST" && call.path == kWindowSnapshotPath) return window_snapshot_route(call);
    return call.method == "GET" ? get_route(call) : post_route(call);
  });
  register_trace_routes(routes);
  register_rollout_routes(routes);
}

}  // namespace orvex::visual_registry
