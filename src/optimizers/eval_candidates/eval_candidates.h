// Staged policy candidates: up to 16 files or folders of a conversation's workspace, copied into
// a content-addressed, read-only store under the evaluation home and listed in a manifest
// (candidate_set.json, schema "optimizer.policy-candidate-set.v1") that evaluation runs name by
// its set id. Staging works on the file system only; each call makes a fresh set, so calls never
// share a folder and may run on any threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "storage/database.h"

namespace orvex::optimizers::eval_candidates {

struct EvalCandidateSource {
  std::string label;
  std::string path;  ///< workspace-relative
  std::optional<std::string> entrypoint;
  std::optional<std::string> kind;
  std::optional<bool> baseline;
};

struct EvalStageCandidatesRequest {
  std::string session_ref;
  std::vector<EvalCandidateSource> candidates;
};

const json::RecordSpec<EvalStageCandidatesRequest>& stage_request_spec();

/// What one staging may copy: bytes per candidate, bytes and files per set. Beyond them staging
/// fails with "candidate set exceeds the staging size limit".
struct StagingLimits {
  std::uint64_t candidate_bytes = 64ull << 20;
  std::uint64_t set_bytes = 256ull << 20;
  std::uint64_t set_files = 10000;
};

/// The running totals of one staging against its limits.
struct CopyBudget {
  StagingLimits limits;
  std::uint64_t candidate_bytes = 0;
  std::uint64_t set_bytes = 0;
  std::uint64_t set_files = 0;
  /// Counts one file of `bytes`; throws the size-limit text when a limit is passed.
  void charge(std::uint64_t bytes);
};

/// Refuses an empty set ("a candidate set needs at least one candidate") and one of more than 16
/// ("a candidate set is capped at 16 candidates").
void check_count(const EvalStageCandidatesRequest& request);

/// Stages the set (checks, copies, digests, freezes, writes the manifest) and returns the
/// manifest as written. The workspace is the scope of `request.session_ref`.
nlohmann::json stage(const storage::Database& database, const EvalStageCandidatesRequest& request,
                     const StagingLimits& limits = {});

/// {evaluation home}/candidates/{id}/candidate_set.json; "invalid candidate set id" (checked
/// before any path is built) or "unknown candidate set {id}" when it is not a regular file.
std::filesystem::path manifest_path(std::string_view set_id);
/// The parsed manifest of a staged set.
nlohmann::json load(std::string_view set_id);

/// The canonical path of `path` inside the canonical workspace folder, refusing absolute paths,
/// ".." components, missing sources and links that lead out.
std::filesystem::path resolve_in_workspace(const std::filesystem::path& workspace, const std::string& path);
/// Copies a file (under its own name) or a folder's entries (symbolic links skipped) into
/// `destination`, charging every file to `budget`.
void copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination, CopyBudget& budget);
/// "sha256:{hex}" over the sorted (relative path, file digest) pairs of the folder's files.
std::string digest_tree(const std::filesystem::path& root);
/// Adds one (relative path, absolute path) pair per regular file below `folder`.
void collect(const std::filesystem::path& root, const std::filesystem::path& folder,
             std::vector<std::pair<std::string, std::filesystem::path>>& files);
/// Files 0444, folders 0555, the root last.
void freeze(const std::filesystem::path& root);

}  // namespace orvex::optimizers::eval_candidates
