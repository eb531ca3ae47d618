// How often the local optimizer runtime was changed (installed, started, stopped, uninstalled) in
// this process, whoever asked: the runtime's manager counts each change where it makes it. What
// the application keeps about the installed runtime, such as the evaluation module's readiness
// report, notes the count when it learns something and drops it once the count has moved: the
// runtime it asked about may be gone or new. Thread-safe.
#pragma once

#include <cstdint>

namespace orvex::plugins {

/// The number of changes so far (0 at start-up).
std::uint64_t phase_changes();
/// Counts one change, whatever its outcome.
void note_phase_change();

}  // namespace orvex::plugins
