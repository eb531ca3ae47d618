// The workers that run optimizer runs inside the application: started and stopped together, and
// the runs an earlier process left unfinished settled at start-up: the processes it left of a run
// ended and the run interrupted, or the run followed again where its family can.
#include <algorithm>
#include <atomic>
#include <thread>

#include "core/line_reader.h"
#include "core/process.h"
#include "core/process_records.h"
#include "optimizers/eval_recipes/cli.h"
#include "optimizers/eval_recipes/events.h"
#include "optimizers/eval_recipes/start.h"
#include "optimizers/recipes/family.h"
#include "optimizers/runs/ingest.h"
#include "optimizers/runs/run_processes.h"
#include "optimizers/sft_recipes/catalog.h"
#include "optimizers/sft_recipes/ingest.h"
#include "optimizers/sft_recipes/start.h"
#include "runs_fixture.h"
#include "support/earlier_start.h"
#include "support/errors.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/recording_diagnostics.h"
#include "support/temp_dir.h"

namespace orvex::optimizers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class WorkersTest : public RunsTest {
 protected:
  // A recipe run of `recipe` in `status`, its folder under the test's folder.
  OptimizerRunRecord recipe_run(const std::string& id, const std::string& recipe, const std::string& status) {
    OptimizerCreateRequest create;
    create.id = id;
    create.algorithm_id = "gepa";
    create.open_visual = false;
    create.summary = json{{"recipeId", recipe}, {"runDirectory", (dir_ / id).string()}};
    service_.create_internal(create);
    fs::create_directories(dir_ / id);
    return service_.update_run(id, [&](OptimizerRunRecord& run) { run.status = status; });
  }
  // The families of the test: "local.*" runs processes here, "hosted.*" is followed again.
  RecipeFamilies families() {
    RecipeFamily local;
    local.name = "local";
    local.starts = [](std::string_view id) { return id.starts_with("local."); };
    RecipeFamily hosted;
    hosted.name = "hosted";
    hosted.starts = [](std::string_view id) { return id.starts_with("hosted."); };
    hosted.resume = [this](const OptimizerService&, const OptimizerRunRecord& run) { resumed_.push_back(run.id); };
    return {local, hosted};
  }
  // A child of run `run_id` started as an earlier start of the application did, recorded where
  // that start kept its records.
  Child left_running(const std::string& run_id, const std::vector<std::string>& argv, SpawnOptions options) {
    const std::string mark = test::earlier_mark(run_process_owner(service_, run_id));
    options.set_env(kProcessMarkVariable, mark);
    options.kill_on_drop = true;
    Child child = spawn(argv, options);
    append_record(run_id, test::left_by_earlier_start(child, mark));
    return child;
  }
  void append_record(const std::string& run_id, const ProcessRecord& record) {
    fs::create_directories(service_.process_records_folder());
    append_process_record(record_file(run_id), record);
  }
  fs::path record_file(const std::string& run_id) {
    return service_.process_records_folder() / ("optimizer-run-" + run_id + ".jsonl");
  }
  // A service as the next start of the application makes it.
  OptimizerService restarted() {
    OptimizerService next{storage_.database,
                          storage::EventJournal(storage_.database, session::ensure_placeholder_session), &visuals_,
                          channel_.first, manager_};
    next.use_recipe_families(families());
    return next;
  }

  test::TempDir dir_;
  std::vector<std::string> resumed_;
};

