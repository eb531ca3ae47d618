// The local fine-tuning smoke recipe without its processes: the catalog entry and its trusted
// files, the provider keys, the mapping of the script's vocabulary, the ingestion of its output
// log, and the ending and artifact events.
#include <fstream>

#include <functional>

#include "approvals/broker.h"
#include "config/env_file.h"
#include "core/error.h"
#include "core/json.h"
#include "optimizers/runs/recipe_start.h"
#include "optimizers/sft_local_fixture.h"
#include "session/app_page.h"
#include "session/persistence.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/outside_files.h"

namespace orvex::optimizers::sft_recipes {
namespace {

using nlohmann::json;

TEST_F(SftLocalTest, CatalogEntryFollowsItsTrustedFiles) {
  const json entry = recipe_catalog();
  EXPECT_EQ(entry["availability"], "available");
  EXPECT_EQ(entry["limits"]["maxTotalEnvironmentRollouts"], 8);
  EXPECT_TRUE(entry["limits"]["costCeilingUsd"].is_null());
  EXPECT_EQ(entry.size(), 9u);
  EXPECT_TRUE(entry["availabilityReason"].is_null());
  EXPECT_EQ(entry["limits"].size(), 12u);
  const Prerequisites paths = prerequisites();
  EXPECT_EQ(paths.script, fs::canonical(script_));
  EXPECT_EQ(paths.gold, fs::canonical(gold_));

  // A link is followed to the file it names.
  fs::create_symlink(script_, dir_ / "linked.py");
  roots_.env().set("ORVEX_CRAFTAX_SFT_SCRIPT", (dir_ / "linked.py").string());
  EXPECT_EQ(prerequisites().script, fs::canonical(script_));

  struct Case {
    const char* variable;
    std::optional<std::string> value;
    std::string error;
  };
  const std::string folder = dir_.path().string();
  const std::vector<Case> cases = {
      {"ORVEX_CRAFTAX_SFT_SCRIPT", std::nullopt, "ORVEX_CRAFTAX_SFT_SCRIPT is not configured"},
      {"ORVEX_CRAFTAX_SFT_SCRIPT", "", "Craftax SFT bridge script unavailable"},
      {"ORVEX_CRAFTAX_SFT_SCRIPT", folder, "Craftax SFT bridge script unavailable"},
      {"ORVEX_CRAFTAX_SFT_PYTHON", std::nullopt, "ORVEX_CRAFTAX_SFT_PYTHON is not configured"},
      {"ORVEX_CRAFTAX_SFT_PYTHON", folder + "/nope", "Craftax SFT Python unavailable"},
      {"ORVEX_CRAFTAX_GOLD_PATH", std::nullopt, "ORVEX_CRAFTAX_GOLD_PATH is not configured"},
      {"ORVEX_CRAFTAX_GOLD_PATH", folder,
       "Craftax gold binary unavailable; build craftax_gold or set ORVEX_CRAFTAX_GOLD_PATH"},
  };
  for (const Case& c : cases) {
    test::ScopedEnv env;
    c.value ? env.set(c.variable, *c.value) : env.unset(c.variable);
    EXPECT_EQ(test::error_message([] { prerequisites(); }), c.error) << c.variable;
    // The entry stays whole; only its availability changes.
    json changed = recipe_catalog();
    EXPECT_EQ(changed["availability"], "unavailable") << c.variable;
    EXPECT_EQ(changed["availabilityReason"], c.error) << c.variable;
    changed["availability"] = "available";
    changed["availabilityReason"] = nullptr;
    EXPECT_EQ(changed, entry);
    // A start is refused before anything exists.
    EXPECT_EQ(test::error_message([&] { start_run(); }), c.error);
  }
  EXPECT_FALSE(fs::exists(dir_ / "runs"));
}

TEST_F(SftLocalTest, KeysComeFromTheProcessThenTheStagedEnvFile) {
  const fs::path file = dir_ / "secrets.env";
  roots_.env().set("ORVEX_CRAFTAX_SFT_SECRET_ENV_FILE", file.string());
  roots_.env().unset("TINKER_API_KEY");
  struct Case {
    std::string file;
    std::string expected;  // the key, or the error
  };
  const std::string missing =
      "Craftax SFT requires TINKER_API_KEY; configure it in the Desktop process or the staged SFT secret env file";
  const std::vector<Case> cases = {
      {"TINKER_API_KEY=plain\n", "plain"},
      {"  export TINKER_API_KEY = \"quoted\"  \n", "quoted"},
      {"TINKER_API_KEY='single'\r\n", "single"},
      {"TINKER_API_KEY=\"'\"mixed'\"\n", "mixed"},
      {"TINKER_API_KEY=\nTINKER_API_KEY=later\n", "later"},
      {"TINKER_API_KEY\nTINKER_API_KEY=a=b\n", "a=b"},
      {"export  TINKER_API_KEY=two-blanks\n", "two-blanks"},
      {"# TINKER_API_KEY=commented\nTINKER_API_KEYS=other\nTINKER_API_KEY= '' \n", missing},
      {"", missing},
  };
  for (const Case& c : cases) {
    test::spit(file, c.file);
    EXPECT_EQ(test::error_message([&] { EXPECT_EQ(resolve_secret("TINKER_API_KEY"), c.expected) << c.file; }),
              c.expected == missing ? missing : test::kNoError)
        << c.file;
  }
  // The process wins over the file; a blank value there does not count.
  test::spit(file, "GROQ_API_KEY=from-file\n");
  EXPECT_EQ(resolve_secret("GROQ_API_KEY"), "groq-test-key");
  roots_.env().set("GROQ_API_KEY", " \t ");
  EXPECT_EQ(resolve_secret("GROQ_API_KEY"), "from-file");
  // A missing file holds no key; a missing variable is said so.
  fs::remove(file);
  EXPECT_EQ(test::error_message([] { resolve_secret("TINKER_API_KEY"); }), missing);
  roots_.env().unset("ORVEX_CRAFTAX_SFT_SECRET_ENV_FILE");
  EXPECT_EQ(test::error_message([] { resolve_secret("TINKER_API_KEY"); }),
            "ORVEX_CRAFTAX_SFT_SECRET_ENV_FILE is not configured");
  roots_.env().set("OPENAI_API_KEY", "set");
  EXPECT_EQ(test::error_message([] { resolve_secret("OPENAI_API_KEY"); }), "non-allowlisted SFT secret");
  EXPECT_EQ(test::error_message([] { resolve_secret("groq_api_key"); }), "non-allowlisted SFT secret");

  // Groq is asked first; a start without keys makes nothing.
  roots_.env().unset("GROQ_API_KEY");
  test::spit(file, "");
  roots_.env().set("ORVEX_CRAFTAX_SFT_SECRET_ENV_FILE", file.string());
  EXPECT_EQ(test::error_message([&] { start_run(); }),
            "Craftax SFT requires GROQ_API_KEY; configure it in the Desktop process or the staged SFT secret env file");
  // The page's start says so before it asks the user anything.
  session::SessionPersistence journal{session::PersistenceRuntime{storage_.database, channel_.first, nullptr}};
  approvals::ApprovalBroker broker(journal);
  session::AppPage page(nullptr);
  OptimizerRecipeRunRequest request;
  request.recipe_id = kRecipeId;
  request.session_ref = "s1";
  EXPECT_EQ(test::error_message([&] { start_optimizer_recipe(page, broker, service_, channel_.first, request); }),
            "Craftax SFT requires GROQ_API_KEY; configure it in the Desktop process or the staged SFT secret env file");
  EXPECT_TRUE(journaled("approval.requested").empty());
  EXPECT_FALSE(fs::exists(dir_ / "runs"));
}

TEST(SftCanonicalize, MapsTheScriptVocabulary) {
  struct Case {
    json line;
    std::optional<std::string> type;
    json delta;
    std::optional<json> item;
    std::optional<json> snapshot;
    std::optional<json> usage;
  };
  const json collected = {{"event", "collected"}, {"seed", 101}};
  const json quoted = {{"event", "collected"}, {"seed", "101"}};
  const json rollout = {{"rollouts", 1}};
  const std::vector<Case> cases = {
      {{{"event", "dataset"}, {"n_rows", 4}},
       "sft.dataset.validated",
       json::object(),
       std::nullopt,
       json{{"splits", {{"train", {{"count", 4}}}, {"heldout", {{"count", 2}}}}}, {"rejected", 0}},
       std::nullopt},
      {collected, "sft.teacher_rollout.completed", {{"message", "Collected teacher rollout for seed 101"}},
       json{{"kind", "example"}, {"id", "seed-101"}, {"raw", collected}}, std::nullopt, rollout},
      {quoted, "sft.teacher_rollout.completed", {{"message", "Collected teacher rollout for seed \"101\""}},
       json{{"kind", "example"}, {"id", "seed-\"101\""}, {"raw", quoted}}, std::nullopt, rollout},
      {{{"event", "train_step"}, {"step", 2}, {"learning_rate", 0.5}},
       "sft.step.metrics",
       {{"step", 2}, {"learning_rate", 0.001}, {"message", "Completed training step 2"}}},
      {{{"event", "eval_seed"}, {"label", "sft"}, {"seed", 501}, {"reward", 3.5}},
       "sft.checkpoint_eval.completed",
       {{"role", "heldout"},
        {"measurementOnly", true},
        {"split", "\"sft\"-seed-501"},
        {"metric", "craftax_reward"},
        {"score", 3.5},
        {"label", "sft"},
        {"seed", 501}},
       std::nullopt,
       std::nullopt,
       rollout},
      {{{"event", "summary"}, {"base_mean", 1}, {"sft_mean", 2}},
       "sft.heldout_eval.completed",
       {{"role", "heldout"},
        {"measurementOnly", true},
        {"metric", "reward_uplift"},
        {"score", nullptr},
        {"baseMean", 1},
        {"sftMean", 2},
        {"message", "SFT uplift: null"}}},
      {{{"event", "row_skip"}}, "optimizer.recipe.warning", {{"message", "row_skip"}}},
      {{{"event", "collect_failed"}, {"error", {{"code", 7}}}}, "optimizer.recipe.warning",
       {{"message", {{"code", 7}}}}},
      {{{"event", "tls_patch_skipped"}, {"error", "no tls"}}, "optimizer.recipe.warning", {{"message", "no tls"}}},
      {{{"event", "Dataset"}}, std::nullopt, json::object()},
      {{{"event", 3}}, std::nullopt, json::object()},
      {json::array({"event"}), std::nullopt, json::object()},
  };
  for (const Case& c : cases) {
    const std::optional<CanonicalEvent> mapped = canonicalize(c.line);
    ASSERT_EQ(mapped.has_value(), c.type.has_value()) << c.line.dump();
    if (!mapped) continue;
    EXPECT_EQ(mapped->type, *c.type);
    EXPECT_EQ(mapped->delta, c.delta) << c.line.dump();
    EXPECT_EQ(mapped->item, c.item) << c.line.dump();
    EXPECT_EQ(mapped->snapshot, c.snapshot) << c.line.dump();
    EXPECT_EQ(mapped->usage_delta, c.usage) << c.line.dump();
  }
}

std::string lines_of(const std::vector<json>& lines) {
  std::string text;
  for (const json& line : lines) text += (line.is_string() ? line.get<std::string>() : line.dump()) + "\n";
  return text;
}

/// The smoke run's fourteen script lines.
std::vector<json> smoke_lines() {
  std::vector<json> lines = {{{"event", "dataset"}, {"n_rows", 4}}};
  for (int seed : {101, 102, 103, 104}) lines.push_back({{"event", "collected"}, {"seed", seed}});
  for (int step : {1, 2, 3, 4}) lines.push_back({{"event", "train_step"}, {"step", step}});
  for (const char* label : {"base", "sft"}) {
    for (int seed : {501, 502}) lines.push_back({{"event", "eval_seed"}, {"label", label}, {"seed", seed}, {"reward", 1}});
  }
  lines.push_back({{"event", "summary"}, {"uplift", 0.5}});
  return lines;
}

TEST_F(SftLocalTest, IngestionRecordsEachLineOnceAfterTheCursor) {
  const std::string run = plain("craftax_sft_smoke_0000aaaa", "sft").id;
  append_status(service_, run, "optimizer.run.started", "running");
  const fs::path log = dir_ / "forgeway.stdout.log";
  ingest_stdout(service_, run, log);  // no log yet: nothing
  EXPECT_EQ(service_.get(run).cursor_seq, 1u);

  test::spit(log, lines_of(smoke_lines()));
  ingest_stdout(service_, run, log);
  std::vector<OptimizerEventEnvelope> stored = events(run);
  ASSERT_EQ(stored.size(), 15u);
  for (std::size_t line = 1; line <= 14; ++line) {
    const OptimizerEventEnvelope& event = stored[line];
    EXPECT_EQ(event.sequence_number, line + 1);
    EXPECT_EQ(event.event_id, run + ":sft-stdout:" + std::to_string(line));
    EXPECT_EQ(event.raw, smoke_lines()[line - 1]);
    EXPECT_EQ(event.level, "info");
    EXPECT_EQ(event.algorithm_id, "sft");
  }
  EXPECT_EQ(stored[1].event_type, "sft.dataset.validated");
  EXPECT_EQ(stored[14].event_type, "sft.heldout_eval.completed");

  // Reading the unchanged file again, fresh or through one ingester, adds nothing.
  ingest_stdout(service_, run, log);
  StdoutIngest ingest(run, log);
  ingest.poll(service_);
  ingest.poll(service_);
  EXPECT_EQ(events(run).size(), 15u);
}

TEST_F(SftLocalTest, IngestionReadsOnlyWhatTheLogGained) {
  const std::string run = plain("craftax_sft_smoke_0000bbbb", "sft").id;
  const fs::path log = dir_ / "forgeway.stdout.log";
  StdoutIngest ingest(run, log);
  const std::string dataset = json{{"event", "dataset"}, {"n_rows", 4}}.dump();
  auto append = [&](std::string_view bytes) {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    out << bytes;
  };
  auto ids = [&] {
    std::vector<std::string> out;
    for (const OptimizerEventEnvelope& event : events(run)) out.push_back(*event.event_id);
    return out;
  };

  // Blank and non-JSON lines take numbers; a line cut short is not recorded yet.
  append("\n\r\nnot json\n" + dataset.substr(0, 10));
  ingest.poll(service_);
  EXPECT_TRUE(events(run).empty());
  append(dataset.substr(10) + "\r\n{\"event\": \"row_sk");
  ingest.poll(service_);
  EXPECT_EQ(ids(), std::vector<std::string>{run + ":sft-stdout:4"});
  // A complete last line without its break counts, once, also when the break follows.
  append("ip\"}");
  ingest.poll(service_);
  ingest.poll(service_);
  append("\n");
  ingest.poll(service_);
  EXPECT_EQ(ids(), (std::vector<std::string>{run + ":sft-stdout:4", run + ":sft-stdout:5"}));
  // A line whose characters are cut mid-way waits for the rest.
  const std::string accented = json{{"event", "row_skip"}, {"error", "caf\u00e9"}}.dump();
  append(accented.substr(0, accented.find("\u00e9") + 1));
  ingest.poll(service_);
  append(accented.substr(accented.find("\u00e9") + 1) + "\n");
  ingest.poll(service_);
  ASSERT_EQ(events(run).size(), 3u);
  EXPECT_EQ(events(run)[2].delta, json({{"message", "caf\u00e9"}}));
  EXPECT_EQ(events(run)[2].event_id, run + ":sft-stdout:6");

  // A fresh reader of the whole file agrees with what was recorded.
  ingest_stdout(service_, run, log);
  EXPECT_EQ(events(run).size(), 3u);

  // Content that is not UTF-8 fails the read.
  append("\xff\xfe\n");
  EXPECT_NE(test::error_message([&] { ingest.poll(service_); }), test::kNoError);
}

TEST_F(SftLocalTest, OptimizerEventLinesGoOnAsOnePage) {
  const std::string run = plain("craftax_sft_smoke_0000cccc", "sft").id;
  const fs::path log = dir_ / "forgeway.stdout.log";
  auto passthrough = [&](json sequence, const std::string& type) {
    return json{{"schema_version", "optimizer_event.v1"}, {"event_id", "p" + sequence.dump()},
                {"type", type},                           {"sequence_number", sequence},
                {"occurred_at", "2026-12-17T10:00:00Z"},  {"optimizer_run_id", run},
                {"algorithm_id", "sft"},                  {"delta", json::object()}};
  };
  // Out of order in the file, sorted by their numbers; a text number is never handed over.
  test::spit(log, lines_of({passthrough(2, "sft.step.metrics"), {{"event", "dataset"}, {"n_rows", 2}},
                            passthrough(1, "sft.dataset.validated"), passthrough("4", "sft.step.metrics"),
                            passthrough(3, "sft.step.metrics")}));
  ingest_stdout(service_, run, log);
  std::vector<OptimizerEventEnvelope> stored = events(run);
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0].raw["sourceSequenceNumber"], 1);
  EXPECT_EQ(stored[2].raw["sourceSequenceNumber"], 3);
  EXPECT_EQ(stored[3].event_id, run + ":sft-stdout:2");
  EXPECT_EQ(stored[3].sequence_number, 4u);
  // The next read finds them recorded.
  ingest_stdout(service_, run, log);
  EXPECT_EQ(events(run).size(), 4u);

