/*
 * Both overloads end in the same send; the JSON one first reads its input into a typed event.
 */
#include "visual_registry/events.h"

namespace orvex::visual_registry {

void broadcast_visual_event(const storage::CommittedEvents& events, const storage::AppEvent& event) {
  events.send(event);
}

void broadcast_visual_event(const storage::CommittedEvents& events, const nlohmann::json& event) {
  broadcast_visual_event(events, storage::app_event_spec().read(event));
}

}  // namespace orvex::visual_registry
