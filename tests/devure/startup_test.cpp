// The start-up sequence against the fake daemon: start, adoption, waiting, the turn's model
// load, and the daemon's process and files.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/process.h"
#include "devure/fixture.h"
#include "devure/paths.h"
#include "devure/status_relay.h"
#include "support/errors.h"
#include "support/eventually.h"
#include "support/http_server.h"

namespace orvex::devure {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DevureWorld;
using test::RecordingWindow;
using orvex::test::HttpServer;
using orvex::test::Reply;

// Runs the manager's start-up path from end to end against a fake daemon process or a stub HTTP
// server. Each test builds its own world of directories, environment and port, sets the daemon's
// behaviour or the environment, and then calls the manager. Results are read from the returned
// address, the manager's current status, the requests received and the files in the Devure home.
// Where the order of statuses matters, a relay is attached before the manager is called, and it is
// stopped and waited for once the events have been read.
const std::string kModel = "razavevi/Devure-XS-2.1-NVFP4-mlx";
const std::string kLoadPath = "/v1/orvex/models/razavevi/Devure-XS-2.1-NVFP4-mlx/load";

/// The phases of `statuses` with repeats of the same phase in a row folded into one.
std::vector<std::string> phase_runs(const std::vector<nlohmann::json>& statuses) {
  std::vector<std::string> runs;
  for (const auto& s : statuses) {
    // The empty check has to come first, since back() on an empty vector is undefined. Loading,
    // loading, ready gives two entries, while a phase that returns after another one is listed
    // again.
    if (runs.empty() || runs.back() != s["phase"]) runs.push_back(s["phase"]);
  }
  return runs;
}

TEST(DevureStartup, FirstStatusRequestStartsTheDaemonAndPublishesEveryStep) {
  DevureWorld world;
  // The daemon stays in loading for a while, so that polling can observe that phase before ready.
  world.scenario({{"loading_ms", 400}});
  auto manager = world.manager();
  auto window = std::make_shared<RecordingWindow>();
  Task<void> relay = spawn_status_relay(*manager, test::sender_to(*window));

  DevureStatus status = manager->get_status();
  EXPECT_EQ(status.phase, "ready");
  EXPECT_EQ(status.base_url, world.base_url());
  EXPECT_EQ(status.detail, "Devure XS ready");

  ASSERT_TRUE(test::wait_for_phase(*window, "ready"));
  std::vector<nlohmann::json> published = window->of(kStatusEvent);
  // The number of loading polls depends on timing, so repeats are folded before the exact
  // comparison.
  EXPECT_EQ(phase_runs(published), (std::vector<std::string>{"starting", "loading", "ready"}));
  EXPECT_EQ(published[0]["detail"], "Checking Devure XS…");
  EXPECT_EQ(published[0]["baseUrl"], world.base_url());
  // Indexes 0 and 1 refer to the unfolded list: the start announcement must directly follow the
  // check, with no other status published between them.
  EXPECT_EQ(published[1]["detail"], "Starting Devure sidecar…");
  EXPECT_EQ(published[1]["backend"], "mlx_lm");
  EXPECT_EQ(published.back()["baseUrl"], world.base_url());
  relay.request_stop();
  relay.wait();

  // The daemon: the managed interpreter from the resources root, in a session of its own, with
  // the key and settings handed over explicitly.
  nlohmann::json started = world.start_record();
  EXPECT_EQ(started["argv"][1], "-m");
  EXPECT_EQ(started["argv"][2], "devure_daemon");
  EXPECT_EQ(started["sid"], started["pid"]);
  // Both sides are made canonical because the daemon reports a resolved directory, which may
  // differ in spelling from a path that runs through a symbolic link.
  EXPECT_EQ(fs::canonical(started["cwd"].get<std::string>()), fs::canonical(world.resources));
  const nlohmann::json& env = started["env"];
  std::string key = *manager->api_key();
  EXPECT_EQ(env["ORVEX_DEVURE_API_KEY"], key);
  EXPECT_EQ(env["ORVEX_DEVURE_HOST"], "127.0.0.1");
  EXPECT_EQ(env["ORVEX_DEVURE_PORT"], std::to_string(world.port));
  EXPECT_EQ(env["ORVEX_DEVURE_BACKEND"], "mlx_lm");
  EXPECT_EQ(env["ORVEX_DEVURE_REQUIRE_AUTH"], "1");
  EXPECT_EQ(env["ORVEX_DEVURE_DEFAULT_MODEL"], kModel);
  EXPECT_EQ(env["ORVEX_DESKTOP_PARENT_PID"], std::to_string(::getpid()));
  EXPECT_EQ(env["PYTHONPATH"], (world.resources / "services" / "devure-daemon").string());
  EXPECT_EQ(env["ORVEX_DEVURE_MODELS_DIR"], (world.roots.home() / ".orvex-desktop" / "models").string());

  // The key file and env.sh are the owner's alone; every request carried the key.
  EXPECT_EQ(orvex::test::slurp(world.devure_home() / "api_key"), key + "\n");
  EXPECT_EQ(orvex::test::mode_of(world.devure_home() / "api_key"), 0600u);
  EXPECT_EQ(orvex::test::mode_of(world.devure_home() / "env.sh"), 0600u);
  for (const auto& request : world.requests()) EXPECT_EQ(request["authorization"], "Bearer " + key);

  // The key never enters the application's environment, so no other child inherits it.
  EXPECT_EQ(std::getenv(kApiKeyVariable), nullptr);
  RunOutput child = run_to_completion({"/usr/bin/env"}, {}, 5s);
  EXPECT_EQ(child.out.find(key), std::string::npos);

  // Stopping: TERM to the daemon's group, the pid file gone about at once, nothing left behind.
  pid_t pid = started["pid"].get<pid_t>();
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop_managed_sidecar());
  // A daemon that ignores TERM takes at least 4.5 seconds to stop, so finishing within 1.5 seconds
  // shows that TERM alone was enough.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms);
  EXPECT_FALSE(fs::exists(world.devure_home() / "sidecar.pid"));
  EXPECT_FALSE(process_running(pid));
  // Signal 0 delivers nothing and still succeeds on a zombie, so a failure here means the process
  // entry itself is gone. Reaping may lag behind the stop, hence the retry.
  EXPECT_TRUE(orvex::test::eventually([&] { return ::kill(pid, 0) != 0; }));  // reaped, not a zombie
}

