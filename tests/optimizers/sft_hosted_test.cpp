// Hosted fine-tuning recipes: the catalog entries and their availability, the configuration
// documents, the Banking77 shards and the local evaluation slots, and the three starts up to the
// submission their worker makes; the page's recipe start refusing the uncapped Tinker recipes.
#include <filesystem>
#include <fstream>
#include <regex>

#include "approvals/broker.h"
#include "optimizers/hosted_sft/config.h"
#include "optimizers/hosted_sft/slots.h"
#include "optimizers/runs/recipe_start.h"
#include "optimizers/runs/tinker_catalog.h"
#include "session/app_page.h"
#include "session/persistence.h"
#include "sft_hosted_fixture.h"
#include "support/errors.h"
#include "support/eventually.h"
#include "support/files.h"

namespace orvex::optimizers::hosted_sft {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Folds a call into one string, its result or the text of what it threw, so a table row can hold
// either in a single field and one EXPECT_EQ serves both. An exception not derived from
// std::exception is not turned into text and fails the test.
std::string outcome(const std::function<std::string()>& call) {
  try {
    return call();
  } catch (const std::exception& error) {
    return error.what();
  }
}

// Plain TEST, without the service fixture: the document builders take their values as arguments,
// so no environment or data root is needed. The comparison is of whole texts, so key order, blank
// lines and the final newline count as much as the values.
TEST(SftHostedConfig, DocumentsWithPlainValuesAreExact) {
  EXPECT_EQ(fixture_config_toml("sft_hosted_0123abcd", "file_train_0123abcd"),
            "run_id = \"sft_hosted_0123abcd\"\n"
            "backend = \"fixture\"\n"
            "base_model = \"openai/gpt-oss-20b\"\n"
            "adapter = \"lora_r16\"\n"
            "training_file_id = \"file_train_0123abcd\"\n"
            "selection_file_id = \"file_selection\"\n"
            "heldout_file_id = \"file_heldout\"\n"
            "accelerator_slots = 1\n"
            "checkpoint_steps = [10, 20]\n"
            "campaign_rollouts_per_checkpoint = 2\n"
            "evaluator_version = \"hosted_fixture.v1\"\n");

  // The model, slot and path here are made-up values that go into the document as given: the
  // builder neither looks the model up nor opens the file. training_jsonl comes right after
  // training_file_id, and the last checkpoint step, 30, is also training_steps.
  EXPECT_EQ(banking77_config_toml("sft_banking77_train_a_0123abcd", "file_train_banking77_train_a_0123abcd", "m/base",
                                  "http://127.0.0.1:8110", "/data/train_a.jsonl"),
            "run_id = \"sft_banking77_train_a_0123abcd\"\n"
            "backend = \"tinker\"\n"
            "base_model = \"m/base\"\n"
            "adapter = \"lora_r16\"\n"
            "training_file_id = \"file_train_banking77_train_a_0123abcd\"\n"
            "training_jsonl = \"/data/train_a.jsonl\"\n"
            "selection_file_id = \"file_selection\"\n"
            "heldout_file_id = \"file_heldout\"\n"
            "accelerator_slots = 1\n"
            "checkpoint_steps = [10, 20, 30]\n"
            "training_steps = 30\n"
            "max_seq_len = 4096\n"
            "max_dropped_fraction = 0.05\n"
            "campaign_rollouts_per_checkpoint = 2\n"
            "evaluator_version = \"banking77_eval.v1\"\n"
            "container_url = \"http://127.0.0.1:8110\"\n"
            "checkpoint_evaluation_seeds = [1, 2]\n"
            "checkpoint_evaluation_policy_harness = \"classify\"\n"
            "checkpoint_evaluation_plan_ref = \"banking77_eval.v1\"\n"
            "checkpoint_evaluation_world_ref = \"world:banking77@heldout\"\n"
            "checkpoint_evaluation_timeout_s = 3600\n"
            "\n"
            "# The classify harness resolves the checkpoint through evaluator-owned keys\n"
            "# (inference_target, sampler_path, \u2026), which this recipe must not set. It still\n"
            "# has to declare a policy: an empty one is refused, because the policy under\n"
            "# test is never defaulted.\n"
            "[checkpoint_evaluation_policy]\n"
            "api_key_env = \"TINKER_API_KEY\"\n"
            "\n"
            "[hyperparameters]\n"
            "rank = 8\n"
            "batch_size = 2\n"
            "lr = 0.001\n");

  // The expected text is cut in two at the place where the optional training_jsonl line goes. In
  // this recipe that is after heldout_file_id, not after training_file_id as in the Banking77
  // document.
  const std::string head =
      "run_id = \"sft_craftax_nemo_0123abcd\"\n"
      "backend = \"tinker\"\n"
      "base_model = \"m/base\"\n"
      "adapter = \"lora_r16\"\n"
      "training_file_id = \"file_train_0123abcd\"\n"
      "selection_file_id = \"file_selection\"\n"
      "heldout_file_id = \"file_heldout\"\n";
  const std::string tail =
      "accelerator_slots = 1\n"
      "checkpoint_steps = [16, 33, 66]\n"
      "training_steps = 66\n"
      "max_seq_len = 16384\n"
      "max_dropped_fraction = 0.05\n"
      "campaign_rollouts_per_checkpoint = 2\n"
      "evaluator_version = \"craftax_playfold.v1\"\n"
      "container_url = \"http://127.0.0.1:8098\"\n"
      "checkpoint_evaluation_seeds = [501, 502]\n"
      "checkpoint_evaluation_policy_harness = \"react\"\n"
      "checkpoint_evaluation_plan_ref = \"craftax_eval.v1\"\n"
      "checkpoint_evaluation_world_ref = \"world:craftax\"\n"
      "checkpoint_evaluation_timeout_s = 3600\n"
      "\n"
      "# Every field the ReAct harness needs, named. It refuses to default any of\n"
      "# them: they define the policy under test, and a wrong one is indistinguishable\n"
      "# from a failing checkpoint downstream.\n"
      "[checkpoint_evaluation_policy]\n"
      "provider = \"tinker\"\n"
      "api_key_env = \"TINKER_API_KEY\"\n"
      "effort = \"medium\"\n"
      "max_tokens = 1024\n"
      "parse_retries = 0\n"
      "context_token_budget = 16000\n"
      "compact_at = 0.7\n"
      "keep_recent_messages = 8\n"
      "keep_recent_frames = 2\n"
      "observation_mode = \"text\"\n"
      "sampler_ready_timeout_s = 300\n"
      "system_prompt = \"You play Craftax. Reply with JSON only.\"\n"
      "\n"
      "[hyperparameters]\n"
      "rank = 8\n"
      "batch_size = 2\n"
      "lr = 0.001\n";
  // Without a corpus path the key is left out altogether, not written as an empty string; with
  // one, the document gains exactly that line and is otherwise the same.
  EXPECT_EQ(craftax_nemotron_config_toml("sft_craftax_nemo_0123abcd", "file_train_0123abcd", "m/base",
                                         "http://127.0.0.1:8098", std::nullopt),
            head + tail);
  EXPECT_EQ(craftax_nemotron_config_toml("sft_craftax_nemo_0123abcd", "file_train_0123abcd", "m/base",
                                         "http://127.0.0.1:8098", "/data/corpus.jsonl"),
            head + "training_jsonl = \"/data/corpus.jsonl\"\n" + tail);
}

TEST(SftHostedConfig, ValuesAreWrittenAsTomlBasicStrings) {
  struct Case {
    std::string value;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"/data/my \"quoted\" corpus.jsonl", R"("/data/my \"quoted\" corpus.jsonl")"},
      {R"(C:\corpus\train.jsonl)", R"("C:\\corpus\\train.jsonl")"},
      {"line\nbreak\ttab\rreturn", R"("line\nbreak\ttab\rreturn")"},
      {std::string("bell\x07" "del\x7f" "nul", 12) + std::string(1, '\0'), R"("bell\u0007del\u007Fnul\u0000")"},
      {"caf\u00e9 \u2026", "\"caf\u00e9 \u2026\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toml_basic_string(c.value), c.written) << c.value;
    // A hostile path cannot add a line or a key of its own to a document.
    const std::string doc = banking77_config_toml("r", "f", "m", "u", c.value);
    // Searching for the key, the written value and the newline together shows that the value ends
    // its line, with nothing left over after the closing quote.
    EXPECT_NE(doc.find("training_jsonl = " + c.written + "\n"), std::string::npos);
  }
  // The run id carries a quote, a line break and the start of another backend key. Escaped, these
  // stay inside the first string, so the second line is still the recipe's own backend = "tinker".
  // Searching with rfind from position 0 tests that the document starts with this text.
  const std::string injected = craftax_nemotron_config_toml("r\"\nbackend = \"free", "f", "m", "u", std::nullopt);
  EXPECT_EQ(injected.rfind("run_id = \"r\\\"\\nbackend = \\\"free\"\nbackend = \"tinker\"\n", 0), 0u);
}

TEST_F(SftHostedTest, CatalogEntriesAndTheirAvailability) {
  // Read under the fixture's environment, with service URL and token set but the Banking77 corpus
  // variable cleared. The fixture recipe is therefore available and can be compared whole, while
  // the other two are compared by selected fields.
  const std::vector<json> entries = recipe_catalog();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], json::parse(R"j({
    "id": "sft.hosted.fixture.v1", "title": "Hosted SFT fixture", "algorithmId": "sft", "task": "hosted",
    "availability": "available", "availabilityReason": null, "credentialInputs": [],
    "limits": {"backend": "fixture", "checkpointSteps": [10, 20], "campaignRolloutsPerCheckpoint": 2,
               "costCeilingUsd": null,
               "costNotice": "Fixture backend; no provider charges. Requires the public Optimizers SFT service."},
    "prerequisites": ["ORVEX_OPTIMIZERS_SFT_SERVICE_URL", "ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN"]})j"));
  EXPECT_EQ(entries[1]["limits"], json::parse(R"j({"backend": "tinker", "checkpointSteps": [16, 33, 66],
    "trainingSteps": 66, "campaignRolloutsPerCheckpoint": 2, "evalSeeds": [501, 502], "costCeilingUsd": null,
    "costNotice": "Hosted Tinker + local Craftax slot. Student id from docs/sft_tinker_base_models.toml (default 3.5 Lightning)."})j"));
  EXPECT_EQ(entries[2]["limits"], json::parse(R"j({"backend": "tinker", "checkpointSteps": [10, 20, 30],
    "campaignRolloutsPerCheckpoint": 2, "datasetShards": ["train_a", "train_b"], "evalSeeds": [1, 2],
    "evaluationPlanRef": "banking77_eval.v1", "costCeilingUsd": null,
    "costNotice": "Hosted Tinker training plus banking77_classify campaign rollouts. Provider charges apply."})j"));
  EXPECT_EQ(entries[1]["title"], "Craftax Nemotron 3.5 Lightning Tinker SFT");
  EXPECT_EQ(entries[2]["prerequisites"].size(), 5u);
  EXPECT_EQ(entries[2]["prerequisites"][3], "ORVEX_SFT_BANKING77_TRAIN_JSONL");
  // Written in byte order: algorithmId first, title last; backend first in the limits.
  const std::string text = entries[1].dump();
  EXPECT_EQ(text.rfind("{\"algorithmId\":\"sft\",\"availability\":", 0), 0u);
  EXPECT_TRUE(text.ends_with(",\"title\":\"Craftax Nemotron 3.5 Lightning Tinker SFT\"}")) << text;
  EXPECT_EQ(entries[1]["limits"].dump().rfind("{\"backend\":", 0), 0u);

  // A real file for the rows that need one. The availability check asks that the path be a file;
  // the folder and missing-file rows below show the two ways it can fail.
  const fs::path corpus = roots_.root() / "corpus.jsonl";
  test::spit(corpus, "a\nb\n");
  // Each entry unavailable names what it misses; an available one has no reason.
  struct Case {
    // An empty optional unsets the variable, which is not the same as setting it blank. The
    // reasons are in catalog order: fixture, Craftax, Banking77.
    std::optional<std::string> token, url, corpus;
    std::vector<json> reasons;
  };
  const std::string folder = roots_.root().string();
  const json none = nullptr;
  const json no_token = "SFT service requires ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN";
  const json blank = "public SFT service URL/token must be non-empty";
  // A missing token or a blank URL is reported for all three recipes, even with a good corpus, so
  // the service is checked before the corpus. An unset URL falls back to a default, but one set to
  // a blank is refused. The padded corpus path passes because it is trimmed first. Craftax is
  // available although this test starts no slot listener: a slot that is down shows at the start,
  // not in the catalog.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, corpus.string(), {no_token, no_token, no_token}},
      // the local default URL
      {"t", std::nullopt, std::nullopt,
       {none, none, "Banking77 SFT requires ORVEX_SFT_BANKING77_TRAIN_JSONL: environment variable not found"}},
      {"t", "http://x", folder, {none, none, "Banking77 SFT corpus is not a file: " + folder}},
      {"t", "http://x", folder + "/missing.jsonl",
       {none, none, "Banking77 SFT corpus is not a file: " + folder + "/missing.jsonl"}},
      {"t", "http://x", " " + corpus.string() + " ", {none, none, none}},
      {"t", " ", corpus.string(), {blank, blank, blank}},
  };
  for (const Case& c : cases) {
    // Each row gets its own scope, and its changes must be gone after the loop: the last row sets
    // a blank URL, and the joined list further down is compared with entries read before the loop.
    test::ScopedEnv env;
    c.token ? env.set("ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN", *c.token) : env.unset("ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN");
    c.url ? env.set("ORVEX_OPTIMIZERS_SFT_SERVICE_URL", *c.url) : env.unset("ORVEX_OPTIMIZERS_SFT_SERVICE_URL");
    c.corpus ? env.set("ORVEX_SFT_BANKING77_TRAIN_JSONL", *c.corpus) : env.unset("ORVEX_SFT_BANKING77_TRAIN_JSONL");
    std::vector<json> got;
    for (const json& entry : recipe_catalog()) {
      got.push_back(entry["availabilityReason"]);
      // Availability and reason have to agree in each entry: a null reason goes with "available",
      // any text with "unavailable".
      EXPECT_EQ(entry["availability"], entry["availabilityReason"].is_null() ? "available" : "unavailable");
    }
    EXPECT_EQ(got, c.reasons) << c.token.value_or("-") << " " << c.url.value_or("-") << " " << c.corpus.value_or("-");
  }

  // In the joined list the three come after hosted VASK and before the evaluation entries; the
  // two Tinker recipes, which declare no cap the start could hold them to, are listed
  // unavailable with that reason, so they are never offered.
  const std::vector<json> listed = service_.list_recipes();
  // The position is kept as an iterator because the next two entries are then read relative to it,
  // as fixture[1] and fixture[2]. The distance check allows at most eight entries from here to the
  // end, the three recipes and up to five evaluation entries.
  auto fixture = std::find_if(listed.begin(), listed.end(), [](const json& e) { return e["id"] == kFixtureRecipe; });
  ASSERT_NE(fixture, listed.end());
  ASSERT_LE(std::distance(fixture, listed.end()), 3 + 5);
  EXPECT_EQ(fixture[0], entries[0]);
  for (int i : {1, 2}) {
    // The cap reason replaces whatever recipe_catalog() said: Craftax was available there, and
    // Banking77 was unavailable for its missing corpus variable. The other fields must come
    // through unchanged.
    json expected = entries[i];
    expected["availability"] = "unavailable";
    expected["availabilityReason"] = "the recipe does not declare an enforceable paid-compute cap";
    EXPECT_EQ(fixture[i], expected);
  }
  // If no such entry is listed the search returns end(), which lies after the fixture entry, so
  // the comparison fails in that case as well.
  auto vask = std::find_if(listed.begin(), listed.end(), [](const json& e) { return e["algorithmId"] == "ro-ro"; });
  EXPECT_LT(vask, fixture);
  for (auto rest = fixture + 3; rest != listed.end(); ++rest) EXPECT_EQ((*rest)["algorithmId"], "eval");
}

