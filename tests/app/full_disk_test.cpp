// The application on a disk that fills: a tmpfs of 64 MiB of the test's own (a private mount
// namespace), with our stand-in evaluation runtime (tests/optimizers/fake_runtime) run by the
// real python3. An evaluation that floods its output ends naming the full disk, its processes
// gone and the room its output took given back; with the disk full, the storage diagnostics name
// it and the file that takes its room, and a Cancel still stops the runtime; a later start (the
// test program run again on the same disk) on a disk that a killed start's evaluation filled
// opens, serves its loopback service, gives the room back, and has lost nothing it had stored.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "app/startup.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/process_signals.h"
#include "ipc/tool_loopback_server.h"
#include "optimizers/eval_candidates/eval_candidates.h"
#include "optimizers/eval_recipes/cli.h"
#include "optimizers/runs/service.h"
#include "runtime/core_runtime.h"
#include "scope/operations.h"
#include "session/persistence.h"
#include "storage/disk_room.h"
#include "support/errors.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/page_events.h"
#include "support/roots.h"
#include "support/small_disk.h"
#include "support/source_paths.h"

namespace orvex::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kDiskBytes = 64ull << 20;
constexpr auto kSlow = std::chrono::seconds(120);

// The application started on the roots of the small disk, with the evaluation runtime at hand.
class Started {
 public:
  explicit Started(test::TempRoots& roots) : roots_(roots) {
    namespace eval = optimizers::eval_recipes;
    const fs::path python = roots_.root() / "bin" / "python3";
    if (!fs::exists(python)) {
      test::spit(python, "#!/bin/sh\nPYTHONPATH='" + test::fake_optimizer_runtime() + "' exec python3 \"$@\"\n");
      fs::permissions(python, fs::perms::owner_all);
      test::spit(eval::config_path(), "[runtime]\npython = '" + python.string() + "'\n");
      fs::create_directories(eval::eval_home());
    }
    roots_.env().set("PYTHONDONTWRITEBYTECODE", "1");
    set_up(shared_, page_);
    runtime_ = shared_->get<runtime::CoreRuntime>();
  }
  ~Started() { drain_services(*shared_); }

  const fs::path& root() const { return roots_.root(); }
  optimizers::OptimizerService& runs() { return runtime_->optimizers; }
  runtime::CoreRuntime& runtime() { return *runtime_; }
  std::shared_ptr<ipc::ToolLoopbackServer> loopback() {
    std::shared_ptr<ipc::ToolLoopbackServer> server;
    test::eventually([&] { return (server = shared_->get<ipc::ToolLoopbackServer>()) != nullptr; }, kSlow);
    return server;
  }
  void scenario(const json& plan) {
    test::spit(optimizers::eval_recipes::eval_home() / "fake_eval_scenario.json", plan.dump());
  }
  // A staged set of one candidate, for the free fixture recipe.
  std::string staged() {
    const storage::Database& database = runtime_->storage.database;
    session::SessionCreate conversation;
    conversation.id = "s1";
    conversation.title = "Evaluation";
    session::SessionService(database).create_or_update(conversation);
    const fs::path workspace = roots_.root() / "workspace";
    test::spit(workspace / "p0.py", "class Policy: pass\n");
    scope::provision(database, "s1", workspace.string());
    optimizers::eval_candidates::EvalStageCandidatesRequest request{"s1", {}};
    request.candidates.push_back({"p0.py", "p0.py", std::nullopt, std::nullopt, true});
    return optimizers::eval_candidates::stage(database, request)["id"];
  }
  std::string start(const std::string& set) {
    optimizers::OptimizerRecipeRunRequest request;
    request.recipe_id = std::string(optimizers::eval_recipes::kFreeRecipeId);
    request.candidate_set_id = set;
    request.open_visual = false;
    return runs().start_recipe(request).run.id;
  }
  fs::path folder(const std::string& run) const { return optimizers::eval_recipes::eval_home() / "runs" / run; }
  pid_t runtime_pid(const std::string& run) const {
    std::optional<std::string> pid;
    test::eventually([&] { return (pid = read_file_if_exists(folder(run) / "PID")).has_value(); }, kSlow);
    return pid ? std::stoi(*pid) : 0;
  }
  std::uint64_t free_room() const { return storage::disk_room(roots_.root())->free; }
  std::uint64_t margin() const { return storage::room_margin(*storage::disk_room(roots_.root())); }
  // The ids of the run's events, in order.
  std::vector<std::string> events_of(const std::string& run) {
    std::vector<std::string> ids;
    for (std::uint64_t after = 0;;) {
      std::vector<optimizers::OptimizerEventEnvelope> page = runs().events_after(run, after, 2000);
      if (page.empty()) return ids;
      for (const optimizers::OptimizerEventEnvelope& event : page) ids.push_back(event.event_id.value_or("?"));
      after = page.back().sequence_number;
    }
  }