TEST_F(WorkersTest, StartUpSettlesEveryRunLeftWithoutItsWorker) {
  recipe_run("running", "local.recipe", "running");
  recipe_run("paused", "local.recipe", "paused");
  recipe_run("queued", "local.recipe", "queued");
  recipe_run("waiting", "local.recipe", "waiting_for_viewer");
  recipe_run("done", "local.recipe", "completed");
  recipe_run("remote", "hosted.recipe", "running");
  plain("plain");  // no recipe: created for an outside producer, left as it is
  // The run's process outlived the application that started it.
  SpawnOptions options;
  options.std_out = Stdio::pipe();
  Child orphan = left_running("running", {"/bin/sh", "-c", "sleep 600 & echo $!; wait"}, options);
  LineReader lines(std::move(orphan.std_out()), 100);
  const pid_t grandchild = std::stoi(*lines.next());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the next start comes later

  OptimizerService next = restarted();
  recipe_run("fresh", "local.recipe", "running");  // written by the new process itself
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::string> settled = next.settle_unfinished_runs();
  std::sort(settled.begin(), settled.end());
  EXPECT_EQ(settled, (std::vector<std::string>{"paused", "queued", "remote", "running"}));
  EXPECT_EQ(resumed_, std::vector<std::string>{"remote"});

  for (const std::string id : {"running", "paused", "queued"}) {
    const OptimizerRunRecord run = next.get_run(id);
    EXPECT_EQ(run.status, "interrupted") << id;
    EXPECT_EQ((*run.error)["reason"], "application_ended") << id;
    EXPECT_TRUE(run.finished_at) << id;
    EXPECT_EQ(next.events_after(id, 0, std::nullopt).back().event_type, "optimizer.run.interrupted") << id;
  }
  for (const auto& [id, status] : std::vector<std::pair<std::string, std::string>>{
           {"waiting", "waiting_for_viewer"}, {"done", "completed"}, {"remote", "running"}, {"plain", "queued"}, {"fresh", "running"}}) {
    EXPECT_EQ(next.get_run(id).status, status) << id;
  }
  // The recorded process and everything in its group ended; the record is gone.
  EXPECT_TRUE(orphan.wait_for(std::chrono::seconds(60)).has_value());
  EXPECT_TRUE(test::eventually([&] { return !process_running(grandchild); }, std::chrono::seconds(60)));
  EXPECT_FALSE(fs::exists(record_file("running")));

  // A later start settles what is still unfinished: the run its predecessor left, and the
  // hosted run, followed again.
  resumed_.clear();
  settled = restarted().settle_unfinished_runs();
  std::sort(settled.begin(), settled.end());
  EXPECT_EQ(settled, (std::vector<std::string>{"fresh", "remote"}));
  EXPECT_EQ(resumed_, std::vector<std::string>{"remote"});
}

// A record is no authority: lines naming processes of the user that are not the run's, in the
// run's folder (where its processes and code write) or among the application's own records, end
// nothing at the next start, while what the run left is ended: its recorded process, one that
// left the recorded group keeping the run's mark, and a process a finished run left behind.
TEST_F(WorkersTest, ForgedProcessRecordsEndNothingWhileTheRunsProcessesEnd) {
  recipe_run("running", "local.recipe", "running");
  recipe_run("done", "local.recipe", "completed");
  SpawnOptions session;
  session.group = ProcessGroup::new_session;
  session.kill_on_drop = true;
  session.std_out = Stdio::pipe();
  Child lone = spawn({"/bin/sh", "-c", "echo; exec sleep 600"}, session);
  Child leader = spawn({"/bin/sh", "-c", "sleep 600 & echo $!; exec sleep 601"}, session);
  LineReader lone_says(std::move(lone.std_out()), 100), leader_says(std::move(leader.std_out()), 100);
  lone_says.next();
  const pid_t member = std::stoi(*leader_says.next());

  SpawnOptions piped;
  piped.std_out = Stdio::pipe();
  Child genuine = left_running("running", {"/bin/sh", "-c", "setsid sh -c 'echo $$; exec sleep 600' & wait"}, piped);
  LineReader genuine_says(std::move(genuine.std_out()), 100);
  const pid_t left_its_group = std::stoi(*genuine_says.next());
  Child leftover = left_running("done", {"sleep", "600"}, {});

  const std::string mark = test::earlier_mark(run_process_owner(service_, "running"));
  std::string legacy;
  for (Child* unrelated : {&lone, &leader}) {
    const ProcessRecord forged = test::left_by_earlier_start(*unrelated, mark);
    append_record("running", forged);
    legacy += json{{"pid", forged.pid}, {"leadsGroup", true}, {"startTicks", forged.start_ticks}}.dump() + "\n";
  }
  test::spit(dir_ / "running" / "processes.jsonl", legacy);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the next start comes later

  OptimizerService next = restarted();
  EXPECT_EQ(next.settle_unfinished_runs(), std::vector<std::string>{"running"});
  EXPECT_EQ(next.get_run("running").status, "interrupted");
  end_left_behind_run_processes(next);

  EXPECT_TRUE(genuine.wait_for(std::chrono::seconds(60)).has_value());
  EXPECT_TRUE(leftover.wait_for(std::chrono::seconds(60)).has_value());
  EXPECT_TRUE(test::eventually([&] { return !process_running(left_its_group); }, std::chrono::seconds(60)));
  for (pid_t pid : {lone.pid(), leader.pid(), member}) EXPECT_TRUE(process_running(pid)) << pid;
  for (const fs::path& file : {dir_ / "running" / "processes.jsonl", record_file("running"), record_file("done")}) {
    EXPECT_FALSE(fs::exists(file)) << file;
  }
}

