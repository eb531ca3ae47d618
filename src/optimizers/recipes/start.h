// The start of a product GEPA recipe run: the optimizer plugin and runtime checked ready, the
// run prepared (folder, configuration, record, pin), "optimizer.run.queued" appended, the run's
// cancel switch registered with the service and its worker task spawned. Returns at once; the
// worker drives the run from there. Any thread.
#pragma once

#include "optimizers/models.h"
#include "optimizers/service.h"

namespace orvex::optimizers::recipes {

/// Starts one of the four GEPA recipes; throws PluginNotReady ("disabled"/"enable",
/// "not_installed"/"install", {phase}/"start") before anything is made, then the preparation's
/// errors. Returns the prepared run's record (as pinned) and its creation event, not sent.
RunOutcome start(const OptimizerService& service, OptimizerRecipeRunRequest request);

}  // namespace orvex::optimizers::recipes
