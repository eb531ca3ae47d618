// Staging of evaluation candidates over a real workspace scope: the manifest, the frozen
// content-addressed copies, the tree digest, the refusals in their order, and the page command
// and loopback route that reach it.
#include "optimizers/eval_candidates/eval_candidates.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/digest.h"
#include "core/json.h"
#include "ipc/route_table.h"
#include "optimizers/commands.h"
#include "optimizers/eval_recipes/eval_recipes.h"
#include "optimizers/routes.h"
#include "optimizers/runs_fixture.h"
#include "scope/operations.h"
#include "session/session_service.h"
#include "support/command_harness.h"
#include "support/files.h"
#include "support/route_harness.h"

namespace orvex::optimizers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace eval_candidates;

// Gives the owner write permission back below `root`, so the temporary folder can go.
void thaw(const fs::path& root) {
  std::error_code code;
  if (!fs::exists(root, code)) return;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, code);
  for (auto it = fs::recursive_directory_iterator(root, code); it != fs::recursive_directory_iterator(); ++it) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, code);
  }
}

EvalCandidateSource source(std::string label, std::string path, bool baseline = false) {
  EvalCandidateSource s;
  s.label = std::move(label);
  s.path = std::move(path);
  if (baseline) s.baseline = true;
  return s;
}

class EvalCandidatesTest : public RunsTest {
 protected:
  EvalCandidatesTest() {
    fs::create_directories(workspace_ / "a" / "nested");
    test::spit(workspace_ / "a" / "policy.py", "class Policy: pass\n");
    test::spit(workspace_ / "a" / "nested" / "weights.txt", "1 2 3\n");
    fs::create_directories(workspace_ / "b" / "nested");
    test::spit(workspace_ / "b" / "policy.py", "class Policy: pass\n");
    test::spit(workspace_ / "b" / "nested" / "weights.txt", "1 2 3\n");
    test::spit(workspace_ / "single.py", "print('x')\n");
    session::SessionCreate conversation;
    conversation.id = "s1";
    conversation.title = "Candidates";
    sessions_->create_or_update(conversation);
    scope::provision(storage_.database, "s1", workspace_.string());
  }
  ~EvalCandidatesTest() override { thaw(eval_recipes::eval_home()); }

  EvalStageCandidatesRequest request(std::vector<EvalCandidateSource> candidates, std::string session = "s1") {
    return EvalStageCandidatesRequest{std::move(session), std::move(candidates)};
  }
  std::string refusal(const EvalStageCandidatesRequest& r, const StagingLimits& limits = {}) {
    try {
      stage(storage_.database, r, limits);
    } catch (const Error& e) {
      return e.message();
    }
    return "staged";
  }

  fs::path workspace_ = roots_.root() / "workspace";
  std::shared_ptr<session::SessionService> sessions_ = std::make_shared<session::SessionService>(storage_.database);
};

TEST_F(EvalCandidatesTest, StagingFreezesContentAddressedCopiesAndWritesTheManifest) {
  // A link inside a candidate is neither copied nor digested, so "a" still equals "b".
  fs::create_symlink(workspace_ / "single.py", workspace_ / "a" / "link.py");
  const json manifest = stage(storage_.database, request({source("base", "a", true), source(" twin ", "b"),
                                                          source("single", "./single.py")}));

  EXPECT_EQ(manifest["schema_version"], "optimizer.policy-candidate-set.v1");
  const std::string id = manifest["id"];
  EXPECT_TRUE(id.starts_with("policy_set_"));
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
  EXPECT_EQ(test::names_in(set_folder / "artifacts").size(), 2u);

  // A single file is digested as a tree holding that file under its own name.
  const std::string single = sha256_hex(std::string("single.py") + '\0' + sha256("print('x')\n"));
  EXPECT_EQ(manifest["candidates"][2]["artifact"],
            json({{"digest", "sha256:" + single}, {"uri", "local-artifact://sha256/" + single}}));

  const std::string hex = std::string(base["artifact"]["digest"]).substr(7);
  const fs::path copy = set_folder / "artifacts" / hex;
  EXPECT_EQ(test::names_in(copy), (std::vector<std::string>{"nested", "policy.py"}));
  EXPECT_EQ(test::mode_of(copy), 0555u);
  EXPECT_EQ(test::mode_of(copy / "nested"), 0555u);
  EXPECT_EQ(test::mode_of(copy / "policy.py"), 0444u);
  EXPECT_EQ(test::mode_of(copy / "nested" / "weights.txt"), 0444u);
  if (geteuid() != 0) {
    EXPECT_LT(::open((copy / "policy.py").c_str(), O_WRONLY), 0);
    EXPECT_LT(::open((copy / "new.txt").c_str(), O_WRONLY | O_CREAT, 0644), 0);
  }

  // The file on disk is the answer, and the set is found by its id.
  EXPECT_EQ(test::slurp(manifest_path(id)), orvex::json::dump_pretty(manifest));
  EXPECT_EQ(load(id), manifest);
}

