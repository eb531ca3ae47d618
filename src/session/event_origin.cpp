/*
 * Sorts events into the agent's and the desktop's and writes event and origin as compact JSON. The
 * one-argument runtime_event_text takes its origin from origin_of and hands on to the two-argument
 * one.
 */
#include "session/event_origin.h"

#include "core/json.h"

namespace orvex::session {

std::string_view origin_text(EventOrigin origin) { return origin == EventOrigin::Provider ? "provider" : "desktop"; }

EventOrigin origin_for_boundary_kind(std::string_view kind) {
  for (std::string_view prefix : {"approval.", "session.", "run."}) {
    if (kind.starts_with(prefix)) return EventOrigin::Desktop;
  }
  // These must match in full: "session/unhealthy" has a slash, so the prefix "session." does not
  // cover it, and "message.created.x" stays with the provider.
  for (std::string_view whole : {"message.created", "session/unhealthy", "app-server/stderr"}) {
    if (kind == whole) return EventOrigin::Desktop;
  }
  return EventOrigin::Provider;
}

EventOrigin origin_of(const storage::AppEvent& event) {
  if (event.source == storage::EventSource::Codex) return origin_for_boundary_kind(event.kind);
  return EventOrigin::Desktop;
}

std::string runtime_event_text(const storage::AppEvent& event) { return runtime_event_text(origin_of(event), event); }

std::string runtime_event_text(EventOrigin origin, const storage::AppEvent& event) {
  nlohmann::ordered_json j;
  to_json(j, OriginTagged<storage::AppEvent>{origin, event});
  return json::dump_compact(j);
}

}  // namespace orvex::session
