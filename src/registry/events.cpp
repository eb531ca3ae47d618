/*
 * Puts a visual's event on the committed-event broadcast; the JSON overload first reads it into a
 * typed AppEvent.
 */
#include "registry/events.h"

namespace orvex::registry {

void publish_visual_event(const storage::CommittedEvents& events, const storage::AppEvent& event) {
  events.send(event);
}

void publish_visual_event(const storage::CommittedEvents& events, const nlohmann::json& event) {
  publish_visual_event(events, storage::app_event_spec().read(event));
}

}  // namespace orvex::registry
