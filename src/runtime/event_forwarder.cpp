#include "runtime/event_forwarder.h"

#include "core/json.h"
#include "session/event_origin.h"

namespace orvex::runtime {

void forward_event(session::PageEmitter& page, const storage::AppEvent& event) noexcept {
  try {
    page.emit(session::kRuntimeEvent, session::runtime_event_text(event));
  } catch (...) {
    // The page may be gone or reloading; the journal keeps the event.
  }
  if (event.kind != kVisualShowKind) return;
  try {
    nlohmann::ordered_json bare;
    to_json(bare, event);
    page.emit(kVisualShowEvent, json::dump_compact(bare));
  } catch (...) {
  }
}

void forward_events(storage::EventBroadcast::Receiver events, session::PageEmitter& page, std::stop_token stop) {
  for (;;) {
    Recv<storage::AppEvent> next = events.recv(stop);
    switch (next.status()) {
      case RecvStatus::value:
        forward_event(page, *next);
        break;
      case RecvStatus::lagged:
        break;  // the receiver continues with the oldest event still kept
      default:
        return;  // closed or stopped
    }
  }
}

}  // namespace orvex::runtime
