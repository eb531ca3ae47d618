// Publishing the event of a committed visual write. The registry's writers journal their event
// in their own transaction and hand it back; the caller (a page command, a loopback route, a
// service) sends it on the runtime's broadcast once the write has returned, so the page hears
// only of committed changes. Thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include "storage/app_event.h"
#include "storage/committed_events.h"

namespace orvex::visual_registry {

/// Sends `event` on the broadcast; without receivers it is dropped. Never fails.
void broadcast_visual_event(const storage::CommittedEvents& events, const storage::AppEvent& event);

/// The same for an event in its JSON form (as loopback replies carry it). Throws the record
/// reader's error, before sending anything, when `event` is not an AppEvent.
void broadcast_visual_event(const storage::CommittedEvents& events, const nlohmann::json& event);

}  // namespace orvex::visual_registry
