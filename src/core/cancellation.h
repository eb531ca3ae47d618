// Marker errors for the two ways a wait can end early: the caller asked it to stop (through a
// std::stop_token) or its deadline passed. Channels, the worker pool and child processes throw
// them inside an orvex::Error so that callers can tell them apart with error_is<M>().
#pragma once

#include <stop_token>
#include <string>

#include "core/error.h"

namespace orvex {

/// The work was abandoned because a stop was requested.
struct Cancelled {};

/// A deadline passed before the awaited thing happened. `cpu` is set when the deadline was a
/// child's budget of CPU time rather than a time on the clock.
struct TimedOut {
  bool cpu = false;
};

/// Throws Error(Cancelled, "{what} cancelled") when `stop` has been requested.
inline void throw_if_stopped(const std::stop_token& stop, const std::string& what) {
  if (stop.stop_requested()) throw Error::typed(Cancelled{}, what + " cancelled");
}

}  // namespace orvex