TEST_F(SftHostedTest, Banking77ShardsSplitTheCorpusLines) {
  const fs::path corpus = roots_.root() / "banking77.jsonl";
  const fs::path shards = roots_.root() / "optimizers/datasets/banking77";
  roots_.env().set("ORVEX_SFT_BANKING77_TRAIN_JSONL", corpus.string());
  struct Case {
    std::string corpus;
    std::string train_a, train_b;  // the shard files, or the error of both
  };
  // Lines are trimmed, blank ones dropped, and the first half, rounded down, goes to train_a. The
  // first row leaves five lines, {"a":1}, 2, 3, 4 and 5; 5 / 2 = 2, so train_a gets two and
  // train_b three. The last line gains the newline it lacked. One remaining line cannot fill both
  // shards, so either name gives the error.
  const std::vector<Case> cases = {
      {"  {\"a\":1}  \r\n\n 2\r\n \t \n3\n4 \n5", "{\"a\":1}\n2\n", "3\n4\n5\n"},
      {"\n one \n\n two\n", "one\n", "two\n"},
      {"only one line\n\n", "Banking77 SFT corpus is too small to shard", "Banking77 SFT corpus is too small to shard"},
  };
  for (const Case& c : cases) {
    // The same corpus path is rewritten for each row, so a shard kept from the row before would
    // show up as wrong content. In the last row the earlier shard files still exist, yet the error
    // is expected.
    test::spit(corpus, c.corpus);
    for (const auto& [shard, expected] : {std::pair{"train_a", c.train_a}, std::pair{"train_b", c.train_b}}) {
      EXPECT_EQ(outcome([&] { return test::slurp(materialize_banking77_shard(shard)); }), expected) << c.corpus;
    }
  }
  test::spit(corpus, "a\nb\n");
  EXPECT_EQ(materialize_banking77_shard("train_b"), shards / "train_b.jsonl");

  // The shard name is checked first, as given.
  roots_.env().unset("ORVEX_SFT_BANKING77_TRAIN_JSONL");
  // With the corpus variable unset, a name checked later would give the corpus error instead.
  // TRAIN_A is refused because the match is case-sensitive.
  for (const char* shard : {"TRAIN_A", "train_c"}) {
    EXPECT_EQ(outcome([&] { return materialize_banking77_shard(shard).string(); }),
              std::string("unknown Banking77 dataset shard ") + shard + "; allowed: train_a, train_b");
  }
  EXPECT_EQ(outcome([&] { return materialize_banking77_shard("train_a").string(); }),
            "Banking77 SFT requires ORVEX_SFT_BANKING77_TRAIN_JSONL");
  // The shard folder exists by now, made by the calls above, so it serves as a path that is
  // present but not a file. The padding is trimmed before the path is used and quoted in the
  // error.
  roots_.env().set("ORVEX_SFT_BANKING77_TRAIN_JSONL", " " + shards.string() + " ");
  EXPECT_EQ(outcome([&] { return materialize_banking77_shard("train_a").string(); }),
            "Banking77 SFT corpus is not a file: " + shards.string());
}

