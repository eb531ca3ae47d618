// The GEPA recipes: catalog and look-ups, generated configuration with its bounds, run
// preparation, and the events the application adds to a run, over a real optimizer service.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include <toml++/toml.h>

#include "core/digest.h"
#include "core/json.h"
#include "core/text.h"
#include "optimizers/manager/manager.h"
#include "optimizers/recipes/catalog.h"
#include "optimizers/recipes/config.h"
#include "optimizers/recipes/events.h"
#include "optimizers/recipes/family.h"
#include "optimizers/recipes/prepare.h"
#include "optimizers/recipes/transcripts.h"
#include "optimizers/runs/recipe_credentials.h"
#include "instance/credential_names.h"
#include "runs_fixture.h"
#include "support/files.h"
#include "support/recording_diagnostics.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace orvex::optimizers::recipes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The keys fall into three groups that the configuration test tells apart: values that must
// survive (label, extra, train_split, seed, extra_table), values that must be overwritten (run_id,
// command, the 9999 rollouts, model) and values that must vanish (stray, api_key_env). Renaming or
// dropping a key here weakens the matching assertion rather than the setup.
constexpr const char* kBanking77Base = R"(
[run]
run_id = "from-cookbook"
label = "kept"

[container]
command = ["python", "serve.py"]
extra = "kept"

[dataset]
name = "banking77"
train_split = "cookbook-train"

[taskset]
train_ids = ["x"]
stray = 1

[gepa]
max_total_rollouts = 9999
seed = 7

[cache]
mode = "on"

[proposer]
api_key_env = "SOME_KEY"
model = "other"

[extra_table]
keep = true
)";

// The tables are nearly empty because the Craftax recipe needs them to be present, not filled. The
// two policy values are the exception: base_url has to be removed and provider replaced, so that
// the policy does not go on pointing elsewhere.
constexpr const char* kCraftaxBase = R"(
[run]
[container]
[dataset]
[gepa]
[cache]
[policy]
base_url = "http://elsewhere"
provider = "other"
[proposer]
)";

// Starts a test with no cookbook and no key configured, but with a uv program and a signed-in
// Codex home in place. Tests then add what they need through the helpers, so a refusal seen in a
// test comes from the one thing it left out. Paths hang off one temporary folder, and variables
// are set through the base fixture's environment.
class RecipesTest : public RunsTest {
 protected:
  RecipesTest() {
    // A key or cookbook variable set on the developer's machine would turn the expected
    // "unavailable" rows into available ones, so these names are cleared before any test body
    // runs.
    for (const char* name : {"ORVEX_BANKING77_GEPA_COOKBOOK_ROOT", "ORVEX_CRAFTAX_GEPA_COOKBOOK_ROOT",
                             "ORVEX_GEPA_SECRET_ENV_FILE", "ORVEX_BANKING77_SECRET_ENV_FILE", "OPENAI_API_KEY",
                             "GROQ_API_KEY"}) {
      roots_.env().unset(name);
    }
    roots_.env().set("ORVEX_OPTIMIZER_UV_PATH", test::fake_uv_program());
    // An auth.json in the folder is enough for the Codex look-up to accept it.
    // LookupsOfHomeCookbookAndUv points the variable at a folder without one to get the refusal.
    fs::create_directories(dir_ / "codex");
    test::spit(dir_ / "codex/auth.json", R"({"fake": true})");
    roots_.env().set("ORVEX_OPTIMIZER_CODEX_HOME", (dir_ / "codex").string());
  }

  /// A Banking77 cookbook (banking77_container) with the given files, named by its variable.
  fs::path banking77(std::vector<std::string> files = {"gepa.toml", "orvex_service_app.py"},
                     const char* base = kBanking77Base) {
    // The cookbook sits one level below "cookbooks" because run folders are made beside it, in
    // "cookbooks/runs". craftax() uses the same parent, so both recipes share one runs folder.
    fs::path root = dir_ / "cookbooks/banking77_container";
    fs::create_directories(root);
    // Leaving a name out of the list produces an incomplete cookbook. A later call with the full
    // list adds the missing file to the same folder, since nothing is deleted in between.
    for (const std::string& file : files) test::spit(root / file, file == "gepa.toml" ? base : "# app\n");
    roots_.env().set("ORVEX_BANKING77_GEPA_COOKBOOK_ROOT", root.string());
    return root;
  }
  fs::path craftax() {
    fs::path root = dir_ / "cookbooks/crafter_container";
    fs::create_directories(root);
    // These three files and gepa.toml together make the Craftax cookbook complete. Unlike
    // Banking77, it is also given its environment module and a uv.lock.
    for (const char* file : {"orvex_service_app.py", "crafter_text_env.py", "uv.lock"}) test::spit(root / file, "#\n");
    test::spit(root / "gepa.toml", kCraftaxBase);
    roots_.env().set("ORVEX_CRAFTAX_GEPA_COOKBOOK_ROOT", root.string());
    return root;
  }

  /// The service over a real optimizer manager whose home has the fixture install of 0.2.14
  /// when `install` is set, and nothing installed otherwise.
  OptimizerService service_with_manager(bool install) {
    // The variable is set before the manager is created and asked to install, so that
    // install_version can work from the fixture install.
    roots_.env().set("ORVEX_OPTIMIZER_FIXTURE_INSTALL", "1");
    auto manager = manager::OptimizerManager::with_home(dir_ / "home");
    if (install) manager->install_version("0.2.14");
    // The returned service is built on the same database as service_. That is why tests can
    // prepare a run through one and read the record and its events through the other.
    return OptimizerService{storage_.database,
                            storage::EventJournal(storage_.database, session::ensure_placeholder_session), &visuals_,
                            channel_.first, manager};
  }

  /// A pin that records its call and gives back the run as stored.
  PinRun recording_pin() {
    // The lambda captures the fixture, so it must not outlive the test. It reads the run back
    // through service_, which means the record must already be stored when the pin is called. An
    // empty pins_ afterwards proves that preparation stopped before pinning.
    return [this](const std::string& run_id, const std::string& recipe_version) {
      pins_.emplace_back(run_id, recipe_version);
      return service_.get(run_id);
    };
  }

  // Reading after sequence 0 gives the whole history, since the first event of a run has sequence
  // 1. Tests index into the result, so the 2000 passed here must stay above the number of events a
  // test writes.
  std::vector<OptimizerEventEnvelope> stored(const std::string& run_id) { return service_.events_after(run_id, 0, 2000); }

  test::TempDir dir_;
  std::vector<std::pair<std::string, std::string>> pins_;
};

// A node that is not a string becomes a marker rather than being skipped, so sizes and positions
// still match the array and a wrong type shows up as a readable mismatch.
std::vector<std::string> strings(const toml::array& array) {
  std::vector<std::string> out;
  for (const toml::node& node : array) out.push_back(node.value_or(std::string("<not a string>")));
  return out;
}

