// Staged policy candidates: up to 16 files or folders of a conversation's workspace, copied into
// a content-addressed, read-only store under the evaluation home and listed in a manifest
// (candidate_set.json, schema "optimizer.policy-candidate-set.v1") that evaluation runs name by
// its set id. Staging works on the file system only; each call makes a fresh set. A copy that
// an earlier set already holds is not stored again: the new set's copy is hard links to it. A
// failed staging leaves nothing behind, and the whole store stays under a quota.
//
// Stagings in one process take turns (the quota is counted over the whole store); any thread
// may stage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files.h"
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

/// What one staging may copy and what the candidate store may hold. A set beyond its limits
/// fails with "candidate set exceeds the staging size limit"; a set that would take the store
/// past its quota fails with "the candidate store is full ...". Folders count as entries like
/// files; a candidate nests its folders at most `depth` levels.
struct StagingLimits {
  std::uint64_t candidate_bytes = 64ull << 20;
  std::uint64_t set_bytes = 256ull << 20;
  std::uint64_t set_files = 10000;  ///< files and folders of one set
  std::uint64_t store_bytes = 1ull << 30;
  std::uint64_t store_entries = 100000;
  std::uint32_t depth = 64;
};

/// The running totals of one staging against its limits and the store's room.
struct CopyBudget {
  StagingLimits limits;
  std::uint64_t candidate_bytes = 0;
  std::uint64_t set_bytes = 0;
  std::uint64_t set_files = 0;
  /// What the store held when the staging began (files hard-linked to each other once).
  std::uint64_t store_bytes = 0;
  std::uint64_t store_entries = 0;
  /// Counts one file of `bytes`; throws when a limit or the quota is passed.
  void charge(std::uint64_t bytes);
  /// Counts `bytes` more of the file counted last (one that grew while it was copied).
  void charge_more(std::uint64_t bytes);
  /// Counts one folder.
  void charge_folder();
};

/// Marks the refusals of staging that are the answer themselves (the limits, the quota, a file
/// the store does not take), not a failure of "stage candidate {label}".
struct StagingRefusal {};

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
/// Copies `source` (a canonical path inside the canonical `workspace`, as resolve_in_workspace
/// gave it) into `destination`: a file under its own name, a folder's entries. Every step is
/// opened from the folder checked before it and never follows a link, so a link swapped in
/// after the check fails the copy instead of leading out of the workspace. Links inside are
/// skipped, as is anything neither a file nor a folder; a file with more than one link (it may be
/// a second name of a file outside) is refused. Files and folders are charged to `budget`.
/// Refusals name paths relative to the workspace.
void copy_tree(const std::filesystem::path& workspace, const std::filesystem::path& source,
               const std::filesystem::path& destination, CopyBudget& budget);
/// "sha256:{hex}" over the sorted (relative path, file digest) pairs of the folder's files.
std::string digest_tree(const std::filesystem::path& root);
/// Adds one (relative path, absolute path) pair per regular file below `folder`.
void collect(const std::filesystem::path& root, const std::filesystem::path& folder,
             std::vector<std::pair<std::string, std::filesystem::path>>& files);
/// Files 0444, folders 0555, the root last.
void freeze(const std::filesystem::path& root);
/// Removes a folder of the store, frozen copies included (their folders opened up first).
/// Failures are ignored.
void remove_frozen(const std::filesystem::path& root);

/// A new, empty set folder {evaluation home}/candidates/policy_set_{32 hex digits}, carrying this
/// process's writer mark until finish() (stage calls it once the manifest is written). Throws
/// the file system's error.
OwnedFolder open_new_set();

/// Removes the sets that a staging killed mid-way left behind: a set folder without
/// candidate_set.json that no live staging owns (each carries its writer's mark until its
/// manifest is written, whichever process stages it). Called at the desktop's start; failures are
/// ignored. Returns how many went.
std::size_t sweep_unfinished_sets();

}  // namespace orvex::optimizers::eval_candidates
