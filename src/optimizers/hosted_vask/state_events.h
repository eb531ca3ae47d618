// The events the application itself adds to a hosted VASK (ro-ro) run: a state batch carrying
// the hosted service's current slices and run status, and the one terminal event that ends the
// run. Each is numbered right after the run's cursor and appended through the run store, which
// stores it once (its event id is fixed), folds it and broadcasts the run's update, and which
// keeps both out of a run that holds its ending. The builders are pure; the appends run on the
// caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "optimizers/runs/ingest.h"
#include "optimizers/runs/models.h"

namespace orvex::optimizers {
class OptimizerService;
}

namespace orvex::optimizers::hosted_vask {

/// The slices a hosted state batch is asked for, in order.
inline const std::vector<std::string> kStateBatchSlices = {"board", "themes", "candidates",
                                                          "frontier", "data-engine", "agents"};

/// "goex.state.batch.updated" number `sequence`, id "{run}:state:{sequence}", snapshot
/// {"slices": the batch's "slices" (or {}), "status": `status`}; nothing else of the batch.
OptimizerEventEnvelope state_batch_event(std::string_view run_id, std::uint64_t sequence, const nlohmann::json& batch,
                                         std::string_view status, std::string occurred_at);

/// "optimizer.run.completed" for "completed", "optimizer.run.cancelled" for "cancelled",
/// "optimizer.run.failed" for any other status; id "{run}:terminal:{status}", level "error" only
/// for "failed", delta {"status"}, error {"message"} when a message is given.
OptimizerEventEnvelope terminal_event(std::string_view run_id, std::uint64_t sequence, std::string_view status,
                                      const std::optional<std::string>& error_message, std::string occurred_at);

/// Reads the run and appends its state batch after the run's cursor. Errors of the read or the
/// append are returned unchanged ("optimizer run not found" for an unknown run).
void append_state_batch(EventAppender& service, const std::string& run_id, const nlohmann::json& batch,
                        std::string_view status);

/// Whether the batch (its slices and the status) differs from the run's last stored state
/// batch; true when the run has none.
bool state_batch_changed(const OptimizerService& service, const std::string& run_id, const nlohmann::json& batch,
                         std::string_view status);

/// Reads the run and appends its terminal event after the run's cursor, with the error
/// {"message": error_message} (append_terminal_error: the error given whole).
void append_terminal(EventAppender& service, const std::string& run_id, std::string_view status,
                     const std::optional<std::string>& error_message);
void append_terminal_error(EventAppender& service, const std::string& run_id, std::string_view status,
                           const nlohmann::json& error);

}  // namespace orvex::optimizers::hosted_vask