TEST_F(RecipesTest, CatalogAvailabilityNamesEachCookbookThenTheKey) {
  json catalog = recipe_catalog();
  ASSERT_EQ(catalog.size(), 4u);
  std::vector<std::string> ids;
  for (const json& entry : catalog) {
    ids.push_back(entry["id"]);
    EXPECT_EQ(entry["availability"], "unavailable");
    // The entry names the variable it misses.
    const std::string variable = entry["task"] == "banking77" ? "ORVEX_BANKING77_GEPA_COOKBOOK_ROOT" : "ORVEX_CRAFTAX_GEPA_COOKBOOK_ROOT";
    // The key is missing as well at this point, yet the reason names the cookbook variable: the
    // cookbook is checked before the key.
    EXPECT_EQ(entry["availabilityReason"], variable + " is not configured");
    EXPECT_EQ(entry["credentialInputs"], json::array());
    EXPECT_EQ(entry["algorithmId"], "gepa");
  }
  // The order is part of the contract. The assertions below, and the family test at the end, pick
  // recipes by index: 0 smoke, 1 Luna, 2 Sol, 3 Craftax.
  EXPECT_EQ(ids, (std::vector<std::string>{"gepa.banking77.smoke.v1", "gepa.banking77.luna.v1",
                                           "gepa.banking77.sol.v1", "gepa.craftax.smoke.v1"}));
  EXPECT_EQ(catalog[2]["policyRef"], (json{{"harness", "gepa_proposer"}, {"config", "sol_med"}}));
  EXPECT_EQ(catalog[1]["title"], "Banking77 GEPA \u00b7 Luna medium");

  // Banking77 is left without its service app while Craftax is complete, so one catalog call can
  // show both the missing-file reason and the later stages of the check.
  banking77({"gepa.toml"});
  craftax();
  // A cookbook in place but no key: every start would be refused for it, so the row says so.
  catalog = recipe_catalog();
  EXPECT_EQ(catalog[3]["availability"], "unavailable");
  EXPECT_EQ(catalog[3]["availabilityReason"],
            "the selected GEPA recipe requires OPENAI_API_KEY; configure it in the Desktop process or a trusted "
            "recipe env file");
  // The key from a trusted env file counts as the key.
  test::spit(dir_ / "recipe.env", "OPENAI_API_KEY=from-file\n");
  roots_.env().set("ORVEX_GEPA_SECRET_ENV_FILE", (dir_ / "recipe.env").string());
  catalog = recipe_catalog();
  EXPECT_EQ(catalog[3]["availabilityReason"], nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(catalog[i]["availability"], "unavailable");
    // A cookbook folder short of a file names that file.
    const std::string reason = catalog[i]["availabilityReason"];
    // Just the end of the text is compared, because what comes before the file name depends on the
    // temporary folder.
    EXPECT_TRUE(reason.ends_with("orvex_service_app.py is missing")) << reason;
    EXPECT_FALSE(catalog[i].contains("candidatePolicyRef"));
    EXPECT_FALSE(catalog[i]["limits"].contains("maxTurns"));
  }
  EXPECT_EQ(catalog[3]["availability"], "available");
  EXPECT_TRUE(catalog[3]["availabilityReason"].is_null());
  EXPECT_EQ(catalog[3]["candidatePolicyRef"], (json{{"provider", "openai"}, {"model", "gpt-4.1-nano"}}));
  EXPECT_EQ(catalog[3]["limits"]["maxTurns"], 8);
  // This is the same 6 that the generated Craftax configuration carries as max_total_rollouts. If
  // the two drift apart, the catalog promises a limit the run does not use.
  EXPECT_EQ(catalog[3]["limits"]["maxTotalRollouts"], 6);

  // The second call supplies the missing app file. The key still comes from the env file set
  // above, so the first row becomes available without OPENAI_API_KEY in the environment.
  banking77();
  EXPECT_EQ(recipe_catalog()[0]["availability"], "available");
}

// The look-up goes by the shape of the id and does not check that the recipe exists:
// "gepa.banking77.anything" still gets the OpenAI key. It is case-sensitive, so "GEPA." matches
// nothing and yields an empty list instead of an error. profile_for_recipe differs, as it throws
// for an id it does not know.
TEST(RecipeCredentials, FixedTablePerRecipeId) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"gepa.banking77.sol.v1", {"OPENAI_API_KEY"}},
      {"gepa.banking77.anything", {"OPENAI_API_KEY"}},
      {"gepa.craftax.smoke.v1", {"OPENAI_API_KEY"}},
      {"vask.craftax.hosted.v1", {"OPTIMIZERS_BETA_SERVICE_TOKEN"}},
      {"sft.craftax.gpt-oss.smoke.v1", {"GROQ_API_KEY", "TINKER_API_KEY"}},
      {"sft.hosted.fixture.v1", {"ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN"}},
      {"sft.craftax.nemotron-nano.tinker.v1", {"ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN"}},
      {"sft.banking77.nemotron-lightning.tinker.v1", {"ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN"}},
      {"GEPA.banking77.sol.v1", {}},
  };
  for (const auto& [id, expected] : cases) {
    EXPECT_EQ(optimizer_recipe_credentials(id), expected) << id;
    // Every credential a recipe is handed is one the agent is never given and its snapshots lose.
    for (const std::string& name : expected) EXPECT_TRUE(instance::is_known_credential_name(name)) << name;
  }
}

// The lengths follow from the prefixes: "banking77_gepa_sol_med_" is 23 characters and eight hex
// digits make 31. "luna" adds one for 32, and "craftax_gepa_luna_med_" is 22, giving 30.
TEST(RecipeProfiles, RunIdsAndProfileLookup) {
  const std::string sol = recipe_run_id(ProposerProfile::Sol);
  EXPECT_TRUE(std::regex_match(sol, std::regex("banking77_gepa_sol_med_[0-9a-f]{8}"))) << sol;
  EXPECT_EQ(sol.size(), 31u);
  EXPECT_EQ(recipe_run_id(ProposerProfile::Luna).size(), 32u);
  const std::string craft = craftax_run_id();
  EXPECT_TRUE(std::regex_match(craft, std::regex("craftax_gepa_luna_med_[0-9a-f]{8}"))) << craft;
  EXPECT_EQ(craft.size(), 30u);
  // Two calls in a row must differ, since the id also names the run folder and a repeat would land
  // in an existing run.
  EXPECT_NE(craftax_run_id(), craftax_run_id());
  EXPECT_NE(recipe_run_id(ProposerProfile::Sol), recipe_run_id(ProposerProfile::Sol));

  // Both smoke recipes run with the Luna profile, and Sol is chosen by its own id alone. An id
  // that merely looks like a Banking77 recipe is refused rather than given a default.
  EXPECT_EQ(profile_for_recipe("gepa.banking77.smoke.v1"), ProposerProfile::Luna);
  EXPECT_EQ(profile_for_recipe("gepa.craftax.smoke.v1"), ProposerProfile::Luna);
  EXPECT_EQ(profile_for_recipe("gepa.banking77.sol.v1"), ProposerProfile::Sol);
  try {
    profile_for_recipe("gepa.banking77.other.v1");
    FAIL();
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "unknown product-owned GEPA recipe: gepa.banking77.other.v1");
  }
}