TEST_F(SftHostedTest, EvaluationSlotUrls) {
  SlotListener listening("127.0.0.2");
  SlotListener closed;
  // Binding a port and then releasing it gives a loopback address with nothing behind it, without
  // relying on a fixed port number being free.
  const std::string down = closed.address();
  closed.close();
  struct Case {
    std::string value;
    std::string expected;  // the URL, or the error
  };
  // Surrounding blanks are trimmed but the trailing slash is kept. The https row passes against a
  // bare TCP listener, so the probe is a connection and no TLS or HTTP exchange. A host name such
  // as localhost is refused, as is an IPv4-mapped IPv6 address: the host has to be written as a
  // 127.x.x.x address.
  const std::vector<Case> cases = {
      {" http://" + listening.address() + "/ ", "http://" + listening.address() + "/"},
      {"https://" + listening.address(), "https://" + listening.address()},
      {"http://localhost:8098", "Craftax local slot URL is not a loopback host:port: http://localhost:8098"},
      // Refused before any connection: the address cannot be reached from here anyway.
      {"http://10.0.0.5:8098", "Craftax local slot must be loopback; got http://10.0.0.5:8098"},
      {"http://[::ffff:127.0.0.1]:8098", "Craftax local slot must be loopback; got http://[::ffff:127.0.0.1]:8098"},
      {"http://" + down, "Craftax local slot is not listening at http://" + down + "; start gold Craftax or set CRAFTAX_URL"},
  };
  for (const Case& c : cases) {
    roots_.env().set("CRAFTAX_URL", c.value);
    EXPECT_EQ(outcome(local_craftax_slot_url), c.expected) << c.value;
  }

  // Unlike the Craftax slot, this URL is neither parsed nor probed: an unset or blank variable
  // gives the default, and other text comes back trimmed, even when it is no URL. The fixture's
  // constructor cleared the variable, so the first call sees it unset.
  EXPECT_EQ(banking77_slot_url(), "http://127.0.0.1:8110");
  roots_.env().set("ORVEX_CONTAINERS_BANKING77_URL", "  not a url  ");
  EXPECT_EQ(banking77_slot_url(), "not a url");
  roots_.env().set("ORVEX_CONTAINERS_BANKING77_URL", "   ");
  EXPECT_EQ(banking77_slot_url(), "http://127.0.0.1:8110");
}

