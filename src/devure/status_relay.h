// The status relay: the task that turns every status the DevureManager publishes into the page
// event "devure:status". Started once at start-up; it lives as long as the manager.
#pragma once

#include <memory>
#include <stop_token>

#include "core/channels.h"
#include "core/worker_pool.h"
#include "devure/status.h"

namespace orvex::contract {
class AppHandle;
}

namespace orvex::devure {

class DevureManager;

/// Emits each status `statuses` receives as "devure:status" until the channel closes or `stop`
/// is requested. A failed emit is ignored; a relay that fell behind skips what it missed and
/// goes on with the oldest status still kept.
void relay_statuses(Broadcast<DevureStatus>::Receiver statuses, contract::AppHandle& app, std::stop_token stop = {});

/// Subscribes to `manager`'s statuses now and relays them on a task thread of the process pool.
Task<void> spawn_status_relay(const DevureManager& manager, std::shared_ptr<contract::AppHandle> app);

}  // namespace orvex::devure
