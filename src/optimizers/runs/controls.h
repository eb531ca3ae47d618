// The rule that decides whether a control (pause, resume, cancel) may be applied to a run. The
// service applies controls (controls.cpp); the loopback routes and page commands call it through
// the service. A pure function.
#pragma once

#include <string_view>

#include "optimizers/runs/models.h"

namespace orvex::optimizers {

/// In this order: the run's capability flag for the action ("{action} is not available for this
/// run"), a finished run ("{action} is not available for a {status} run"), pause of a run that
/// is not "running" and resume of one that is not "paused" ("pause requires a running optimizer;
/// current status is {status}", "resume requires a paused optimizer; ..."). Throws Error.
void validate_control(const OptimizerRunRecord& run, std::string_view action);

/// The statuses of a run that ended: "failed", "completed", "cancelled" and "interrupted" (the
/// application ended while the run's worker ran). No event, control or worker changes them.
bool is_finished_status(std::string_view status);

}  // namespace orvex::optimizers
