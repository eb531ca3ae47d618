// The optimizers read files that the user, a cookbook, the runtime, a proposer agent or a worker
// writes: a FIFO, a link to /dev/zero, a folder or a file far past what such a file holds, put in
// one's place, fails its read at once with an error that names the file (or is passed over where
// an unreadable file is), and the page's command thread answers the next command.
#include <gtest/gtest.h>

#include <functional>

#include "approvals/broker.h"
#include "core/worker_pool.h"
#include "optimizers/commands.h"
#include "optimizers/eval_recipes/cli.h"
#include "optimizers/eval_recipes/events.h"
#include "optimizers/hosted_sft/slots.h"
#include "optimizers/manager/manager.h"
#include "optimizers/manager/version_files.h"
#include "optimizers/recipes/catalog.h"
#include "optimizers/recipes/config.h"
#include "optimizers/runs_fixture.h"
#include "plugins/commands.h"
#include "plugins/registry.h"
#include "support/command_harness.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/outside_files.h"
#include "support/test_app.h"

namespace orvex::optimizers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class PlantedFiles : public RunsTest {
 protected:
  PlantedFiles() {
    for (const char* name : {"OPENAI_API_KEY", "ORVEX_GEPA_SECRET_ENV_FILE", "ORVEX_BANKING77_SECRET_ENV_FILE"}) {
      roots_.env().unset(name);
    }
    roots_.env().set("ORVEX_OPTIMIZER_FIXTURE_INSTALL", "1");
    test::spit(cookbook_ / "gepa.toml", "[run]\n[container]\n[dataset]\n[taskset]\n[gepa]\n[cache]\n[proposer]\n");
    test::spit(cookbook_ / "orvex_service_app.py", "# app\n");
    roots_.env().set("ORVEX_BANKING77_GEPA_COOKBOOK_ROOT", cookbook_.string());
    runs_.shared().put(std::make_shared<OptimizerService>(service_));
    runs_.shared().put(std::make_shared<storage::CommittedEvents>(channel_.first));
    runs_.shared().put(std::make_shared<approvals::ApprovalBroker>());
    plugins_.shared().put(std::make_shared<plugins::PluginRegistry>(plugins::PluginRegistry::in_data_root(roots_.root())));
    plugins_.shared().put<plugins::OptimizerManager>(runtime_);
  }

  /// A finished GEPA recipe run of its own (so that nothing an earlier case stored hides a read),
  /// with its folder under the cookbook's runs folder.
  fs::path completed_run() {
    const std::string id = "planted-" + std::to_string(++runs_made_);
    const fs::path folder = cookbook_.parent_path() / "runs" / id;
    fs::create_directories(folder);
    OptimizerCreateRequest create;
    create.id = id;
    create.algorithm_id = "gepa";
    create.open_visual = false;
    create.summary = json{{"recipeId", recipes::kBanking77Smoke}, {"runDirectory", folder.string()}};
    service_.create_internal(create);
    OptimizerRunRecord run = service_.get_run(id);
    run.status = "completed";
    service_.persist_run(run);
    run_id_ = id;
    return folder;
  }

  /// What a page command answered: "" when it succeeded, else its failure (with the chain of
  /// causes the page is given), marked as wrong when it had to succeed.
  std::string answered(test::CommandHarness& harness, const std::string& command, const json& arguments,
                       bool must_succeed) {
    const test::PageAnswer answer = harness.call(command, arguments.dump());
    if (answer.ok) return "";
    return (must_succeed ? command + " failed: " : "") + answer.body;
  }

  /// Refreshes the run on the page's command thread; its answer, then whether the next command
  /// answers.
  std::string refresh() {
    std::string outcome = answered(runs_, "optimizers_refresh", {{"optimizerRunId", run_id_}}, false);
    outcome += answered(runs_, "optimizers_get", {{"optimizerRunId", run_id_}}, true);
    return outcome;
  }

  /// The plugin's status on the page's command thread, then the next command.
  std::string plugin_status() {
    return answered(plugins_, "plugins_status", {{"pluginId", "optimizers"}}, true) +
           answered(plugins_, "plugins_list", json::object(), true);
  }

