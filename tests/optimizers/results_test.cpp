// What a finished run produced (the result document, built once from the run directory's files
// under a family's run root and kept in the run), the catalogs and recipe starts through the
// recipe families, and refresh of a local run.
#include <filesystem>

#include "optimizers/runs_fixture.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace orvex::optimizers {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Fixture for the tests below: its one recipe family names runs_ as the run root, so files under
// runs_ may be read while those under elsewhere_ lie outside every root. A test that needs other
// hooks calls use_recipe_families itself.
class ResultsTest : public RunsTest {
 protected:
  ResultsTest() {
    RecipeFamily family;
    family.name = "test";
    // The path is looked up when the service asks for roots, not here. The lambda holds `this`, so
    // it may only be called while the fixture is alive.
    family.run_roots = [this] { return std::vector<fs::path>{runs_.path()}; };
    service_.use_recipe_families({family});
  }

  // A run whose summary names `directory` as its run directory.
  OptimizerRunRecord run_at(const std::string& id, const fs::path& directory, const std::string& status) {
    // plain supplies the base record. Its status and whole summary are then replaced before
    // persisting, so the summary starts without an optimizerResult and the first get_result has to
    // build one.
    OptimizerRunRecord run = plain(id);
    run.status = status;
    run.summary = json{{"runDirectory", directory.string()}, {"selection", {{"score", 0.5}}}};
    return service_.persist_run(run);
  }

  test::TempDir runs_;
  test::TempDir elsewhere_;
};

