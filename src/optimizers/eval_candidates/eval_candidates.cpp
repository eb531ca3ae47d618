/*
 * Copies policy candidates out of a conversation's workspace into a store of sets, where each copy
 * is made read-only and filed under the SHA-256 digest of its tree. stage() drives the work: it
 * validates the request, takes the staging lock, measures the store, opens a marked set folder,
 * then resolves, copies, digests and seals each candidate, and writes the manifest last. One
 * CopyBudget travels through the copying and stops it when a limit is passed. The manifest's
 * presence is what makes a set finished: sealed_elsewhere() shares files only from such sets, and
 * the sweep removes folders without one unless their writer still holds the mark.
 */
#include "optimizers/eval_candidates/eval_candidates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include "core/digest.h"
#include "core/error.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "core/time.h"
#include "instance/instance.h"
#include "scope/operations.h"
#include "scope/paths.h"

namespace orvex::optimizers::eval_candidates {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The message in check_count spells the number 16 out, so both have to change together.
constexpr std::size_t kMaxCandidates = 16;
// manifest_path() writes this file name out again as a literal; if only one is changed, finished
// sets can no longer be loaded.
constexpr std::string_view kManifestName = "candidate_set.json";

Error system_failure(const std::string& context, const std::error_code& code) {
  return Error(context).caused_by(os_error(code.value()));
}

// The StagingRefusal type lets stage() tell a refusal from an ordinary copy failure and pass its
// message on without a wrapper.
Error refusal(std::string message) { return Error::typed(StagingRefusal{}, std::move(message)); }

void create_folders(const fs::path& path) {
  std::error_code code;
  fs::create_directories(path, code);
  if (code) throw os_error(code.value());
}

// chmod sets the exact mode whatever the umask is. It also follows links, which is acceptable for
// staged trees because the copy never creates any.
void set_mode(const fs::path& path, unsigned mode) {
  if (::chmod(path.c_str(), mode) != 0) throw os_error(errno);
}

// Only ASCII letters, digits, "-" and "_" pass, so an id joined to the store's path stays one
// folder name: "policy_set_1a" is accepted, while "..", "a/b" and an empty id are not.
bool valid_set_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The candidates folder of the evaluation home ({data root}/optimizers/eval), beside the
// evaluation runs.
fs::path store_root() { return instance::data_root() / "optimizers" / "eval" / "candidates"; }

// Stagings take turns, so that each counts the store as the one before it left it.
std::mutex& staging_turn() {
  // The lock covers this process only and is not recursive. stage() and sweep_unfinished_sets()
  // both hold it throughout their work on the store, so neither may call the other.
  static std::mutex turn;
  return turn;
}

// A workspace-relative path for messages: the agent learns nothing of what lies outside.
std::string shown(const fs::path& relative) {
  std::string text = utf8_lossy(relative.lexically_normal().generic_string());
  return text.empty() ? "." : text;
}

// What the store holds: bytes of its files (each inode once) and its files and folders.
void measure(const fs::path& root, CopyBudget& budget) {
  // Sets share files through hard links, so files are keyed by device and inode: a 1 MiB file
  // linked into three sets counts as 1 MiB and one entry. Folders are never shared and count each
  // time.
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<fs::path> folders{root};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code code;
    fs::directory_iterator entries(folder, code);
    // A folder that cannot be listed adds nothing. This also covers the first staging, when the
    // store does not exist yet and measures as empty.
    if (code) continue;
    for (const fs::directory_entry& entry : entries) {
      struct stat info {};
      if (::lstat(entry.path().c_str(), &info) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        ++budget.store_entries;
        folders.push_back(entry.path());
      } else if (seen.insert({info.st_dev, info.st_ino}).second) {
        ++budget.store_entries;
        budget.store_bytes += static_cast<std::uint64_t>(info.st_size);
      }
    }
  }
}

