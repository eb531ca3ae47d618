// The agent's road to a paid GEPA run, for real: orvex-optimizers-mcp against the tool loopback
// server of a core runtime whose optimizer runtime is our stand-in, installed and started; the
// page's readiness receipt posted through visual_subscription_ready; the approval granted by
// the configured policy; the run watched until it completes and its result read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "approvals/broker.h"
#include "contract/shared.h"
#include "core/json.h"
#include "core/process.h"
#include "ipc/tool_loopback_server.h"
#include "optimizers/commands.h"
#include "runtime/core_runtime.h"
#include "runtime/routes.h"
#include "runtime/shared_objects.h"
#include "session/session_service.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/roots.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace orvex::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The stand-in runtime installed once per test program (fake uv, wheel built here).
const fs::path& installed_home() {
  // The directory is static like the path, so it stays in place for as long as later callers use
  // that path. The lambda runs on the first call and its result is kept.
  static test::TempDir work;
  static const fs::path home = [] {
    // The wheel goes into work/index, which the fake uv is then given as its wheelhouse. The
    // version built here and the one passed to install_version must stay equal, or the install
    // asks for a wheel that was not built.
    RunOutput wheel = run_to_completion(
        {"python3", std::string(test::fake_optimizer_runtime()) + "/build_wheel.py", (work / "index").string(), "0.2.14"}, {},
        std::chrono::seconds(120));
    EXPECT_TRUE(wheel.status.success()) << wheel.err;
    // These settings are made after the wheel is built and before install_version runs, which
    // needs them; env is local to the lambda.
    test::ScopedEnv env;
    env.set("ORVEX_OPTIMIZER_UV_PATH", test::fake_uv_program());
    env.set("FAKE_UV_WHEELHOUSE", (work / "index").string());
    env.set("FAKE_UV_LOG", (work / "uv.log").string());
    env.set("ORVEX_OPTIMIZER_LIVE_INSTALL", "1");
    env.unset("ORVEX_OPTIMIZER_FIXTURE_INSTALL");
    optimizers::manager::OptimizerManager::with_home(work / "home")->install_version("0.2.14");
    return work / "home";
  }();
  return home;
}

