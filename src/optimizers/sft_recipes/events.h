// The events the application adds to a local fine-tuning smoke run: status, the one ending with
// its diagnostic, and the run folder's artifacts. Each is numbered after the run's cursor.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvex::optimizers {
class OptimizerService;
}  // namespace orvex::optimizers

namespace orvex::optimizers::sft_recipes {

/// Appends "{run}:host:{n}" of `type` with delta {"status": status}, numbered after the cursor.
void append_status(OptimizerService& service, const std::string& run_id, const std::string& type,
                   const std::string& status);
/// Ends the run "completed" or (failed) "failed" with its diagnostic (error "message" and
/// "failure": `message`; "stderrTail": the last 4000 characters of forgeway.stderr.log), unless
/// the run already ended.
void append_terminal(OptimizerService& service, const std::string& run_id, const std::string& message, bool failed);
/// The training receipt train_result.json of a run folder, parsed; none when it is missing, cannot
/// be read (not a regular file, or larger than 1 MiB) or is not JSON.
std::optional<nlohmann::json> training_receipt(const std::filesystem::path& run_folder);
/// Appends "optimizer.recipe.artifacts" naming the run folder's files that exist and, when
/// training_receipt gives one, "sft.checkpoint.created", in one append.
void append_artifacts(OptimizerService& service, const std::string& run_id, const std::filesystem::path& run_folder);

}  // namespace orvex::optimizers::sft_recipes
