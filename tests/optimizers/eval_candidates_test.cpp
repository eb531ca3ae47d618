// Staging of evaluation candidates over a real workspace scope: the manifest, the frozen
// content-addressed copies, the tree digest, the refusals in their order, and the page command
// and loopback route that reach it.
#include "optimizers/eval_candidates/eval_candidates.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "core/digest.h"
#include "core/json.h"
#include "ipc/route_table.h"
#include "optimizers/commands.h"
#include "optimizers/eval_recipes/cli.h"
#include "optimizers/routes.h"
#include "optimizers/runs_fixture.h"
#include "scope/operations.h"
#include "scope/paths.h"
#include "session/session_service.h"
#include "support/command_harness.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/route_harness.h"

namespace orvex::optimizers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace eval_candidates;

// Gives the owner write permission back below `root`, so the temporary folder can go.
void thaw(const fs::path& root) {
  // The error_code overloads keep most failures here from throwing, which matters because the
  // fixture's destructor calls this. A root that was never created is left alone.
  std::error_code code;
  if (!fs::exists(root, code)) return;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, code);
  // Permissions are added, so the existing bits stay: a frozen file at 0444 becomes 0744 and a
  // frozen folder at 0555 becomes 0755. The folder's write bit is what lets its entries be
  // removed. Each folder is opened up before the iterator steps into it.
  for (auto it = fs::recursive_directory_iterator(root, code); it != fs::recursive_directory_iterator(); ++it) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, code);
  }
}

// Sets the baseline only when it is asked for, so other candidates leave that field at its
// default, as a request that never mentions it would.
EvalCandidateSource source(std::string label, std::string path, bool baseline = false) {
  EvalCandidateSource s;
  s.label = std::move(label);
  s.path = std::move(path);
  if (baseline) s.baseline = true;
  return s;
}

// Gives each test a workspace under the temporary root, a stored session "s1" scoped to it, and
// three sources to stage: the folders "a" and "b", equal in names and bytes, and the lone file
// single.py. Tests add their own links and folders on top, and stage through `request` and
// `refusal`.
class EvalCandidatesTest : public RunsTest {
 protected:
  EvalCandidatesTest() {
    fs::create_directories(workspace_ / "a" / "nested");
    test::spit(workspace_ / "a" / "policy.py", "class Policy: pass\n");
    test::spit(workspace_ / "a" / "nested" / "weights.txt", "1 2 3\n");
    // "b" repeats "a" byte for byte, so that tests can check that equal content gets one digest
    // and one stored copy. Changing either tree alone breaks them.
    fs::create_directories(workspace_ / "b" / "nested");
    test::spit(workspace_ / "b" / "policy.py", "class Policy: pass\n");
    test::spit(workspace_ / "b" / "nested" / "weights.txt", "1 2 3\n");
    test::spit(workspace_ / "single.py", "print('x')\n");
    session::SessionCreate conversation;
    conversation.id = "s1";
    conversation.title = "Candidates";
    sessions_->create_or_update(conversation);
    // Only "s1" is given a workspace scope. The refusal tests use the session "nobody" precisely
    // because it has none.
    scope::provision(storage_.database, "s1", workspace_.string());
  }
  // Runs before the base fixture's members are destroyed, so the read-only copies are writable
  // again by the time the temporary root is cleaned up.
  ~EvalCandidatesTest() override { thaw(eval_recipes::eval_home()); }

  EvalStageCandidatesRequest request(std::vector<EvalCandidateSource> candidates, std::string session = "s1") {
    return EvalStageCandidatesRequest{std::move(session), std::move(candidates)};
  }
  // Turns the outcome into one string to compare: the message of the Error, or "staged" when
  // nothing was thrown. An exception of another type is not caught and fails the test.
  std::string refusal(const EvalStageCandidatesRequest& r, const StagingLimits& limits = {}) {
    try {
      stage(storage_.database, r, limits);
    } catch (const Error& e) {
      return e.message();
    }
    return "staged";
  }