TEST(RecipeProfiles, RunIdRuleBeforeAnyFolder) {
  // The accepted ids use letters, digits, dash, dot and underscore. "." and ".." consist of
  // allowed characters too, so they need a refusal of their own: as folder names they would mean
  // the runs folder itself or its parent.
  for (const char* good : {"banking77_gepa_sol_med_0a1b2c3d", "a", "A-b.c_9"}) EXPECT_NO_THROW(check_run_id(good)) << good;
  for (const char* bad : {"", ".", "..", "../x", "a/b", "r\u00e9", "a b", "a\\b"}) {
    try {
      check_run_id(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& error) {
      EXPECT_STREQ(error.what(), "invalid optimizer run id");
    }
  }
}

TEST(RecipeSecrets, EnvFileLines) {
  // The cases fix the parsing rules. Spaces around name and value are trimmed before one matching
  // pair of quotes is removed, so an unclosed quote stays in the value. An empty value does not
  // end the search, and the later line wins. The split is at the first "=", so "a=b" stays whole.
  // A trailing carriage return is dropped, and a name must match in full, so OPENAI_API_KEY_2 does
  // not count.
  const std::vector<std::tuple<std::string, std::optional<std::string>>> cases = {
      {"export OPENAI_API_KEY='v'\n", "v"},
      {"  OPENAI_API_KEY  =  \"two words\"  \n", "two words"},
      {"OPENAI_API_KEY=''\nOPENAI_API_KEY=later\n", "later"},
      {"# OPENAI_API_KEY=commented\n", std::nullopt},
      {"OPENAI_API_KEY='open\n", "'open"},
      {"OPENAI_API_KEY=a\r\nOTHER=b\r\n", "a"},
      {"OPENAI_API_KEY_2=x\nnoequals\n", std::nullopt},
      {"OPENAI_API_KEY=a=b", "a=b"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(env_file_value(text, "OPENAI_API_KEY"), expected) << text;
}

TEST_F(RecipesTest, SecretsOnlyForTheAllowListedName) {
  const std::string missing =
      "the selected GEPA recipe requires OPENAI_API_KEY; configure it in the Desktop process or a trusted recipe env file";
  // The variable has a value, so the refusal can come from nothing but the name. The inner catch
  // checks the text and rethrows, because EXPECT_THROW has to see the exception as well.
  roots_.env().set("GROQ_API_KEY", "set");
  EXPECT_THROW(
      {
        try {
          resolve_secret("GROQ_API_KEY");
        } catch (const Error& error) {
          EXPECT_STREQ(error.what(), "optimizer recipe requested a non-allowlisted secret name");
          throw;
        }
      },
      Error);

  test::spit(dir_ / "good.env", "OPENAI_API_KEY=from-file\r\n");
  // A key made of blanks counts as not set, so the search moves on to the env files.
  roots_.env().set("OPENAI_API_KEY", "   ");
  roots_.env().set("ORVEX_BANKING77_SECRET_ENV_FILE", (dir_ / "good.env").string());
  EXPECT_EQ(resolve_secret("OPENAI_API_KEY"), "from-file");
  // The second file is read only while the first variable is unset.
  roots_.env().set("ORVEX_GEPA_SECRET_ENV_FILE", (dir_ / "missing.env").string());
  // The first variable now names a file that does not exist. The good file behind the second
  // variable is not tried as a fallback, and the caller gets the same message as when no key is
  // configured at all.
  try {
    resolve_secret("OPENAI_API_KEY");
    FAIL();
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), missing);
  }
  // Trimming serves just to decide whether the value is blank. A value that passes is returned
  // with its spaces, and it is used before any env file, so the missing file no longer matters.
  roots_.env().set("OPENAI_API_KEY", " from-env ");
  EXPECT_EQ(resolve_secret("OPENAI_API_KEY"), " from-env ");
}

TEST_F(RecipesTest, LookupsOfHomeCookbookAndUv) {
  // This folder is never created, so there is no auth.json to find in it.
  roots_.env().set("ORVEX_OPTIMIZER_CODEX_HOME", (dir_ / "empty-home").string());
  try {
    resolve_codex_home();
    FAIL();
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(),
                 "Banking77 GEPA Luna/Sol requires ChatGPT auth; sign in to Codex or set ORVEX_OPTIMIZER_CODEX_HOME");
  }
  try {
    banking77_cookbook_root();
    FAIL();
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "ORVEX_BANKING77_GEPA_COOKBOOK_ROOT is not configured");
  }
  // The result is the canonical path, with symbolic links resolved, so the expected value has to
  // be made canonical too.
  EXPECT_EQ(resolve_uv(), fs::canonical(test::fake_uv_program()));
  roots_.env().set("ORVEX_OPTIMIZER_UV_PATH", (dir_ / "no-uv").string());
  // A uv installed in one of these two places could be found instead of the missing one, so the
  // refusal is checked just on machines that have neither.
  if (!fs::exists("/opt/homebrew/bin/uv") && !fs::exists("/usr/local/bin/uv")) {
    EXPECT_THROW(resolve_uv(), Error);
  }
}