// Opens `name` in the folder `dir` without following a link.
UniqueFd open_at(int dir, const std::string& name, int flags) {
  // O_NOFOLLOW guards only the last name, which is why callers pass one component at a time
  // relative to an open folder. Failure comes back as an empty descriptor with errno set, for the
  // caller to check.
  return UniqueFd(::openat(dir, name.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
}

// Copies the open regular file `from` to `destination`, charging what it reads.
void copy_open_file(int from, const struct stat& info, const fs::path& destination, const fs::path& relative,
                    CopyBudget& budget) {
  if (info.st_nlink > 1) {
    throw refusal("candidate file " + shown(relative) +
                  " has more than one link (it may be a second name of a file elsewhere); copy it to stage it");
  }
  // The full size is charged before the destination is created, so a file that is too large is
  // refused before any of it is written.
  std::uint64_t charged = static_cast<std::uint64_t>(info.st_size);
  budget.charge(charged);
  // O_EXCL makes an existing destination an error instead of overwriting it. The copy stays
  // private and writable by its owner until freeze() runs.
  UniqueFd to(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!to) throw os_error(errno);
  std::uint64_t copied = 0;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    if (got == 0) break;
    copied += static_cast<std::uint64_t>(got);
    // A file that grows while it is read is charged for what it grew by.
    if (copied > charged) {
      // If the size was 100 and 160 bytes have now been read, 60 more are charged and the charged
      // total becomes 160. The file is not counted a second time, and one that shrinks keeps its
      // original charge.
      budget.charge_more(copied - charged);
      charged = copied;
    }
    // write may accept fewer bytes than it was given, so the rest of the buffer is offered again
    // until all of it is out.
    for (ssize_t written = 0; written < got;) {
      const ssize_t put = ::write(to.get(), buffer + written, static_cast<std::size_t>(got - written));
      if (put < 0) {
        if (errno == EINTR) continue;
        throw os_error(errno);
      }
      written += put;
    }
  }
}

void copy_folder(int dir, const fs::path& destination, const fs::path& relative, std::uint32_t depth,
                 CopyBudget& budget) {
  // The candidate's own folder is depth 0, so with a limit of 3 there may be three levels of
  // folders below it and the next one is refused.
  if (depth > budget.limits.depth) {
    throw refusal("candidate folder " + shown(relative) + " nests deeper than " +
                  std::to_string(budget.limits.depth) + " levels");
  }
  budget.charge_folder();
  create_folders(destination);
  for (const std::string& name : names_in_folder(dir)) {
    struct stat info {};
    // This look only decides how to open the entry; a link, socket or device matches neither
    // branch below and is skipped without an error.
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) throw os_error(errno);
    // Links are neither followed nor copied, and nothing but files and folders is read.
    if (S_ISDIR(info.st_mode)) {
      UniqueFd child = open_at(dir, name, O_DIRECTORY);
      if (!child) throw os_error(errno);
      copy_folder(child.get(), destination / name, relative / name, depth + 1, budget);
    } else if (S_ISREG(info.st_mode)) {
      // O_NONBLOCK keeps the open from hanging should the name have become a FIFO since the check
      // above.
      UniqueFd file = open_at(dir, name, O_NONBLOCK);
      if (!file) throw os_error(errno);
      // The entry may have been replaced between the two calls, so type, size and link count are
      // taken from the opened descriptor, which is what actually gets read.
      struct stat opened {};
      if (::fstat(file.get(), &opened) != 0) throw os_error(errno);
      if (!S_ISREG(opened.st_mode)) throw Error(shown(relative / name) + " is no longer a file");
      copy_open_file(file.get(), opened, destination / name, relative / name, budget);
    }
  }
}

// The sealed copy of `hex` that an earlier, finished set holds, if any.
std::optional<fs::path> sealed_elsewhere(const std::string& hex, const fs::path& own_set) {
  std::error_code code;
  fs::directory_iterator sets(store_root(), code);
  if (code) return std::nullopt;
  for (const fs::directory_entry& set : sets) {
    if (set.path() == own_set) continue;
    struct stat info {};
    const fs::path copy = set.path() / "artifacts" / hex;
    // Both tests look at the entry itself and not through a link. The manifest is required because
    // a set still being staged may be removed again.
    if (::lstat(copy.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
        fs::is_regular_file(fs::symlink_status(set.path() / kManifestName, code))) {
      return copy;
    }
  }
  return std::nullopt;
}

// A tree of hard links to the files of `from` (its folders made anew) at `to`.
void link_tree(const fs::path& from, const fs::path& to) {
  create_folders(to);
  std::error_code code;
  fs::directory_iterator entries(from, code);
  if (code) throw os_error(code.value());
  for (const fs::directory_entry& entry : entries) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0) throw os_error(errno);
    if (S_ISDIR(info.st_mode)) {
      link_tree(entry.path(), to / entry.path().filename());
    } else if (S_ISREG(info.st_mode)) {
      // Only files can be hard-linked, hence the new folders. The link fails across file systems,
      // for example, and seal() then falls back to the set's own copy.
      if (::link(entry.path().c_str(), (to / entry.path().filename()).c_str()) != 0) throw os_error(errno);
    }
  }
}