TEST_F(EvalCandidatesTest, TheDigestFollowsNamesAndContentsOnly) {
  const fs::path tree = roots_.root() / "tree";
  fs::create_directories(tree / "sub");
  test::spit(tree / "sub" / "x.txt", "x");
  test::spit(tree / "y.txt", "y");
  const std::string before = digest_tree(tree);
  const std::string expected = sha256_hex(std::string("sub/x.txt") + '\0' + sha256("x") + "y.txt" + '\0' + sha256("y"));
  EXPECT_EQ(before, "sha256:" + expected);

  fs::permissions(tree / "y.txt", fs::perms::owner_read);
  EXPECT_EQ(digest_tree(tree), before);
  fs::rename(tree / "y.txt", tree / "z.txt");
  EXPECT_NE(digest_tree(tree), before);

  const fs::path empty = roots_.root() / "empty";
  fs::create_directories(empty / "one" / "two");
  EXPECT_EQ(digest_tree(empty), "sha256:" + sha256_hex(""));
}

TEST_F(EvalCandidatesTest, RefusalsComeInTheirOrder) {
  fs::create_symlink(roots_.root(), workspace_ / "out");
  std::vector<EvalCandidateSource> seventeen(17, source("x", "a"));
  StagingLimits tiny;
  tiny.candidate_bytes = 10;
  StagingLimits few_files;
  few_files.set_files = 2;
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

  for (std::string id : {"", "a/b", "a.b", "../x"}) {
    try {
      manifest_path(id);
      ADD_FAILURE() << id;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "invalid candidate set id") << id;
    }
  }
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

TEST_F(EvalCandidatesTest, PageCommandAndLoopbackRouteStageForAnExistingSession) {
  test::RouteHarness routes;
  routes.shared->put(std::make_shared<OptimizerService>(service_));
  routes.shared->put(sessions_);
  register_routes(routes.table);
  const json body{{"sessionRef", "s1"}, {"candidates", {{{"label", "a"}, {"path", "a"}, {"baseline", true}}}}};
  const json reply = routes.ok("POST", "/v1/optimizers/eval/candidates", body);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply["candidateSet"]["baseline_id"], reply["candidateSet"]["candidates"][0]["id"]);
  EXPECT_EQ(load(std::string(reply["candidateSet"]["id"])), reply["candidateSet"]);

  EXPECT_EQ(routes.refused("POST", "/v1/optimizers/eval/candidates",
                           json{{"sessionRef", "ghost"}, {"candidates", {{{"label", "a"}, {"path", "a"}}}}}),
            "session `ghost` does not exist");
  EXPECT_EQ(routes.refused("POST", "/v1/optimizers/eval/candidates", json{{"sessionRef", "ghost"}, {"candidates", json::array()}}),
            "a candidate set needs at least one candidate");
  EXPECT_EQ(routes.refused("POST", "/v1/optimizers/eval/candidates", json{{"sessionRef", "s1"}}),
            "missing field `candidates`");

  test::CommandHarness commands(register_commands);
  commands.shared().put(std::make_shared<OptimizerService>(service_));
  const test::PageAnswer answer = commands.call("optimizers_stage_eval_candidates", json{{"request", body}}.dump());
  ASSERT_TRUE(answer.ok) << answer.body;
  EXPECT_EQ(commands.mismatches("optimizers_stage_eval_candidates", answer), std::vector<std::string>{});
  EXPECT_TRUE(std::string(answer.value["id"]).starts_with("policy_set_"));
  EXPECT_NE(answer.value["id"], reply["candidateSet"]["id"]);
}

}  // namespace
}  // namespace orvex::optimizers