  // Numbers that leave a gap after what the run holds are refused.
  const std::string other = plain("craftax_sft_smoke_0000dddd", "sft").id;
  std::string gap = lines_of({passthrough(2, "sft.step.metrics"), passthrough(3, "sft.step.metrics")});
  for (std::size_t at = gap.find(run); at != std::string::npos; at = gap.find(run)) gap.replace(at, run.size(), other);
  test::spit(log, gap);
  EXPECT_NE(test::error_message([&] { ingest_stdout(service_, other, log); }), test::kNoError);
  EXPECT_TRUE(events(other).empty());
}

TEST_F(SftLocalTest, FailedEndingCarriesTheErrorLogTail) {
  auto run_with = [&](const std::string& id, std::optional<fs::path> folder) {
    OptimizerCreateRequest request;
    request.id = id;
    request.algorithm_id = "sft";
    request.open_visual = false;
    if (folder) request.summary = json{{"runDirectory", folder->string()}};
    service_.create_internal(request);
    return id;
  };
  struct Case {
    std::string stderr_text;  // none written when empty and `write` false
    bool write;
    bool folder;
    json message;
    json tail;
  };
  // 10,000 two-byte characters ending in a mark: exactly the last 4,000 characters are kept.
  std::string long_text;
  for (int i = 0; i < 9999; ++i) long_text += "\u00e9";
  long_text += "!";
  std::string kept;
  for (int i = 0; i < 3999; ++i) kept += "\u00e9";
  kept += "!";
  const std::vector<Case> cases = {
      // The failure is the reason, whatever the error stream said; its tail stands beside it.
      {long_text, true, true, "the failure", kept},
      {"boom\n", true, true, "the failure", "boom\n"},
      {"", true, true, "the failure", ""},
      {"", false, true, "the failure", nullptr},
      {"", false, false, "the failure", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path folder = dir_ / ("run" + std::to_string(++n));
    fs::create_directories(folder);
    if (c.write) test::spit(folder / "forgeway.stderr.log", c.stderr_text);
    const std::string run = run_with("craftax_sft_smoke_" + std::to_string(n), c.folder ? std::optional(folder) : std::nullopt);
    append_status(service_, run, "optimizer.run.started", "running");
    append_terminal(service_, run, "the failure", true);
    // A second ending is not recorded.
    append_terminal(service_, run, "again", true);
    append_terminal(service_, run, "", false);
    const std::vector<OptimizerEventEnvelope> stored = events(run);
    ASSERT_EQ(stored.size(), 3u) << n;
    EXPECT_EQ(stored[1].event_type, "optimizer.run.failed");
    EXPECT_EQ(stored[1].event_id, run + ":host:2");
    EXPECT_EQ(stored[2].event_id, run + ":diagnostic");
    EXPECT_EQ(stored[2].sequence_number, 3u);
    EXPECT_EQ(stored[2].level, "error");
    ASSERT_TRUE(stored[2].error);
    const json& error = *stored[2].error;
    EXPECT_EQ(error["message"], c.message) << n;
    EXPECT_EQ(error["stderrTail"], c.tail) << n;
    EXPECT_EQ(error["failure"], "the failure");
    EXPECT_EQ(error["logPath"], c.folder ? json((folder / "forgeway.stderr.log").string()) : json()) << n;
    EXPECT_EQ(service_.get(run).status, "failed");
    // Nobody ever saw the run failed without its reason: the first update that told "failed"
    // already counted the diagnostic.
    std::optional<json> first_failed;
    for (const storage::AppEvent& update : journaled("optimizer.run.updated")) {
      if (update.payload["optimizerRunId"] == run && update.payload["status"] == "failed") {
        first_failed = update.payload["cursorSeq"];
        break;
      }
    }
    EXPECT_EQ(first_failed, json(3)) << n;
  }

  // A key the process printed, or that its failure quotes, reaches neither the event nor its tail.
  const fs::path keyed = dir_ / "keyed";
  fs::create_directories(keyed);
  test::spit(keyed / "forgeway.stderr.log", "auth tinker-test-key refused\n");
  const std::string leaked = run_with("craftax_sft_smoke_keyed", keyed);
  append_terminal(service_, leaked, "exited; the provider said groq-test-key", true);
  const json error = *events(leaked).back().error;
  EXPECT_EQ(error["stderrTail"], "auth [redacted] refused\n");
  EXPECT_EQ(error["message"], "exited; the provider said [redacted]");
  EXPECT_EQ(error["failure"], "exited; the provider said [redacted]");

  // A cancelled run gets no failure.
  const std::string cancelled = run_with("craftax_sft_smoke_cancelled", dir_.path());
  append_status(service_, cancelled, "optimizer.run.cancelled", "cancelled");
  append_terminal(service_, cancelled, "late", true);
  EXPECT_EQ(events(cancelled).size(), 1u);
}

TEST_F(SftLocalTest, ArtifactsNameTheFilesAndTheReceiptsCheckpoint) {
  const fs::path folder = dir_ / "run";
  fs::create_directories(folder);
  const std::vector<std::string> files = {"train.jsonl",         "train_result.json",  "eval_summary.json",
                                          "forgeway.stdout.log", "forgeway.stderr.log", "craftax.stdout.log",
                                          "craftax.stderr.log"};
  // Written in reverse: the references still come in their fixed order.
  for (auto file = files.rbegin(); file != files.rend(); ++file) test::spit(folder / *file, "{}");
  fs::create_directories(folder / "bridge_call.json");  // a folder is no artifact

  struct Case {
    std::optional<std::string> receipt;  // none: the file is removed
    std::optional<json> checkpoint_id;   // none: no checkpoint event
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {R"({"sampler_path": "tinker://run/sampler"})", json("tinker://run/sampler"), 7},
      {R"({"sampler_path": null})", json(nullptr), 7},
      {R"({"steps": 4})", json("adapter"), 7},
      {"[1, 2]", json("adapter"), 7},
      {"{not json", std::nullopt, 7},
      {std::nullopt, std::nullopt, 6},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string run = plain("craftax_sft_smoke_art" + std::to_string(++n), "sft").id;
    append_status(service_, run, "optimizer.run.started", "running");
    if (c.receipt) {
      test::spit(folder / "train_result.json", *c.receipt);
    } else {
      fs::remove(folder / "train_result.json");
    }
    append_artifacts(service_, run, folder);
    const std::vector<OptimizerEventEnvelope> stored = events(run);
    ASSERT_EQ(stored.size(), c.checkpoint_id ? 3u : 2u) << n;
    const OptimizerEventEnvelope& artifacts = stored[1];
    EXPECT_EQ(artifacts.event_id, run + ":artifacts");
    EXPECT_EQ(artifacts.sequence_number, 2u);
    EXPECT_EQ(artifacts.delta, json({{"message", "Persisted " + std::to_string(c.count) + " SFT artifacts"}}));
    ASSERT_EQ(artifacts.artifact_refs.size(), c.count) << n;
    std::vector<std::string> named;
    for (const json& ref : artifacts.artifact_refs) named.push_back(fs::path(ref["path"].get<std::string>()).filename().string());
    std::vector<std::string> expected = files;
    if (!c.receipt) expected.erase(expected.begin() + 1);
    EXPECT_EQ(named, expected);
    EXPECT_EQ(artifacts.artifact_refs[0],
              json({{"kind", "dataset"},
                    {"id", (folder / "train.jsonl").string()},
                    {"path", (folder / "train.jsonl").string()},
                    {"title", "Training dataset"}}));
    if (!c.checkpoint_id) continue;
    const OptimizerEventEnvelope& checkpoint = stored[2];
    EXPECT_EQ(checkpoint.event_type, "sft.checkpoint.created");
    EXPECT_EQ(checkpoint.sequence_number, 3u);
    ASSERT_TRUE(checkpoint.item);
    EXPECT_EQ((*checkpoint.item)["id"], *c.checkpoint_id) << n;
    EXPECT_EQ((*checkpoint.item)["step"], 4);
    EXPECT_EQ((*checkpoint.item)["raw"], json::parse(*c.receipt));
    ASSERT_EQ(checkpoint.artifact_refs.size(), 1u);
    EXPECT_EQ(checkpoint.artifact_refs[0]["kind"], "checkpoint");
  }
}

// The run folder lies beside the script and the env file is staged by hand: a FIFO, a link to
// /dev/zero, a folder or a file far past what the file holds, where the output log, the staged
// env file or the training receipt is read, never holds the run up or floods it. A log is only
// read when it is a regular file, at most 64 MiB gained per read; an env file that cannot be read
// holds no key; a receipt that cannot be read names no checkpoint.
TEST_F(SftLocalTest, WhatSitsWhereAFileIsReadNeverHoldsTheRun) {
  const std::string run = plain("craftax_sft_smoke_0000eeee", "sft").id;
  const fs::path folder = dir_ / "planted";
  fs::create_directories(folder);
  roots_.env().unset("TINKER_API_KEY");
  roots_.env().set("ORVEX_CRAFTAX_SFT_SECRET_ENV_FILE", (folder / "secrets.env").string());
  const std::string no_key =
      "Craftax SFT requires TINKER_API_KEY; configure it in the Desktop process or the staged SFT secret env file";
  struct Place {
    fs::path file;
    std::uint64_t bound;                            // the read's bound; the oversized file is one byte past it
    std::function<std::string()> read;              // what the read came to (run in a child)
    std::function<std::string(test::Planted)> outcome;  // what it must come to
  };
  const std::vector<Place> places = {
      {folder / "forgeway.stdout.log", 64u << 20,
       [&] { return test::error_chain([&] { ingest_stdout(service_, run, folder / "forgeway.stdout.log"); }); },
       [&](test::Planted kind) {
         return kind == test::Planted::oversized
                    ? "failed to read " + (folder / "forgeway.stdout.log").string() + ": " +
                          test::planted_refusal(kind, 64u << 20)
                    : std::string(test::kNoError);
       }},
      {folder / "secrets.env", config::kMaxEnvFileBytes,
       [&] { return test::error_message([] { resolve_secret("TINKER_API_KEY"); }); },
       [&](test::Planted) { return no_key; }},
      {folder / "train_result.json", 1u << 20,
       [&] { return training_receipt(folder) ? std::string("a receipt") : std::string("no receipt"); },
       [&](test::Planted) { return std::string("no receipt"); }},
  };
  for (const Place& place : places) {
    for (test::Planted kind : test::planted_kinds()) {
      test::plant(place.file, kind, place.bound + 1);
      EXPECT_EQ(test::run_in_child(place.read), place.outcome(kind))
          << place.file.filename() << " as " << test::planted_name(kind);
      fs::remove_all(place.file);
    }
  }
}

}  // namespace
}  // namespace orvex::optimizers::sft_recipes
