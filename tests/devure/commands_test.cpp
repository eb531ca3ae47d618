// The page commands as the page calls them: results against their descriptions, the two
// rejection forms, and model download and deletion with their events.
#include <gtest/gtest.h>

#include "devure/commands.h"
#include "devure/fixture.h"
#include "devure/status_relay.h"
#include "support/command_harness.h"
#include "support/files.h"
#include "support/outside_files.h"

namespace orvex::devure {
namespace {

namespace fs = std::filesystem;
using orvex::test::CommandHarness;
using orvex::test::PageAnswer;
using test::DevureWorld;
using test::RecordingWindow;
using json = nlohmann::json;

const std::string kModel = "razavevi/Devure-XS-2.1-NVFP4-mlx";
// 21.6 GB is about 20.1 GiB, less than the 24 GiB of free space a download asks for, so the space
// check and the reported total are separate figures.
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kExpected = 21'600'000'000ull;

// A test calls start() before it sends a command, because harness and manager are null until then.
// A second start() replaces both but keeps the world, so files, the selection and the scenario
// carry over from one start to the next.
class DevureCommands : public ::testing::Test {
 protected:
  /// The commands over a manager whose free-space probe answers `free_bytes`.
  void start(std::optional<std::uint64_t> free_bytes = 100 * kGiB) {
    DevureManager::Options options;
    options.download_poll = std::chrono::milliseconds(30);
    options.ready_poll = std::chrono::milliseconds(50);
    // The probe ignores its path and gives a fixed answer, so results do not depend on the
    // machine's disk. nullopt stands for a free space that cannot be told, which does not block a
    // download.
    options.free_disk_bytes = [free_bytes](const fs::path&) { return free_bytes; };
    manager = DevureManager::create(options);
    // The harness is given the window as it is now, so a test that wants a fresh one must assign
    // it before start(). The manager goes into the shared state before the first call, where the
    // commands can find it.
    harness = std::make_unique<CommandHarness>(register_commands, window);
    harness->shared().put(manager);
  }

  PageAnswer download(const std::string& id) { return harness->call("devure_model_download", json{{"modelId", id}}.dump()); }
  fs::path managed_copy() const { return world.roots.home() / ".orvex-desktop" / "models" / kModel; }

