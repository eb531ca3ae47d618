// The status relay: the task that turns every status the DevureManager publishes into the page
// event "devure:status". Started once at start-up; it lives as long as the manager.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/channels.h"
#include "core/worker_pool.h"
#include "devure/status.h"

namespace orvex::devure {

class DevureManager;

/// Sends one page event with its JSON payload; may throw, which the relay ignores.
using PageEventSender = std::function<void(std::string_view event, std::string payload)>;

/// Emits each status `statuses` receives as "devure:status" until the channel closes or `stop`
/// is requested. A failed emit is ignored; a relay that fell behind skips what it missed and
/// goes on with the oldest status still kept.
void relay_statuses(Broadcast<DevureStatus>::Receiver statuses, const PageEventSender& emit, std::stop_token stop = {});

/// Subscribes to `manager`'s statuses now and relays them on a task thread of the process pool.
Task<void> spawn_status_relay(const DevureManager& manager, PageEventSender emit);

}  // namespace orvex::devure
