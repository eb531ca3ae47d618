/*
 * Binds the page's visuals_* commands to calls on the shared VisualRegistry. Each entry pairs a
 * declared parameter list with a lambda that takes the same values in the same order. Reading
 * commands return the registry's answer as it is. Commands that change a visual receive a
 * VisualChange, and published sends its event before handing the visual back.
 */
#include "registry/commands.h"

#include <optional>
#include <string>

#include "contract/registry.h"
#include "registry/events.h"
#include "registry/visual_registry.h"
#include "storage/committed_events.h"

namespace orvex::registry {

using namespace contract;
using storage::CommittedEvents;
using visuals::VisualRecord;

namespace {

// The answer of a writing command: the visual, once its event is on the broadcast.
VisualRecord published(const CommittedEvents& events, VisualChange change) {
  // The send comes first, so if it throws the caller gets no visual. The change is this function's
  // own value, which is why its visual can be moved out afterwards; a member is not moved
  // implicitly on return.
  publish_visual_event(events, change.event);
  return std::move(change.visual);
}

}  // namespace

// The entries in params and the parameters of the lambda must match in number, order and type. The
// two shared entries carry the same label and differ by type. The AppHandle is left unnamed
// because no handler uses it, but it has to stay in a lambda as long as its params list has app().
void register_commands(CommandRegistry& registry) {
  using Optional = std::optional<std::string>;

  // Asks for no CommittedEvents, as the other reading commands do, so nothing can be broadcast
  // from here.
  registry.add({.name = "visuals_get", .mode = Mode::async, .result = "VisualRecord"},
               params(shared<VisualRegistry>("state"), arg<std::string>("visual_id")),
               [](VisualRegistry& r, const std::string& id) { return r.get(id); });
  registry.add({.name = "visuals_list", .mode = Mode::async, .result = "[VisualRecord]"},
               params(shared<VisualRegistry>("state"),
                      arg<std::optional<visuals::VisualQuery>>("query", visuals::visual_query_spec())),
               [](VisualRegistry& r, const std::optional<visuals::VisualQuery>& query) {
                 // A missing query becomes a default-constructed VisualQuery, so list receives a
                 // real query in either case.
                 return r.list(query.value_or(visuals::VisualQuery{}));
               });
  registry.add({.name = "visuals_revisions", .mode = Mode::async, .result = "[VisualRevision]"},
               params(shared<VisualRegistry>("state"), arg<std::string>("visual_id")),
               [](VisualRegistry& r, const std::string& id) { return r.revisions(id); });

  // The registry call is an argument of published, so it finishes before the send begins. If
  // create throws, no event goes out. The same holds for the other commands that use published.
  registry.add({.name = "visuals_create", .mode = Mode::async, .result = "VisualRecord"},
               params(shared<VisualRegistry>("state"), shared<CommittedEvents>("state"), app(),
                      arg<visuals::VisualCreateRequest>("request", visuals::visual_create_request_spec())),
               [](VisualRegistry& r, CommittedEvents& events, AppHandle&,
                  const visuals::VisualCreateRequest& request) { return published(events, r.create(request)); });
  // The id travels beside the request and not inside it, so the target of the update is chosen by
  // visual_id alone.
  registry.add({.name = "visuals_update", .mode = Mode::async, .result = "VisualRecord"},
               params(shared<VisualRegistry>("state"), shared<CommittedEvents>("state"), app(),
                      arg<std::string>("visual_id"),
                      arg<visuals::VisualUpdateRequest>("request", visuals::visual_update_request_spec())),
               [](VisualRegistry& r, CommittedEvents& events, AppHandle&, const std::string& id,
                  const visuals::VisualUpdateRequest& request) {
                 return published(events, r.update(id, request));
               });
  // An absent tsx reaches the registry as an empty optional, not as an empty string, so save can
  // tell no source given from a source that is empty.
  registry.add({.name = "visuals_save", .mode = Mode::async, .result = "VisualRecord"},
               params(shared<VisualRegistry>("state"), shared<CommittedEvents>("state"), app(),
                      arg<std::string>("visual_id"), arg<Optional>("tsx")),
               [](VisualRegistry& r, CommittedEvents& events, AppHandle&, const std::string& id,
                  const Optional& tsx) { return published(events, r.save(id, tsx)); });
  // Title and session_id have the same type, so swapping them in params, in the lambda or in the
  // call would still compile. Keep the three orders in step.
  registry.add({.name = "visuals_fork", .mode = Mode::async, .result = "VisualRecord"},
               params(shared<VisualRegistry>("state"), shared<CommittedEvents>("state"), app(),
                      arg<std::string>("visual_id"), arg<Optional>("title"), arg<Optional>("session_id")),
               [](VisualRegistry& r, CommittedEvents& events, AppHandle&, const std::string& id,
                  const Optional& title, const Optional& session_id) {
                 return published(events, r.fork(id, title, session_id));
               });
  registry.add({.name = "visuals_archive", .mode = Mode::async, .result = "VisualRecord"},
               params(shared<VisualRegistry>("state"), shared<CommittedEvents>("state"), app(),
                      arg<std::string>("visual_id")),
               [](VisualRegistry& r, CommittedEvents& events, AppHandle&, const std::string& id) {
                 return published(events, r.archive(id));
               });

  // Returns the record straight from render_visual and sends no event, unlike visuals_show below.
  registry.add({.name = "visuals_render", .mode = Mode::async, .result = "VisualRecord"},
               params(shared<VisualRegistry>("state"), arg<std::string>("visual_id")),
               [](VisualRegistry& r, const std::string& id) { return r.render_visual(id); });
  // Although it sounds like a read, show yields a VisualChange and goes through published, so each
  // successful call broadcasts an event.
  registry.add({.name = "visuals_show", .mode = Mode::async, .result = "VisualRecord"},
               params(shared<VisualRegistry>("state"), shared<CommittedEvents>("state"), app(),
                      arg<std::string>("visual_id"), arg<Optional>("session_id")),
               [](VisualRegistry& r, CommittedEvents& events, AppHandle&, const std::string& id,
                  const Optional& session_id) { return published(events, r.show(id, session_id)); });
  // Answers a VisualAsset taken from visual_source, where most commands here answer a record.
  registry.add({.name = "visuals_content", .mode = Mode::async, .result = "VisualAsset"},
               params(shared<VisualRegistry>("state"), arg<std::string>("visual_id")),
               [](VisualRegistry& r, const std::string& id) { return r.visual_source(id); });
  registry.add({.name = "visuals_renditions", .mode = Mode::async, .result = "[VisualRendition]"},
               params(shared<VisualRegistry>("state"), arg<std::string>("visual_id")),
               [](VisualRegistry& r, const std::string& id) { return r.list_renditions(id); });
  // Format, theme and size_class share one type, so their order has to agree in all three places.
  // Those left out are passed on as empty optionals, which leaves the choice of rendition to the
  // registry.
  registry.add({.name = "visuals_rendition", .mode = Mode::async, .result = "VisualAsset"},
               params(shared<VisualRegistry>("state"), arg<std::string>("visual_id"), arg<Optional>("format"),
                      arg<Optional>("theme"), arg<Optional>("size_class")),
               [](VisualRegistry& r, const std::string& id, const Optional& format, const Optional& theme,
                  const Optional& size_class) { return r.visual_rendition(id, format, theme, size_class); });
}

}  // namespace orvex::registry
