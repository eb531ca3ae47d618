// The event forwarder: the one receiver of the runtime's AppEvent broadcast in the desktop
// application. It turns every committed event into page events, "runtime:event" with the event
// tagged by its origin, and additionally "visual:show" with the bare event when the event's
// kind is exactly "visual.show". The page side is a session::PageEmitter, which the window
// shell implements.
//
// The broadcast is a best-effort notification on top of the journal: a forwarder that falls
// more than the broadcast's capacity behind skips the oldest events and goes on with the oldest
// still kept; the page reads the journal for anything it missed. An emit that fails is ignored.
#pragma once

#include <memory>
#include <stop_token>

#include "session/page_emitter.h"
#include "storage/app_event.h"
#include "storage/committed_events.h"

namespace orvex::runtime {

/// The page event sent in addition to "runtime:event" for an event of kind "visual.show".
inline constexpr std::string_view kVisualShowEvent = "visual:show";
/// The event kind that asks the page to show a visual (compared byte for byte).
inline constexpr std::string_view kVisualShowKind = "visual.show";

/// Emits the page events of one event, in order: "runtime:event", then "visual:show" when the
/// kind is exactly "visual.show". A throwing emit is ignored and the next one still runs.
void forward_event(session::PageEmitter& page, const storage::AppEvent& event) noexcept;

/// Forwards every event `events` receives until the broadcast closes (every sender released)
/// or `stop` is requested. A lag skips the overwritten events without a word.
void forward_events(storage::EventBroadcast::Receiver events, session::PageEmitter& page,
                    std::stop_token stop = {});

}  // namespace orvex::runtime
