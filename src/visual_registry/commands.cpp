/*
 * Binds the page's command names to calls on the shared VisualRegistry. Reading commands return
 * the registry's answer directly. Commands that receive an event back from the registry broadcast
 * it first and then move the record out of the change as the answer. Each registration pairs a
 * list of argument sources with a handler whose parameters stand in the same order, so the two
 * must be edited together. Sharing a seal is a free function, which lets callers other than the
 * page follow the same path.
 */
#include "visual_registry/commands.h"

#include <optional>
#include <string>

#include "config/backend.h"
#include "contract/registry.h"
#include "core/app_error.h"
#include "core/error.h"
#include "storage/committed_events.h"
#include "visual_registry/events.h"
#include "visual_registry/live_streams.h"
#include "visual_registry/rendered_observations.h"
#include "visual_registry/visual_registry.h"

namespace orvex::visual_registry {

using namespace contract;
using storage::CommittedEvents;
using visuals::VisualRecord;

namespace {

// The answer of a writing command: the visual, once its event is on the broadcast.
VisualRecord published(const CommittedEvents& events, VisualChange change) {
  // The registry call has already returned when this runs, because `change` is its result; the
  // event therefore describes a write that is already journaled.
  broadcast_visual_event(events, change.event);
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return; without it the whole record would be copied.
  return std::move(change.visual);
}

}  // namespace

// Settings are resolved on each call and nothing is cached here, so a changed sign-in counts from
// the next share on.
visuals::VisualUpload share_seal(const VisualRegistry& registry, const CommittedEvents& events,
                                 const std::string& receipt_digest) {
  const config::ResolvedBackend backend = config::resolve();
  // The key is checked before the registry is called, so a refused share changes nothing and sends
  // no event.
  if (!backend.api_key) throw Error("Share requires a signed-in Orvex account");
  ShareChange change = registry.share_seal(receipt_digest, backend.backend_url, backend.api_key);
  // The event is optional: a share that committed nothing new carries none. The upload is returned
  // in both cases.
  if (change.event) broadcast_visual_event(events, *change.event);
  return std::move(change.upload);
}

// In each entry, params() lists where the arguments come from: shared state, the application
// handle, or a named value sent by the page. The handler takes them by position. Adding, dropping
// or moving one means changing both lists, and renaming a string changes what the page has to
// send.
void register_commands(CommandRegistry& registry) {
  using Optional = std::optional<std::string>;

  // These two calls add record layouts, not commands. The live-stream one also describes
  // VisualReadyRequest, which no command registered below takes.
  describe_live_streams(registry);
  describe_rendered_observation(registry);

  // Commands that only read ask for the registry alone; without CommittedEvents among their
  // parameters they have no way to broadcast.
  registry.add({.name = "visuals_get", .mode = Mode::async, .result = "VisualRecord"},
               params(shared<VisualRegistry>("state"), arg<std::string>("visual_id")),
               [](VisualRegistry& r, const std::string& id) { return r.read(id); });
  registry.add({.name = "visuals_list", .mode = Mode::async, .result = "[VisualRecord]"},
               params(shared<VisualRegistry>("state"),
                      arg<std::optional<visuals::VisualQuery>>("query", visuals::visual_query_spec())),
               [](VisualRegistry& r, const std::optional<visuals::VisualQuery>& query) {
                 // A missing query is replaced by a default-constructed VisualQuery, so the
                 // registry is always given a query object.
                 return r.list(query.value_or(visuals::VisualQuery{}));
               });
  registry.add({.name = "visuals_revisions", .mode = Mode::async, .result = "[VisualRevision]"},
               params(shared<VisualRegistry>("state"), arg<std::string>("visual_id")),
               [](VisualRegistry& r, const std::string& id) { return r.revisions(id); });

  // Here app() fills the AppHandle& parameter. The handler leaves it unnamed and unused, yet it
  // must keep its place, or the arguments after it would no longer line up.
  registry.add({.name = "visuals_create", .mode = Mode::async, .result = "VisualRecord"},
               params(shared<VisualRegistry>("state"), shared<CommittedEvents>("state"), app(),
                      arg<visuals::VisualCreateRequest>("request", visuals::visual_create_request_spec())),
               [](VisualRegistry& r, CommittedEvents& events, AppHandle&,
                  const visuals::VisualCreateRequest& request) { return published(events, r.create(request)); });
  registry.add({.name = "visuals_update", .mode = Mode::async, .result = "VisualRecord"},
               params(shared<VisualRegistry>("state"), shared<CommittedEvents>("state"), app(),
                      arg<std::string>("visual_id"),
                      arg<visuals::VisualUpdateRequest>("request", visuals::visual_update_request_spec())),
               [](VisualRegistry& r, CommittedEvents& events, AppHandle&, const std::string& id,
                  const visuals::VisualUpdateRequest& request) {
                 return published(events, r.update(id, request));
               });
  // The source is optional and goes to the registry as it came; a missing one stays distinct from
  // an empty string.
  registry.add({.name = "visuals_save", .mode = Mode::async, .result = "VisualRecord"},
               params(shared<VisualRegistry>("state"), shared<CommittedEvents>("state"), app(),
                      arg<std::string>("visual_id"), arg<Optional>("tsx")),
               [](VisualRegistry& r, CommittedEvents& events, AppHandle&, const std::string& id,
                  const Optional& tsx) { return published(events, r.save(id, tsx)); });
  // Title and session are both optional, and their absence is passed on for the registry to
  // settle.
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

  // Drawing returns a plain record instead of a VisualChange, so there is no event to publish at
  // this level.
  registry.add({.name = "visuals_render", .mode = Mode::async, .result = "VisualRecord"},
               params(shared<VisualRegistry>("state"), arg<std::string>("visual_id")),
               [](VisualRegistry& r, const std::string& id) { return r.render_visual(id); });
  // Showing leaves the visual's own record as it is but still goes through published(): the
  // journaled "visual.show" event is what carries the request to listeners on the broadcast.
  registry.add({.name = "visuals_show", .mode = Mode::async, .result = "VisualRecord"},
               params(shared<VisualRegistry>("state"), shared<CommittedEvents>("state"), app(),
                      arg<std::string>("visual_id"), arg<Optional>("session_id")),
               [](VisualRegistry& r, CommittedEvents& events, AppHandle&, const std::string& id,
                  const Optional& session_id) { return published(events, r.show(id, session_id)); });
  // Only diagram visuals have a source to hand out; for other templates visual_source throws and
  // the command is rejected.
  registry.add({.name = "visuals_content", .mode = Mode::async, .result = "VisualAsset"},
               params(shared<VisualRegistry>("state"), arg<std::string>("visual_id")),
               [](VisualRegistry& r, const std::string& id) { return r.visual_source(id); });
  registry.add({.name = "visuals_renditions", .mode = Mode::async, .result = "[VisualRendition]"},
               params(shared<VisualRegistry>("state"), arg<std::string>("visual_id")),
               [](VisualRegistry& r, const std::string& id) { return r.list_renditions(id); });
  // Format, theme and size class may each be missing. No defaults are filled in here; the registry
  // receives the gaps as they are.
  registry.add({.name = "visuals_rendition", .mode = Mode::async, .result = "VisualAsset"},
               params(shared<VisualRegistry>("state"), arg<std::string>("visual_id"), arg<Optional>("format"),
                      arg<Optional>("theme"), arg<Optional>("size_class")),
               [](VisualRegistry& r, const std::string& id, const Optional& format, const Optional& theme,
                  const Optional& size_class) { return r.visual_rendition(id, format, theme, size_class); });

  registry.add({.name = "visuals_annotations_list", .mode = Mode::async, .result = "[VisualAnnotation]"},
               params(shared<VisualRegistry>("state"), arg<std::string>("visual_id")),
               [](VisualRegistry& r, const std::string& id) { return r.annotations(id); });
  // The answer is an annotation, not a visual, so published() does not fit and the handler repeats
  // its order by hand.
  registry.add({.name = "visuals_annotation_create", .mode = Mode::async, .result = "VisualAnnotation"},
               params(shared<VisualRegistry>("state"), shared<CommittedEvents>("state"), app(),
                      arg<std::string>("visual_id"),
                      arg<visuals::VisualAnnotationCreate>("request", visuals::visual_annotation_create_spec())),
               [](VisualRegistry& r, CommittedEvents& events, AppHandle&, const std::string& id,
                  const visuals::VisualAnnotationCreate& request) {
                 AnnotationChange change = r.create_annotation(id, request);
                 // Broadcast before the move below, while `change` is still whole. The seal
                 // command follows the same order.
                 broadcast_visual_event(events, change.event);
                 return std::move(change.annotation);
               });

  // The visual id is optional here, unlike in the other listings, and is forwarded even when
  // absent.
  registry.add({.name = "visuals_seals_list", .mode = Mode::async, .result = "[VisualSeal]"},
               params(shared<VisualRegistry>("state"), arg<Optional>("visual_id")),
               [](VisualRegistry& r, const Optional& id) { return r.list_seals(id); });
  // The revision is declared to the page as an OpaqueInteger but reaches the handler as a 64-bit
  // integer. The caller names the revision to seal; the current one is not assumed.
  registry.add({.name = "visuals_seal", .mode = Mode::async, .result = "VisualSeal"},
               params(shared<VisualRegistry>("state"), shared<CommittedEvents>("state"), app(),
                      arg<std::string>("visual_id"), arg<OpaqueInteger>("revision")),
               [](VisualRegistry& r, CommittedEvents& events, AppHandle&, const std::string& id,
                  std::int64_t revision) {
                 SealChange change = r.seal(id, revision);
                 broadcast_visual_event(events, change.event);
                 return std::move(change.seal);
               });
  registry.add({.name = "visuals_seal_get", .mode = Mode::async, .result = "VisualSealBundle"},
               params(shared<VisualRegistry>("state"), arg<std::string>("receipt_digest")),
               [](VisualRegistry& r, const std::string& digest) { return r.get_seal(digest); });
  // The question mark in the result type means that the answer may be empty, so the page must
  // handle a receipt without an upload.
  registry.add({.name = "visuals_upload_status", .mode = Mode::async, .result = "VisualUpload?"},
               params(shared<VisualRegistry>("state"), arg<std::string>("receipt_digest")),
               [](VisualRegistry& r, const std::string& digest) { return r.upload_status(digest); });
  // Delegates to the free function above, so the page gets the same account check and the same
  // event handling as its other callers.
  registry.add({.name = "visuals_share_seal", .mode = Mode::async, .result = "VisualUpload"},
               params(shared<VisualRegistry>("state"), shared<CommittedEvents>("state"), app(),
                      arg<std::string>("receipt_digest")),
               [](VisualRegistry& r, CommittedEvents& events, AppHandle&, const std::string& digest) {
                 return share_seal(r, events, digest);
               });

  registry.add({.name = "visual_stream_poll", .mode = Mode::async, .result = "json"},
               params(shared<VisualRegistry>("state"),
                      arg<VisualStreamPollRequest>("request", visual_stream_poll_request_spec())),
               [](VisualRegistry& r, const VisualStreamPollRequest& request) {
                 // Only exceptions of type Error are turned into internal application errors;
                 // anything else passes through unchanged.
                 try {
                   return r.poll_stream(request);
                 } catch (const Error& e) {
                   // A reply body that is not JSON is the endpoint's fault, not the page's argument.
                   throw AppError::internal(e);
                 }
               });
  // The one command here that runs in sync mode and takes no shared state: it hands the
  // observation over and answers with nothing.
  registry.add({.name = "visuals_observation_report", .mode = Mode::sync, .result = "nothing"},
               params(arg<RenderedVisualObservation>("observation", rendered_visual_observation_spec())),
               [](const RenderedVisualObservation& observation) { record_rendered_observation(observation); });
}

}  // namespace orvex::visual_registry