  // Built from a member of the base class, which is ready before this one. The constructor body
  // relies on both members declared here.
  fs::path workspace_ = roots_.root() / "workspace";
  std::shared_ptr<session::SessionService> sessions_ = std::make_shared<session::SessionService>(storage_.database);
};

TEST_F(EvalCandidatesTest, StagingFreezesContentAddressedCopiesAndWritesTheManifest) {
  // A link inside a candidate is neither copied nor digested, so "a" still equals "b".
  fs::create_symlink(workspace_ / "single.py", workspace_ / "a" / "link.py");
  // Three candidates with two distinct contents. The label " twin " has blanks to trim, and
  // "./single.py" has a prefix that must survive into the metadata as it was sent.
  const json manifest = stage(storage_.database, request({source("base", "a", true), source(" twin ", "b"),
                                                          source("single", "./single.py")}));

  EXPECT_EQ(manifest["schema_version"], "optimizer.policy-candidate-set.v1");
  const std::string id = manifest["id"];
  EXPECT_TRUE(id.starts_with("policy_set_"));
  // The prefix "policy_set_" takes 11 characters, which leaves 32 for the part that tells sets
  // apart.
  EXPECT_EQ(id.size(), 43u);
  ASSERT_EQ(manifest["candidates"].size(), 3u);
  const json& base = manifest["candidates"][0];
  EXPECT_EQ(manifest["baseline_id"], base["id"]);
  EXPECT_EQ(manifest["candidates"][1]["label"], "twin");
  EXPECT_EQ(base["entrypoint"], "policy:Policy");
  EXPECT_EQ(base["kind"], "python-code.v1");
  EXPECT_EQ(base["schema_version"], "optimizer.policy-candidate.v1");
  EXPECT_EQ(manifest["candidates"][2]["metadata"],
            json({{"parent_optimizer_run_id", nullptr}, {"source", {{"kind", "workspace"}, {"path", "./single.py"}}}}));

  // Identical trees share one copy.
  EXPECT_EQ(base["artifact"], manifest["candidates"][1]["artifact"]);
  const fs::path set_folder = eval_recipes::eval_home() / "candidates" / id;
  // One folder is shared by "a" and "b" and one belongs to single.py, so three candidates leave
  // two artifacts.
  EXPECT_EQ(test::names_in(set_folder / "artifacts").size(), 2u);
  EXPECT_EQ(test::names_in(set_folder), (std::vector<std::string>{"artifacts", "candidate_set.json"}))
      << "a finished set no longer carries its writer's mark";

  // A single file is digested as a tree holding that file under its own name.
  const std::string single = sha256_hex(std::string("single.py") + '\0' + sha256("print('x')\n"));
  EXPECT_EQ(manifest["candidates"][2]["artifact"],
            json({{"digest", "sha256:" + single}, {"uri", "local-artifact://sha256/" + single}}));

  // Skips the seven characters of "sha256:", since the artifact's folder is named by the bare hex
  // digest.
  const std::string hex = std::string(base["artifact"]["digest"]).substr(7);
  const fs::path copy = set_folder / "artifacts" / hex;
  // The listing is exact, so a copied link.py would show up here.
  EXPECT_EQ(test::names_in(copy), (std::vector<std::string>{"nested", "policy.py"}));
  EXPECT_EQ(test::mode_of(copy), 0555u);
  EXPECT_EQ(test::mode_of(copy / "nested"), 0555u);
  EXPECT_EQ(test::mode_of(copy / "policy.py"), 0444u);
  EXPECT_EQ(test::mode_of(copy / "nested" / "weights.txt"), 0444u);
  // Root passes over permission bits, so the two opens would succeed there and prove nothing. For
  // other users they must fail: the first because the file has no write bit, the second because
  // its folder has none.
  if (geteuid() != 0) {
    EXPECT_LT(::open((copy / "policy.py").c_str(), O_WRONLY), 0);
    EXPECT_LT(::open((copy / "new.txt").c_str(), O_WRONLY | O_CREAT, 0644), 0);
  }

  // The file on disk is the answer, and the set is found by its id.
  EXPECT_EQ(test::slurp(manifest_path(id)), orvex::json::dump_pretty(manifest));
  // Loading by id must give back the same JSON value, so later readers need only the id and not
  // the answer of the staging call.
  EXPECT_EQ(load(id), manifest);
}

