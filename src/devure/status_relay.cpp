/*
 * Passes statuses from a broadcast channel to the page as compact JSON, in a loop that runs on a
 * pool thread.
 */
#include "devure/status_relay.h"

#include "core/json.h"
#include "devure/manager.h"

namespace orvex::devure {

void relay_statuses(Broadcast<DevureStatus>::Receiver statuses, const PageEventSender& emit, std::stop_token stop) {
  for (;;) {
    Recv<DevureStatus> next = statuses.recv(stop);
    // Tested before the check below, so that falling behind does not end the relay.
    if (next.status() == RecvStatus::lagged) continue;
    if (!next) return;
    nlohmann::ordered_json payload;
    to_json(payload, *next);
    try {
      emit(kStatusEvent, json::dump_compact(payload));
    } catch (...) {
      // The page may be reloading; the next status reaches it.
    }
  }
}

Task<void> spawn_status_relay(const DevureManager& manager, PageEventSender emit) {
  // The capture subscribes in the caller's thread, before the task runs; mutable lets the body
  // move the receiver out.
  return process_pool().spawn_blocking(
      [statuses = manager.server().subscribe_status(), emit = std::move(emit)](std::stop_token stop) mutable {
        relay_statuses(std::move(statuses), emit, stop);
      });
}

}  // namespace orvex::devure
