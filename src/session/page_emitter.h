// The page side of the application as the services below the window shell see it: something
// that sends a named page event with a JSON payload. The window shell implements it; the event
// forwarder and the agent side's persistence call it.
#pragma once

#include <string>
#include <string_view>

namespace orvex::session {

/// Sends a page event with its payload (JSON text). Implementations may be called from any
/// thread and may throw; callers ignore a failed emit.
class PageEmitter {
 public:
  virtual ~PageEmitter() = default;
  virtual void emit(std::string_view event, std::string payload) = 0;
};

}  // namespace orvex::session