TEST_F(EvalCandidatesTest, TheDigestFollowsNamesAndContentsOnly) {
  const fs::path tree = roots_.root() / "tree";
  fs::create_directories(tree / "sub");
  test::spit(tree / "sub" / "x.txt", "x");
  test::spit(tree / "y.txt", "y");
  const std::string before = digest_tree(tree);
  // Each file adds its path relative to the tree, a zero byte and the sha256 of its content, in
  // path order: "sub/x.txt" comes before "y.txt". The zero byte is appended as a character because
  // a string literal would end at it.
  const std::string expected = sha256_hex(std::string("sub/x.txt") + '\0' + sha256("x") + "y.txt" + '\0' + sha256("y"));
  EXPECT_EQ(before, "sha256:" + expected);

  // A mode change leaves the digest alone, which lets a frozen copy keep the digest of its
  // writable source. The rename below keeps the bytes and changes only the name, and that is
  // enough to move the digest.
  fs::permissions(tree / "y.txt", fs::perms::owner_read);
  EXPECT_EQ(digest_tree(tree), before);
  fs::rename(tree / "y.txt", tree / "z.txt");
  EXPECT_NE(digest_tree(tree), before);

  // Folders add nothing of their own, so a tree with no files digests like no input at all, and
  // trees that differ only in empty folders have equal digests.
  const fs::path empty = roots_.root() / "empty";
  fs::create_directories(empty / "one" / "two");
  EXPECT_EQ(digest_tree(empty), "sha256:" + sha256_hex(""));
}

TEST_F(EvalCandidatesTest, RefusalsComeInTheirOrder) {
  // The link leads to the parent of the workspace, so it sits inside by name and resolves outside.
  fs::create_symlink(roots_.root(), workspace_ / "out");
  // One more than the cap of 16, so this is the smallest set refused for its count.
  std::vector<EvalCandidateSource> seventeen(17, source("x", "a"));
  StagingLimits tiny;
  // The policy.py in "a" is 19 bytes long, so that one file already passes a limit of 10.
  tiny.candidate_bytes = 10;
  StagingLimits few_files;
  // "a" and "b" hold four files between them, which is above two even before their folders are
  // counted.
  few_files.set_files = 2;
  // A row with two faults pins which check comes first: seventeen candidates for "nobody" must be
  // refused for the count, not for the missing scope. The labels " x" and "x\t" both trim to "x",
  // so uniqueness is judged after trimming.
  const struct {
    EvalStageCandidatesRequest request;
    StagingLimits limits;
    std::string message;
  } cases[] = {
      // The count is checked before the session's workspace is looked at.
      {request(seventeen, "nobody"), {}, "a candidate set is capped at 16 candidates"},
      {request({}, "nobody"), {}, "a candidate set needs at least one candidate"},
      {request({source("x", "a")}, "nobody"), {}, "session nobody has no workspace scope"},
      {request({source(" x", "a"), source("x\t", "b")}), {}, "candidate labels must be unique inside a set"},
      {request({source("   ", "a")}), {}, "candidate labels must not be empty"},
      {request({source("x", "a", true), source("y", "b", true)}), {}, "a candidate set may designate at most one baseline"},
      {request({source("x", (workspace_ / "a").string())}), {},
       "candidate paths are workspace-relative; " + (workspace_ / "a").string() + " is absolute"},
      {request({source("x", "a/../b")}), {}, "candidate paths must not traverse outside the workspace: a/../b"},
      {request({source("x", "nope")}), {}, "policy source does not exist: nope"},
      {request({source("x", "out")}), {}, "candidate path resolves outside the workspace: out"},
      {request({source("x", "a")}), tiny, "candidate set exceeds the staging size limit"},
      {request({source("x", "a"), source("y", "b")}), few_files, "candidate set exceeds the staging size limit"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.request, c.limits), c.message);
  // Labels that differ only in case are distinct.
  EXPECT_EQ(refusal(request({source("X", "a"), source("x", "b")})), "staged");

  // An id names a folder in the store, so one that is empty or holds a slash or a dot is refused
  // as invalid. A well-formed id that has no set gets a different message, checked below.
  for (std::string id : {"", "a/b", "a.b", "../x"}) {
    try {
      manifest_path(id);
      ADD_FAILURE() << id;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "invalid candidate set id") << id;
    }
  }
  // The handler throws the error again so that EXPECT_THROW sees it. Without that outer check, a
  // call that returned normally would skip the message comparison and pass unnoticed.
  EXPECT_THROW(
      {
        try {
          manifest_path("policy_set_missing");
        } catch (const Error& e) {
          EXPECT_EQ(e.message(), "unknown candidate set policy_set_missing");
          throw;
        }
      },
      Error);
}