TEST_F(SftHostedTest, FixtureStartCreatesTheRunAndSubmitsItsDocument) {
  OptimizerRecipeRunRequest request;
  request.recipe_id = kFixtureRecipe;
  request.session_ref = "s1";
  request.base_model = "UNPINNED";  // never looked at by the fixture
  // This local hides the outcome() helper for the rest of the test. The start returns before its
  // worker is done, so the wait that follows must come before the fake's requests and the final
  // status are read.
  const RunOutcome outcome = start(service_, request, watched());
  wait_worker();

  const std::string id = outcome.run.id;
  std::smatch parts;
  // The eight hex digits are captured because the same suffix must appear again in the training
  // file id.
  ASSERT_TRUE(std::regex_match(id, parts, std::regex("sft_hosted_([0-9a-f]{8})"))) << id;
  ASSERT_TRUE(outcome.event);
  const std::vector<test::RecordedRequest> submitted = fake_.requests_to("/v1/runs");
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0].header("authorization"), std::string("Bearer ") + test::FakeFineTuningService::kToken);
  // The expected document is rebuilt from the id the start chose. The run id also serves as the
  // idempotency key, which ties the submission to this one run.
  const std::string document = fixture_config_toml(id, "file_train_" + parts[1].str());
  EXPECT_EQ(json::parse(submitted[0].body),
            (json{{"algorithm", "sft"}, {"config_toml", document}, {"idempotency_key", id}}));
  EXPECT_EQ(std::count(document.begin(), document.end(), '\n'), 11);

  // Read again from the service, since the record returned by start() dates from before the worker
  // finished.
  const OptimizerRunRecord run = service_.get_run(id);
  EXPECT_EQ(run.algorithm_id, "sft");
  EXPECT_EQ(run.algorithm_version, "hosted-fixture-v1");
  EXPECT_EQ(run.objective, "Hosted SFT fixture \u00b7 streamed from public Optimizers");
  EXPECT_EQ(run.source, "hosted");
  EXPECT_EQ(run.project_ref, "sft@hosted-fixture");
  EXPECT_EQ(run.session_ref, "s1");
  EXPECT_FALSE(run.capabilities.pause || run.capabilities.resume);
  EXPECT_TRUE(run.capabilities.cancel && run.capabilities.checkpoints && run.capabilities.inference_endpoint);
  EXPECT_FALSE(run.capabilities.candidates);
  ASSERT_EQ(run.execution_bindings.size(), 1u);
  // The binding still says "starting" although the run has completed: its status does not follow
  // the run's. Its URL is the service address from the environment, here the fake's.
  EXPECT_EQ(run.execution_bindings[0],
            (OptimizerExecutionBinding{"orvex_optimizers_sft", fake_.base_url(), "public Optimizers hosted SFT",
                                       "starting",
                                       json{{"recipeId", kFixtureRecipe},
                                            {"backend", "fixture"},
                                            {"datasetFile", "file_train_" + parts[1].str()}}}));
  ASSERT_EQ(run.input_refs.size(), 1u);
  EXPECT_EQ(run.input_refs[0], (OptimizerResourceRef{"recipe", kFixtureRecipe, std::nullopt, "configuration",
                                                     "Hosted SFT fixture", json{{"backend", "fixture"}}}));
  EXPECT_EQ(run.summary, (json{{"recipeId", kFixtureRecipe}, {"backend", "fixture"}, {"producer", "orvex-optimizers"}}));
  EXPECT_EQ(run.visual_refs.size(), 1u);  // openVisual left out opens the visual
  EXPECT_EQ(run.status, "completed");     // the fake's default run succeeds at once
}