TEST_F(ResultsTest, TheResultIsBuiltOnceFromTheRunDirectoryAndKept) {
  const fs::path dir = runs_ / "r1";
  fs::create_directories(dir);
  // The candidate mixes key spellings and nests its prompt two levels down. The result must still
  // yield id c7, parent c2 and prompt "abc", with react_system_prompt surfacing under the plain
  // key `prompt`.
  test::spit(dir / "best_candidate.json",
             R"({"candidate_id": "c7", "parentId": "c2", "lever_bundle": {"values": {"react_system_prompt": "abc"}}})");
  // The manifest lists no files, yet it becomes an artifact reference itself, which is why two
  // references are expected below.
  test::spit(dir / "result_manifest.json", R"({"files": []})");
  run_at("r1", dir, "completed");

  const json result = service_.get_result("r1");
  EXPECT_EQ(result["schemaVersion"], "optimizer_result.v1");
  EXPECT_EQ(result["status"], "completed");
  EXPECT_EQ(result["completionReceiptId"], "optimizer_completion_r1");
  // The summary holds only a selection, so the held-out measurement appears as an explicit null
  // instead of a missing key.
  EXPECT_EQ(result["metrics"], json({{"selection", {{"score", 0.5}}}, {"heldoutMeasurement", nullptr}}));
  // SHA-256 of "abc".
  EXPECT_EQ(result["selectedCandidate"],
            json({{"id", "c7"},
                  {"parentId", "c2"},
                  {"materializedValues", {{"prompt", "abc"}}},
                  {"materializedDigest", "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                  {"frontierMember", true}}));
  // Must stop the test on a mismatch: indexing a const json array past its end is undefined
  // behaviour.
  ASSERT_EQ(result["artifactRefs"].size(), 2u);
  EXPECT_EQ(result["artifactRefs"][0]["role"], "best_candidate");
  EXPECT_EQ(result["artifactRefs"][1]["role"], "result_manifest");
  // Blobs are filed under the first two characters of their id, so an id starting "ab" lives in
  // blobs/ab/ under its full name.
  const std::string blob = result["artifactRefs"][0]["id"];
  EXPECT_TRUE(fs::exists(storage_.content_store_root / "blobs" / blob.substr(0, 2) / blob));

  // Stored in the summary and served from there, even once the run and its files moved on.
  EXPECT_EQ(service_.get_run("r1").summary["optimizerResult"], result);
  // Read afresh so the summary written back carries the stored result. A rebuild after these
  // changes would report "failed" and find no candidate file, so equality shows that the stored
  // document was served.
  OptimizerRunRecord later = service_.get_run("r1");
  later.status = "failed";
  service_.persist_run(later);
  fs::remove_all(dir);
  EXPECT_EQ(service_.get_result("r1"), result);
}

TEST_F(ResultsTest, StoringTheResultKeepsAnAppendMadeMeanwhile) {
  fs::create_directories(runs_ / "busy");
  run_at("busy", runs_ / "busy", "running");
  // The run roots are asked for after the run was read: an append lands right then.
  RecipeFamily family;
  // The hook serves as a point of interleaving: get_result already holds its copy of the run when
  // this append moves the stored one to sequence 1 with 4 rollouts.
  family.run_roots = [this] {
    OptimizerEventEnvelope e;
    e.schema_version = "optimizer_event.v1";
    e.event_type = "gepa.rollout";
    e.sequence_number = 1;
    e.occurred_at = "2026-08-09T15:00:00Z";
    e.optimizer_run_id = "busy";
    e.algorithm_id = "gepa";
    e.usage_delta = json{{"rollouts", 4}};
    e.raw = json::object();
    service_.append("busy", {e});
    return std::vector<fs::path>{runs_.path()};
  };
  service_.use_recipe_families({family});
  const json result = service_.get_result("busy");
  // The result describes the run as first read, at cursor 0, while the stored run keeps cursor 1
  // and 4 rollouts. Writing the whole earlier record back would have undone both; only the result
  // may be added.
  EXPECT_EQ(result["finalCursor"], 0);
  const OptimizerRunRecord stored = service_.get_run("busy");
  EXPECT_EQ(stored.cursor_seq, 1u);
  EXPECT_EQ(stored.usage.rollouts, 4u);
  EXPECT_EQ(stored.summary["optimizerResult"], result);
}

// A running run may lack a usable prompt, but a completed one must have it or get_result throws.
// An empty `error` marks a case that should succeed.
TEST_F(ResultsTest, PromptLookupsAndTheirFailures) {
  struct Case {
    std::string best;
    std::string status;
    std::optional<std::string> prompt;  // nullopt: the document has none
    std::string error;
  };
  // In the first case the number 3 at the top level hides "later". In the second,
  // payload.stage2_system wins over a top-level react_system_prompt. Two spaces pass as a prompt
  // while running but count as omitted once completed, and an unparsable file is reported as a
  // missing prompt, not as a parse error.
  const std::vector<Case> cases = {
      // A value found first ends the lookup even when it is not text.
      {R"({"prompt": 3, "values": {"prompt": "later"}})", "running", std::nullopt, ""},
      {R"({"payload": {"stage2_system": "s2"}, "react_system_prompt": "r"})", "running", "s2", ""},
      {R"({"prompt": "  "})", "running", "  ", ""},
      {R"({"prompt": "  "})", "completed", std::nullopt, "completed GEPA result omitted a materialized prompt"},
      {"not json", "completed", std::nullopt, "completed GEPA result omitted a materialized prompt"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.best + " " + c.status);
    // Each case needs its own run and directory, p1 to p5, because a result kept in a run would be
    // served again for the next case.
    const std::string id = "p" + std::to_string(++n);
    fs::create_directories(runs_ / id);
    test::spit(runs_ / id / "best_candidate.json", c.best);
    run_at(id, runs_ / id, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(test::error_message([&] { service_.get_result(id); }), c.error);
      // A failed build must leave nothing in the summary, or later calls would find a result that
      // never passed the check.
      EXPECT_FALSE(service_.get_run(id).summary.contains("optimizerResult"));
      continue;
    }
    const json candidate = service_.get_result(id)["selectedCandidate"];
    if (c.prompt) {
      EXPECT_EQ(candidate["materializedValues"]["prompt"], *c.prompt);
    } else {
      // Without a text prompt the whole materializedValues key is absent, not null or empty.
      EXPECT_FALSE(candidate.contains("materializedValues"));
    }
  }
}

TEST_F(ResultsTest, FilesAreReadOnlyUnderAFamilysRunRoot) {
  const std::string best = R"({"prompt": "outside"})";
  // The file does exist and holds a valid prompt, so the empty artifact list below comes from its
  // location alone. The run is "running", so the unread prompt causes no error.
  test::spit(elsewhere_ / "best_candidate.json", best);
  run_at("out", elsewhere_.path(), "running");
  EXPECT_EQ(service_.get_result("out")["artifactRefs"], json::array());

  // A link inside the root that leads out of it reads nothing either.
  fs::create_directories(runs_ / "linked");
  // The link's own path lies under the root and only its target is outside, so comparing
  // unresolved paths would let it through.
  fs::create_symlink(elsewhere_ / "best_candidate.json", runs_ / "linked" / "best_candidate.json");
  run_at("linked", runs_ / "linked", "running");
  EXPECT_FALSE(service_.get_result("linked")["selectedCandidate"].contains("materializedValues"));
  // And a run directory named through ".." is judged where it leads.
  run_at("dots", runs_ / ".." / elsewhere_.path().filename(), "completed");
  // With status "completed", an unread candidate file shows up as this error.
  EXPECT_EQ(test::error_message([&] { service_.get_result("dots"); }),
            "completed GEPA result omitted a materialized prompt");

  EXPECT_EQ(test::error_message([&] { service_.get_result("nope"); }), "optimizer run not found");
}

TEST_F(ResultsTest, CatalogsAndRecipeStartsGoThroughTheFamilies) {
  // With no families the four algorithm entries are still listed, with eval at index 3 as
  // unavailable, but there are no recipes and no id can be started.
  service_.use_recipe_families({});
  const json algorithms = service_.list_algorithms();
  ASSERT_EQ(algorithms.size(), 4u);
  std::vector<std::string> ids;
  for (const json& entry : algorithms) ids.push_back(entry["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"gepa", "ro-ro", "sft", "eval"}));
  EXPECT_EQ(algorithms[3]["availability"], "unavailable");
  EXPECT_TRUE(service_.list_recipes().empty());
  OptimizerRecipeRunRequest request;
  request.recipe_id = "gepa.banking77.sol.v1";
  EXPECT_EQ(test::error_message([&] { service_.start_recipe(request); }),
            "unknown optimizer recipe: gepa.banking77.sol.v1");

  std::vector<std::string> started;
  // Builds a family offering exactly one recipe. Strings are captured by value because the hooks
  // outlive this call, while `started` is shared by reference and records which family ran what.
  auto family = [&](std::string name, std::string recipe, std::optional<json> algorithm_entry) {
    RecipeFamily f;
    f.name = name;
    f.catalog = [recipe] { return std::vector<json>{{{"id", recipe}}}; };
    f.starts = [recipe](std::string_view id) { return id == recipe; };
    f.start = [&started, name](const OptimizerService& service, const OptimizerRecipeRunRequest& r) {
      started.push_back(name + ":" + r.recipe_id);
      // Returns an existing run instead of creating one, so "made" must be persisted before
      // start_recipe is called.
      return RunOutcome{service.get_run("made"), std::nullopt};
    };
    // Left unset for gepa. The eval family sets it, and its entry then replaces the unavailable
    // one at index 3.
    if (algorithm_entry) f.algorithm_entry = [algorithm_entry] { return *algorithm_entry; };
    return f;
  };
  plain("made");
  service_.use_recipe_families({family("gepa", "gepa.banking77.sol.v1", std::nullopt),
                                family("eval", "eval.fixture.policy-smoke.v1", json{{"id", "eval"}, {"availability", "available"}})});
  // Recipes come out in the order the families were registered.
  EXPECT_EQ(service_.list_recipes(),
            (std::vector<json>{{{"id", "gepa.banking77.sol.v1"}}, {{"id", "eval.fixture.policy-smoke.v1"}}}));
  EXPECT_EQ(service_.list_algorithms()[3], json({{"id", "eval"}, {"availability", "available"}}));
  EXPECT_EQ(service_.start_recipe(request).run.id, "made");
  request.recipe_id = "GEPA.BANKING77.SOL.V1";
  EXPECT_EQ(test::error_message([&] { service_.start_recipe(request); }),
            "unknown optimizer recipe: GEPA.BANKING77.SOL.V1");
  // One entry shows that the start went only to the family that claimed the id, and that the
  // upper-case id, which differs only in case, reached no start hook.
  EXPECT_EQ(started, (std::vector<std::string>{"gepa:gepa.banking77.sol.v1"}));
}

TEST(AdvertisedAlgorithms, TheWholeIdOrItsPrefixMustBeAdvertised) {
  const std::string handshake =
      "optimizer capabilities advertise no algorithms; the sidecar must complete a capability handshake before a run "
      "is opened";
  struct Case {
    json capabilities;
    std::string id;
    std::string error;
  };
  // "gepa" covers gepa.banking77.smoke.v1 through the part before the first dot, while
  // eval.fixture.v1 matches only as a whole, since "eval" itself is not listed. The number 7 must
  // be passed over without an error.
  const json advertised = {{"algorithms", {"gepa", 7, "ro-ro", "eval.fixture.v1"}}};
  // A missing algorithms key and an empty list give the same handshake error, distinct from the
  // one for a list that lacks the id.
  const std::vector<Case> cases = {
      {advertised, "gepa.banking77.smoke.v1", ""},
      {advertised, "ro-ro", ""},
      {advertised, "eval.fixture.v1", ""},
      {advertised, "sft", "optimizer runtime does not advertise algorithm `sft`"},
      {json::object(), "gepa", handshake},
      {json{{"algorithms", json::array()}}, "gepa", handshake},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(test::error_message([&] { require_advertised_algorithm(c.capabilities, c.id); }),
              c.error.empty() ? test::kNoError : c.error);
  }
}

TEST_F(ResultsTest, RefreshOfALocalRunReconcilesItAndServesItsSlices) {
  EXPECT_EQ(test::error_message([&] { service_.refresh("nope"); }), "optimizer run not found");

  std::vector<std::string> reconciled;
  RecipeFamily family;
  family.reconciles = [](const OptimizerRunRecord& run) { return run.status == "completed"; };
  // Records the call and returns the run unchanged, so the cursor of 10 checked below does not
  // come from this hook.
  family.reconcile = [&](const OptimizerService& service, const std::string& id) {
    reconciled.push_back(id);
    return service.get_run(id);
  };
  service_.use_recipe_families({family});

  OptimizerRunRecord seeded = service_.seed_fixture("gepa", std::nullopt).run;
  OptimizerRunRecord refreshed = service_.refresh(seeded.id);
  EXPECT_EQ(refreshed.cursor_seq, 10u);
  EXPECT_EQ(reconciled, std::vector<std::string>{seeded.id});
  // The stored slices must equal a fresh projection at the refreshed cursor.
  EXPECT_EQ(service_.get_state_batch(seeded.id, std::nullopt, std::nullopt),
            service_.project_slices(seeded.id, refreshed.cursor_seq, std::nullopt));

  plain("busy");
  service_.refresh("busy");
  EXPECT_EQ(reconciled.size(), 1u);  // a run that is not finished is only re-projected
}

}  // namespace
}  // namespace orvex::optimizers