TEST_F(RecipesTest, Banking77ConfigurationOverwritesAsDataAndKeepsTheRest) {
  fs::path cookbook = banking77();
  // The test creates the run folder itself, before asking for the configuration to be written into
  // it.
  fs::path run_dir = dir_ / "cookbooks/runs/r1";
  fs::create_directories(run_dir);
  fs::path destination = run_dir / "forgeway.recipe.toml";
  materialize_config(cookbook, dir_ / "cookbooks/runs", "r1", 4321, test::fake_uv_program(), destination, ProposerProfile::Sol,
                     dir_ / "codex");
  toml::table doc = toml::parse_file(destination.string());

  EXPECT_EQ(doc["run"]["run_id"].value<std::string>(), "r1");
  EXPECT_EQ(doc["run"]["label"].value<std::string>(), "kept");
  // The port passed as 4321 appears in two places, here in the URL and at the end of the command
  // as "--port 4321". They must agree, or the client would call a port on which the container does
  // not listen.
  EXPECT_EQ(doc["container"]["url"].value<std::string>(), "http://127.0.0.1:4321");
  EXPECT_EQ(doc["container"]["extra"].value<std::string>(), "kept");
  EXPECT_EQ(doc["container"]["cwd"].value<std::string>(), (dir_ / "cookbooks").string());
  std::vector<std::string> command = strings(*doc["container"]["command"].as_array());
  // The length is asserted before any indexing, so a shortened command stops the test instead of
  // reading past the end of the vector.
  ASSERT_EQ(command.size(), 18u);
  EXPECT_EQ(command[6], "BANKING77_STREAM_ROOT=" + (run_dir / "container-streams").string());
  EXPECT_EQ(command[8], std::string(test::fake_uv_program()));
  EXPECT_EQ(std::vector<std::string>(command.end() - 2, command.end()), (std::vector<std::string>{"--port", "4321"}));

  // Training seeds run from 0 to 49 and held-out seeds from 100 to 149. The ranges do not overlap,
  // so no training example is scored again as held-out.
  const toml::array& train = *doc["dataset"]["train_seeds"].as_array();
  const toml::array& heldout = *doc["dataset"]["heldout_seeds"].as_array();
  ASSERT_EQ(train.size(), 50u);
  ASSERT_EQ(heldout.size(), 50u);
  EXPECT_EQ(train[0].value<std::int64_t>(), 0);
  EXPECT_EQ(train[49].value<std::int64_t>(), 49);
  EXPECT_EQ(heldout[0].value<std::int64_t>(), 100);
  EXPECT_EQ(heldout[49].value<std::int64_t>(), 149);
  // train_split was not overwritten: the dataset table is changed key by key, and what the recipe
  // does not set stays as the cookbook wrote it.
  EXPECT_EQ(doc["dataset"]["train_split"].value<std::string>(), "cookbook-train");

  // The taskset is replaced as a whole, unlike the tables around it. The cookbook's "stray" is
  // gone and exactly the four generated entries remain.
  const toml::table& taskset = *doc["taskset"].as_table();
  EXPECT_EQ(taskset.size(), 4u);
  EXPECT_FALSE(taskset.contains("stray"));
  // The minibatch pool is the first 20 training ids, train:0 to train:19. Held-out ids carry the
  // prefix "test:" and reuse the held-out seed, so the last one is test:149.
  std::vector<std::string> minibatch = strings(*doc["gepa"]["task_pools"]["minibatch"].as_array());
  ASSERT_EQ(minibatch.size(), 20u);
  EXPECT_EQ(minibatch.front(), "train:0");
  EXPECT_EQ(minibatch.back(), "train:19");
  EXPECT_EQ(strings(*doc["gepa"]["task_pools"]["heldout"].as_array()).back(), "test:149");

  // The base asked for 9999 rollouts. The recipe's own bound replaces it, while the seed, which
  // limits nothing, keeps the cookbook's 7.
  EXPECT_EQ(doc["gepa"]["max_total_rollouts"].value<std::int64_t>(), 240);
  EXPECT_EQ(doc["gepa"]["max_cost_usd"].value<double>(), 2.45);
  ASSERT_TRUE(doc["gepa"]["max_cost_usd"].is_floating_point());
  EXPECT_EQ(doc["gepa"]["seed"].value<std::int64_t>(), 7);
  // Using the run id as the namespace keeps one run's cache entries apart from another's.
  EXPECT_EQ(doc["cache"]["namespace"].value<std::string>(), "r1");
  EXPECT_EQ(doc["cache"]["path"].value<std::string>(), "");
  EXPECT_EQ(doc["proposer"]["model"].value<std::string>(), "gpt-5.6-sol");
  EXPECT_EQ(doc["proposer"]["copy_host_auth"].value<bool>(), true);
  // The proposer signs in through the Codex home with copied host authentication, so the
  // cookbook's api_key_env must be removed, not just left unused.
  EXPECT_FALSE(doc["proposer"].as_table()->contains("api_key_env"));
  EXPECT_EQ(doc["proposer"]["codex_home"].value<std::string>(), (dir_ / "codex").string());
  EXPECT_EQ(doc["extra_table"]["keep"].value<bool>(), true);

  // Read back through the bounds: one step over any bound fails.
  struct Case {
    // The number is held as a double and "type" decides how it is written into the table. An empty
    // message marks a case that must pass.
    const char* key;
    toml::node_type type;
    double value;
    std::string message;
  };
  // 241 is one above the 240 rollouts, and 2.46 one cent above the 2.45 cost. A negative cost and
  // a proposer estimate of zero are refused too. A limit of the wrong type is reported as missing:
  // the text "140" does not count as a number. An integer 2 for the cost passes, so whole-dollar
  // values need no decimal point.
  const std::vector<Case> cases = {
      {"max_total_rollouts", toml::node_type::integer, 241, "generated Banking77 GEPA recipe exceeds hard rollout bounds"},
      {"max_generations", toml::node_type::integer, 2, "generated Banking77 GEPA recipe exceeds hard rollout bounds"},
      {"max_cost_usd", toml::node_type::floating_point, -0.01, "generated Banking77 GEPA recipe exceeds hard cost bound"},
      {"max_cost_usd", toml::node_type::floating_point, 2.46, "generated Banking77 GEPA recipe exceeds hard cost bound"},
      {"proposer_estimated_cost_usd", toml::node_type::floating_point, 0,
       "generated Banking77 GEPA recipe has an invalid proposer cost estimate"},
      {"rollout_estimated_cost_usd", toml::node_type::floating_point, 2.5,
       "generated Banking77 GEPA recipe has an invalid rollout cost estimate"},
      {"max_train_rollouts", toml::node_type::string, 0, "generated recipe missing gepa.max_train_rollouts"},
      {"max_cost_usd", toml::node_type::integer, 2, ""},
  };
  for (const Case& c : cases) {
    // The table is copied for every case, so one edit cannot make the next case fail for the wrong
    // reason.
    toml::table edited = doc;
    toml::table& gepa = *edited["gepa"].as_table();
    if (c.type == toml::node_type::integer) gepa.insert_or_assign(c.key, static_cast<std::int64_t>(c.value));
    if (c.type == toml::node_type::floating_point) gepa.insert_or_assign(c.key, c.value);
    if (c.type == toml::node_type::string) gepa.insert_or_assign(c.key, "140");
    if (c.message.empty()) {
      EXPECT_NO_THROW(validate_limits(edited)) << c.key;
      continue;
    }
    try {
      validate_limits(edited);
      ADD_FAILURE() << c.key;
    } catch (const Error& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

TEST_F(RecipesTest, MissingBaseTableWritesNothing) {
  std::string base = kBanking77Base;
  // The 11 is the length of "[container]". The rest of the base stays valid TOML, so the failure
  // comes from the missing table and not from parsing.
  base.replace(base.find("[container]"), 11, "[not_container]");
  fs::path cookbook = banking77({"gepa.toml", "orvex_service_app.py"}, base.c_str());
  fs::path destination = dir_ / "out/forgeway.recipe.toml";
  fs::create_directories(destination.parent_path());
  try {
    materialize_config(cookbook, dir_ / "out", "r1", 1, test::fake_uv_program(), destination, ProposerProfile::Luna, dir_ / "codex");
    FAIL();
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "Banking77 base config missing [container]");
  }
  // The check for required tables comes before any writing, so a refused base leaves no half-made
  // configuration for a later step to pick up.
  EXPECT_FALSE(fs::exists(destination));

  fs::path craft = craftax();
  // This base has the tables Banking77 needs but no [policy], which shows that the Craftax recipe
  // asks for one table more.
  test::spit(craft / "gepa.toml", "[run]\n[container]\n[dataset]\n[gepa]\n[cache]\n[proposer]\n");
  try {
    materialize_craftax_config(craft, dir_ / "out", "c1", 1, test::fake_uv_program(), destination, ProposerProfile::Luna,
                               dir_ / "codex");
    FAIL();
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "Banking77 base config missing [policy]");
  }
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(RecipesTest, CraftaxConfigurationUsesItsOwnValues) {
  fs::path cookbook = craftax();
  // The destination lies outside the runs folder on purpose. The stream root checked below must
  // come from the runs folder and the run id, not from where the file is written.
  fs::path destination = dir_ / "elsewhere/forgeway.recipe.toml";
  fs::create_directories(destination.parent_path());
  materialize_craftax_config(cookbook, dir_ / "runs", "c1", 9000, test::fake_uv_program(), destination, ProposerProfile::Luna,
                             dir_ / "codex");
  toml::table doc = toml::parse_file(destination.string());
  std::vector<std::string> command = strings(*doc["container"]["command"].as_array());
  ASSERT_EQ(command.size(), 17u);
  EXPECT_EQ(command[5], "CRAFTER_STREAM_ROOT=" + (dir_ / "runs/c1/container-streams").string());
  // With --frozen, uv uses the lock file as it stands and does not update it, so the cookbook has
  // to bring its own uv.lock.
  EXPECT_EQ(command[8], "--frozen");
  EXPECT_EQ(doc["container"]["startup_timeout_seconds"].value<std::int64_t>(), 240);
  EXPECT_FALSE(doc["policy"].as_table()->contains("base_url"));
  EXPECT_EQ(doc["policy"]["provider"].value<std::string>(), "openai");
  EXPECT_EQ(strings(*doc["taskset"]["train_ids"].as_array()), std::vector<std::string>{"train:11"});
  EXPECT_EQ(doc["gepa"]["rollout_submission_mode"].value<std::string>(), "sync");
  EXPECT_EQ(doc["gepa"]["max_total_rollouts"].value<std::int64_t>(), 6);

  toml::table edited = doc;
  // 1.51 is already too much here, although the Banking77 check accepts a cost of 2. The two
  // recipes have separate bounds and separate validators.
  edited["gepa"].as_table()->insert_or_assign("max_cost_usd", 1.51);
  EXPECT_THROW(validate_craftax_limits(edited), Error);
}

TEST_F(RecipesTest, PreparationDigestCoversIdentityAndSummaryOnly) {
  OptimizerRunRecord run = plain("digest-run");
  // The keys are given out of order, b before a. The JSON library keeps object keys sorted, so
  // insertion order cannot change the digest.
  run.summary = json{{"b", 1.0}, {"a", "x"}};
  const std::string digest = preparation_digest(run);
  EXPECT_TRUE(std::regex_match(digest, std::regex("sha256:[0-9a-f]{64}")));
  OptimizerRunRecord other = run;
  // Status changes during a run's life, so it has to stay out of the digest. Otherwise the same
  // preparation would stop matching as soon as the run moved on.
  other.status = "failed";
  EXPECT_EQ(preparation_digest(other), digest);
  other.summary["a"] = "y";
  EXPECT_NE(preparation_digest(other), digest);
  // Compact sorted JSON over id, algorithm and (absent) version.
  run.algorithm_version.reset();
  // The parts are joined without separators: "digest-run", then "gepa", then nothing for the
  // absent version, then the summary. The float is written as 1.0, not 1, so changing the number's
  // type in the summary would change the digest.
  EXPECT_EQ(preparation_digest(run), "sha256:" + sha256_hex("digest-rungepa{\"a\":\"x\",\"b\":1.0}"));
}

TEST_F(RecipesTest, ReservedPortCanBeBoundAgain) {
  std::uint16_t port = reserve_loopback_port();
  ASSERT_GT(port, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // The bind uses no SO_REUSEADDR, so it would fail if the reserving function still held the port.
  // What the caller gets is a number with no open socket behind it, ready for the container to
  // listen on.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

TEST_F(RecipesTest, PreparingSolWritesConfigurationStoresAndPinsTheRun) {
  banking77();
  OptimizerRecipeRunRequest request;
  request.recipe_id = "gepa.banking77.sol.v1";
  request.open_visual = false;
  OptimizerService service = service_with_manager(true);
  // The environment holds no OPENAI_API_KEY here and preparation still succeeds. The key matters
  // for the catalog row and for starting, not for writing the configuration or storing the run.
  PreparedRecipeRun prepared = materialize_prepared_run(service, request, "waiting_for_viewer", manager_pin(service));

  const std::string& id = prepared.record.id;
  EXPECT_TRUE(std::regex_match(id, std::regex("banking77_gepa_sol_med_[0-9a-f]{8}")));
  // Run folders are reported under the canonical cookbook parent. The temporary folder may be
  // reached through a symbolic link, so the expected path is made canonical before comparing.
  EXPECT_EQ(prepared.run_directory, fs::canonical(dir_ / "cookbooks") / "runs" / id);
  EXPECT_EQ(prepared.config_file, prepared.run_directory / "forgeway.recipe.toml");
  // Pinned to the installed runtime: the record returned is the one stored after the pin.
  EXPECT_EQ(prepared.record.summary["sidecarVersion"], "0.2.14");
  EXPECT_EQ(prepared.record.summary["recipeVersion"], "gepa.banking77.sol.v1");
  EXPECT_EQ(prepared.record.summary["spoolPath"], (dir_ / "home/spools" / id).string());
  EXPECT_TRUE(fs::is_regular_file(dir_ / "home/spools" / id / "identity.json"));
  // Pinning is the last thing recorded, so a run whose history ends with this event went through
  // the whole preparation.
  EXPECT_EQ(stored(id).back().event_type, "optimizer.run.pinned");
  EXPECT_EQ(service_.get(id), prepared.record);

  toml::table doc = toml::parse_file(prepared.config_file.string());
  EXPECT_EQ(doc["gepa"]["max_total_rollouts"].value<std::int64_t>(), 240);
  EXPECT_EQ(doc["gepa"]["max_cost_usd"].value<double>(), 2.45);
  std::vector<std::string> command = strings(*doc["container"]["command"].as_array());
  ASSERT_EQ(command.size(), 18u);
  // The port is picked during preparation, so the test takes it from the command and requires the
  // URL here, and the binding's metadata below, to carry the same number.
  const std::string port = command.back();
  EXPECT_EQ(doc["container"]["url"].value<std::string>(), "http://127.0.0.1:" + port);

  OptimizerRunRecord stored_run = service_.get(id);
  EXPECT_EQ(stored_run.summary["proposerModel"], "gpt-5.6-sol");
  EXPECT_EQ(stored_run.summary["runDirectory"], prepared.run_directory.string());
  EXPECT_EQ(stored_run.summary["limits"], recipe_limits());
  EXPECT_EQ(stored_run.objective, "Banking77 intent prompt \u00b7 bounded GEPA \u00b7 Sol medium");
  EXPECT_EQ(stored_run.algorithm_version, "orvex-optimizers-0.2.14");
  // No session was named in the request, so the record has none.
  // PreparationRefusalsAndTheMissingRuntime passes "s-1" and finds it stored.
  EXPECT_FALSE(stored_run.session_ref);
  ASSERT_FALSE(stored_run.execution_bindings.empty());
  ASSERT_EQ(stored_run.execution_bindings.size(), 2u);
  EXPECT_EQ(stored_run.execution_bindings[1].kind, "optimizer_sidecar");
  const OptimizerExecutionBinding& binding = stored_run.execution_bindings.front();
  // The status text given to materialize_prepared_run goes unchanged into the first binding. The
  // port beside it lets a later step find the container without parsing the configuration.
  EXPECT_EQ(binding.status, "waiting_for_viewer");
  EXPECT_EQ(binding.metadata["port"], std::stoi(port));
  ASSERT_EQ(stored_run.input_refs.size(), 4u);
  EXPECT_EQ(stored_run.input_refs[2].id, "sol_med");
  EXPECT_TRUE(prepared.event.has_value());

  // No key or key variable's value lands in the run folder.
  roots_.env().set("OPENAI_API_KEY", "sk-secret-value");
  // The same request a second time gets a new run id and so a new folder; the first run is not
  // reused or overwritten. The key is set now, so the search below would find it if preparation
  // copied it into the configuration.
  PreparedRecipeRun second = materialize_prepared_run(service, request, "starting", recording_pin());
  EXPECT_NE(second.run_directory, prepared.run_directory);
  EXPECT_EQ(pins_, (std::vector<std::pair<std::string, std::string>>{{second.record.id, "gepa.banking77.sol.v1"}}));
  EXPECT_EQ(test::slurp(second.config_file).find("sk-secret-value"), std::string::npos);
}

TEST_F(RecipesTest, PreparationRefusalsAndTheMissingRuntime) {
  OptimizerRecipeRunRequest request;
  request.recipe_id = "gepa.other.v1";
  // An unknown recipe id is refused before a cookbook is looked up or a folder made, so the next
  // check finds no "cookbooks" folder.
  EXPECT_THROW(materialize_prepared_run(service_, request, "starting", recording_pin()), Error);
  EXPECT_FALSE(fs::exists(dir_ / "cookbooks"));

  craftax();
  request.recipe_id = "gepa.craftax.smoke.v1";
  request.session_ref = "s-1";
  // The manager has no runtime installed, so the failure comes from the pin, which runs after the
  // folder, the configuration and the record have been made.
  OptimizerService with_manager = service_with_manager(false);
  try {
    materialize_prepared_run(with_manager, request, "starting", manager_pin(with_manager));
    FAIL();
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "Optimizer sidecar is not installed");
  }
  // The folder, its configuration and the record stay; nothing was rolled back.
  std::vector<std::string> runs = test::names_in(dir_ / "cookbooks/runs");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(std::regex_match(runs[0], std::regex("craftax_gepa_luna_med_[0-9a-f]{8}")));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "cookbooks/runs" / runs[0] / "forgeway.recipe.toml"));
  OptimizerRunRecord run = service_.get(runs[0]);
  EXPECT_EQ(run.session_ref, "s-1");
  EXPECT_EQ(run.summary["candidatePolicyRef"]["model"], "gpt-4.1-nano");
  EXPECT_EQ(run.execution_bindings.front().label, "Craftax GEPA \u00b7 Luna medium");

  // A cookbook path that is not text is refused before any folder is made.
  fs::path odd = dir_ / "odd\xff/crafter_container";
  // The byte 0xff never occurs in valid UTF-8, so this path cannot be written into the
  // configuration as text. The cookbook is otherwise complete, which leaves the path as the one
  // reason for refusal.
  fs::create_directories(odd);
  for (const char* file : {"gepa.toml", "orvex_service_app.py", "crafter_text_env.py", "uv.lock"}) test::spit(odd / file, "");
  roots_.env().set("ORVEX_CRAFTAX_GEPA_COOKBOOK_ROOT", odd.string());
  EXPECT_THROW(materialize_prepared_run(service_, request, "starting", recording_pin()), Error);
  EXPECT_FALSE(fs::exists(dir_ / "odd\xff/runs"));
  // Neither the unknown recipe nor the odd path got as far as the pin. The run in between used the
  // manager's pin, so it leaves no entry here.
  EXPECT_TRUE(pins_.empty());
}

TEST_F(RecipesTest, StatusArtifactAndCandidateEvents) {
  plain("r");
  // Repeated events are kept, not merged, even when type and status are the same. The number at
  // the end of the id counts up, so the fifth event is r:forgeway:5 and the sixth r:forgeway:6.
  for (int i = 0; i < 4; ++i) append_status_event(service_, "r", "optimizer.run.queued", "queued");
  append_status_event(service_, "r", "optimizer.run.started", "running");
  append_status_event(service_, "r", "optimizer.run.started", "running");
  std::vector<OptimizerEventEnvelope> events = stored("r");
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[4].event_id, "r:forgeway:5");
  EXPECT_EQ(events[5].event_id, "r:forgeway:6");
  EXPECT_EQ(events[5].raw, (json{{"source", "forgeway_recipe"}}));
  EXPECT_EQ(service_.get("r").status, "running");

  test::TempDir run_dir;
  append_recipe_artifacts(service_, "r", run_dir.path().string());
  // With no artifact in the folder no event is added at all, rather than one that reports zero
  // artifacts.
  EXPECT_EQ(stored("r").size(), 6u);
  // A folder that bears an artifact's file name must not be listed. Only the log below is a
  // regular file, which is why the message counts 1.
  fs::create_directories(run_dir / "best_candidate.json");
  test::spit(run_dir / "forgeway.stderr.log", "boom\n");
  append_recipe_artifacts(service_, "r", run_dir.path().string());
  events = stored("r");
  ASSERT_EQ(events.size(), 7u);
  const std::string stderr_path = (run_dir / "forgeway.stderr.log").string();
  EXPECT_EQ(events[6].event_id, "r:forgeway:artifacts");
  EXPECT_EQ(events[6].delta, (json{{"message", "Persisted 1 optimizer artifacts"}}));
  EXPECT_EQ(events[6].artifact_refs, (std::vector<json>{json{
                                         {"id", stderr_path}, {"kind", "log"}, {"path", stderr_path}, {"title", "Process stderr"}}}));

  test::spit(run_dir / "candidate_registry.json", "{}");
  append_recipe_candidates(service_, "r", run_dir.path().string());
  // Valid JSON that is not an array counts as a registry with no candidates: no event and no
  // error. Text that cannot be parsed throws instead, as the end of this test shows.
  EXPECT_EQ(stored("r").size(), 7u);
  test::spit(run_dir / "candidate_registry.json",
             R"([{"candidate_id": 7}, {"candidate_id": "c1"},
                 {"candidate_id": "c2", "payload": null, "lever_bundle": {"values": {"x": 1}}, "status": 3,
                  "train_reward": 0.5, "parent_id": "c1"},
                 {"candidate_id": "c3", "lever_bundle": {"values": [1]}}])");
  append_recipe_candidates(service_, "r", run_dir.path().string());
  events = stored("r");
  // Four entries add three events, from 7 to 10. The first entry has a number as its id and is
  // skipped.
  ASSERT_EQ(events.size(), 10u);
  const std::string registry = (run_dir / "candidate_registry.json").string();
  EXPECT_EQ(events[7].event_id, "r:candidate-artifact:c1");
  EXPECT_EQ(events[7].sequence_number, 8u);
  // The index is the position in the registry file, counting skipped entries. So c1 has index 1
  // although it is the first candidate stored, with sequence number 8.
  EXPECT_EQ(events[7].raw, (json{{"index", 1}, {"source", "candidate_registry.json"}}));
  // A candidate that states neither values nor a status gets an empty object and "evaluated".
  EXPECT_EQ(*events[7].item, (json{{"id", "c1"},
                                   {"kind", "candidate"},
                                   {"raw", {{"sourceArtifact", "candidate_registry.json"}, {"values", json::object()}}},
                                   {"status", "evaluated"}}));
  EXPECT_EQ(events[7].artifact_refs.front()["kind"], "candidate_registry");
  EXPECT_EQ(events[7].artifact_refs.front()["path"], registry);
  // For c2 the payload is present but null, and it still takes precedence over the lever bundle: a
  // key that exists decides, even without a value. c3 has no payload, so its bundle's values are
  // used, and they are passed on as an array.
  EXPECT_EQ((*events[8].item)["raw"]["values"], nullptr);
  // The status is passed through as found, even as a number. Code that reads these events cannot
  // count on it being text.
  EXPECT_EQ((*events[8].item)["status"], 3);
  EXPECT_EQ(events[8].delta, (json{{"train_reward", 0.5}, {"parentId", "c1"}}));
  EXPECT_EQ((*events[9].item)["raw"]["values"], json::array({1}));

  test::spit(run_dir / "candidate_registry.json", "[not json");
  EXPECT_THROW(append_recipe_candidates(service_, "r", run_dir.path().string()), Error);
}

