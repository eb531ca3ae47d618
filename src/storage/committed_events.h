// The broadcast of committed journal events. Every writer journals its AppEvent inside its own
// transaction and sends the stored event here only after COMMIT; the runtime owns the broadcast
// and its forwarder carries each event to the page. Services that write events take the sending
// side, CommittedEvents, as a shared object or a member.
#pragma once

#include "core/channels.h"
#include "storage/app_event.h"

namespace orvex::storage {

/// The channel itself: made once by the runtime, received by the forwarder.
using EventBroadcast = Broadcast<AppEvent>;

/// The sending side. A send that finds no receiver is dropped.
using CommittedEvents = EventBroadcast::Sender;

}  // namespace orvex::storage