TEST_F(SftHostedTest, TinkerStartsResolveTheirModelSlotAndShard) {
  // Taken from the catalog and not written out, so a change of the default model does not break
  // this test.
  const std::string default_model = TinkerBaseModelCatalog::load().default_id;
  SlotListener slot;
  // The Craftax start probes its slot, so the listener has to stay open until start() has
  // returned.
  roots_.env().set("CRAFTAX_URL", "http://" + slot.address());
  // The test creates no such file: the path is trimmed and passed on to the document as text.
  // Banking77 differs, as its corpus is read and split before the submission.
  roots_.env().set("ORVEX_SFT_TRAIN_JSONL", "  /data/craftax.jsonl ");
  OptimizerRecipeRunRequest request;
  request.recipe_id = kCraftaxRecipe;
  // A blank model counts as none and gives the catalog default, the same as the unset one in the
  // Banking77 start below.
  request.base_model = "   ";
  request.open_visual = false;
  const OptimizerRunRecord craftax = start(service_, request, watched()).run;
  // Each watched() call replaces exited_ with the future of a new promise, so this worker has to
  // be awaited before the next start.
  wait_worker();
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(craftax.id, parts, std::regex("sft_craftax_nemo_([0-9a-f]{8})"))) << craftax.id;
  const std::string slot_url = "http://" + slot.address();
  EXPECT_EQ(json::parse(fake_.requests_to("/v1/runs").back().body)["config_toml"],
            craftax_nemotron_config_toml(craftax.id, "file_train_" + parts[1].str(), default_model, slot_url,
                                         "/data/craftax.jsonl"));
  EXPECT_TRUE(craftax.visual_refs.empty());
  EXPECT_EQ(craftax.summary, (json{{"recipeId", kCraftaxRecipe},
                                   {"backend", "tinker"},
                                   {"producer", "orvex-optimizers"},
                                   {"baseModel", default_model},
                                   {"localSlot", slot_url},
                                   {"checkpointSteps", {16, 33, 66}},
                                   {"trainingSteps", 66}}));
  // The service binding comes first and the evaluation slot second; the fixture recipe has no slot
  // and so just the first.
  ASSERT_EQ(craftax.execution_bindings.size(), 2u);
  EXPECT_EQ(craftax.execution_bindings[0].metadata["baseModel"], default_model);
  EXPECT_EQ(craftax.execution_bindings[1],
            (OptimizerExecutionBinding{"local_slot", slot_url, "Craftax local slot", "leased",
                                       json{{"role", "checkpoint_evaluation"}, {"worldRef", "world:craftax"}}}));
  EXPECT_EQ(craftax.input_refs[0].metadata, (json{{"backend", "tinker"}, {"baseModel", default_model}}));

  const fs::path corpus = roots_.root() / "banking77.jsonl";
  test::spit(corpus, "1\n2\n3\n4\n5\n");
  roots_.env().set("ORVEX_SFT_BANKING77_TRAIN_JSONL", corpus.string());
  request.recipe_id = kBanking77Recipe;
  request.base_model = std::nullopt;
  // The start trims the shard name before use, so the run id, file id and shard path carry train_b
  // without blanks. Five corpus lines give train_a two and train_b the last three.
  request.dataset_shard = " train_b ";
  const OptimizerRunRecord banking = start(service_, request, watched()).run;
  wait_worker();
  ASSERT_TRUE(std::regex_match(banking.id, parts, std::regex("sft_banking77_train_b_([0-9a-f]{8})"))) << banking.id;
  const std::string file_id = "file_train_banking77_train_b_" + parts[1].str();
  const fs::path shard = roots_.root() / "optimizers/datasets/banking77/train_b.jsonl";
  EXPECT_EQ(test::slurp(shard), "3\n4\n5\n");
  EXPECT_EQ(json::parse(fake_.requests_to("/v1/runs").back().body)["config_toml"],
            banking77_config_toml(banking.id, file_id, default_model, "http://127.0.0.1:8110", shard.string()));
  EXPECT_EQ(banking.summary["datasetShard"], "train_b");
  EXPECT_EQ(banking.summary["localSlot"], "http://127.0.0.1:8110");
  EXPECT_FALSE(banking.summary.contains("trainingSteps"));
  EXPECT_EQ(banking.execution_bindings[0].metadata["datasetShard"], "train_b");
  EXPECT_EQ(banking.execution_bindings[1].metadata,
            (json{{"role", "checkpoint_evaluation"},
                  {"worldRef", "world:banking77@heldout"},
                  {"evaluationPlanRef", "banking77_eval.v1"}}));
  ASSERT_EQ(banking.input_refs.size(), 2u);
  EXPECT_EQ(banking.input_refs[1],
            (OptimizerResourceRef{"dataset", file_id, std::nullopt, "train", "Banking77 SFT corpus \u00b7 shard train_b",
                                  json{{"shard", "train_b"}, {"shards", {"train_a", "train_b"}}}}));

  // Every refusal comes before the run, its switch or a shard file exists.
  fs::remove_all(roots_.root() / "optimizers/datasets");
  const std::int64_t runs = count("SELECT COUNT(*) FROM optimizer_runs WHERE id LIKE ?", "sft_%");
  SlotListener gone;
  const std::string down = gone.address();
  gone.close();
  struct Case {
    // A row changes one environment variable, or unsets it when value is empty. Rows with nothing
    // to break set CRAFTAX_URL to the working slot again.
    std::string recipe;
    std::optional<std::string> model, shard;
    const char* variable;
    std::optional<std::string> value;
    std::string error;
  };
  const std::string token_error = "SFT service requires ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN";
  // The rows also fix the order of the checks. An unlisted model with no token reports the model,
  // so the model is checked first. The fixture recipe ignores its model, so the same pair reports
  // the token there. The shard name is matched case-sensitively here too.
  const std::vector<Case> cases = {
      {"sft.hosted.fixture.v2", {}, {}, "CRAFTAX_URL", slot_url, "unknown hosted SFT recipe: sft.hosted.fixture.v2"},
      {kBanking77Recipe, "UNPINNED", {}, "CRAFTAX_URL", slot_url,
       "base_model UNPINNED is refused; pick an id from docs/sft_tinker_base_models.toml"},
      {kBanking77Recipe, "other/model", {}, "ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN", std::nullopt,
       "base_model other/model is not in docs/sft_tinker_base_models.toml (default " + default_model + ")"},
      {kFixtureRecipe, "other/model", {}, "ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN", std::nullopt, token_error},
      {kCraftaxRecipe, {}, {}, "ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN", std::nullopt, token_error},
      {kBanking77Recipe, {}, "TRAIN_B", "CRAFTAX_URL", slot_url,
       "unknown Banking77 dataset shard TRAIN_B; allowed: train_a, train_b"},
      {kCraftaxRecipe, {}, {}, "CRAFTAX_URL", "http://10.0.0.5:8098",
       "Craftax local slot must be loopback; got http://10.0.0.5:8098"},
      {kCraftaxRecipe, {}, {}, "CRAFTAX_URL", "http://" + down,
       "Craftax local slot is not listening at http://" + down + "; start gold Craftax or set CRAFTAX_URL"},
  };
  for (const Case& c : cases) {
    test::ScopedEnv env;
    c.value ? env.set(c.variable, *c.value) : env.unset(c.variable);
    request.recipe_id = c.recipe;
    request.base_model = c.model;
    request.dataset_shard = c.shard;
    EXPECT_EQ(outcome([&] { return start(service_, request).run.id; }), c.error) << c.recipe;
  }
  // Compared with the earlier count and not with zero, because the two successful starts above
  // left their runs stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM optimizer_runs WHERE id LIKE ?", "sft_%"), runs);
  EXPECT_FALSE(fs::exists(roots_.root() / "optimizers/datasets"));
}

