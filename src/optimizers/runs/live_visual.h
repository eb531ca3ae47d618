// What a run's live visual is made of: the template chosen by the run's algorithm, the title,
// and the bindings whose one slot names the run. The service's open_visual_in_session creates
// and shows the visual; record_visual_ready checks a visual against the run it reports on.
// Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "optimizers/runs/models.h"

namespace orvex::optimizers {

/// "optimizer.gepa.live.v1", "optimizer.eval.live.v1", "optimizer.sft.live.v1",
/// "optimizer.dag.live.v1" ("dag" and "dag.*"), else "optimizer.run.v1"; compared byte for byte.
std::string negotiate_visual_template(std::string_view algorithm_id);

/// "{algorithm label} · {objective}", the run id when the run has no objective.
std::string live_visual_title(const OptimizerRunRecord& run);

/// {"schemaVersion": "orvex.visual-bindings.v1", "slots": [{"slot": "optimizer_run", "kind":
/// "optimizer_run", "source": run id, "schema": "optimizer_run.v1"}]}.
nlohmann::json live_visual_bindings(const std::string& run_id);

/// The run id the "optimizer_run" slot of a visual's bindings names, if any.
std::optional<std::string> bound_run_id(const nlohmann::json& bindings);

}  // namespace orvex::optimizers
