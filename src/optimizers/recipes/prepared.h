// Prepared GEPA recipe runs, the two-step start of the tool loopback server: prepare makes the
// run (folder, configuration, record, pin), fingerprints it and records the runtime's
// capability digest, and leaves it "waiting_for_viewer"; start_prepared checks that nothing
// changed since (the digest is taken again, the configuration file's too), that the live visual
// was confirmed and that an unused paid-compute grant for exactly this preparation is handed in,
// claims the run, uses the grant up, then queues the run and spawns its worker. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "approvals/approval_kind.h"
#include "optimizers/runs/models.h"
#include "optimizers/runs/service.h"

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

/// Whether the run is one recipes/prepare made and nothing of it changed since: its summary
/// holds the preparation digest, the digest given matches it, the digest taken again from the
/// run as stored (without what was added after it) matches too, its folder is the one prepare
/// makes for its id beside the recipe's cookbook, and its configuration file is the one prepare
/// wrote (its digest). Returns the cookbook folder; throws the first failed check.
std::filesystem::path verify_prepared(const OptimizerRunRecord& run, const std::optional<std::string>& preparation_digest);

/// The checks a start of a prepared run makes before its approval is asked: verify_prepared,
/// the recipe's API key and the optimizer plugin and runtime ready.
void check_prepared_start(const OptimizerService& service, const OptimizerRunRecord& run,
                          const std::optional<std::string>& preparation_digest);

/// Starts a prepared run with the receipt of its granted paid-compute approval: verify_prepared,
/// the visual's readiness, a receipt granted for exactly this preparation, the runtime's
/// capability digest; then the run claimed in one step (its cancel switch registered only when
/// none is, so of two starts at once one goes on and the other is refused), the receipt used up,
/// the configuration held to the allowed cap, "optimizer.run.queued" and "paidComputeApproval"
/// (the allowed cap) recorded, and its worker spawned. A start that fails after the claim gives
/// the claim and the receipt back. Returns the run as stored afterwards.
OptimizerRunRecord start_prepared(const OptimizerService& service, approvals::ApprovalBroker* broker,
                                  const std::string& run_id, const std::optional<std::string>& preparation_digest,
                                  const std::optional<std::string>& approval_receipt);

}  // namespace orvex::optimizers::recipes