// A process someone started by hand with a run's environment copied in carries the run's mark: it
// is ended with the run, as everything carrying the mark is, and the user is told which one it
// was. The run's own processes (one it started, one that left for a session of its own) are
// ended without a word.
TEST_F(WorkersTest, AProcessStartedWithARunsEnvironmentIsNamedWhenTheRunEndsIt) {
  test::RecordingDiagnostics recorded;
  service_.attach_diagnostics(recorded.service());
  const std::string mark = process_mark(run_process_owner(service_, "r1"));
  SpawnOptions own;
  own.mark_owner = run_process_owner(service_, "r1");
  own.kill_on_drop = true;
  own.std_out = Stdio::pipe();
  Child started = spawn({"/bin/sh", "-c", "setsid sh -c 'echo $$; exec sleep 600' & exec sleep 601"}, own);
  LineReader started_says(std::move(started.std_out()), 100);
  const pid_t in_own_session = std::stoi(*started_says.next());
  // A shell of the user's, which does not carry the mark, starts a process with it.
  SpawnOptions shell;
  shell.kill_on_drop = true;
  shell.std_out = Stdio::pipe();
  Child user = spawn({"/bin/sh", "-c", "ORVEX_PROCESS_MARK='" + mark + "' sleep 602 & echo $!; wait"}, shell);
  LineReader user_says(std::move(user.std_out()), 100);
  const pid_t by_hand = std::stoi(*user_says.next());
  ASSERT_TRUE(test::eventually([&] { return process_carries_mark(by_hand, mark); }, std::chrono::seconds(60)));

  EXPECT_EQ(end_run_marked_processes(service_, "r1"), 3u);
  for (pid_t pid : {started.pid(), in_own_session, by_hand}) {
    EXPECT_TRUE(test::eventually([&] { return !process_running(pid); }, std::chrono::seconds(60))) << pid;
  }
  std::vector<std::string> told;
  for (const diagnostics::DiagnosticEvent& d : recorded.events()) told.push_back(d.code + ": " + d.message);
  EXPECT_EQ(told, std::vector<std::string>{"optimizer_run_processes_ended: 1 process carrying the mark of optimizer "
                                           "run r1 was ended with the run, though the run did not start it: " +
                                           std::to_string(by_hand) + " (sleep 602)"});
}

// The data root was moved (or renamed) while the application and its watcher were killed: the
// records now lie under another path than the one their marks name, so what they name cannot be
// told from a process of someone else's. The next start leaves it alone, keeps the records for a
// start that finds the data root where it was, and the run says what is true.
TEST_F(WorkersTest, AMovedDataRootsStartSaysItsProcessesCouldNotBeChecked) {
  recipe_run("moved", "local.recipe", "running");
  const std::string mark =
      test::earlier_mark(recorded_owner(dir_ / "before-the-move" / "processes", "optimizer-run:moved"));
  SpawnOptions options = test::started_earlier(mark);
  options.kill_on_drop = true;
  Child left = spawn({"sleep", "600"}, options);
  append_record("moved", test::left_by_earlier_start(left, mark));
  const std::string records = test::slurp(record_file("moved"));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the next start comes later

  OptimizerService next = restarted();
  EXPECT_EQ(next.settle_unfinished_runs(), std::vector<std::string>{"moved"});
  const OptimizerRunRecord run = next.get_run("moved");
  EXPECT_EQ(run.status, "interrupted");
  EXPECT_EQ((*run.error)["message"],
            "The application ended while this run was running; its processes could not be checked: the data root "
            "was moved.");
  end_left_behind_run_processes(next);
  EXPECT_TRUE(process_running(left.pid()));
  EXPECT_EQ(test::slurp(record_file("moved")), records);
}