TEST_F(SftHostedTest, PageStartRefusesUncappedRecipesAndStartsTheFixtureWithoutApproval) {
  session::SessionPersistence journal{session::PersistenceRuntime{storage_.database, channel_.first, nullptr}};
  approvals::ApprovalBroker broker(journal);
  session::AppPage page(nullptr);
  storage::CommittedEvents events = channel_.first;
  // With a listening slot, Craftax cannot be refused for its slot, which leaves the missing cap as
  // the reason. Banking77 has no corpus set here, yet the cap is what its refusal names, as in the
  // joined list.
  SlotListener slot;
  roots_.env().set("CRAFTAX_URL", "http://" + slot.address());
  OptimizerRecipeRunRequest request;
  request.session_ref = "s1";
  request.open_visual = false;
  for (const char* recipe : {kCraftaxRecipe, kBanking77Recipe}) {
    request.recipe_id = recipe;
    EXPECT_EQ(outcome([&] { return start_optimizer_recipe(page, broker, service_, events, request).id; }),
              std::string("optimizer recipe `") + recipe +
                  "` is unavailable: the recipe does not declare an enforceable paid-compute cap");
  }
  EXPECT_TRUE(journaled("approval.requested").empty());  // refused before any card
  EXPECT_TRUE(service_.list(OptimizerQuery{}).empty());

  request.recipe_id = kFixtureRecipe;
  // The fixture recipe goes through the same call with the same broker but raises no approval
  // request, and its run carries no paidComputeApproval entry.
  const OptimizerRunRecord run = start_optimizer_recipe(page, broker, service_, events, request);
  EXPECT_TRUE(journaled("approval.requested").empty());
  EXPECT_FALSE(run.usage.extra.is_object() && run.usage.extra.contains("paidComputeApproval"));
  // This way of starting takes no WorkerOptions, so there is no exited_ to wait on. The test polls
  // until the service no longer holds a local recipe for the run, and then reads the final status.
  EXPECT_TRUE(test::eventually([&] { return !service_.has_local_recipe(run.id); }, std::chrono::seconds(60)));
  EXPECT_EQ(service_.get_run(run.id).status, "completed");
}

}  // namespace
}  // namespace orvex::optimizers::hosted_sft