// Gives a test its own data root, its own copy of the installed home, and a core with its tool
// server running. The constructor's order matters: environment and files first, then the core, the
// shared objects, and the server last.
class GepaRoadTest : public ::testing::Test {
 protected:
  GepaRoadTest() {
    // Values inherited from the shell that starts the tests would otherwise take part in the run.
    for (const char* name : {"ORVEX_DESKTOP_IPC_FILE", "ORVEX_VISUALS_IPC_FILE", "ORVEX_OPTIMIZER_FIXTURE_INSTALL",
                             "ORVEX_GEPA_SECRET_ENV_FILE", "ORVEX_BANKING77_SECRET_ENV_FILE", "ORVEX_OPTIMIZER_API_KEY"}) {
      roots_.env().unset(name);
    }
    // The same id as the conversation created at the end of this constructor.
    roots_.env().set("ORVEX_SESSION_ID", "sess_gepa");
    roots_.env().set("OPENAI_API_KEY", "sk-test-gepa-0123456789");
    roots_.env().set("ORVEX_OPTIMIZER_UV_PATH", test::fake_uv_program());
    fs::create_directories(dir_ / "codex");
    test::spit(dir_ / "codex/auth.json", R"({"fake": true})");
    roots_.env().set("ORVEX_OPTIMIZER_CODEX_HOME", (dir_ / "codex").string());
    const fs::path cookbook = dir_ / "cookbooks/banking77_container";
    fs::create_directories(cookbook);
    test::spit(cookbook / "orvex_service_app.py", "#\n");
    // The section headers stand without keys: the configuration parses as TOML but sets no values
    // of its own.
    test::spit(cookbook / "gepa.toml", "[run]\n[container]\n[dataset]\n[taskset]\n[gepa]\n[cache]\n[proposer]\n");
    roots_.env().set("ORVEX_BANKING77_GEPA_COOKBOOK_ROOT", cookbook.string());
    // A copy keeps this test's changes out of the shared installation. Without copy_symlinks the
    // recursive copy would follow links and duplicate their targets.
    fs::copy(installed_home(), dir_ / "home", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // Does nothing when the install has already made the directory, so the scenario file can be
    // written either way.
    fs::create_directories(dir_ / "home/runtime");
    test::spit(dir_ / "home/runtime/fake-scenario.json", "{}");
    roots_.env().set("ORVEX_OPTIMIZER_HOME", (dir_ / "home").string());
    // The stream is a temporary, closed at the end of this statement, so the policy is on disk
    // before the core opens. Under it the paid start is granted although nobody in this test
    // answers a request.
    std::ofstream(roots_.config_path()) << "[desktop.permissions]\napproval_policy = \"never\"\n";

    runtime_ = CoreRuntime::open(roots_.root());
    shared_ = std::make_shared<contract::SharedObjects>();
    register_shared_objects(runtime_, *shared_);
    shared_->put(std::make_shared<approvals::ApprovalBroker>(runtime_->persistence()));
    // The cast shares ownership with the runtime's own pointer, so the routes and the test's
    // direct start_runtime call act on one manager.
    shared_->put(std::static_pointer_cast<plugins::OptimizerManager>(runtime_->optimizer_manager));
    auto routes = std::make_shared<ipc::RouteTable>();
    register_all_routes(*routes);
    // Spawned once the shared objects and the routes are filled in, so a first request finds both.
    server_ = ipc::spawn_tool_loopback_server(roots_.root(), ipc::RouteContext{shared_, nullptr, runtime_->diagnostics},
                                              routes);
    session::SessionCreate conversation;
    conversation.id = "sess_gepa";
    conversation.title = "GEPA";
    runtime_->sessions.create_or_update(conversation);
  }
  // A destructor's body runs before the members go, so the optimizer runtime is stopped while its
  // home under dir_ still exists.
  ~GepaRoadTest() override { runtime_->optimizer_manager->stop_runtime(); }

  // One optimizer_manage operation through the real tool server: its structured result (a
  // refused route's is {"error": text}).
  json manage(const std::string& operation, const json& arguments) {
    const char* bin = std::getenv("ORVEX_TEST_BIN_DIR");
    // Thrown rather than asserted, because a fatal gtest assertion cannot be used in a function
    // that returns a value.
    if (bin == nullptr) throw std::runtime_error("ORVEX_TEST_BIN_DIR is not set");
    RunOptions run;
    // Both messages are written up front, one per line: the handshake with id 1, then the tool
    // call with id 2.
    run.input = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
                "\n" +
                orvex::json::dump_compact(
                    json{{"jsonrpc", "2.0"},
                         {"id", 2},
                         {"method", "tools/call"},
                         {"params", {{"name", "optimizer_manage"},
                                     {"arguments", {{"operation", operation}, {"arguments", arguments}}}}}}) +
                "\n";
    // Each operation starts a fresh process, so whatever prepare leaves for start to use is held
    // by the core, not by the tool server.
    RunOutput output = run_to_completion({(fs::path(bin) / "orvex-optimizers-mcp").string()}, SpawnOptions{},
                                         std::chrono::seconds(120), run);
    EXPECT_EQ(output.status.code(), 0);
    // Skips the first line, the reply to initialize. With no newline at all, npos + 1 wraps to 0
    // and the whole output is parsed.
    const json result = orvex::json::parse_value(output.out.substr(output.out.find('\n') + 1))["result"];
    // A route's refusal does not set isError; it comes back as structured content, which the last
    // check of the test depends on.
    EXPECT_FALSE(result.value("isError", false)) << operation << ": " << result.dump();
    return result["structuredContent"];
  }

  // Members are destroyed in reverse order, so the server, shared objects and runtime go before
  // the directories they work in.
  test::TempRoots roots_;
  test::TempDir dir_;
  std::shared_ptr<CoreRuntime> runtime_;
  std::shared_ptr<contract::SharedObjects> shared_;
  std::shared_ptr<ipc::ToolLoopbackServer> server_;
};

TEST_F(GepaRoadTest, PrepareConfirmStartWatchAndReadTheResult) {
  ASSERT_EQ(runtime_->optimizer_manager->start_runtime().phase, "ready");
  const json prepared = manage("prepare", {{"recipe_id", "gepa.banking77.smoke.v1"}});
  const std::string id = prepared["run"]["id"].get<std::string>();
  const std::string digest = prepared["preparationDigest"].get<std::string>();

  const json opened = manage("open_visual", {{"optimizer_run_id", id}});
  std::string visual;
  // Other kinds of reference may be listed too; the last one of kind "visual" wins, and the id
  // stays empty if there is none.
  for (const json& ref : opened["run"]["visualRefs"]) {
    if (ref["kind"] == "visual") visual = ref["id"].get<std::string>();
  }
  ASSERT_FALSE(visual.empty()) << opened.dump();
  auto app = std::make_shared<test::TestApp>();
  test::CommandHarness page{optimizers::register_commands, app};
  // The page gets the fixture's runtime and optimizer service, so the receipt it posts lands on
  // the run that await_ready then asks about.
  page.shared().put_part<optimizers::OptimizerService>(runtime_, runtime_->optimizers);
  const test::PageAnswer ready = page.call(
      "visual_subscription_ready",
      json{{"request", {{"visualId", visual}, {"optimizerRunId", id}, {"templateId", "optimizer.gepa"},
                        {"replayedThrough", 0}, {"subscribedFrom", 0}}}}.dump());
  ASSERT_TRUE(ready.ok) << ready.body;
  EXPECT_FALSE(manage("await_ready", {{"optimizer_run_id", id}, {"timeout_ms", 1000}})["receipt"].is_null());

  // No approval receipt is passed here; the digest from prepare is handed back unchanged.
  const json started = manage("start", {{"optimizer_run_id", id}, {"preparation_digest", digest}});
  EXPECT_EQ(started["run"]["id"], id);
  std::vector<std::string> seen;
  json last;
  ASSERT_TRUE(test::eventually(
      [&] {
        // Each poll asks for the run's events from the start, so the list is rebuilt instead of
        // growing with repeats.
        seen.clear();
        last = manage("watch_run", {{"optimizer_run_id", id}});
        for (const json& e : last["events"]) seen.push_back(e["type"]);
        return std::find(seen.begin(), seen.end(), "optimizer.run.completed") != seen.end();
      },
      std::chrono::seconds(90)))
      << last.dump().substr(0, 1500);
  EXPECT_EQ(manage("get_result", {{"optimizer_run_id", id}})["result"]["schemaVersion"], "optimizer_result.v1");

  // back() needs at least one granted approval in the journal; the successful start above has left
  // it.
  const std::string receipt =
      runtime_->journal.events_of_kinds_after(0, {"approval.granted"}, 100).back().payload["approvalId"].get<std::string>();
  // The receipt was spent by the first start, so presenting it again does not start the run a
  // second time.
  EXPECT_EQ(manage("start", {{"optimizer_run_id", id}, {"preparation_digest", digest}, {"approval_receipt_id", receipt}}),
            json({{"error", "compute approval receipt is required before starting paid compute"}}));
}

}  // namespace
}  // namespace orvex::runtime