// Seals the copy at `pending` as artifacts/{hex} of the set: once per set, and as hard links to
// the same copy of an earlier set when one holds it (checked by its digest), else by renaming.
void seal(const fs::path& pending, const std::string& digest, const fs::path& set_folder) {
  const std::string hex = digest.substr(kSha256Prefix.size());
  const fs::path sealed = set_folder / "artifacts" / hex;
  std::error_code code;
  if (fs::exists(fs::symlink_status(sealed, code))) {
    // An identical tree was staged earlier in this set: its copy serves both.
    fs::remove_all(pending, code);
    return;
  }
  if (std::optional<fs::path> earlier = sealed_elsewhere(hex, set_folder)) {
    // The linked tree is built under a temporary name in the same folder and renamed once
    // complete, so the digest name never shows a half-built tree.
    const fs::path linking = set_folder / "artifacts" / ("linking_" + uuid_v4_simple());
    try {
      link_tree(*earlier, linking);
      // The linked files are hashed again, so an earlier copy whose content no longer matches its
      // name is not reused. A mismatch falls through to the code below, as does a failed rename,
      // whose error the catch absorbs.
      if (digest_tree(linking) == digest) {
        fs::rename(linking, sealed, code);
        if (code) throw system_failure("seal staged candidate", code);
        fs::remove_all(pending, code);
        // The linked files share their inodes with the earlier set, but the folders were newly
        // made and still need their read-only mode.
        freeze(sealed);
        return;
      }
    } catch (const Error&) {
      // Linking is a saving, not a need: the set keeps its own copy.
    }
    remove_frozen(linking);
  }
  fs::rename(pending, sealed, code);
  if (code) throw system_failure("seal staged candidate", code);
  freeze(sealed);
}

}  // namespace

// Both specs are built once, on the first call, and the nested one comes first because the
// request's spec refers to it. Fields marked defaulted may be missing; stage() then supplies the
// values.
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

namespace {

// Reaching a limit exactly is allowed, only going past it is refused. The counters have already
// been raised when this throws, so a refused budget is not reused: the staging ends.
void check_budget(const CopyBudget& budget) {
  const StagingLimits& limits = budget.limits;
  if (budget.candidate_bytes > limits.candidate_bytes || budget.set_bytes > limits.set_bytes ||
      budget.set_files > limits.set_files) {
    throw refusal("candidate set exceeds the staging size limit");
  }
  // Every copied byte counts here, even for a candidate that is later replaced by links to an
  // earlier set. The saving shows only at the next staging, when measure() counts the shared
  // inodes once.
  if (budget.store_bytes + budget.set_bytes > limits.store_bytes ||
      budget.store_entries + budget.set_files > limits.store_entries) {
    // The shift turns bytes into whole MiB: 1073741824 >> 20 is 1024.
    throw refusal("the candidate store is full (it keeps at most " + std::to_string(limits.store_bytes >> 20) +
                  " MiB in " + std::to_string(limits.store_entries) +
                  " files and folders); remove staged sets that are no longer needed");
  }
}

}  // namespace

void CopyBudget::charge(std::uint64_t bytes) {
  set_files += 1;
  charge_more(bytes);
}

void CopyBudget::charge_more(std::uint64_t bytes) {
  candidate_bytes += bytes;
  set_bytes += bytes;
  check_budget(*this);
}

// Folders use up the entry allowance, though no bytes, so a tree of empty folders is limited too.
void CopyBudget::charge_folder() {
  set_files += 1;
  check_budget(*this);
}

void check_count(const EvalStageCandidatesRequest& request) {
  if (request.candidates.empty()) throw Error("a candidate set needs at least one candidate");
  if (request.candidates.size() > kMaxCandidates) throw Error("a candidate set is capped at 16 candidates");
}

fs::path resolve_in_workspace(const fs::path& workspace, const std::string& path) {
  const fs::path given(path);
  if (given.is_absolute()) throw Error("candidate paths are workspace-relative; " + path + " is absolute");
  for (const fs::path& component : given) {
    // Any ".." is refused, even in "a/../b", which would end up inside the workspace.
    if (component == "..") throw Error("candidate paths must not traverse outside the workspace: " + path);
  }
  fs::path resolved;
  try {
    resolved = canonical_path(workspace / given);
  } catch (const Error& failure) {
    throw Error("policy source does not exist: " + path).caused_by(failure);
  }
  // The check is made on the resolved path, not on the text of the request. The workspace must be
  // canonical as well, which stage() ensures before calling.
  if (!path_is_within(workspace, resolved)) throw Error("candidate path resolves outside the workspace: " + path);
  return resolved;
}

