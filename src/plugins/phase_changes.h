// How often an action of the optimizer plugin (install, update, remove, start, stop, enable,
// disable) was performed in this process. What the application keeps about the installed
// runtime, such as the evaluation module's readiness report, notes the count when it learns
// something and drops it once the count has moved: the runtime it asked about may be gone or new.
// Thread-safe.
#pragma once

#include <cstdint>

namespace orvex::plugins {

/// The number of actions performed so far (0 at start-up).
std::uint64_t phase_changes();
/// Counts one performed action, whatever its outcome.
void note_phase_change();

}  // namespace orvex::plugins