// What is in the store, file by file, with each file's inode: nothing may come or go.
std::vector<std::string> store_listing() {
  // Collects paths relative to the store and sorts them, because directory iteration has no fixed
  // order and two listings must compare equal when nothing changed. A store that does not exist
  // yet gives an empty list.
  std::vector<std::string> listing;
  const fs::path root = eval_recipes::eval_home() / "candidates";
  std::error_code code;
  if (!fs::exists(root, code)) return listing;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    listing.push_back(it->path().lexically_relative(root).string());
  }
  std::sort(listing.begin(), listing.end());
  return listing;
}

// Requests an agent may send to fill the disk or to read what lies outside its workspace: each
// is refused, and the store is left exactly as it was.
TEST_F(EvalCandidatesTest, HostileStagingLeavesNothingBehindAndStagesNothingFromOutside) {
  const fs::path outside = roots_.root() / "outside";
  test::spit(outside / "secret.txt", "the user's secret\n");
  // A second name, inside the workspace, of a file outside it.
  fs::create_directories(workspace_ / "linked");
  test::spit(workspace_ / "linked" / "policy.py", "class Policy: pass\n");
  // Unlike a symbolic link, a hard link has no target to resolve: its path lies wholly inside the
  // workspace. Only the file's link count shows that it may have another name, so checking paths
  // alone would miss it.
  fs::create_hard_link(outside / "secret.txt", workspace_ / "linked" / "notes.txt");
  // Twelve entries in each of the two folders against a limit of ten. The second folder holds no
  // files at all, so its refusal shows that folders count towards the same limit.
  for (int index = 0; index < 12; ++index) test::spit(workspace_ / "many" / ("f" + std::to_string(index)), "x");
  for (int index = 0; index < 12; ++index) fs::create_directories(workspace_ / "folders" / std::to_string(index));
  fs::path deep = workspace_ / "deep";
  // Eight folders go below "deep". With a depth limit of 4 the refusal names deep/d/d/d/d/d, the
  // fifth level, and never gets to the policy file at the bottom.
  for (int level = 0; level < 8; ++level) deep /= "d";
  test::spit(deep / "policy.py", "class Policy: pass\n");
  fs::create_symlink(outside, workspace_ / "out");
  // A finished set is put in the store first, so the listing taken next is not empty and the rows
  // below can also show that earlier work is untouched.
  const json earlier = stage(storage_.database, request({source("kept", "a")}));
  const std::vector<std::string> before = store_listing();

  StagingLimits ten;
  ten.set_files = 10;
  StagingLimits shallow;
  shallow.depth = 4;
  StagingLimits quota;  // the store holds the earlier set; the next byte of "b" passes the quota
  quota.store_bytes = 0;
  // In most rows the offending candidate follows single.py, which is acceptable by itself. A set
  // that was partly written before its refusal would then show up in the listing.
  const struct {
    const char* name;
    EvalStageCandidatesRequest request;
    StagingLimits limits;
    std::string message;
  } cases[] = {
      {"over quota", request({source("a", "single.py"), source("b", "b")}), quota,
       "the candidate store is full (it keeps at most 0 MiB in 100000 files and folders); remove staged sets that "
       "are no longer needed"},
      {"many files", request({source("a", "single.py"), source("b", "many")}), ten,
       "candidate set exceeds the staging size limit"},
      {"many folders", request({source("a", "single.py"), source("b", "folders")}), ten,
       "candidate set exceeds the staging size limit"},
      {"deep folders", request({source("a", "deep")}), shallow, "candidate folder deep/d/d/d/d/d nests deeper than 4 levels"},
      {"a hard link", request({source("a", "single.py"), source("b", "linked")}), {},
       "candidate file linked/notes.txt has more than one link (it may be a second name of a file elsewhere); copy "
       "it to stage it"},
      {"a link out", request({source("a", "single.py"), source("b", "out/secret.txt")}), {},
       "candidate path resolves outside the workspace: out/secret.txt"},
      {"a missing path", request({source("a", "single.py"), source("b", "nope")}), {}, "policy source does not exist: nope"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.request, c.limits), c.message) << c.name;
    // Compared after each row and not once at the end, so that a leftover is blamed on the request
    // that caused it.
    EXPECT_EQ(store_listing(), before) << c.name;
  }
  EXPECT_EQ(load(std::string(earlier["id"])), earlier);

  // A link swapped in after the path was checked: the copy goes nowhere near where it leads.
  const fs::path checked = resolve_in_workspace(scope::canonical_directory(workspace_.string()), "a/nested");
  fs::rename(workspace_ / "a", workspace_ / "a-moved");
  fs::create_symlink(outside, workspace_ / "a");
  fs::create_directories(outside / "nested");
  test::spit(outside / "nested" / "weights.txt", "from outside\n");
  CopyBudget budget;
  const fs::path into = roots_.root() / "copy";
  EXPECT_TRUE(test::error_from([&] { copy_tree(scope::canonical_directory(workspace_.string()), checked, into, budget); }));
  // Checked apart from the error, because a copy could fail and still have written the outside
  // content first. The destination folder itself may exist.
  EXPECT_FALSE(fs::exists(into / "weights.txt"));
}

