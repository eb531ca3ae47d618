// The workers that run optimizer runs inside the application: started and stopped together, and
// the runs an earlier process left unfinished settled at start-up: processes recorded in a run's
// folder ended and the run interrupted, or the run followed again where its family can.
#include <algorithm>
#include <atomic>
#include <thread>

#include "core/line_reader.h"
#include "core/process.h"
#include "optimizers/runs/run_processes.h"
#include "runs_fixture.h"
#include "support/errors.h"
#include "support/eventually.h"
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
  Child orphan = spawn({"/bin/sh", "-c", "sleep 600 & echo $!; wait"}, options);
  LineReader lines(std::move(orphan.std_out()), 100);
  const pid_t grandchild = std::stoi(*lines.next());
  record_run_process(dir_ / "running", orphan);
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
  EXPECT_FALSE(fs::exists(dir_ / "running" / "processes.jsonl"));

  // A later start settles what is still unfinished: the run its predecessor left, and the
  // hosted run, followed again.
  resumed_.clear();
  settled = restarted().settle_unfinished_runs();
  std::sort(settled.begin(), settled.end());
  EXPECT_EQ(settled, (std::vector<std::string>{"fresh", "remote"}));
  EXPECT_EQ(resumed_, std::vector<std::string>{"remote"});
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
