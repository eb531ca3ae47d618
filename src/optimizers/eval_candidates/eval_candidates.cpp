#include "optimizers/eval_candidates/eval_candidates.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "core/digest.h"
#include "core/error.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "optimizers/eval_recipes/eval_recipes.h"
#include "optimizers/service.h"
#include "scope/operations.h"
#include "scope/paths.h"

namespace orvex::optimizers::eval_candidates {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxCandidates = 16;

Error system_failure(const std::string& context, const std::error_code& code) {
  return Error(context).caused_by(os_error(code.value()));
}

void create_folders(const fs::path& path) {
  std::error_code code;
  fs::create_directories(path, code);
  if (code) throw os_error(code.value());
}

void set_mode(const fs::path& path, unsigned mode) {
  if (::chmod(path.c_str(), mode) != 0) throw os_error(errno);
}

bool valid_set_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

fs::path store_root() { return eval_recipes::eval_home() / "candidates"; }

void copy_file_counted(const fs::path& source, const fs::path& destination, CopyBudget& budget) {
  std::error_code code;
  const std::uintmax_t size = fs::file_size(source, code);
  if (code) throw os_error(code.value());
  budget.charge(size);
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, code);
  if (code) throw os_error(code.value());
}

}  // namespace

const orvex::json::RecordSpec<EvalStageCandidatesRequest>& stage_request_spec() {
  using S = EvalCandidateSource;
  static const orvex::json::RecordSpec<S> source = orvex::json::RecordSpec<S>("EvalCandidateSource")
                                                .field("label", &S::label)
                                                .field("path", &S::path)
                                                .defaulted("entrypoint", &S::entrypoint)
                                                .defaulted("kind", &S::kind)
                                                .defaulted("baseline", &S::baseline);
  using R = EvalStageCandidatesRequest;
  static const orvex::json::RecordSpec<R> spec = orvex::json::RecordSpec<R>("EvalStageCandidatesRequest")
                                              .field("sessionRef", &R::session_ref)
                                              .field("candidates", &R::candidates, source);
  return spec;
}

void CopyBudget::charge(std::uint64_t bytes) {
  candidate_bytes += bytes;
  set_bytes += bytes;
  set_files += 1;
  if (candidate_bytes > limits.candidate_bytes || set_bytes > limits.set_bytes || set_files > limits.set_files) {
    throw Error("candidate set exceeds the staging size limit");
  }
}

void check_count(const EvalStageCandidatesRequest& request) {
  if (request.candidates.empty()) throw Error("a candidate set needs at least one candidate");
  if (request.candidates.size() > kMaxCandidates) throw Error("a candidate set is capped at 16 candidates");
}

fs::path resolve_in_workspace(const fs::path& workspace, const std::string& path) {
  const fs::path given(path);
  if (given.is_absolute()) throw Error("candidate paths are workspace-relative; " + path + " is absolute");
  for (const fs::path& component : given) {
    if (component == "..") throw Error("candidate paths must not traverse outside the workspace: " + path);
  }
  fs::path resolved;
  try {
    resolved = canonical_path(workspace / given);
  } catch (const Error& failure) {
    throw Error("policy source does not exist: " + path).caused_by(failure);
  }
  if (!path_is_within(workspace, resolved)) throw Error("candidate path resolves outside the workspace: " + path);
  return resolved;
}

void copy_tree(const fs::path& source, const fs::path& destination, CopyBudget& budget) {
  create_folders(destination);
  std::error_code code;
  if (fs::is_regular_file(source, code)) {
    if (!source.has_filename()) throw Error("policy source has no file name");
    copy_file_counted(source, destination / source.filename(), budget);
    return;
  }
  fs::directory_iterator entries(source, code);
  if (code) throw os_error(code.value());
  for (const fs::directory_entry& entry : entries) {
    // Links are neither followed nor copied: a frozen copy holds only what the folder itself has.
    if (entry.is_symlink(code)) continue;
    if (entry.is_directory(code)) {
      copy_tree(entry.path(), destination / entry.path().filename(), budget);
    } else {
      copy_file_counted(entry.path(), destination / entry.path().filename(), budget);
    }
  }
}

void collect(const fs::path& root, const fs::path& folder, std::vector<std::pair<std::string, fs::path>>& files) {
  std::error_code code;
  fs::directory_iterator entries(folder, code);
  if (code) throw os_error(code.value());
  for (const fs::directory_entry& entry : entries) {
    if (fs::is_directory(entry.path(), code)) {
      collect(root, entry.path(), files);
    } else if (fs::is_regular_file(entry.path(), code)) {
      std::string relative;
      for (const fs::path& component : entry.path().lexically_relative(root)) {
        if (component == ".") continue;
        if (!relative.empty()) relative += '/';
        relative += utf8_lossy(component.native());
      }
      files.emplace_back(std::move(relative), entry.path());
    }
  }
}

std::string digest_tree(const fs::path& root) {
  std::vector<std::pair<std::string, fs::path>> files;
  collect(root, root, files);
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Sha256 tree;
  for (const auto& [relative, absolute] : files) {
    tree.update(relative);
    tree.update(std::string_view("\0", 1));
    tree.update(hex_decode(sha256_file_hex(absolute)));
  }
  return std::string(kSha256Prefix) + tree.finish_hex();
}

