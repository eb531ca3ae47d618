// Prepared GEPA recipe runs, the two-step start of the tool loopback server: prepare makes the
// run (folder, configuration, record, pin), fingerprints it and records the runtime's
// capability digest, and leaves it "waiting_for_viewer"; start_prepared checks that nothing
// changed since, that the live visual was confirmed and that an unused paid-compute grant for
// exactly this preparation is handed in (used up here), then queues the run and spawns its
// worker. Any thread.
#pragma once

#include <optional>
#include <string>

#include "approvals/approval_kind.h"
#include "optimizers/models.h"
#include "optimizers/service.h"

namespace orvex::approvals {
class ApprovalBroker;
}

namespace orvex::optimizers::recipes {

struct PreparedStart {
  RunOutcome outcome;  ///< the stored record and the creation event, not sent
  std::optional<std::string> preparation_digest;
};

/// Prepares one of the four GEPA recipes; throws "prepare is only implemented for bounded
/// product-owned GEPA recipes; got {id}", PluginNotReady, the preparation's errors and
/// "optimizer capabilities are not proven; ..." (the run then stays as materialized).
PreparedStart prepare(const OptimizerService& service, const OptimizerRecipeRunRequest& request);

/// The paid-compute approval a prepared run asks for: from its summary's recipe id, limits and
/// proposer model, with the given digest and a 300 s time limit. Throws "prepared optimizer run
/// omitted {maxCostUsd|maxTotalRollouts|proposerModel}".
approvals::ApprovalKind prepared_compute_kind(const OptimizerRunRecord& run, const std::string& preparation_digest);

/// Starts a prepared run with the receipt of its granted paid-compute approval; returns the run
/// as stored afterwards.
OptimizerRunRecord start_prepared(const OptimizerService& service, approvals::ApprovalBroker* broker,
                                  const std::string& run_id, const std::optional<std::string>& preparation_digest,
                                  const std::optional<std::string>& approval_receipt);

}  // namespace orvex::optimizers::recipes