TEST_F(RecipesTest, DiagnosticCarriesABoundedStderrTail) {
  test::RecordingDiagnostics diagnostics;
  service_.attach_diagnostics(diagnostics.service());
  test::TempDir run_dir;
  OptimizerCreateRequest create;
  create.id = "d";
  create.algorithm_id = "gepa";
  create.open_visual = false;
  // append_diagnostic_event is given no folder. It finds the log through runDirectory in the run's
  // summary, so without this entry there would be no tail to check.
  create.summary = json{{"runDirectory", run_dir.path().string()}};
  service_.create_internal(create);

  // 10,000 characters, two-byte ones at every cut: 4,000 from the end, then 1,000 and 500.
  std::string log;
  // The letters alternate between two bytes and one, so 10,000 characters take 15,000 bytes. A
  // limit counted in bytes would give a different length or split a character, and the checks
  // below catch both.
  for (int i = 0; i < 10000; ++i) log += (i % 2 == 0) ? "\u00e9" : "a";
  test::spit(run_dir / "forgeway.stderr.log", log);
  append_diagnostic_event(service_, "d", "caller text");
  OptimizerEventEnvelope event = stored("d").back();
  EXPECT_EQ(event.event_type, "optimizer.recipe.diagnostic");
  EXPECT_EQ(event.event_id, "d:forgeway:1");
  EXPECT_EQ(event.level, "error");
  const std::string tail = (*event.error)["stderrTail"];
  EXPECT_EQ(scalar_count(tail), 4000u);
  EXPECT_TRUE(is_valid_utf8(tail));
  EXPECT_TRUE(log.ends_with(tail));
  // The caller's failure is the reason; the tail stands beside it.
  EXPECT_EQ((*event.error)["message"], "caller text");
  EXPECT_EQ((*event.error)["logPath"], (run_dir / "forgeway.stderr.log").string());
  // The run record takes over the same error object as the event, so a reader of either sees the
  // same message, tail and log path.
  EXPECT_EQ(service_.get("d").error, event.error);
  EXPECT_EQ(service_.get("d").status, "queued");  // a diagnostic reports; the run's ending ends it
  std::vector<diagnostics::DiagnosticEvent> reported = diagnostics.events();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].message, "caller text");
  EXPECT_EQ(reported[0].code, "optimizer_worker_failed");

  // A key the process printed never reaches the event or the diagnostic, however it is cut.
  roots_.env().set("OPENAI_API_KEY", "sk-recipe-key-123");
  // The text is 17 + 3965 + 5 + 17 + 1 = 4005 characters, so keeping the last 4000 cuts five from
  // the first key and leaves "cipe-key-123". A search for the full key would miss that remainder,
  // so redaction has to come before the cut.
  test::spit(run_dir / "forgeway.stderr.log", "sk-recipe-key-123" + std::string(3965, 'x') + "\nkey=sk-recipe-key-123\n");
  append_diagnostic_event(service_, "d", "caller text");
  event = stored("d").back();
  const std::string redacted = (*event.error)["stderrTail"];
  EXPECT_EQ(redacted.find("sk-recipe"), std::string::npos);
  // The check above cannot see a key that has lost its beginning, so this one looks for its end.
  EXPECT_EQ(redacted.find("key-123"), std::string::npos);
  EXPECT_TRUE(redacted.ends_with("key=[redacted]\n"));
  EXPECT_EQ(diagnostics.events().back().message.find("sk-recipe"), std::string::npos);

  // A log of nothing but white space gives a null tail, so a reader is not shown an empty error
  // box as if the process had said something.
  test::spit(run_dir / "forgeway.stderr.log", "\n  \n");
  append_diagnostic_event(service_, "d", "caller text");
  event = stored("d").back();
  EXPECT_EQ(event.event_id, "d:forgeway:3");
  EXPECT_EQ((*event.error)["message"], "caller text");
  EXPECT_EQ((*event.error)["stderrTail"], nullptr);
  // A long failure is cut in the event and, shorter, in the diagnostic.
  const std::string& long_failure = log;
  append_diagnostic_event(service_, "d", long_failure);
  // The event keeps 1000 characters and the diagnostic 500, both from the start of the failure,
  // whereas the log is cut from the other side to keep its end.
  EXPECT_EQ((*stored("d").back().error)["message"], std::string(take_scalars(long_failure, 1000)));
  EXPECT_EQ(diagnostics.events().back().message, std::string(take_scalars(long_failure, 500)));

  // The low-level reader returns blank text as it is, so turning it into null is the event's work.
  // A missing file is an error here, not an empty tail.
  EXPECT_EQ(bounded_log_tail(run_dir / "forgeway.stderr.log", 100), "\n  \n");
  EXPECT_THROW(bounded_log_tail(run_dir / "missing.log", 10), Error);
}