void freeze(const fs::path& root) {
  std::vector<fs::path> stack{root};
  std::vector<fs::path> folders;
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    std::error_code code;
    fs::directory_iterator entries(folder, code);
    if (code) throw os_error(code.value());
    for (const fs::directory_entry& entry : entries) {
      if (fs::is_directory(entry.path(), code)) {
        stack.push_back(entry.path());
        folders.push_back(entry.path());
      } else {
        set_mode(entry.path(), 0444);
      }
    }
  }
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) set_mode(*folder, 0555);
  set_mode(root, 0555);
}

fs::path manifest_path(std::string_view set_id) {
  if (!valid_set_id(set_id)) throw Error("invalid candidate set id");
  const fs::path path = store_root() / std::string(set_id) / "candidate_set.json";
  std::error_code code;
  if (!fs::is_regular_file(path, code)) throw Error("unknown candidate set " + std::string(set_id));
  return path;
}

json load(std::string_view set_id) { return orvex::json::parse_value(read_file(manifest_path(set_id))); }

json stage(const storage::Database& database, const EvalStageCandidatesRequest& request, const StagingLimits& limits) {
  check_count(request);

  std::optional<scope::ConversationWorkspaceScope> workspace_scope = scope::get(database, request.session_ref);
  if (!workspace_scope) throw Error("session " + request.session_ref + " has no workspace scope");
  const fs::path workspace = scope::canonical_directory(workspace_scope->workspace);

  std::set<std::string> labels;
  std::size_t baselines = 0;
  for (const EvalCandidateSource& candidate : request.candidates) {
    const std::string label(trim(candidate.label));
    if (label.empty()) throw Error("candidate labels must not be empty");
    if (!labels.insert(label).second) throw Error("candidate labels must be unique inside a set");
    if (candidate.baseline.value_or(false)) ++baselines;
  }
  if (baselines > 1) throw Error("a candidate set may designate at most one baseline");

  const std::string set_id = "policy_set_" + uuid_v4_simple();
  const fs::path set_folder = store_root() / set_id;
  const fs::path artifacts = set_folder / "artifacts";
  try {
    create_folders(artifacts);
  } catch (const Error& failure) {
    throw Error("create candidate store").caused_by(failure);
  }

  CopyBudget budget{limits};
  json candidates = json::array();
  json baseline_id = nullptr;
  for (const EvalCandidateSource& candidate : request.candidates) {
    const fs::path source = resolve_in_workspace(workspace, candidate.path);
    const fs::path pending = artifacts / ("pending_" + uuid_v4_simple());
    budget.candidate_bytes = 0;
    try {
      copy_tree(source, pending, budget);
    } catch (const Error& failure) {
      // The size limit is the set's own answer, not a failed copy.
      if (failure.message() == "candidate set exceeds the staging size limit") throw;
      throw Error("stage candidate " + candidate.label).caused_by(failure);
    }
    const std::string digest = digest_tree(pending);
    const std::string hex = digest.substr(kSha256Prefix.size());
    const fs::path sealed = artifacts / hex;
    std::error_code code;
    if (!fs::exists(fs::symlink_status(sealed, code))) {
      fs::rename(pending, sealed, code);
      if (code) throw system_failure("seal staged candidate", code);
      freeze(sealed);
    } else {
      // An identical tree was staged earlier in this set: its copy serves both.
      fs::remove_all(pending, code);
    }
    const std::string candidate_id = "policy_" + uuid_v4_simple();
    if (candidate.baseline.value_or(false)) baseline_id = candidate_id;
    candidates.push_back(json{
        {"artifact", {{"digest", digest}, {"uri", "local-artifact://sha256/" + hex}}},
        {"entrypoint", candidate.entrypoint.value_or("policy:Policy")},
        {"id", candidate_id},
        {"kind", candidate.kind.value_or("python-code.v1")},
        {"label", std::string(trim(candidate.label))},
        {"metadata",
         {{"parent_optimizer_run_id", nullptr}, {"source", {{"kind", "workspace"}, {"path", candidate.path}}}}},
        {"schema_version", "optimizer.policy-candidate.v1"},
    });
  }

  json manifest{{"baseline_id", baseline_id},
                {"candidates", std::move(candidates)},
                {"created_at", time::now_rfc3339()},
                {"id", set_id},
                {"schema_version", "optimizer.policy-candidate-set.v1"}};
  try {
    write_file_atomic(set_folder / "candidate_set.json", orvex::json::dump_pretty(manifest));
  } catch (const Error& failure) {
    throw Error("write candidate set manifest").caused_by(failure);
  }
  return manifest;
}

}  // namespace orvex::optimizers::eval_candidates

namespace orvex::optimizers {

nlohmann::json OptimizerService::stage_eval_candidates(const eval_candidates::EvalStageCandidatesRequest& request) const {
  return eval_candidates::stage(database(), request);
}

}  // namespace orvex::optimizers
