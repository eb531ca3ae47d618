// The result document of an optimizer run ("optimizer_result.v1"): the selected candidate with
// its materialized prompt and digest, final cursor, metrics, usage, the content-store references
// of the run's result files and a completion receipt id. Built from the run record and the files
// best_candidate.json and result_manifest.json of its run directory; the service stores it in
// the run's summary (OptimizerService::get_result). Pure apart from reading those two files and
// writing them to the content store.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "optimizers/runs/models.h"
#include "storage/content_store.h"

namespace orvex::optimizers {

inline constexpr std::string_view kResultSchema = "optimizer_result.v1";

/// The largest result file that is read; a larger one counts as absent.
inline constexpr std::uintmax_t kMaxResultFileBytes = 16u * 1024 * 1024;

/// The run directory named by the run's summary "runDirectory", made canonical, when it lies
/// under one of `roots` (each made canonical too); nullopt otherwise, and for a missing folder.
std::optional<std::filesystem::path> confined_run_directory(const OptimizerRunRecord& run,
                                                            const std::vector<std::filesystem::path>& roots);

/// The document of the run. Result files are read only from `directory` (a missing or unreadable
/// file, one that leads out of it or one larger than kMaxResultFileBytes counts as absent) and
/// stored in `store` under "blobs" (a failed write leaves its reference out). Throws "completed
/// GEPA result omitted a materialized prompt" for a "completed" run without a non-blank prompt.
nlohmann::json materialize_optimizer_result(const storage::ContentStore& store, const OptimizerRunRecord& run,
                                            const std::optional<std::filesystem::path>& directory);

/// Whether `value` is a stored result document (its "schemaVersion" is "optimizer_result.v1").
bool is_result_document(const nlohmann::json& value);

}  // namespace orvex::optimizers
