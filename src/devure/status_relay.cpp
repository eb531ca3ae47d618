#include "devure/status_relay.h"

#include "contract/app_handle.h"
#include "core/json.h"
#include "devure/manager.h"

namespace orvex::devure {

void relay_statuses(Broadcast<DevureStatus>::Receiver statuses, contract::AppHandle& app, std::stop_token stop) {
  for (;;) {
    Recv<DevureStatus> next = statuses.recv(stop);
    if (next.status() == RecvStatus::lagged) continue;
    if (!next) return;
    nlohmann::ordered_json payload;
    to_json(payload, *next);
    try {
      app.emit(kStatusEvent, json::dump_compact(payload));
    } catch (...) {
      // The page may be reloading; the next status reaches it.
    }
  }
}

Task<void> spawn_status_relay(const DevureManager& manager, std::shared_ptr<contract::AppHandle> app) {
  return process_pool().spawn_blocking([statuses = manager.subscribe_status(), app = std::move(app)](
                                           std::stop_token stop) mutable { relay_statuses(std::move(statuses), *app, stop); });
}

}  // namespace orvex::devure