/// A proposer workspace of one generation.
void workspace(const fs::path& run_dir, const std::string& folder, const std::optional<json>& response,
               const std::optional<std::string>& stream) {
  fs::path artifacts = run_dir / "proposer_workspaces" / folder / ".agent_artifacts";
  fs::create_directories(artifacts);
  // Passing no value writes no file but does not remove one that exists. Calling this again for
  // the same folder therefore replaces or adds files, which is how generation 1 gets its stream
  // later in the test.
  if (response) test::spit(artifacts / "opencode_response.json", response->dump());
  if (stream) test::spit(artifacts / "opencode_sse_events.jsonl", *stream);
}

TEST_F(RecipesTest, ProposerTranscriptsInNameOrderBoundedAndOnlyOnce) {
  plain("t");
  test::TempDir run_dir;
  append_proposer_transcripts(service_, "missing-run", run_dir.path().string());  // no workspaces: no read

  json proposals = json::array();
  // Ten proposals are supplied and eight are kept. The first is replaced with one that states its
  // type, to set a filled field against the nulls of the others.
  for (int i = 0; i < 10; ++i) proposals.push_back({{"rationale", "why"}, {"proposed_payload", "p"}});
  proposals[0] = {{"proposal_type", "mutation"}, {"parent_candidate_ids", {"c0"}}};
  json big{{"manifest",
            {{"critique", std::string(4001, 'c')},
             {"rationale", 5},
             {"evidence", {{"failure_patterns", json::array({"a", "b"})}, {"winning_patterns", "no list"}}}}},
           {"proposals", proposals}};
  const std::string stream =
      R"({"method":"item/completed","params":{"item":{"type":"agentMessage","id":"m","text":"done","phase":"final_answer"}}})";
  // The folders are made out of order so that the order of events cannot come from creation. The
  // folder without the "generation_" prefix and the plain file named generation_4 must both be
  // passed over.
  workspace(run_dir.path(), "generation_2", json{{"usage", {{"tokens", 3}}}}, stream);
  workspace(run_dir.path(), "generation_10", json::object(), std::nullopt);
  workspace(run_dir.path(), "generation_1", big, std::nullopt);
  workspace(run_dir.path(), "gen_3", json::object(), std::nullopt);
  workspace(run_dir.path(), "generation_x", std::nullopt, stream);  // no response: nothing at all
  test::spit(run_dir / "proposer_workspaces/generation_4", "a file");

  append_proposer_transcripts(service_, "t", run_dir.path().string());
  std::vector<OptimizerEventEnvelope> events = stored("t");
  std::vector<std::string> ids;
  for (const auto& event : events) ids.push_back(*event.event_id);
  // Names are ordered as text, so generation_10 comes before generation_2. Within one generation
  // the transcript comes first and the trace, if there is a stream, directly after it.
  EXPECT_EQ(ids, (std::vector<std::string>{"t:proposer-transcript:1", "t:proposer-transcript:10",
                                           "t:proposer-transcript:2", "t:proposer-trace-v5:2"}));
  EXPECT_EQ(events[3].sequence_number, 4u);

  const json& delta = events[0].delta;
  EXPECT_EQ(delta["generation"], 1);
  // One character over the limit is enough to cut: 4001 becomes 4000, and the original length is
  // kept in total_chars, a field that is absent when nothing was cut.
  EXPECT_EQ(delta["critique"], (json{{"text", std::string(4000, 'c')}, {"total_chars", 4001}, {"truncated", true}}));
  // Values of the wrong type are treated like missing ones. The number given as rationale becomes
  // a null text, and the string given as winning_patterns becomes an empty list.
  EXPECT_EQ(delta["rationale"], (json{{"text", nullptr}, {"truncated", false}}));
  EXPECT_EQ(delta["failure_patterns"].size(), 2u);
  EXPECT_EQ(delta["winning_patterns"], json::array());
  ASSERT_EQ(delta["proposals"].size(), 8u);
  EXPECT_EQ(delta["proposals"][0]["proposal_type"], "mutation");
  EXPECT_EQ(delta["proposals"][1]["proposal_type"], nullptr);
  EXPECT_EQ(delta["usage"], nullptr);
  EXPECT_EQ(events[2].delta["usage"], (json{{"tokens", 3}}));
  EXPECT_EQ(events[0].artifact_refs.front()["title"], "Proposer transcript \u00b7 generation 1");
  EXPECT_EQ(events[3].delta["items"].size(), 1u);
  EXPECT_EQ(events[3].artifact_refs.front()["kind"], "trace_v5");

  // What the proposer wrote is redacted: a key it saw reaches neither transcript nor trace.
  roots_.env().set("OPENAI_API_KEY", "sk-proposer-key-123");
  const std::string keyed =
      R"({"method":"item/completed","params":{"item":{"type":"commandExecution","id":"c","command":"env",)"
      R"("aggregatedOutput":"OPENAI_API_KEY=sk-proposer-key-123","exitCode":0}}})";
  // This run already has events for three generations. A second pass adds just the two for
  // generation 7, because the ids are fixed per generation and ones already stored are not added
  // again.
  workspace(run_dir.path(), "generation_7", json{{"manifest", {{"critique", "used sk-proposer-key-123"}}}}, keyed);
  append_proposer_transcripts(service_, "t", run_dir.path().string());
  events = stored("t");
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[4].delta["critique"]["text"], "used [redacted]");
  EXPECT_EQ(events[5].delta["items"][0]["detail"], "OPENAI_API_KEY=[redacted]");

  // The stream of generation 1 appears later: only its trace event is added.
  workspace(run_dir.path(), "generation_1", big, stream);
  append_proposer_transcripts(service_, "t", run_dir.path().string());
  events = stored("t");
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[6].event_id, "t:proposer-trace-v5:1");
  // Sequence numbers follow the order of storing, not the generation. The late trace of generation
  // 1 is event 7, so readers must group by id or generation.
  EXPECT_EQ(events[6].sequence_number, 7u);
  append_proposer_transcripts(service_, "t", run_dir.path().string());
  EXPECT_EQ(stored("t").size(), 7u);
}