TEST(DevureStartup, TurnPreparationLoadsTheSelectedModelOnce) {
  DevureWorld world;
  auto manager = world.manager();
  std::optional<std::string> base = manager->ensure_for_turn(world.resources);
  ASSERT_EQ(base, world.base_url());
  // The load belongs to ensure_for_turn and is finished when it returns, so the request count and
  // the loaded model can be checked without waiting.
  EXPECT_EQ(world.requests_to("POST", kLoadPath).size(), 1u);
  EXPECT_EQ(manager->server().status().phase, "ready");
  EXPECT_EQ(manager->server().status().loaded_model, kModel);

  // The server now reports the model resident: the next turn sends no load.
  EXPECT_EQ(manager->ensure_for_turn(world.resources), world.base_url());
  EXPECT_EQ(world.requests_to("POST", kLoadPath).size(), 1u);
  EXPECT_EQ(world.requests_to("POST", "/v1/orvex/models").size(), 0u);

  // The extra slash checks that the catalog request copes with a base address that ends in one.
  nlohmann::json catalog = manager->codex_model_catalog(*base + "/", *manager->api_key());
  EXPECT_EQ(catalog["models"][0]["slug"], kModel);
}

TEST(DevureStartup, LiveServerStillLoadingIsWaitedForAndNotStartedAgain) {
  DevureWorld world;
  world.scenario({{"loading_ms", 800}});
  fs::create_directories(world.devure_home());
  // The key is written before the manager runs, so that it finds the same key the separately
  // started daemon gets through its environment. With a different key its requests would not match
  // that server.
  orvex::test::spit(world.devure_home() / "api_key", "shared-key\n");
  SpawnOptions options;
  options.set_env(kApiKeyVariable, "shared-key");
  // A failed ASSERT leaves the test early, before the terminate call at the end; this option still
  // ends the child then.
  options.kill_on_drop = true;
  Child other = spawn({test::fake_devure_program(), "-m", "devure_daemon"}, options);
  auto manager = world.manager();
  // The daemon must be answering before ensure is called. Otherwise the manager could find nobody
  // on the port and start a daemon of its own, which is what this test rules out.
  ASSERT_TRUE(orvex::test::eventually([&] { return manager->server().probe(world.base_url(), "shared-key").has_value(); }));

  auto window = std::make_shared<RecordingWindow>();
  Task<void> relay = spawn_status_relay(*manager, test::sender_to(*window));
  EXPECT_EQ(manager->ensure(world.resources), world.base_url());
  // The pid file records a daemon the manager started itself. An adopted one leaves none, so
  // stop_managed_sidecar would not touch it.
  EXPECT_FALSE(fs::exists(world.devure_home() / "sidecar.pid"));
  EXPECT_TRUE(test::wait_for_phase(*window, "ready"));
  for (const auto& status : window->of(kStatusEvent)) EXPECT_NE(status["detail"], "Starting Devure sidecar…");
  EXPECT_TRUE(fs::exists(world.devure_home() / "env.sh"));
  relay.request_stop();
  relay.wait();
  other.terminate();
}