  test::TempDir dir_;
  fs::path cookbook_ = dir_ / "cookbooks" / "banking77_container";
  std::shared_ptr<manager::OptimizerManager> runtime_ = manager::OptimizerManager::with_home(roots_.root() / "optimizers");
  test::CommandHarness runs_{register_commands, std::make_shared<test::TestApp>()};
  test::CommandHarness plugins_{plugins::register_commands, std::make_shared<test::TestApp>()};
  int runs_made_ = 0;
  std::string run_id_;
};

TEST_F(PlantedFiles, EveryReadFromOutsideAnswersAtOnce) {
  const fs::path home = roots_.root() / "optimizers";
  const fs::path version = home / "versions" / "0.2.14";
  runtime_->install_version("0.2.14");
  const std::string launcher = test::slurp(version / "runtime/bin/orvex-optimizers");
  const fs::path corpus = dir_ / "banking77.jsonl";
  roots_.env().set("ORVEX_SFT_BANKING77_TRAIN_JSONL", corpus.string());
  const fs::path secrets = dir_ / "recipe.env";
  roots_.env().set("ORVEX_GEPA_SECRET_ENV_FILE", secrets.string());
  const std::string secret_missing =
      "the selected GEPA recipe requires OPENAI_API_KEY; configure it in the Desktop process or a trusted recipe env file";

  struct Read {
    std::string what;
    std::function<fs::path()> place;  // makes what the read needs around the file; the file's path
    std::uint64_t bound;              // the read's bound: an oversized file is one byte more
    std::function<std::string(const fs::path&)> read;  // the read, and the next command where a page asks
    // What the answer holds for each kind; by default the refusal naming the file, "" where an
    // unreadable file is passed over and only an answer counts.
    std::function<std::string(test::Planted, const fs::path&, std::uint64_t)> expected;
  };
  const auto refusal = [](test::Planted kind, const fs::path& file, std::uint64_t bound) {
    return "failed to read " + file.string() + ": " + test::planted_refusal(kind, bound);
  };
  const auto passed_over = [](test::Planted, const fs::path&, std::uint64_t) { return std::string(); };
  // Where only a regular file is looked for, anything else is passed over; a regular file past
  // the bound is refused as it is read.
  const auto refused_when_oversized = [&](test::Planted kind, const fs::path& file, std::uint64_t bound) {
    return kind == test::Planted::oversized ? refusal(kind, file, bound) : std::string();
  };
  const auto chain = [](const std::function<void()>& body) {
    const std::string failure = test::error_chain(body);
    return failure == "(no error)" ? std::string() : failure;
  };

  const std::vector<Read> reads = {
      {"the cookbook's gepa.toml", [&] { return cookbook_ / "gepa.toml"; }, 1 << 20,
       [&](const fs::path&) {
         const fs::path out = cookbook_.parent_path() / "runs" / "made";
         fs::create_directories(out);
         return chain([&] {
           recipes::materialize_config(cookbook_, out.parent_path(), "made", 4321, "/bin/true", out / "forgeway.recipe.toml",
                                       recipes::ProposerProfile::Sol, dir_.path());
         });
       },
       refusal},
      {"the generated recipe configuration", [&] { return completed_run() / "forgeway.recipe.toml"; }, 1 << 20,
       [&](const fs::path& file) {
         return chain([&] { recipes::hold_config_to_cap(file, approvals::PaidComputeCap{{}, 3}, false); });
       },
       refusal},
      {"the trusted env file of the recipe key", [&] { return secrets; }, 1 << 20,
       [&](const fs::path&) { return chain([&] { recipes::resolve_secret("OPENAI_API_KEY"); }); },
       [&](test::Planted, const fs::path&, std::uint64_t) { return secret_missing; }},
      {"a finished run's events.jsonl", [&] { return completed_run() / "events.jsonl"; }, 64 << 20,
       [&](const fs::path&) { return refresh(); }, refused_when_oversized},
      {"a finished run's candidate registry", [&] { return completed_run() / "candidate_registry.json"; }, 64 << 20,
       [&](const fs::path&) { return refresh(); }, refused_when_oversized},
      {"a proposer's response",
       [&] { return completed_run() / "proposer_workspaces/generation_1/.agent_artifacts/opencode_response.json"; },
       16 << 20, [&](const fs::path&) { return refresh(); }, passed_over},
      {"a proposer's message stream",
       [&] {
         const fs::path artifacts = completed_run() / "proposer_workspaces/generation_1/.agent_artifacts";
         test::spit(artifacts / "opencode_response.json", "{}");
         return artifacts / "opencode_sse_events.jsonl";
       },
       64 << 20, [&](const fs::path&) { return refresh(); }, passed_over},
      {"the Banking77 corpus", [&] { return corpus; }, 256 << 20,
       [&](const fs::path&) { return chain([] { hosted_sft::materialize_banking77_shard("train_a"); }); },
       [&](test::Planted kind, const fs::path& file, std::uint64_t bound) {
         return kind == test::Planted::oversized ? refusal(kind, file, bound)
                                                 : "Banking77 SFT corpus is not a file: " + file.string();
       }},
      {"eval.toml, naming the interpreter (an unreadable one names none)",
       [&] { return eval_recipes::config_path(); }, 1 << 20,
       [&](const fs::path&) { return answered(runs_, "optimizers_recipes_list", json::object(), true); }, passed_over},
      // The worker's saved output has no bound on its size: it is read a line at a time.
      {"an evaluation worker's saved output",
       [&] { return completed_run() / "worker.stdout.log"; }, std::uint64_t{3} << 29,
       [&](const fs::path& file) {
         // The database threads of the test are not in the forked child: the ingest runs on a task
         // thread of a pool of the child's own, where database work runs inline.
         return chain([&] {
           WorkerPool pool(1);
           pool.spawn_blocking([&] { eval_recipes::ingest_stdout(service_, run_id_, file); }).get();
         });
       },
       passed_over},
      {"the runtime's capabilities.json", [&] { return home / "capabilities.json"; }, 1 << 20,
       [&](const fs::path&) { return plugin_status(); }, passed_over},
      {"a version's manifest.json", [&] { return version / "manifest.json"; }, 1 << 20,
       [&](const fs::path&) { return chain([&] { manager::load_verified_manifest(home, version); }) + plugin_status(); },
       refusal},
      {"a version's payload.json", [&] { return version / "payload.json"; }, 16 << 20,
       [&](const fs::path&) { return chain([&] { manager::load_verified_manifest(home, version); }) + plugin_status(); },
       refusal},
      {"a version's wheelhouse manifest", [&] { return version / "wheelhouse-manifest.json"; }, 1 << 20,
       [&](const fs::path&) { return chain([&] { manager::load_verified_manifest(home, version); }) + plugin_status(); },
       refusal},
      {"the selected version", [&] { return home / "selected_version"; }, 64 << 10,
       [&](const fs::path&) { return chain([&] { manager::read_selected_version(home); }) + plugin_status(); },
       refusal},
      // An unreadable key is replaced by a new one, which is written only into a regular file.
      {"the signing key", [&] { return home / "signing.key"; }, 64 << 10,
       [&](const fs::path&) { return chain([&] { manager::ensure_signing_key(home); }) + plugin_status(); },
       [&](test::Planted kind, const fs::path& file, std::uint64_t) -> std::string {
         return kind == test::Planted::oversized ? "" : "open " + file.string() + ": ";
       }},
  };

  for (const Read& read : reads) {
    for (test::Planted kind : test::planted_kinds()) {
      const fs::path file = read.place();
      const std::string saved = fs::is_regular_file(fs::symlink_status(file)) ? test::slurp(file) : std::string();
      test::plant(file, kind, read.bound + 1);
      const std::string outcome = test::run_in_child([&] { return read.read(file); });
      const std::string expected = read.expected(kind, file, read.bound);
      if (expected.empty()) {
        EXPECT_EQ(outcome, "") << read.what << " as " << test::planted_name(kind);
      } else {
        EXPECT_NE(outcome.find(expected), std::string::npos)
            << read.what << " as " << test::planted_name(kind) << ": " << outcome;
      }
      fs::remove_all(file);
      if (!saved.empty()) test::spit(file, saved);
    }
  }
  EXPECT_EQ(test::slurp(version / "runtime/bin/orvex-optimizers"), launcher);
}

}  // namespace
}  // namespace orvex::optimizers