TEST(RecipeTranscripts, GenerationNumbersAndTextBounds) {
  // Zero stands for "no usable number". 18446744073709551615 is the largest 64-bit value and is
  // accepted, while one more overflows and gives 0 instead of wrapping round. A leading plus sign
  // is allowed, a minus sign is not.
  const std::vector<std::pair<std::string, std::uint64_t>> names = {
      {"generation_7", 7},  {"generation_+7", 7}, {"generation_", 0},   {"generation_-1", 0},
      {"generation_x1", 0}, {"generation_18446744073709551616", 0},   {"generation_18446744073709551615", 18446744073709551615u}};
  for (const auto& [name, expected] : names) EXPECT_EQ(generation_number(name), expected) << name;

  std::string four_thousand;
  // The text is 4000 characters but 8000 bytes, so it stays whole only if the limit counts
  // characters.
  for (int i = 0; i < 4000; ++i) four_thousand += "\u00e9";
  json whole = four_thousand;
  EXPECT_EQ(truncated_text(&whole, 4000), (json{{"text", four_thousand}, {"truncated", false}}));
  json number = 3;
  EXPECT_EQ(truncated_text(&number, 4000), (json{{"text", nullptr}, {"truncated", false}}));
  EXPECT_EQ(truncated_text(nullptr, 4000), (json{{"text", nullptr}, {"truncated", false}}));
  json many = json::array();
  for (int i = 0; i < 20; ++i) many.push_back(std::string(1001, 'p'));
  // Two limits work together: 12 of the 20 entries are kept, and each is cut from 1001 to 1000
  // characters with its own total_chars.
  json list = string_list(&many, 12, 1000);
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(list[11]["total_chars"], 1001);
}