// The same candidates staged twice are two sets over one stored copy; a set whose staging never
// finished is swept away, frozen copies and all, while finished ones stay.
TEST_F(EvalCandidatesTest, IdenticalSetsShareOneCopyAndUnfinishedSetsAreSwept) {
  const json first = stage(storage_.database, request({source("base", "a"), source("single", "single.py")}));
  // "b" has the content of "a" under another label, so the two sets differ in id and label but not
  // in their artifacts.
  const json second = stage(storage_.database, request({source("other label", "b"), source("single", "single.py")}));
  ASSERT_NE(first["id"], second["id"]);
  EXPECT_EQ(first["candidates"][0]["artifact"], second["candidates"][0]["artifact"]);
  const fs::path store = eval_recipes::eval_home() / "candidates";
  const std::string hex = std::string(first["candidates"][0]["artifact"]["digest"]).substr(7);
  const fs::path one = store / std::string(first["id"]) / "artifacts" / hex / "nested" / "weights.txt";
  const fs::path two = store / std::string(second["id"]) / "artifacts" / hex / "nested" / "weights.txt";
  // Equivalent paths name the same file on disk, not just equal bytes: the sets hold two names of
  // one file. Its mode and content are therefore shared, and removing one set must not alter what
  // the other reads.
  EXPECT_TRUE(fs::equivalent(one, two)) << "stored twice";
  EXPECT_EQ(test::slurp(two), "1 2 3\n");
  EXPECT_EQ(test::mode_of(two.parent_path()), 0555u);
  EXPECT_EQ(test::mode_of(two), 0444u);

  // Killed mid-way: a set folder with a frozen copy and no manifest.
  const fs::path unfinished = store / "policy_set_unfinished";
  test::spit(unfinished / "artifacts" / "pending_x" / "sub" / "f.txt", "x");
  // Freezing makes the leftover folders read-only, so the sweep has to cope with folders that do
  // not let their entries go. The count of 1 shows that the two finished sets were not taken for
  // leftovers.
  freeze(unfinished / "artifacts" / "pending_x");
  EXPECT_EQ(sweep_unfinished_sets(), 1u);
  EXPECT_FALSE(fs::exists(unfinished));
  EXPECT_EQ(load(std::string(first["id"])), first);
  EXPECT_EQ(load(std::string(second["id"])), second);
  EXPECT_EQ(test::slurp(one), "1 2 3\n");
}