 private:
  test::TempRoots& roots_;
  std::shared_ptr<contract::SharedObjects> shared_ = std::make_shared<contract::SharedObjects>();
  std::shared_ptr<test::RecordingPage> page_ = std::make_shared<test::RecordingPage>();
  std::shared_ptr<runtime::CoreRuntime> runtime_;
};

// Whether `path` lies on the small disk: nothing is ever filled anywhere else.
bool on_small_disk(const fs::path& path) {
  const fs::path disk = *test::small_disk_root();
  const fs::path relative = fs::weakly_canonical(path).lexically_relative(fs::weakly_canonical(disk));
  return !relative.empty() && *relative.begin() != "..";
}

// Writes until the disk refuses more (never past the disk's size); returns the bytes written.
std::uint64_t fill(const fs::path& path) { return test::fill_small_disk(path, kDiskBytes); }

// The first start: an evaluation that floods its output fills the disk; then, with the disk full
// of something else, the diagnostics and a Cancel; then a start killed while its evaluation's
// output filled the disk is left behind, and the next start is made.
void first_start(const fs::path& disk) {
  test::TempRoots roots(disk);
  json before;
  {
    Started app(roots);
    ASSERT_NE(app.loopback(), nullptr);
    const std::string set = app.staged();

    app.scenario({{"worker", "flood"}, {"flood_line_bytes", 65536}});
    const std::string flood = app.start(set);
    ASSERT_TRUE(test::eventually([&] { return app.runs().get_run(flood).status == "failed"; }, kSlow));
    const optimizers::OptimizerRunRecord failed = app.runs().get_run(flood);
    const std::string reason = (*failed.error)["message"];
    EXPECT_TRUE(reason.starts_with("the disk holding " + app.root().string() + " is ")) << reason;
    EXPECT_NE(reason.find("full ("), std::string::npos) << reason;
    EXPECT_FALSE(process_running(app.runtime_pid(flood)));
    EXPECT_FALSE(fs::exists(app.folder(flood) / "worker.stdout.raw"));
    EXPECT_TRUE(app.runs().last_event_of_type(flood, "eval.output.incomplete"));
    EXPECT_GT(app.free_room(), app.margin()) << "the room the output took was not given back";

    app.scenario({{"worker", "hold"}});
    const std::string held = app.start(set);
    const pid_t runtime = app.runtime_pid(held);
    ASSERT_TRUE(test::eventually([&] { return app.events_of(held).size() >= 3; }, kSlow));  // started, plan, ledger
    fill(app.root() / "filler");
    // The diagnostics name the full disk and the file that takes its room, or fail saying so.
    std::string told;
    try {
      told = app.runtime().storage.diagnostics().full_disk.value_or("no word of the full disk");
    } catch (const Error& failure) {
      told = failure.chain();
    }
    EXPECT_TRUE(told.starts_with("the disk holding " + app.root().string() + " is full (")) << told;
    EXPECT_NE(told.find("taken by filler ("), std::string::npos) << told;
    // The Cancel reaches the runtime, which stops, whatever the store can read or write.
    const std::string answer = test::error_message([&] { app.runs().cancel(held); });
    EXPECT_TRUE(answer == test::kNoError || answer == "the run's processes were stopped, but its cancel could not be stored")
        << answer;
    EXPECT_TRUE(test::eventually([&] { return !process_running(runtime); }, kSlow));
    fs::remove(app.root() / "filler");

    for (const std::string& run : {flood, held}) before[run] = {app.runs().get_run(run).status, app.events_of(run)};
    // A run whose start was killed while its runtime's output filled the disk.
    const std::string left = "opt_eval_left_full";
    optimizers::OptimizerCreateRequest create;
    create.id = left;
    create.algorithm_id = "eval";
    create.open_visual = false;
    create.summary = json{{"recipeId", std::string(optimizers::eval_recipes::kFreeRecipeId)},
                          {"runDirectory", app.folder(left).string()}};
    app.runs().create_internal(create);
    app.runs().update_run(left, [](optimizers::OptimizerRunRecord& run) { run.status = "running"; });
  }
  const fs::path folder = optimizers::eval_recipes::eval_home() / "runs" / "opt_eval_left_full";
  ASSERT_TRUE(on_small_disk(folder)) << folder;
  test::spit(folder / "worker.stdout.log", "");
  test::spit(disk / "before.json", before.dump());
  {
    std::ofstream raw(folder / "worker.stdout.raw", std::ios::binary);
    const std::string padding(4000, 'p');
    for (int seq = 1; raw && seq < static_cast<int>(kDiskBytes / 4000); ++seq) {
      raw << json{{"schema_version", "eval.worker-event.v1"}, {"seq", seq}, {"event", "eval.trial.queued"},
                  {"trial_id", "t" + std::to_string(seq)}, {"padding", padding}}.dump()
          << "\n";
    }
  }
  fill(disk / "root" / "last-bytes");  // what the runtime's last line left
  const test::SmallDiskRun next = test::run_stage_again("next start");
  EXPECT_TRUE(next.passed) << next.output;
}