void copy_tree(const fs::path& workspace, const fs::path& source, const fs::path& destination, CopyBudget& budget) {
  // Both paths are expected to be canonical. With workspace /w, the source /w/a/b.py becomes
  // "a/b.py"; the workspace itself becomes ".", which leaves no steps and copies the whole
  // workspace.
  const fs::path relative = source.lexically_relative(workspace);
  if (relative.empty() || *relative.begin() == "..") throw Error("candidate path resolves outside the workspace");
  UniqueFd dir(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw os_error(errno);
  // Down to the source from the workspace, one checked folder at a time.
  std::vector<std::string> steps;
  for (const fs::path& component : relative) {
    if (component != ".") steps.push_back(component.native());
  }
  if (steps.empty()) {
    copy_folder(dir.get(), destination, relative, 0, budget);
    return;
  }
  // All steps but the last must be folders. For a/b.py the loop opens "a" and leaves "b.py" for
  // the open below, since the last step may be a file or a folder.
  for (std::size_t at = 0; at + 1 < steps.size(); ++at) {
    UniqueFd next = open_at(dir.get(), steps[at], O_DIRECTORY);
    if (!next) throw os_error(errno);
    dir = std::move(next);
  }
  UniqueFd opened = open_at(dir.get(), steps.back(), O_NONBLOCK);
  if (!opened) throw os_error(errno);
  struct stat info {};
  if (::fstat(opened.get(), &info) != 0) throw os_error(errno);
  if (S_ISDIR(info.st_mode)) {
    copy_folder(opened.get(), destination, relative, 0, budget);
  } else if (S_ISREG(info.st_mode)) {
    // A single file is staged as a folder holding that one file, so later steps can treat each
    // candidate as a tree.
    create_folders(destination);
    copy_open_file(opened.get(), info, destination / steps.back(), relative, budget);
  } else {
    throw refusal("candidate " + shown(relative) + " is neither a file nor a folder");
  }
}

// Gathers pairs of relative name and full path. Folders are entered but not recorded, so an empty
// folder has no effect on the digest.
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
  // Directory listings come in no fixed order; sorting by relative name gives the same tree the
  // same digest each time.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Sha256 tree;
  for (const auto& [relative, absolute] : files) {
    tree.update(relative);
    // The length is given because "\0" read as a C string would be empty. A file name cannot
    // contain this byte, so it marks clearly where the name ends and the 32 raw hash bytes begin.
    // Modes and times are not hashed, so freezing leaves the digest unchanged.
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
  // Parents were recorded before their children, so walking backwards closes the deepest folders
  // first and the root last.
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) set_mode(*folder, 0555);
  set_mode(root, 0555);
}