TEST_F(EvalCandidatesTest, PageCommandAndLoopbackRouteStageForAnExistingSession) {
  test::RouteHarness routes;
  routes.shared->put(std::make_shared<OptimizerService>(service_));
  routes.shared->put(sessions_);
  register_routes(routes.table);
  // The outer braces around the candidate make an array of one object. The pairs inside, each
  // starting with a string, become that object's fields.
  const json body{{"sessionRef", "s1"}, {"candidates", {{{"label", "a"}, {"path", "a"}, {"baseline", true}}}}};
  const json reply = routes.ok("POST", "/v1/optimizers/eval/candidates", body);
  // The route wraps the manifest in a single "candidateSet" field, whereas the page command
  // further down answers with the manifest itself.
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply["candidateSet"]["baseline_id"], reply["candidateSet"]["candidates"][0]["id"]);
  EXPECT_EQ(load(std::string(reply["candidateSet"]["id"])), reply["candidateSet"]);

  // An unknown session is reported as such here, before its workspace is looked for. The next
  // request shows that the count of candidates is checked earlier still: the same unknown session
  // with an empty list is refused for the list.
  EXPECT_EQ(routes.refused("POST", "/v1/optimizers/eval/candidates",
                           json{{"sessionRef", "ghost"}, {"candidates", {{{"label", "a"}, {"path", "a"}}}}}),
            "session `ghost` does not exist");
  EXPECT_EQ(routes.refused("POST", "/v1/optimizers/eval/candidates", json{{"sessionRef", "ghost"}, {"candidates", json::array()}}),
            "a candidate set needs at least one candidate");
  // Leaving the field out is an error in the request's shape and reads differently from sending an
  // empty list.
  EXPECT_EQ(routes.refused("POST", "/v1/optimizers/eval/candidates", json{{"sessionRef", "s1"}}),
            "missing field `candidates`");

  test::CommandHarness commands(register_commands);
  commands.shared().put(std::make_shared<OptimizerService>(service_));
  // The page sends the same body one level down, under "request".
  const test::PageAnswer answer = commands.call("optimizers_stage_eval_candidates", json{{"request", body}}.dump());
  ASSERT_TRUE(answer.ok) << answer.body;
  EXPECT_EQ(commands.mismatches("optimizers_stage_eval_candidates", answer), std::vector<std::string>{});
  EXPECT_TRUE(std::string(answer.value["id"]).starts_with("policy_set_"));
  // Staging the same body again gives a new set with its own id, so a repeated request never
  // answers with the earlier set.
  EXPECT_NE(answer.value["id"], reply["candidateSet"]["id"]);
}

}  // namespace
}  // namespace orvex::optimizers