// The application was killed while a GEPA run, an evaluation run and a local fine-tuning run were
// live, after their processes had written more than the workers had read: the next start takes in
// everything the run folders hold, in order, and only then records the ending. A run an earlier
// start ended "interrupted" without its folder's events never gets them after its ending.
TEST_F(WorkersTest, StartUpTakesInWhatTheFoldersHoldBeforeTheEnding) {
  const fs::path cookbook = dir_ / "cookbooks" / "banking77_container";
  fs::create_directories(cookbook);
  for (const char* file : {"gepa.toml", "orvex_service_app.py"}) test::spit(cookbook / file, "#\n");
  roots_.env().set("ORVEX_BANKING77_GEPA_COOKBOOK_ROOT", cookbook.string());
  // The fine-tuning runs are kept beside the trusted script.
  const fs::path sft = dir_ / "sft";
  for (const auto& [variable, file] : std::vector<std::pair<std::string, std::string>>{
           {"ORVEX_CRAFTAX_SFT_SCRIPT", "bridge.py"}, {"ORVEX_CRAFTAX_SFT_PYTHON", "python"}, {"ORVEX_CRAFTAX_GOLD_PATH", "gold"}}) {
    test::spit(sft / file, "#\n");
    roots_.env().set(variable, (sft / file).string());
  }
  const auto families = [] {
    eval_recipes::EvalSettings settings;
    settings.readiness = std::make_shared<eval_recipes::PreflightCache>();
    return RecipeFamilies{recipes::gepa_recipe_family(), eval_recipes::family(settings), sft_recipes::family()};
  };
  service_.use_recipe_families(families());
  const auto live_run = [&](const std::string& id, const std::string& algorithm, const std::string& recipe,
                            const fs::path& folder) {
    OptimizerCreateRequest create;
    create.id = id;
    create.algorithm_id = algorithm;
    create.open_visual = false;
    create.summary = json{{"recipeId", recipe}, {"runDirectory", folder.string()}};
    service_.create_internal(create);
    fs::create_directories(folder);
    service_.update_run(id, [](OptimizerRunRecord& run) { run.status = "running"; });
  };
  // The runtime's events of a GEPA run: the worker read 20 of them, events.jsonl holds all 24.
  const auto gepa_events = [](const std::string& id, int from, int to) {
    std::vector<json> events;
    for (int n = from; n <= to; ++n) {
      events.push_back({{"schema_version", "optimizer_event.v1"}, {"event_id", id + ":runtime:" + std::to_string(n)},
                        {"sequence_number", n}, {"optimizer_run_id", id}, {"algorithm_id", "gepa"},
                        {"type", "gepa.candidate.evaluated"}, {"occurred_at", "2026-01-01T00:00:00Z"},
                        {"delta", {{"candidateId", "cand-" + std::to_string(n)}}}});
    }
    return events;
  };
  const auto jsonl = [](const std::vector<json>& values) {
    std::string text;
    for (const json& value : values) text += value.dump() + "\n";
    return text;
  };
  const fs::path gepa_folder = dir_ / "cookbooks" / "runs" / "gepa_killed";
  live_run("gepa_killed", "gepa", "gepa.banking77.smoke.v1", gepa_folder);
  std::uint64_t cursor = 0;
  ingest_event_page(service_, "gepa_killed", json{{"run_id", "gepa_killed"}, {"events", gepa_events("gepa_killed", 1, 20)}},
                    "gepa", cursor);
  test::spit(gepa_folder / "events.jsonl", jsonl(gepa_events("gepa_killed", 1, 24)));

  // The evaluation runtime's lines: the worker kept all 8 in its saved output, ingested 5.
  const std::string eval_id = "opt_eval_killed";
  live_run(eval_id, "eval", std::string(eval_recipes::kFreeRecipeId), eval_recipes::eval_home() / "runs" / eval_id);
  std::string lines;
  eval_recipes::LiveIngest live(service_, eval_id, 0);
  for (int n = 1; n <= 8; ++n) {
    const std::string line =
        json{{"schema_version", "eval.worker-event.v1"}, {"seq", n}, {"event", "eval.trial.queued"}, {"trial_id", n}}.dump();
    lines += line + "\n";
    if (n <= 5) live.push(line);
  }
  test::spit(eval_recipes::eval_home() / "runs" / eval_id / "worker.stdout.log", lines);
  // A run of this version: the runtime wrote 12 lines into its own file (a key among them), the
  // worker had read and saved 5.
  const std::string raw_id = "opt_eval_killed_raw";
  const fs::path raw_folder = eval_recipes::eval_home() / "runs" / raw_id;
  live_run(raw_id, "eval", std::string(eval_recipes::kFreeRecipeId), raw_folder);
  roots_.env().set("EVAL_PROVIDER_API_KEY", "sk-eval-secret-123456");
  std::string raw_lines, saved_lines;
  eval_recipes::LiveIngest raw_live(service_, raw_id, 0);
  for (int n = 1; n <= 12; ++n) {
    const std::string line = n == 7 ? "careless: sk-eval-secret-123456"
                                    : json{{"schema_version", "eval.worker-event.v1"}, {"seq", n},
                                           {"event", "eval.trial.queued"}, {"trial_id", n}}.dump();
    raw_lines += line + "\n";
    if (n <= 5) {
      saved_lines += line + "\n";
      raw_live.push(line);
    }
  }
  test::spit(raw_folder / "worker.stdout.raw", raw_lines);
  test::spit(raw_folder / "worker.stdout.log", saved_lines);

  // The fine-tuning script's output: the worker read 3 of its 5 lines (a blank one among them).
  const std::string sft_id = "craftax_sft_smoke_0000kill";
  const fs::path sft_folder = fs::canonical(sft) / "runs" / sft_id;
  live_run(sft_id, "sft", sft_recipes::kRecipeId, sft_folder);
  const std::vector<std::string> sft_lines = {
      json{{"event", "dataset"}, {"n_rows", 4}}.dump(), "", json{{"event", "collected"}, {"seed", 101}}.dump(),
      json{{"event", "train_step"}, {"step", 1}}.dump(), json{{"event", "train_step"}, {"step", 2}}.dump()};
  std::string sft_log;
  for (std::size_t n = 0; n < sft_lines.size(); ++n) {
    sft_log += sft_lines[n] + "\n";
    if (n == 2) {
      test::spit(sft_folder / "forgeway.stdout.log", sft_log);
      sft_recipes::ingest_stdout(service_, sft_id, sft_folder / "forgeway.stdout.log");
    }
  }
  test::spit(sft_folder / "forgeway.stdout.log", sft_log);

  // A run an earlier start ended without taking in its folder.
  const fs::path old_folder = dir_ / "cookbooks" / "runs" / "gepa_old";
  live_run("gepa_old", "gepa", "gepa.banking77.smoke.v1", old_folder);
  service_.end_interrupted("gepa_old", "application_ended", "ended");
  test::spit(old_folder / "events.jsonl", jsonl(gepa_events("gepa_old", 1, 3)));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the next start comes later

  OptimizerService next = restarted();
  next.use_recipe_families(families());
  std::vector<std::string> settled = next.settle_unfinished_runs();
  std::sort(settled.begin(), settled.end());
  EXPECT_EQ(settled, (std::vector<std::string>{sft_id, "gepa_killed", eval_id, raw_id}));
  const struct {
    std::string id;
    std::vector<std::string> ids;  // the stored event ids, in order
  } cases[] = {
      {"gepa_killed",
       [] {
         std::vector<std::string> ids;
         for (int n = 1; n <= 24; ++n) ids.push_back("gepa_killed:runtime:" + std::to_string(n));
         ids.push_back("gepa_killed:interrupted");
         return ids;
       }()},
      {eval_id,
       [&] {
         std::vector<std::string> ids;
         for (int n = 1; n <= 8; ++n) ids.push_back(eval_id + ":eval:" + std::to_string(n));
         ids.push_back(eval_id + ":interrupted");
         return ids;
       }()},
      {raw_id,
       [&] {
         std::vector<std::string> ids;
         for (int n = 1; n <= 12; ++n) {
           if (n != 7) ids.push_back(raw_id + ":eval:" + std::to_string(n));
         }
         ids.push_back(raw_id + ":interrupted");
         return ids;
       }()},
      {sft_id,
       [&] {
         std::vector<std::string> ids;
         for (int line : {1, 3, 4, 5}) ids.push_back(sft_id + ":sft-stdout:" + std::to_string(line));
         ids.push_back(sft_id + ":interrupted");
         return ids;
       }()},
  };
  for (const auto& c : cases) {
    std::vector<std::string> stored;
    std::uint64_t previous = 0;
    for (const OptimizerEventEnvelope& e : next.events_after(c.id, 0, std::nullopt)) {
      EXPECT_GT(e.sequence_number, previous) << c.id;
      previous = e.sequence_number;
      stored.push_back(e.event_id.value_or(""));
    }
    EXPECT_EQ(stored, c.ids);
    const OptimizerRunRecord run = next.get_run(c.id);
    EXPECT_EQ(run.status, "interrupted") << c.id;
    EXPECT_EQ(run.cursor_seq, previous) << c.id;
    // Nothing is missing any more: a refresh adds nothing after the ending.
    EXPECT_EQ(next.refresh(c.id).cursor_seq, run.cursor_seq) << c.id;
  }

  // The saved output is now the runtime's whole output, without the key; its own file is gone.
  std::string without_key = raw_lines;
  without_key.replace(without_key.find("sk-eval-secret-123456"), 21, "[redacted]");
  EXPECT_EQ(test::slurp(raw_folder / "worker.stdout.log"), without_key);
  EXPECT_FALSE(fs::exists(raw_folder / "worker.stdout.raw"));

  // Nothing is stored after an ending: what the folder of the run an earlier start ended holds
  // is told of, once however often the run is refreshed.
  test::RecordingDiagnostics recorded;
  next.attach_diagnostics(recorded.service());
  next.refresh("gepa_old");
  const OptimizerRunRecord old = next.refresh("gepa_old");
  std::vector<OptimizerEventEnvelope> old_events = next.events_after("gepa_old", 0, std::nullopt);
  ASSERT_EQ(old_events.size(), 1u);
  EXPECT_EQ(old_events[0].event_type, "optimizer.run.interrupted");
  EXPECT_EQ(old.status, "interrupted");
  // The run itself says that its folder's events are not part of it, once.
  ASSERT_TRUE(old.error);
  EXPECT_EQ((*old.error)["message"], "ended The events in " + (old_folder / "events.jsonl").string() +
                                         " were not taken in before the run was ended, and the run does not show them.");
  EXPECT_EQ((*old.error)["eventsNotShown"], (old_folder / "events.jsonl").string());
  std::vector<std::string> told;
  for (const diagnostics::DiagnosticEvent& d : recorded.events()) told.push_back(d.code + ": " + d.message);
  EXPECT_EQ(told, std::vector<std::string>{"optimizer_events_after_ending: 3 events came to optimizer run gepa_old "
                                           "after its ending and were not stored"});
}

TEST_F(WorkersTest, StoppingWaitsForTheWorkersAndRefusesNewOnes) {
  std::atomic<bool> saw_stop = false;
  service_.spawn_worker("r1", [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    saw_stop = true;
  });
  EXPECT_TRUE(service_.has_live_worker("r1"));
  EXPECT_FALSE(service_.has_live_worker("r2"));
  EXPECT_TRUE(service_.stop_workers(std::chrono::seconds(60)).empty());
  EXPECT_TRUE(saw_stop);
  EXPECT_FALSE(service_.has_live_worker("r1"));
  EXPECT_EQ(test::error_message([&] { service_.spawn_worker("r3", [](std::stop_token) {}); }),
            "the application is stopping");

  // A worker that does not let go in time is named.
  OptimizerService other = restarted();
  std::atomic<bool> release = false;
  other.spawn_worker("stuck", [&](std::stop_token) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  EXPECT_EQ(other.stop_workers(std::chrono::milliseconds(50)), std::vector<std::string>{"stuck"});
  release = true;
  EXPECT_TRUE(test::eventually([&] { return !other.has_live_worker("stuck"); }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace orvex::optimizers