// Clean-up that reports no file-system errors, so it can run inside a catch block; callers that
// need to know must look again. Only folder modes are changed: deleting needs write access to the
// folder, while a file's mode is shared with the other sets that link to it.
void remove_frozen(const fs::path& root) {
  std::error_code code;
  struct stat info {};
  if (::lstat(root.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    // A frozen folder keeps its entries until its owner may write it again.
    std::vector<fs::path> folders{root};
    while (!folders.empty()) {
      const fs::path folder = std::move(folders.back());
      folders.pop_back();
      ::chmod(folder.c_str(), 0700);
      fs::directory_iterator entries(folder, code);
      if (code) continue;
      for (const fs::directory_entry& entry : entries) {
        struct stat child {};
        // lstat keeps a link to a folder from being followed, so nothing outside the tree has its
        // mode changed.
        if (::lstat(entry.path().c_str(), &child) == 0 && S_ISDIR(child.st_mode)) folders.push_back(entry.path());
      }
    }
  }
  fs::remove_all(root, code);
}

OwnedFolder open_new_set() { return OwnedFolder(store_root(), "policy_set_"); }

std::size_t sweep_unfinished_sets() {
  std::lock_guard turn(staging_turn());
  std::size_t removed = 0;
  std::error_code code;
  fs::directory_iterator sets(store_root(), code);
  if (code) return 0;
  // Candidates for removal are gathered first, so nothing is deleted while the store is being
  // iterated.
  std::vector<fs::path> unfinished;
  for (const fs::directory_entry& set : sets) {
    if (set.is_symlink(code) || !set.is_directory(code)) continue;
    // The manifest is written last: a set without one is being staged, or its staging died.
    if (!fs::is_regular_file(fs::symlink_status(set.path() / kManifestName, code))) unfinished.push_back(set.path());
  }
  for (const fs::path& set : unfinished) {
    // A staging in progress, in this process or another, holds its set's mark; it makes the mark
    // before it puts anything in the set.
    if (!folder_left_behind(set, UnmarkedFolder::at_once)) continue;
    remove_frozen(set);
    // remove_frozen() does not report failure, so a set is counted only if it is really gone.
    removed += !fs::exists(fs::symlink_status(set, code));
  }
  return removed;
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
  // The checks down to the baseline count run before the lock and before any folder is made, so a
  // bad request leaves the store untouched.
  check_count(request);

  std::optional<scope::ConversationWorkspaceScope> workspace_scope = scope::get(database, request.session_ref);
  if (!workspace_scope) throw Error("session " + request.session_ref + " has no workspace scope");
  const fs::path workspace = scope::canonical_directory(workspace_scope->workspace);

  std::set<std::string> labels;
  std::size_t baselines = 0;
  for (const EvalCandidateSource& candidate : request.candidates) {
    // Labels are compared trimmed, so "a" and " a " clash; the manifest stores the trimmed form as
    // well.
    const std::string label(trim(candidate.label));
    if (label.empty()) throw Error("candidate labels must not be empty");
    if (!labels.insert(label).second) throw Error("candidate labels must be unique inside a set");
    if (candidate.baseline.value_or(false)) ++baselines;
  }
  if (baselines > 1) throw Error("a candidate set may designate at most one baseline");

  std::lock_guard turn(staging_turn());
  CopyBudget budget{limits};
  // The store is measured before the new set folder exists. Otherwise its entries would count both
  // as part of the store and as part of the set.
  measure(store_root(), budget);
  // The set carries its writer's mark until its manifest is written, so that a sweep, from this
  // process or another, passes over it while it is staged.
  std::optional<OwnedFolder> owned;
  try {
    owned.emplace(open_new_set());
  } catch (const Error& failure) {
    throw Error("create candidate store").caused_by(failure);
  }
  const fs::path set_folder = owned->path();
  const std::string set_id = set_folder.filename().string();
  const fs::path artifacts = set_folder / "artifacts";
  try {
    create_folders(artifacts);
  } catch (const Error& failure) {
    remove_frozen(set_folder);
    throw Error("create candidate store").caused_by(failure);
  }

  try {
    json candidates = json::array();
    json baseline_id = nullptr;
    for (const EvalCandidateSource& candidate : request.candidates) {
      const fs::path source = resolve_in_workspace(workspace, candidate.path);
      const fs::path pending = artifacts / ("pending_" + uuid_v4_simple());
      // The per-candidate count starts again while the set's totals keep growing: after candidates
      // of 30 and 50 bytes, candidate_bytes is 50 and set_bytes is 80.
      budget.candidate_bytes = 0;
      try {
        copy_tree(workspace, source, pending, budget);
      } catch (const Error& failure) {
        // A limit, the quota or a refused file is the set's own answer, not a failed copy.
        if (error_is<StagingRefusal>(failure)) throw;
        throw Error("stage candidate " + candidate.label).caused_by(failure);
      }
      // The digest is taken from the copy, not the workspace, so it describes the stored bytes
      // even if the source changes meanwhile.
      const std::string digest = digest_tree(pending);
      seal(pending, digest, set_folder);
      const std::string hex = digest.substr(kSha256Prefix.size());
      // Each candidate gets its own id even when two have identical content; those two then share
      // one digest and one artifact.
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
      // Writing this file turns the folder into a finished set, so it comes after all candidates
      // are sealed. The mark is released only after that, leaving no moment when a sweep could
      // take the set for an abandoned one.
      write_file_atomic(set_folder / kManifestName, orvex::json::dump_pretty(manifest));
    } catch (const Error& failure) {
      throw Error("write candidate set manifest").caused_by(failure);
    }
    owned->finish();
    return manifest;
  } catch (...) {
    // A set that did not finish is removed whole: its copies serve nobody.
    remove_frozen(set_folder);
    // The original exception is passed on unchanged, so a caller can still recognise a
    // StagingRefusal.
    throw;
  }
}

}  // namespace orvex::optimizers::eval_candidates