TEST(RecipeTraceProjection, FixtureProjectsToTheGoldenList) {
  // Blank lines, text that is not JSON, items merely started, an agent message without text and
  // the "reasoning" type all yield nothing and stop nothing. One line ends in a carriage return as
  // well. The line breaks stand in ordinary strings between the raw ones, because "\\n" inside a
  // raw string would be two characters.
  const std::string text =
      "\n"
      R"({"method":"item/started","params":{"item":{"type":"userMessage","id":"u0"}}})" "\n"
      R"({"method":"item/completed","emittedAtMs":1500,"params":{"item":{"type":"userMessage","id":"u1","content":[{"type":"image"},{"text":"first"},{"text":"second"}]}}})" "\r\n"
      "not json\n"
      R"({"method":"item/completed","params":{"item":{"type":"agentMessage","id":"skip"}}})" "\n"
      R"({"method":"item/completed","emittedAtMs":0,"params":{"item":{"type":"agentMessage","text":"thinking"}}})" "\n"
      R"({"method":"item/completed","emittedAtMs":-1,"params":{"item":{"type":"agentMessage","id":"","text":"answer","phase":"final_answer"}}})" "\n"
      R"({"method":"item/completed","emittedAtMs":9223372036854775808,"params":{"item":{"type":"fileChange","id":7,"changes":[{"path":"a.py","kind":{"type":"update"},"diff":"-x\n+y"},{"diff":"d"}]}}})" "\n"
      R"({"method":"item/completed","emittedAtMs":1.5,"params":{"item":{"type":"fileChange","id":"f2","changes":[]}}})" "\n"
      R"({"method":"item/completed","params":{"item":{"type":"fileChange","id":"f3","changes":[{"path":""},{"path":"b"}]}}})" "\n"
      R"({"method":"item/completed","params":{"item":{"type":"commandExecution","id":"c1","command":["ls","-l"],"aggregatedOutput":"out","exitCode":0}}})" "\n"
      R"({"method":"item/completed","params":{"item":{"type":"commandExecution","id":"c2","exitCode":-1}}})" "\n"
      R"({"method":"item/completed","params":{"item":{"type":"commandExecution","id":"c3","command":"x","exitCode":2.5}}})" "\n"
      R"({"method":"item/completed","params":{"item":{"type":"reasoning","id":"r"}}})";
  // Skipped lines use no sequence number, so "thinking" is item 2 and, having no id, becomes
  // trace-item-2. A numeric id is replaced the same way, but an empty one is kept. Time -1 falls a
  // millisecond before 1970, while 9223372036854775808, one above the signed 64-bit range, and 1.5
  // give null. An agent message counts as output with phase final_answer and as thinking
  // otherwise. Exit code 0 reads "completed", -1 "exit -1" and 2.5 "exit ?".
  const json golden = json::parse(R"([
    {"id":"u1","sequence":1,"family":"input","kind":"message.input","title":"GEPA proposer request",
     "occurredAt":"1970-01-01T00:00:01.500+00:00","body":"first\nsecond"},
    {"id":"trace-item-2","sequence":2,"family":"thinking","kind":"reasoning.summary","title":"Reasoning summary",
     "occurredAt":"1970-01-01T00:00:00+00:00","body":"thinking"},
    {"id":"","sequence":3,"family":"output","kind":"message.output","title":"Proposer response",
     "occurredAt":"1969-12-31T23:59:59.999+00:00","body":"answer"},
    {"id":"trace-item-4","sequence":4,"family":"artifact","kind":"tool.file_change","title":"a.py",
     "occurredAt":null,"detail":"update a.py\n-x\n+y\n\nchange \nd"},
    {"id":"f2","sequence":5,"family":"artifact","kind":"tool.file_change","title":"Workspace file change",
     "occurredAt":null,"detail":""},
    {"id":"f3","sequence":6,"family":"artifact","kind":"tool.file_change","title":", b",
     "occurredAt":null,"detail":"change \n\n\nchange b\n"},
    {"id":"c1","sequence":7,"family":"tool","kind":"tool.shell","title":"Run shell command","occurredAt":null,
     "body":"[\n  \"ls\",\n  \"-l\"\n]","detail":"out","status":"completed"},
    {"id":"c2","sequence":8,"family":"tool","kind":"tool.shell","title":"Run shell command","occurredAt":null,
     "body":"null","detail":"null","status":"exit -1"},
    {"id":"c3","sequence":9,"family":"tool","kind":"tool.shell","title":"Run shell command","occurredAt":null,
     "body":"x","detail":"null","status":"exit ?"}
  ])");
  // File changes are written as kind, path and diff, joined by a blank line, with "change" where
  // no kind is given. A missing path is left out of the title but an empty one is kept, hence ",
  // b". Object keys are compared without regard to order.
  EXPECT_EQ(json(project_trace_v5_items(text)), golden);
  EXPECT_TRUE(project_trace_v5_items("").empty());
  EXPECT_TRUE(project_trace_v5_items("\n  \n").empty());
}

TEST(RecipeTraceProjection, BoundedTraceText) {
  // Text is returned without quotes, while other values are printed as JSON indented by two
  // spaces. A null becomes the word "null", which is what the golden list shows for a command
  // without output.
  EXPECT_EQ(bounded_trace_text(json{{"a", 1}}), "{\n  \"a\": 1\n}");
  EXPECT_EQ(bounded_trace_text(nullptr), "null");
  // Exactly 20000 characters pass unchanged, so the notice appears from 20001 on. It is added
  // after the 20000 kept characters, so the result is longer than the limit.
  std::string exact(20000, 'x');
  EXPECT_EQ(bounded_trace_text(exact), exact);
  std::string long_text;
  for (int i = 0; i < 20001; ++i) long_text += "\u00e9";
  EXPECT_EQ(bounded_trace_text(long_text),
            std::string(take_scalars(long_text, 20000)) +
                "\n\u2026 truncated in projection (20001 chars; sealed artifact retains the complete value)");
}

}  // namespace
}  // namespace orvex::optimizers::recipes

namespace orvex::optimizers::recipes {
namespace {

TEST_F(RecipesTest, GepaFamilyListsFirstWithTheCookbooksRunsFolders) {
  // The families are registered here by the test; list_recipes then gathers their recipes in the
  // order of registration.
  service_.use_recipe_families(builtin_recipe_families());
  std::vector<json> recipes = service_.list_recipes();
  // The lower bound leaves room for families that add recipes after the first four.
  ASSERT_GE(recipes.size(), 4u);
  EXPECT_EQ(recipes[0]["id"], "gepa.banking77.smoke.v1");
  EXPECT_EQ(recipes[3]["id"], "gepa.craftax.smoke.v1");

  // One family object is used before and after the cookbooks are configured. Its roots are worked
  // out at each call, so a cookbook set later is seen without building the family again, and none
  // set gives an empty list.
  const RecipeFamily family = gepa_recipe_family();
  EXPECT_TRUE(family.run_roots().empty());
  banking77();
  craftax();
  // Nothing has created the runs folder yet, and canonical fails on a path that does not exist. So
  // the parent is resolved first and "runs" is added after it.
  const fs::path runs = fs::canonical(dir_ / "cookbooks") / "runs";
  // Both cookbooks share a parent, so the same folder is returned twice. Code that walks these
  // roots must expect duplicates.
  EXPECT_EQ(family.run_roots(), (std::vector<fs::path>{runs, runs}));
}

}  // namespace
}  // namespace orvex::optimizers::recipes