// The next start, on the disk the killed start's evaluation filled.
void next_start(const fs::path& disk) {
  test::TempRoots roots(disk);
  Started app(roots);
  // It serves its loopback service.
  std::shared_ptr<ipc::ToolLoopbackServer> server = app.loopback();
  ASSERT_NE(server, nullptr);
  const http::Response health =
      http::Client().send(http::Request::get(server->connection().url + "/health").bearer(server->connection().token));
  EXPECT_EQ(health.status, 200);
  // The run the killed start left is settled, the output that could not be taken in given up and
  // told, and its room is back.
  const std::string left = "opt_eval_left_full";
  EXPECT_TRUE(test::eventually([&] { return app.runs().get_run(left).status == "interrupted"; }, kSlow));
  EXPECT_FALSE(fs::exists(app.folder(left) / "worker.stdout.raw"));
  const std::optional<optimizers::OptimizerEventEnvelope> told = app.runs().last_event_of_type(left, "eval.output.incomplete");
  ASSERT_TRUE(told);
  EXPECT_GT(told->delta["lines"].get<std::size_t>(), 0u);
  EXPECT_GT(app.free_room(), app.margin());
  // Nothing stored is lost.
  const storage::CoreDiagnostics diagnostics = app.runtime().storage.diagnostics();
  EXPECT_TRUE(diagnostics.integrity_ok);
  EXPECT_FALSE(diagnostics.full_disk) << *diagnostics.full_disk;
  // The run whose cancel could not be stored is cancelled; every event either run had is there.
  const json before = json::parse(test::slurp(disk / "before.json"));
  ASSERT_EQ(before.size(), 2u);
  for (const auto& [run, was] : before.items()) {
    SCOPED_TRACE(run);
    EXPECT_EQ(app.runs().get_run(run).status, was[0] == "running" ? "cancelled" : was[0]);
    const std::vector<std::string> now = app.events_of(run), then = was[1];
    ASSERT_GE(now.size(), then.size());
    EXPECT_EQ(std::vector<std::string>(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(then.size())), then);
  }
}

TEST(FullDisk, AnEvaluationThatFillsTheDiskLeavesTheApplicationUsableAndEveryRecordTrue) {
  const std::optional<fs::path> disk = test::small_disk_root();
  if (!disk) ORVEX_END_WITH_THE_CHILDS_RUN(test::run_on_small_disk(kDiskBytes));
  if (test::small_disk_stage() == "next start") return next_start(*disk);
  first_start(*disk);
}

}  // namespace
}  // namespace orvex::app