// Servers that answer at once, standing in for one started by something else.
TEST(DevureStartup, RunningServersAreAdoptedByWhatTheyAnswer) {
  struct Case {
    std::string health;
    std::string phase;
    // Tells whether ensure returns an address. In these cases just the ready server yields one,
    // although the status keeps the address in all of them.
    bool base_url;
  };
  const std::vector<Case> cases = {
      {R"({"responsesApi": true, "status": "ready", "loadedModel": "m"})", "ready", true},
      {R"({"responsesApi": true, "status": "unloaded"})", "unloaded", false},
      {R"({"responsesApi": true, "status": "not_installed"})", "not_installed", false},
      // Another program on the port, and no daemon of ours recorded: left alone.
      {R"({"status": "ready"})", "error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.health);
    DevureWorld world;
    HttpServer server;
    server.on("GET", "/health", Reply::json(200, c.health));
    // The added slashes must be stripped, both from the returned address and from the one written
    // to env.sh.
    world.roots.env().set(kBaseUrlVariable, server.base_url() + "//");
    auto manager = world.manager();
    std::optional<std::string> base = manager->ensure(world.resources);
    EXPECT_EQ(base.has_value(), c.base_url);
    if (base) {
      EXPECT_EQ(*base, server.base_url());
    }
    EXPECT_EQ(manager->server().status().phase, c.phase);
    EXPECT_EQ(manager->server().status().base_url, server.base_url());
    EXPECT_FALSE(fs::exists(world.devure_home() / "sidecar.pid"));
    if (c.phase == "error") {
      EXPECT_NE(manager->server().status().detail->find(kNoResponsesApiPhrase), std::string::npos);
    } else {
      EXPECT_NE(orvex::test::slurp(world.devure_home() / "env.sh").find("export ORVEX_DEVURE_BASE_URL='" + server.base_url() + "'\n"),
                std::string::npos);
    }
  }
}

TEST(DevureStartup, AutomaticStartSwitchedOffStartsNothing) {
  struct Case {
    std::optional<std::string> switch_value;
    std::optional<std::string> base_url;
    std::string phase;
    // The word "started" is a marker, not an address: it stands for the world's own base address,
    // which is known only once the world exists.
    std::optional<std::string> answer;
  };
  const std::vector<Case> cases = {
      {"0", std::nullopt, "unavailable", std::nullopt},
      {"0", "http://127.0.0.1:9/api//", "unavailable", "http://127.0.0.1:9/api"},
      {" 0", std::nullopt, "ready", "started"},
      {"false", std::nullopt, "ready", "started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.switch_value.value_or("unset"));
    DevureWorld world;
    if (c.switch_value) world.roots.env().set(kAutoStartVariable, *c.switch_value);
    if (c.base_url) world.roots.env().set(kBaseUrlVariable, *c.base_url);
    auto manager = world.manager();
    std::optional<std::string> base = manager->ensure(world.resources);
    EXPECT_EQ(manager->server().status().phase, c.phase);
    if (c.answer == "started") {
      EXPECT_EQ(base, world.base_url());
    } else {
      EXPECT_EQ(base, c.answer);
      EXPECT_EQ(manager->server().status().detail, "Auto-start disabled (ORVEX_DEVURE_AUTO_START=0)");
      EXPECT_TRUE(world.requests().empty());
      // No key file may appear, so the switch has to be honoured before a key is created.
      EXPECT_FALSE(fs::exists(world.devure_home() / "api_key"));
    }
  }
}

TEST(DevureStartup, FailuresAndTimeoutsEndInTheErrorStatus) {
  {
    // The start fails: the page's status request answers the error status, it does not reject.
    DevureWorld world;
    fs::remove(world.roots.home() / ".orvex-desktop" / "devure" / ".venv" / "bin" / "python");
    auto manager = world.manager();
    DevureStatus status = manager->get_status();
    EXPECT_EQ(status.phase, "error");
    EXPECT_EQ(status.detail.value_or("").rfind("Devure runtime is missing at `", 0), 0u) << *status.detail;
  }
  {
    // A daemon that never becomes ready.
    DevureWorld world;
    world.scenario({{"status", "loading"}});
    DevureManager::Options options;
    // With a poll every 50 ms, 600 ms leaves room for about a dozen attempts and keeps the test
    // short.
    options.ready_timeout = 600ms;
    options.ready_poll = 50ms;
    auto manager = DevureManager::create(options);
    EXPECT_EQ(manager->ensure(world.resources), std::nullopt);
    EXPECT_EQ(manager->server().status().phase, "error");
    EXPECT_EQ(manager->server().status().detail, "Timed out waiting for Devure at " + world.base_url());
    // Timing out does not stop the daemon. It is still running and recorded, so the test has to
    // stop it here, and the true result confirms that it was there.
    EXPECT_TRUE(stop_managed_sidecar());
  }
  {
    // Without a resources root the page's status request rejects.
    DevureWorld world;
    world.roots.env().set("ORVEX_FORGEWAY_ROOT", (world.roots.root() / "nowhere").string());
    auto manager = world.manager();
    Error failure = orvex::test::expect_error([&] { manager->get_status(); });
    EXPECT_NE(failure.message().find("does not contain the required Devure sidecar resources"), std::string::npos);
    // The missing root is reported before any status is published, so the phase is still the
    // initial one.
    EXPECT_EQ(manager->server().status().phase, "unknown");
  }
}

TEST(DevureStartup, ReloadStopsTheManagedDaemonAndStartsAnother) {
  DevureWorld world;
  auto manager = world.manager();
  ASSERT_EQ(manager->ensure(world.resources), world.base_url());
  // The pid must be read before the reload, because the record is read again afterwards for the
  // second daemon.
  pid_t first = world.start_record()["pid"].get<pid_t>();
  manager->reload(world.resources);
  EXPECT_EQ(manager->server().status().phase, "ready");
  pid_t second = world.start_record()["pid"].get<pid_t>();
  EXPECT_NE(first, second);
  EXPECT_FALSE(process_running(first));
  EXPECT_EQ(orvex::test::slurp(world.devure_home() / "sidecar.pid"), std::to_string(second));
}

}  // namespace
}  // namespace orvex::devure
