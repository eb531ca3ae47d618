// The page side of the application as the services below the window shell see it: something
// that sends a named page event with a JSON payload. The window shell implements it; the event
// forwarder and the agent side's persistence call it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orvex::session {

/// Sends a page event with its payload (JSON text). Implementations may be called from any
/// thread and may throw; callers ignore a failed emit.
class PageEmitter {
 public:
  virtual ~PageEmitter() = default;
  virtual void emit(std::string_view event, std::string payload) = 0;
  /// emit(), then `delivered` once the page has taken the event in, so that a producer that
  /// waits for it never runs ahead of the page. `delivered` may also be dropped without a call
  /// (the window went away, emit threw). Default: emit(), then `delivered` at once.
  virtual void emit_paced(std::string_view event, std::string payload, std::function<void()> delivered) {
    emit(event, std::move(payload));
    if (delivered) delivered();
  }
};

}  // namespace orvex::session