  // Declared first and so destroyed last: harness, manager and window are gone before the world's
  // destructor stops the daemon and its temporary folders go.
  DevureWorld world;
  std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
  std::shared_ptr<DevureManager> manager;
  std::unique_ptr<CommandHarness> harness;
};

TEST_F(DevureCommands, DownloadReportsEachStepAndSelectsTheModel) {
  // Steps of 80 ms against a 30 ms download_poll give the progress poll time to see the folder
  // while it is still filling.
  world.scenario({{"download", {{"steps", 3}, {"step_ms", 80}}}});
  start(24 * kGiB);  // exactly the space required
  PageAnswer answer = download(kModel);
  ASSERT_TRUE(answer.ok) << answer.body;
  EXPECT_TRUE(harness->mismatches("devure_model_download", answer).empty());
  // canonical() throws for a path that does not exist, so this has to follow the download. The
  // answer and the selection file carry the resolved path, while the runtime is given the
  // unresolved one, as the args check below shows.
  const std::string path = fs::canonical(managed_copy()).string();
  EXPECT_EQ(answer.value["path"], path);
  EXPECT_EQ(answer.value["modelsRoot"], fs::canonical(world.roots.home() / ".orvex-desktop" / "models").string());
  EXPECT_EQ(answer.value["selected"], true);
  EXPECT_EQ(orvex::test::slurp(world.devure_home() / "selected_model_path"), path + "\n");

  std::vector<json> events = window->of(kDownloadEvent);
  // Two opening events, two closing ones and at least two polls between them. This must stop the
  // test when it fails, since the indexes below count back from size() and would wrap on a short
  // list.
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(events.front(), json({{"phase", "downloading"},
                                  {"detail", "Downloading Devure XS 2.1 from Hugging Face…"},
                                  {"modelId", kModel}}));
  EXPECT_EQ(events[1], json({{"phase", "preparing"},
                             {"detail", "Preparing the managed model runtime…"},
                             {"modelId", kModel},
                             {"downloadedBytes", 0},
                             {"totalBytes", kExpected}}));
  // Covers the polled events alone. With six events i takes 2 and 3, leaving 0 and 1 to the
  // opening checks and 4 and 5 to the closing ones.
  for (std::size_t i = 2; i + 2 < events.size(); ++i) {
    EXPECT_EQ(events[i]["phase"], "downloading");
    EXPECT_EQ(events[i]["detail"], "Downloading model weights…");
    EXPECT_EQ(events[i]["totalBytes"], kExpected);
  }
  EXPECT_GT(events[events.size() - 3]["downloadedBytes"].get<std::uint64_t>(), 0u);  // the folder grew meanwhile
  // Two "ready" events end the sequence: this one closes the byte count at the full total, the
  // last one carries the path and no counts. The whole objects are compared, so an added or
  // dropped field fails too.
  EXPECT_EQ(events[events.size() - 2], json({{"phase", "ready"},
                                             {"detail", "Model and runtime are ready."},
                                             {"modelId", kModel},
                                             {"downloadedBytes", kExpected},
                                             {"totalBytes", kExpected}}));
  EXPECT_EQ(events.back(),
            json({{"phase", "ready"}, {"detail", "Devure XS 2.1 download complete."}, {"path", path}, {"modelId", kModel}}));

  // The runtime was asked for the pinned revision into the managed folder.
  json asked = json::parse(orvex::test::slurp(world.log_path.string() + ".download.json"));
  EXPECT_EQ(asked["args"], json({kModel, "841778bda563a36104dd521e37d99218e46f4f25", managed_copy().string()}));
  // The script text is matched by a fragment, so the rest of it may change, but the revision must
  // still be passed on to the hub call.
  EXPECT_NE(asked["script"].get<std::string>().find("snapshot_download(repo_id=repo_id, revision=revision"), std::string::npos);
}

TEST_F(DevureCommands, DownloadFailuresRejectWithTheirMessageAndAnErrorEvent) {
  struct Case {
    json plan;
    std::optional<std::uint64_t> free;
    std::string message;
  };
  // "Traceback " and 600 letters make 610 characters after trimming. The message keeps 500 of
  // them: the 10 of "Traceback " and 490 x's.
  const std::string long_errors(600, 'x');
  // The plans cover an exit without stderr (the message then ends after the colon and space), long
  // stderr, too little space (12.34 GiB is shown as 12.3) and a bad shard after an unknown free
  // space. The shard's path is built from the canonical home, because the model folder does not
  // exist yet and could not be resolved here.
  const std::vector<Case> cases = {
      {{{"exit", 1}}, 100 * kGiB, "Devure download failed: "},
      {{{"exit", 2}, {"stderr", "\n  Traceback " + long_errors + "\n"}}, 100 * kGiB,
       "Devure download failed: " + ("Traceback " + long_errors).substr(0, 500)},
      {json::object(), static_cast<std::uint64_t>(12.34 * kGiB),
       "Devure XS 2.1 needs at least 24 GiB of free disk space; only 12.3 GiB is available."},
      {{{"valid", false}}, std::nullopt,
       "Safetensors payload length does not match file size: " +
           (fs::canonical(world.roots.home()) / ".orvex-desktop" / "models" / kModel / "model-00001-of-00001.safetensors").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    world.scenario({{"download", c.plan}});
    // A new window for each case keeps the events of the case before out of the checks. It has to
    // be set before start(), which hands it to the harness.
    window = std::make_shared<RecordingWindow>();
    start(c.free);
    PageAnswer answer = download(kModel);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, json(c.message));  // a plain text, not an AppError object
    ASSERT_FALSE(window->of(kDownloadEvent).empty());
    // The error event has the phase and the message and no modelId, unlike the progress events.
    EXPECT_EQ(window->of(kDownloadEvent).back(), json({{"phase", "error"}, {"detail", c.message}}));
    // A failed download must not leave a selection behind, even when the files arrived and were
    // refused by validation.
    EXPECT_FALSE(fs::exists(world.devure_home() / "selected_model_path"));
    // Clears what the case left on disk, so that the next one starts from an empty place. A folder
    // that was never made is no error here.
    fs::remove_all(managed_copy());
  }

  // The window is still that of the last case and already holds its error event, which is why the
  // checks below compare a count instead of expecting an empty list.
  start();
  PageAnswer unknown = download("devure-xs-2.1");
  EXPECT_EQ(unknown.value, json("Unknown on-device model `devure-xs-2.1`"));
  EXPECT_TRUE(window->of(kDownloadEvent).empty() || window->of(kDownloadEvent).back()["phase"] == "error");
  std::size_t before = window->of(kDownloadEvent).size();
  download("devure-xs-2.1");
  EXPECT_EQ(window->of(kDownloadEvent).size(), before);  // nothing sent for an unknown model
}

TEST_F(DevureCommands, DeletingTheManagedCopyStopsTheServerOnlyWhenItIsSelected) {
  start();
  auto delete_model = [&] { return harness->call("devure_model_delete", json{{"modelId", kModel}}.dump()); };
  EXPECT_EQ(delete_model().body, "null");  // nothing there: nothing to do

  // Another folder selected: the managed copy goes, the server and the selection stay.
  ASSERT_TRUE(download(kModel).ok);
  fs::path snapshot = world.roots.home() / "elsewhere" / kModel;
  // A recursive fs::copy creates the target folder but not its parents.
  fs::create_directories(snapshot.parent_path());
  fs::copy(managed_copy(), snapshot, fs::copy_options::recursive);
  // The download selected the managed copy; this moves the selection to the folder elsewhere, so
  // the deletion below meets a model that is not in use.
  harness->result("devure_models_set_directory", json{{"path", snapshot.string()}}.dump());
  // Starts the server, so that sidecar.pid exists and its presence or absence after each deletion
  // means something.
  ASSERT_TRUE(manager->ensure(world.resources));
  EXPECT_EQ(delete_model().body, "null");
  EXPECT_FALSE(fs::exists(managed_copy()));
  EXPECT_TRUE(fs::exists(world.devure_home() / "sidecar.pid"));
  EXPECT_TRUE(fs::exists(world.devure_home() / "selected_model_path"));

  // The managed copy selected: the server is stopped and the selection cleared first.
  ASSERT_TRUE(download(kModel).ok);
  EXPECT_EQ(delete_model().body, "null");
  EXPECT_FALSE(fs::exists(managed_copy()));
  EXPECT_FALSE(fs::exists(world.devure_home() / "sidecar.pid"));
  EXPECT_FALSE(fs::exists(world.devure_home() / "selected_model_path"));

  // An id outside the catalogue is rejected, whereas a known model with nothing on disk answers
  // null, as at the start of this test.
  EXPECT_EQ(harness->call("devure_model_delete", R"({"modelId": "x"})").value, json("Unknown on-device model `x`"));
}

TEST_F(DevureCommands, ResultsMatchTheirDescriptionsAndFailuresTakeTheirForm) {
  start();
  auto relay = spawn_status_relay(*manager, test::sender_to(*window));
  PageAnswer status = harness->call("devure_get_status");
  ASSERT_TRUE(status.ok) << status.body;
  EXPECT_EQ(status.value["phase"], "ready");
  EXPECT_TRUE(harness->mismatches("devure_get_status", status).empty());
  // The relay sends its events apart from the command's answer, so the event is waited for, up to
  // ten seconds by default.
  EXPECT_TRUE(test::wait_for_phase(*window, "ready"));

  // The order matters: the status is asked for again after an unload and a reload, so its
  // description is also checked against the state they leave.
  for (const char* command : {"devure_inference_snapshot", "devure_settings_snapshot", "devure_model_unload",
                              "devure_models_list", "devure_reload", "devure_get_status"}) {
    PageAnswer answer = harness->call(command);
    ASSERT_TRUE(answer.ok) << command << ": " << answer.body;
    EXPECT_TRUE(harness->mismatches(command, answer).empty()) << command << ": " << answer.body;
  }
  PageAnswer update = harness->call("devure_settings_update", R"({"patch": {"idleUnloadAfterSeconds": 5}})");
  EXPECT_EQ(update.value["body"]["applied"], json({{"idleUnloadAfterSeconds", 5}}));
  EXPECT_EQ(harness->call("devure_inference_stream_start").body, "null");
  EXPECT_EQ(harness->call("devure_inference_stream_stop").body, "null");
  // A second stop with no stream running is still answered with null.
  EXPECT_EQ(harness->call("devure_inference_stream_stop").body, "null");
  // The relay was given the manager and the window by reference, so it is ended while both are
  // alive, and before the server is stopped below.
  relay.request_stop();
  relay.wait();

  // The model folder commands reject with an AppError object.
  PageAnswer bad_folder = harness->call("devure_models_set_directory", R"({"path": "/nowhere"})");
  EXPECT_FALSE(bad_folder.ok);
  EXPECT_EQ(bad_folder.code(), "internal");
  EXPECT_EQ(bad_folder.message(), "/nowhere is neither a supported model directory nor a models root");
  EXPECT_EQ(harness->call("devure_models_clear_directory").body, "null");

  // The server commands reject with a plain text once the server is gone.
  stop_managed_sidecar();
  // The settings and unload commands do not start the server again; they report the address they
  // could not reach.
  PageAnswer gone = harness->call("devure_settings_snapshot");
  EXPECT_EQ(gone.value, json("Devure settings are unreachable at " + world.base_url()));
  EXPECT_EQ(harness->call("devure_model_unload").value, json("Devure is unreachable at " + world.base_url()));

  // Without the service resources the status commands reject with an AppError.
  world.roots.env().set("ORVEX_FORGEWAY_ROOT", (world.roots.root() / "nowhere").string());
  PageAnswer reload = harness->call("devure_reload");
  EXPECT_EQ(reload.code(), "internal");
  EXPECT_NE(reload.message().find("does not contain the required Devure sidecar resources"), std::string::npos);
}

// The model commands run on the page's command thread: a FIFO named as a shard, or a link to
// /dev/zero named as an index, in a folder that discovery scans must not hold it, so the list
// answers and so does the next command.
TEST_F(DevureCommands, PlantedFilesInScannedFoldersNeverHoldTheCommandThread) {
  // Resolved up front, because the refusal compared below names the file by its full path.
  const fs::path home = fs::canonical(world.roots.home());
  const fs::path vendor = home / ".config" / "razavevi" / "models" / kModel;
  const fs::path snapshot = home / ".cache" / "huggingface" / "hub" / "models--poolside--Devure-XS" / "snapshots" / "a";
  // Both folders first get a config and an index that look like a model, so that discovery goes on
  // to open the planted files instead of passing the folders by.
  for (const fs::path& dir : {vendor, snapshot}) {
    orvex::test::spit(dir / "config.json", R"({"model_type": "devure"})");
    orvex::test::spit(dir / "model.safetensors.index.json", R"({"weight_map": {"a": "w.safetensors"}})");
  }
  // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never reaches
  // an end, so a plain read of either would not return.
  orvex::test::plant(vendor / "w.safetensors", orvex::test::Planted::fifo, 0);
  orvex::test::plant(snapshot / "model.safetensors.index.json", orvex::test::Planted::link_to_dev_zero, 0);

  const std::string report = orvex::test::run_in_child([&] {
    start();
    // Failures are gathered as text and returned to the test, where an empty report means that all
    // three commands answered as expected.
    std::string wrong;
    PageAnswer list = harness->call("devure_models_list");
    // Listing passes over folders it cannot validate and gives an empty list; choosing the same
    // folder outright, below, is an error that names the file.
    if (!list.ok || list.body != "[]") wrong += "list: " + list.body + "; ";
    PageAnswer chosen = harness->call("devure_models_set_directory", json{{"path", vendor.string()}}.dump());
    const std::string refusal = "failed to read " + (vendor / "w.safetensors").string() + ": not a regular file (a FIFO)";
    if (chosen.ok || chosen.value.dump().find(refusal) == std::string::npos) wrong += "select: " + chosen.body + "; ";
    PageAnswer next = harness->call("devure_models_clear_directory");
    if (!next.ok || next.body != "null") wrong += "next: " + next.body;
    return wrong;
  });
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace orvex::devure
