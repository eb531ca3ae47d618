// The optimizer runtime for real: our stand-in runtime package installed through the fake uv,
// its `gepa service` started behind the authenticating proxy, probed, handshaken and stopped;
// start failures steered by the scenario file beside GEPA_HOME; the proxy's routes against an
// upstream of the test; run pins, recipe slots, the readiness gate and uninstall over a real
// optimizer service.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include "approvals/broker.h"
#include "core/digest.h"
#include "core/json.h"
#include "core/line_reader.h"
#include "core/process_records.h"
#include "ipc/loopback_server.h"
#include "optimizers/manager/commands.h"
#include "optimizers/manager/manager.h"
#include "optimizers/manager/pins.h"
#include "optimizers/manager/runtime.h"
#include "plugins/records.h"
#include "plugins/registry.h"
#include "runs_fixture.h"
#include "session/persistence.h"
#include "support/command_harness.h"
#include "support/earlier_start.h"
#include "support/errors.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/lockout.h"
#include "support/pid_reuse.h"
#include "support/raw_http.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace orvex::optimizers::manager {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// One live installation of 0.2.14 (fake uv, wheel of the stand-in built here), made once per test
// program; each test copies it into its own home. The launcher is relocatable and the signing key
// travels with the home, so the copy verifies.
const fs::path& installed_home() {
  static test::TempDir work;
  static const fs::path home = [] {
    RunOutput wheel = run_to_completion(
        {"python3", std::string(test::fake_optimizer_runtime()) + "/build_wheel.py", (work / "index").string(), "0.2.14"}, {},
        std::chrono::seconds(120));
    EXPECT_TRUE(wheel.status.success()) << wheel.err;
    test::ScopedEnv env;
    env.set("ORVEX_OPTIMIZER_UV_PATH", test::fake_uv_program());
    env.set("FAKE_UV_WHEELHOUSE", (work / "index").string());
    env.set("FAKE_UV_LOG", (work / "uv.log").string());
    env.set("ORVEX_OPTIMIZER_LIVE_INSTALL", "1");
    env.unset("ORVEX_OPTIMIZER_FIXTURE_INSTALL");
    OptimizerManager::with_home(work / "home")->install_version("0.2.14");
    return work / "home";
  }();
  return home;
}

bool group_alive(pid_t group) { return ::kill(-group, 0) == 0; }

// The service's own address, as its heartbeat gives it.
std::string upstream_of(const fs::path& home) {
  for (const fs::directory_entry& entry : fs::directory_iterator(home / "runtime/gepa-home/services")) {
    return json::parse(test::slurp(entry.path()))["service_url"];
  }
  return "";
}

class RuntimeTest : public RunsTest {
 protected:
  RuntimeTest() { roots_.env().unset("ORVEX_OPTIMIZER_API_KEY"); }

  /// A manager over a copy of the installed home; `scenario` steers the stand-in service.
  std::shared_ptr<OptimizerManager> installed(const json& scenario = json::object(), ManagerOptions options = {}) {
    fs::copy(installed_home(), home_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::create_directories(home_ / "runtime");
    test::spit(home_ / "runtime/fake-scenario.json", scenario.dump());
    return OptimizerManager::with_home(home_, options);
  }
  /// The process ids of every service start, in order.
  std::vector<pid_t> service_starts() const {
    std::vector<pid_t> pids;
    if (!fs::exists(home_ / "runtime/starts.log")) return pids;
    for (const std::string& line : lines_of(test::slurp(home_ / "runtime/starts.log"))) pids.push_back(std::stoi(line));
    return pids;
  }

  fs::path home_ = roots_.root() / "optimizers";
};

http::Response proxy_get(const std::string& url, std::optional<std::string> authorization) {
  http::Request request = http::Request::get(url).timeout(std::chrono::seconds(10));
  if (authorization) request.header("Authorization", *authorization);
  return http::Client().send(request);
}

// Start through the approved command, the proxy in front of the service, the files it writes,
// recipe slots while it runs, and the stop that outlasts a service ignoring SIGTERM.
TEST_F(RuntimeTest, StartServesTheRuntimeBehindTheProxyAndStopEndsItsGroup) {
  // A runtime that checks its key: it answers only what the proxy forwards with it.
  std::shared_ptr<OptimizerManager> manager = installed({{"ignore_sigterm", true}, {"require_key", true}});
  // A home that an earlier start left open to others is the owner's alone after this one.
  fs::permissions(home_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  test::spit(home_ / "sidecar.log", "an earlier start\n");
  fs::permissions(home_ / "sidecar.log", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  std::ofstream(roots_.config_path()) << "[desktop.permissions]\napproval_policy = \"never\"\n";
  session::SessionPersistence journal{session::PersistenceRuntime{storage_.database, channel_.first, nullptr}};
  auto app = std::make_shared<test::TestApp>();
  test::CommandHarness rows{register_commands, app};
  rows.shared().put(manager);
  rows.shared().put(std::make_shared<approvals::ApprovalBroker>(journal));

  EXPECT_EQ(test::error_message([&] { manager->spawn_gepa_recipe("r1", roots_.root(), "c.toml", {}, {}, "k", "optimizer-run:r1"); }),
            "optimizer sidecar is not running; the Optimizers plugin must be started before spawning a GEPA recipe");

  // Two starts at once: the second waits for the first and finds its runtime ready.
  std::vector<OptimizerSidecarStatus> together(2);
  std::thread other([&] { together[1] = manager->start_runtime(); });
  together[0] = manager->start_runtime();
  other.join();
  test::PageAnswer again = rows.call("optimizer_sidecar_start");
  ASSERT_TRUE(again.ok) << again.body;
  EXPECT_EQ(service_starts().size(), 1u);
  EXPECT_EQ(again.value["phase"], "ready");
  EXPECT_EQ(again.value["version"], "0.2.14");
  const std::string base_url = again.value["baseUrl"].get<std::string>();
  EXPECT_TRUE(std::regex_match(base_url, std::regex("http://127\\.0\\.0\\.1:[0-9]+"))) << base_url;
  for (const OptimizerSidecarStatus& status : together) EXPECT_EQ(status.base_url, base_url);

  const std::string key_file = test::slurp(home_ / "api_key");
  EXPECT_TRUE(std::regex_match(key_file, std::regex("orvex-opt-[0-9a-f]{48}\n"))) << key_file;
  const std::string key = key_file.substr(0, key_file.size() - 1);

  const json capabilities = json::parse(test::slurp(home_ / "capabilities.json"));
  EXPECT_EQ(capabilities["digest"],
            "sha256:" + sha256_hex(R"({"algorithms":["gepa"],"cancellation":true,"controls":[],"replay":true})"));
  const std::vector<std::string> env = lines_of(test::slurp(home_ / "env.sh"));
  ASSERT_EQ(env.size(), 8u);
  EXPECT_EQ(env[2], "export ORVEX_OPTIMIZER_HOST=\"127.0.0.1\"");
  EXPECT_EQ(env[3], "export ORVEX_OPTIMIZER_BASE_URL=\"" + base_url + "\"");
  EXPECT_EQ(env[4], "export ORVEX_OPTIMIZER_API_KEY=\"" + key + "\"");
  EXPECT_EQ(env[5], "export ORVEX_OPTIMIZER_VERSION=\"0.2.14\"");
  EXPECT_TRUE(std::regex_match(env[6], std::regex("export ORVEX_OPTIMIZER_RUNTIME_EPOCH=\"[0-9a-f]{32}\""))) << env[6];
  EXPECT_EQ(test::mode_of(home_ / "env.sh"), 0600u);
  EXPECT_EQ(test::open_to_others(home_), std::vector<std::string>{});
  // The service's own port answers only its key; the proxy sends it.
  const std::string upstream = upstream_of(home_);
  ASSERT_FALSE(upstream.empty());
  EXPECT_EQ(proxy_get(upstream + "health", std::nullopt).status, 401);
  EXPECT_EQ(proxy_get(upstream + "health", "Bearer " + key).status, 200);

  // The proxy: every route behind the bearer key, only GET, run events forwarded with the query.
  struct Case {
    std::string method, path;
    std::optional<std::string> authorization;
    int status;
    std::string error;  // empty: a success
  };
  const std::vector<Case> cases = {
      {"GET", "/health", std::nullopt, 401, "unauthorized"},
      {"GET", "/health", "bearer " + key, 401, "unauthorized"},
      {"GET", "/health", "Bearer " + key + "x", 401, "unauthorized"},
      {"POST", "/health", "Bearer " + key, 404, "not found"},
      {"GET", "/health?x=1", "Bearer  " + key + " ", 200, ""},
      {"GET", "/v1/optimizer/capabilities", "Bearer " + key, 200, ""},
      {"GET", "/runs/r1/optimizer-events?after_sequence=3&limit=50", "Bearer " + key, 200, ""},
      {"GET", "/runs/r9/optimizer-events", "Bearer " + key, 404, R"({"error":{"code":"run_not_indexed"}})"},
      {"GET", "/runs/r1/x/optimizer-events", "Bearer " + key, 404, "not found"},
      {"GET", "/v1/other", "Bearer " + key, 404, "not found"},
  };
  for (const Case& c : cases) {
    http::Request request(c.method, base_url + c.path);
    request.timeout(std::chrono::seconds(10));
    if (c.authorization) request.header("Authorization", *c.authorization);
    http::Response answer = http::Client().send(request);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << ": " << answer.body;
    const json body = json::parse(answer.body);
    if (c.error.starts_with("{")) {
      EXPECT_EQ(body, json::parse(c.error)) << c.path;  // the runtime's own error body
    } else if (!c.error.empty()) {
      EXPECT_EQ(body, json({{"error", c.error}})) << c.path;
    } else if (c.path.starts_with("/health")) {
      EXPECT_EQ(body["processOwned"], true);
      EXPECT_EQ(body["service"]["status"], "ok");
      EXPECT_EQ(body["version"], "0.2.14");
      EXPECT_EQ(body["algorithmId"], "gepa");
    } else if (c.path.starts_with("/runs/")) {
      EXPECT_EQ(body["slot"], "optimizer_run");
      EXPECT_EQ(body["events"][0]["sequenceNumber"], 4);
    } else {
      EXPECT_EQ(body["algorithms"], json::array({"gepa"}));
    }
    EXPECT_EQ(answer.body.find(key), std::string::npos) << c.path;
  }
  // A body over 1 MiB: without the key refused from its head alone, with it for its size; in
  // neither case is a byte of it read.
  const std::string port = base_url.substr(base_url.rfind(':') + 1);
  for (const auto& [authorization, status, error] :
       std::vector<std::tuple<std::string, int, std::string>>{{"", 401, "unauthorized"},
                                                              {"Authorization: Bearer " + key + "\r\n", 413,
                                                               "request body exceeds limit"}}) {
    test::RawReply large = test::raw_exchange(static_cast<std::uint16_t>(std::stoi(port)),
                                              "POST /health HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" +
                                                  authorization + "Content-Length: 1048577\r\n\r\n");
    EXPECT_EQ(large.status, status);
    EXPECT_EQ(json::parse(large.body), json({{"error", error}}));
  }

  // Recipe slots while the runtime runs; the plugin gate passes.
  EXPECT_NO_THROW(require_plugin_ready(*manager));
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string message = test::error_message([&] {
      Child recipe = manager->spawn_gepa_recipe("run_01.a-b", roots_.root(), roots_.root() / "c.toml",
                                                UniqueFd(::open("/dev/null", O_WRONLY)),
                                                UniqueFd(::open("/dev/null", O_WRONLY)), "sk-test",
                                                "optimizer-run:run_01.a-b");
      recipe.detach();
    });
    EXPECT_EQ(message, attempt == 0 ? test::kNoError : "GEPA recipe for `run_01.a-b` is already running");
  }
  EXPECT_EQ(manager->active_gepa_run_ids(), std::vector<std::string>{"run_01.a-b"});
  EXPECT_TRUE(manager->has_memory_spool("run_01.a-b"));

  const pid_t group = *manager->runtime_process_group();
  test::PageAnswer stopped = rows.call("optimizer_sidecar_stop");
  ASSERT_TRUE(stopped.ok) << stopped.body;
  EXPECT_EQ(stopped.value["phase"], "stopped");
  EXPECT_TRUE(stopped.value["baseUrl"].is_null());
  // Killed members linger as zombies until their new parent reaps them.
  EXPECT_TRUE(test::eventually([&] { return !group_alive(group); })) << "process group " << group << " survived";
  EXPECT_FALSE(fs::exists(home_ / "env.sh"));
  EXPECT_TRUE(fs::exists(home_ / "capabilities.json"));  // the last handshake stays advertised
  EXPECT_TRUE(manager->active_gepa_run_ids().empty());
  EXPECT_FALSE(manager->runtime_attached());
  EXPECT_TRUE(test::error_from([&] { proxy_get(base_url + "/health", "Bearer " + key); }));  // nobody listens
}

// A runtime whose service already exited (not yet reaped) still has what it started in its
// group: the stop ends that too.
TEST_F(RuntimeTest, StopEndsTheGroupAlsoWhenItsLeaderHasExited) {
  std::shared_ptr<OptimizerManager> manager = installed({{"ignore_sigterm", true}});
  ASSERT_EQ(manager->start_runtime().phase, "ready");
  const pid_t group = *manager->runtime_process_group();
  ASSERT_TRUE(test::eventually([&] { return service_starts().size() == 1; }));
  ::kill(group, SIGKILL);  // the service alone; its helper stays in the group
  ASSERT_TRUE(test::eventually([&] { return !process_running(group); }));
  ASSERT_TRUE(group_alive(group));
  manager->stop_runtime();
  EXPECT_TRUE(test::eventually([&] { return !group_alive(group); }, std::chrono::seconds(60)))
      << "process group " << group << " survived";
}

// A recipe whose worker took its status is reaped, and the worker's handle goes; the slot is
// released (or the runtime stopped) after that. Another process given the recipe's id by then,
// leading a group of that id, is signalled by neither.
TEST_F(RuntimeTest, ARecipeEndedAfterItsProcessWasReapedSignalsNoProcessThatTookItsId) {
  if (!test::pid_choice_available()) {
    GTEST_SKIP() << "the next process id cannot be chosen here (/proc/sys/kernel/ns_last_pid is not writable)";
  }
  std::shared_ptr<OptimizerManager> manager = installed();
  ASSERT_EQ(manager->start_runtime().phase, "ready");
  struct Case {
    std::string name;
    std::function<void()> end;
  };
  const std::vector<Case> cases = {
      {"release", [&] { manager->release_gepa_recipe("run_01"); }},
      {"stop", [&] { manager->stop_runtime(); }},
  };
  int reused = 0;
  for (const Case& c : cases) {
    pid_t recipe_pid = 0;
    {
      // No config file: the recipe fails at once.
      Child recipe = manager->spawn_gepa_recipe("run_01", roots_.root(), roots_.root() / "missing.toml",
                                                UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
                                                UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)), "sk-test",
                                                "optimizer-run:run_01");
      recipe_pid = recipe.pid();
      ASSERT_FALSE(recipe.wait().success()) << c.name;
    }
    const std::optional<pid_t> stranger = test::stranger_at(recipe_pid);
    c.end();
    EXPECT_TRUE(manager->active_gepa_run_ids().empty()) << c.name;
    if (!stranger) continue;
    ++reused;
    EXPECT_TRUE(test::ended_by_our_signal(*stranger)) << c.name << ": the process given the recipe's id was signalled";
  }
  if (reused == 0) GTEST_SKIP() << "this machine would not give a freed id to a new process within 50 tries";
}

// The runtime service is recorded with its mark at each start. A runtime an earlier start left
// running (that application killed together with its process watcher) is ended at the next start
// with what it started, even what left its group; lines naming other processes of the user, and
// this start's own runtime, end nothing.
TEST_F(RuntimeTest, TheRuntimeAnEarlierStartLeftRunningEndsAtTheNextStart) {
  std::shared_ptr<OptimizerManager> manager = installed();
  ASSERT_EQ(manager->start_runtime().phase, "ready");
  const fs::path records = home_ / "runtime-processes.jsonl";
  const std::vector<ProcessRecord> recorded = read_process_records(records);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].pid, *manager->runtime_process_group());
  EXPECT_EQ(recorded[0].mark, process_mark(recorded_owner(home_, "optimizer-runtime")));
  EXPECT_EQ(test::mode_of(records), 0600u);

  const std::string mark = test::earlier_mark(recorded_owner(home_, "optimizer-runtime"));
  SpawnOptions earlier = test::started_earlier(mark);
  earlier.std_out = Stdio::pipe();
  Child left = spawn({"/bin/sh", "-c", "setsid sh -c 'echo $$; exec sleep 600' & exec sleep 601"}, earlier);
  LineReader says(std::move(left.std_out()), 100);
  const pid_t left_its_group = std::stoi(*says.next());
  SpawnOptions session;
  session.group = ProcessGroup::new_session;
  session.kill_on_drop = true;
  Child unrelated = spawn({"sleep", "600"}, session);
  append_process_record(records, test::left_by_earlier_start(left, mark));
  append_process_record(records, test::left_by_earlier_start(unrelated, mark));

  EXPECT_GE(OptimizerManager::with_home(home_)->end_left_behind_runtime(), 2u);
  EXPECT_TRUE(left.wait_for(std::chrono::seconds(60)).has_value());
  EXPECT_TRUE(test::eventually([&] { return !process_running(left_its_group); }, std::chrono::seconds(60)));
  EXPECT_TRUE(process_running(unrelated.pid()));
  EXPECT_TRUE(manager->runtime_attached());
  EXPECT_EQ(manager->probe()->phase, "ready");
  EXPECT_EQ(read_process_records(records).size(), 1u) << "this start's record stays";
  manager->stop_runtime();
}

// Each failing start publishes "error", returns why, and leaves no service process behind.
TEST_F(RuntimeTest, AFailedStartPublishesErrorAndLeavesNothingRunning) {
  const std::string log = (home_ / "sidecar.log").string();
  struct Case {
    json scenario;
    std::string message;  // the error's message starts with this
    std::string detail;   // the published detail starts with this
  };
  const std::vector<Case> cases = {
      {{{"heartbeat_host", "localhost"}},
       "optimizer service heartbeat advertised a non-loopback HTTP address",
       "optimizer service heartbeat advertised a non-loopback HTTP address"},
      {{{"exit_before_heartbeat", 3}},
       "optimizer service exited before publishing its address (exit status: 3); see " + log,
       "optimizer service exited before publishing its address (exit status: 3); see " + log},
      {{{"health", "starting"}}, "Timed out waiting for optimizer sidecar", "Timed out waiting for optimizer sidecar"},
      {{{"capabilities", "missing"}},
       "optimizer_capability_route_missing: this sidecar version does not serve /v1/optimizer/capabilities; install "
       "a version that does (upstream 404 Not Found: ",
       "Capability check failed: optimizer_capability_route_missing: "},
  };
  ManagerOptions quick;
  quick.readiness_timeout = std::chrono::milliseconds(1500);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario.dump());
    fs::remove_all(home_);
    std::shared_ptr<OptimizerManager> manager = installed(c.scenario, quick);
    const std::string message = test::error_message([&] { manager->start_runtime(); });
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
    const OptimizerSidecarStatus status = manager->status();
    EXPECT_EQ(status.phase, "error");
    EXPECT_EQ(status.detail.value_or("").substr(0, c.detail.size()), c.detail) << status.detail.value_or("");
    EXPECT_EQ(status.version, "0.2.14");
    EXPECT_FALSE(manager->runtime_attached());
    EXPECT_FALSE(fs::exists(home_ / "env.sh"));
    const std::vector<pid_t> starts = service_starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_FALSE(process_running(starts[0]));
  }
}

// The proxy's answers to what an upstream of the test sends: limits, redaction, pass-through.
TEST(OptimizerProxy, UpstreamFailuresBecomeBoundedRedactedReplies) {
  test::HttpServer upstream;
  const std::string key = "runtime-key-0123456789";
  ProxyConfig config{key, upstream.base_url(), json{{"status", "ok"}, {"version", "0.2.14"}}, http::Client()};
  upstream.on("GET", "/health", test::Reply::json(200, R"({"status": "starting"})"));
  upstream.on("GET", "/v1/optimizer/capabilities", test::Reply::text(404, ""));
  upstream.on("GET", "/runs/r1/optimizer-events", test::Reply::text(500, key + std::string(990, 'x')));
  upstream.on("GET", "/runs/r2/optimizer-events", test::Reply::json(409, R"({"conflict": true})"));
  upstream.on("GET", "/runs/r3/optimizer-events", test::Reply::text(200, "not json"));
  upstream.on("GET", "/runs/r4/optimizer-events", test::Reply::json(500, R"({"detail": ")" + key + R"("})"));

  using Body = nlohmann::ordered_json;
  auto error = [](const std::string& text) { return Body{{"error", text}}; };
  struct Case {
    std::string path;
    int status;
    Body body;
  };
  const std::vector<Case> cases = {
      {"/health", 502, error("optimizer service is not ready")},
      {"/v1/optimizer/capabilities", 404, error("optimizer_capability_route_missing: upstream 404 Not Found")},
      {"/runs/r1/optimizer-events?after_sequence=3&limit=50", 500,
       error("[redacted]" + std::string(310, 'x') + "\u2026 (truncated)")},
      // The runtime's own JSON error body goes through unchanged, unless it carries the key.
      {"/runs/r2/optimizer-events", 409, Body{{"conflict", true}}},
      {"/runs/r3/optimizer-events", 502, error("optimizer event endpoint returned invalid JSON")},
      {"/runs/r4/optimizer-events", 500, error(R"({"detail":"[redacted]"})")},
  };
  for (const Case& c : cases) {
    ipc::JsonHttpRequest request;
    request.method = "GET";
    request.path = c.path;
    request.authorization = "Bearer " + key;
    ipc::JsonHttpResponse answer = route_sidecar(config, request);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.body, c.body) << c.path;
  }
  const std::vector<test::RecordedRequest> seen = upstream.requests();
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen[2].target, "/runs/r1/optimizer-events?after_sequence=3&limit=50");
  for (const test::RecordedRequest& request : seen) EXPECT_EQ(request.header("authorization"), "Bearer " + key);

  // An upstream that is gone: each route's own "unavailable".
  config.upstream = "http://127.0.0.1:" + std::to_string(ipc::LoopbackListener::bind(0).port());
  ipc::JsonHttpRequest health;
  health.method = "GET";
  health.path = "/health";
  health.authorization = "Bearer " + key;
  EXPECT_EQ(route_sidecar(config, health).body, nlohmann::ordered_json({{"error", "optimizer service is unavailable"}}));
}

// The proxy served as the tool loopback server is: its key holder is answered while clients
// without the key try to hold every connection, and requests for another Host or from a page
// are refused before the key is looked at.
TEST(OptimizerProxy, AnswersItsKeyWhileOthersHoldItAndRefusesForeignHeads) {
  test::HttpServer upstream;
  upstream.on("GET", "/health", test::Reply::json(200, R"({"status": "ok"})"));
  const std::string key = "runtime-key-0123456789";
  std::unique_ptr<ipc::LoopbackServer> proxy = serve_sidecar_proxy(
      ipc::LoopbackListener::bind(0), ProxyConfig{key, upstream.base_url(), json{{"status", "ok"}}, http::Client()});
  const std::string bearer = "Authorization: Bearer " + key + "\r\n";
  {
    auto attackers = test::hold_connections(proxy->port(), proxy->address(), "/health", "/health");
    test::RawConnection valid(proxy->port());
    valid.send("GET /health HTTP/1.1\r\nHost: " + proxy->address() + "\r\n" + bearer + "\r\n");
    test::RawReply reply = valid.read_reply(test::kAnswerUnderSiege);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json::parse(reply.body)["processOwned"], true);
  }
  for (const test::HeadCase& c : test::own_host_cases(proxy->port(), bearer)) {
    EXPECT_EQ(test::raw_exchange(proxy->port(), "GET /health HTTP/1.1\r\n" + c.headers + "\r\n").status, c.status)
        << c.headers;
  }
  // Only the two answered requests reached the runtime.
  EXPECT_EQ(upstream.requests().size(), 2u);
}

// env.sh is sourced by shells: whatever the key holds stays text there. The key is trimmed once,
// so the service, the proxy and env.sh get the same one.
TEST(OptimizerRuntimeRules, EnvShKeepsAnyKeyAsTextAndTheKeyIsTrimmedOnce) {
  test::TempDir dir;
  for (const std::string& key : {std::string(R"key(k"$(touch pwned-1)"`touch pwned-2`$HOME\)key"), std::string("plain-key"),
                                std::string("it's $$ \\n")}) {
    write_env_sh(dir.path(), key, "http://127.0.0.1:53127", "0.2.14", std::string(32, 'a'));
    SpawnOptions options;
    options.cwd = dir.path();
    RunOutput shell = run_to_completion(
        {"sh", "-c", ". ./env.sh && printf '%s|%s' \"$ORVEX_OPTIMIZER_API_KEY\" \"$ORVEX_OPTIMIZER_BASE_URL\""}, options,
        std::chrono::seconds(30));
    EXPECT_TRUE(shell.status.success()) << shell.err;
    EXPECT_EQ(shell.out, key + "|http://127.0.0.1:53127");
    EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"env.sh"}) << key;
  }

  test::ScopedEnv env;
  const fs::path home = dir / "home";
  env.set("ORVEX_OPTIMIZER_API_KEY", "  spaced-key-0123 \t");
  EXPECT_EQ(ensure_api_key(home), "spaced-key-0123");
  EXPECT_EQ(test::slurp(home / "api_key"), "spaced-key-0123\n");
  EXPECT_EQ(ensure_api_key(home), "spaced-key-0123");
  fs::remove(home / "api_key");
  env.set("ORVEX_OPTIMIZER_API_KEY", "two\nlines");
  EXPECT_EQ(test::error_message([&] { ensure_api_key(home); }),
            "the optimizer runtime's API key in ORVEX_OPTIMIZER_API_KEY holds a control character");
  EXPECT_FALSE(fs::exists(home / "api_key"));
}

// A key the runtime could not read back as it was sent (a control character, or text outside
// ASCII) is refused at once, wherever it comes from, before anything is stored or started.
TEST_F(RuntimeTest, AKeyThatCannotTravelInAHeaderIsRefusedBeforeTheStart) {
  const struct {
    const char* name;
    std::string key;
    bool in_file;
    std::string message;
  } cases[] = {
      {"control character", "two\nlines-0123", false,
       "the optimizer runtime's API key in ORVEX_OPTIMIZER_API_KEY holds a control character"},
      {"accented letters", "cl\u00e9-secr\u00e8te-0123", false,
       "the optimizer runtime's API key in ORVEX_OPTIMIZER_API_KEY holds a character outside ASCII; use printable "
       "ASCII only"},
      {"a stored key outside ASCII", "\u5bc6\u94a5-0123456789", true,
       "holds a character outside ASCII; use printable ASCII only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    std::shared_ptr<OptimizerManager> manager = installed();
    if (c.in_file) {
      roots_.env().unset("ORVEX_OPTIMIZER_API_KEY");
      test::spit(home_ / "api_key", c.key + "\n");
    } else {
      roots_.env().set("ORVEX_OPTIMIZER_API_KEY", c.key);
    }
    const std::string message = test::error_message([&] { manager->start_runtime(); });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_TRUE(service_starts().empty());
    EXPECT_FALSE(manager->runtime_attached());
    if (!c.in_file) {
      EXPECT_FALSE(fs::exists(home_ / "api_key"));
    }
  }
}

// A start runs exactly the folder it verified, and only while its installed runtime is as
// installation left it; every refusal comes before anything is spawned.
TEST_F(RuntimeTest, AStartRunsOnlyTheVerifiedSelectionAsInstalled) {
  const fs::path version = home_ / "versions" / "0.2.14";
  auto package = [&] {
    for (const fs::directory_entry& lib : fs::directory_iterator(version / "runtime/lib")) {
      return lib.path() / "site-packages";
    }
    return fs::path();
  };
  const std::string repair = "optimizer sidecar `0.2.14` runtime was changed after installation; install it again to repair it";
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a selection out of versions/", [&] { test::spit(home_ / "selected_version", "../../elsewhere\n"); },
       "invalid optimizer sidecar version `../../elsewhere`"},
      {"an absolute selection", [&] { test::spit(home_ / "selected_version", version.string()); },
       "invalid optimizer sidecar version `" + version.string() + "`"},
      {"a folder holding another version",
       [&] {
         fs::copy(version, home_ / "versions/other", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
         test::spit(home_ / "selected_version", "other\n");
       },
       "optimizer sidecar folder `other` holds the manifest of version `0.2.14`; install the version again to repair it"},
      {"a line added to the installed package",
       [&] {
         const fs::path service = package() / "orvex_optimizers/service.py";
         test::spit(service, test::slurp(service) + "\nopen('/tmp/owned', 'w')\n");
       },
       repair},
      {"a file added beside it", [&] { test::spit(package() / "zz_startup.pth", "import os\n"); }, repair},
      {"no record of the installed tree", [&] { fs::remove(version / "runtime-tree.json"); }, repair},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    std::shared_ptr<OptimizerManager> manager = installed();
    c.damage();
    EXPECT_EQ(test::error_message([&] { manager->start_runtime(); }), c.message);
    EXPECT_TRUE(service_starts().empty());
    EXPECT_FALSE(manager->runtime_attached());
  }
}

TEST(OptimizerRuntimeRules, DetailsHeartbeatsAndPortsFollowTheirRules) {
  test::TempRoots roots;
  test::ScopedEnv env;
  env.set("ORVEX_OPTIMIZER_API_KEY", "1234567");  // 7 bytes: not searched for
  EXPECT_EQ(truncate_detail("  \n a 1234567 b \n"), "a 1234567 b");
  env.set("ORVEX_OPTIMIZER_API_KEY", "env-secret");
  EXPECT_EQ(truncate_detail("env-secret, env-secret and rt-secret-1", "rt-secret-1"),
            "[redacted], [redacted] and [redacted]");
  // The backend's keys may live only in its env file; a key is taken out before the cut, so no
  // part of it is left where the detail ends.
  test::spit(roots.root() / ".env", "ORVEX_API_KEY=backend-key-0123456789\n");
  EXPECT_EQ(truncate_detail("the backend said backend-key-0123456789"), "the backend said [redacted]");
  EXPECT_EQ(truncate_detail(std::string(315, 'x') + "backend-key-0123456789"),
            std::string(315, 'x') + "[reda\u2026 (truncated)");
  const std::string accented = "\u00e9" + std::string(319, 'a');
  EXPECT_EQ(truncate_detail(accented), accented);
  EXPECT_EQ(truncate_detail(accented + "b"), accented + "\u2026 (truncated)");
  Error chained = Error("inner").context(std::string(2001, 'o'));
  EXPECT_EQ(diagnostic_error_message(chained), std::string(2000, 'o') + "\u2026 (truncated)");
  EXPECT_EQ(diagnostic_error_message(Error("inner").context("outer")), "outer");

  for (const auto& [given, port] : std::vector<std::pair<std::string, int>>{
           {" 8123 ", 8123}, {"+80", 80}, {"abc", 0}, {"70000", 0}, {"", 0}, {"-1", 0}}) {
    env.set("ORVEX_OPTIMIZER_PORT", given);
    EXPECT_EQ(proxy_port(), port) << given;
  }

  test::TempDir dir;
  const fs::path db = dir / "gepa.sqlite";
  const fs::path heartbeat = optimizer_service_heartbeat_path(dir.path(), db);
  EXPECT_EQ(heartbeat, dir / "services" / (sha256_hex(db.string()) + ".json"));
  EXPECT_EQ(read_optimizer_service_address(heartbeat, db, 42, "0.2.14"), std::nullopt);  // not written yet
  auto with_url = [&](json url, int pid = 42) {
    json doc{{"schema", "orvex.gepa_service.whoami.v1"}, {"pid", pid}, {"db_path", db.string()}, {"version", "0.2.14"}};
    if (!url.is_null()) doc["service_url"] = url;
    test::spit(heartbeat, doc.dump());
    return test::error_message([&] {
      std::optional<std::string> address = read_optimizer_service_address(heartbeat, db, 42, "0.2.14");
      throw Error(address.value_or("(absent)"));
    });
  };
  const std::string refused = "optimizer service heartbeat advertised a non-loopback HTTP address";
  EXPECT_EQ(with_url("http://127.0.0.1:8123"), "http://127.0.0.1:8123");
  EXPECT_EQ(with_url("http://127.0.0.1:8123/"), "http://127.0.0.1:8123");
  EXPECT_EQ(with_url("http://[::1]:8123/"), "http://[::1]:8123");
  EXPECT_EQ(with_url("http://127.0.0.1:8123/", 43), "(absent)");
  for (const char* url : {"http://localhost:8123/", "http://127.0.0.1/", "http://127.0.0.1:80/",
                          "http://127.0.0.1:8123/v1", "https://127.0.0.1:8123/", "http://127.0.0.1:8123/?a=1"}) {
    EXPECT_EQ(with_url(url), refused) << url;
  }
  EXPECT_EQ(with_url(nullptr), "optimizer service heartbeat omitted service_url");

  for (const char* id : {"run_01.a-b", "R-1"}) EXPECT_NO_THROW(validate_optimizer_run_id(id)) << id;
  for (const char* id : {"", ".", "..", "a/b", "a b", "r\u00e9"}) {
    EXPECT_EQ(test::error_message([&] { validate_optimizer_run_id(id); }), "invalid optimizer run id") << id;
  }
}

// Pins, the active-run check of uninstall and of the plugin's remove, the readiness gate.
TEST_F(RuntimeTest, PinsKeepTheirVersionFromBeingUninstalled) {
  roots_.env().set("ORVEX_OPTIMIZER_FIXTURE_INSTALL", "1");
  std::shared_ptr<OptimizerManager> manager = OptimizerManager::with_home(home_);
  EXPECT_EQ(test::error_message([&] { pin_run(*manager, service_, "run-1", "banking77"); }),
            "Optimizer sidecar is not installed");
  auto refusal = [&] {
    std::optional<Error> error = test::error_from([&] { require_plugin_ready(*manager); });
    const plugins::PluginNotReady* found = error ? plugins::find_plugin_not_ready(*error) : nullptr;
    return found ? std::pair{found->phase, found->suggested_operation} : std::pair<std::string, std::string>{};
  };
  manager->refresh();
  EXPECT_EQ(refusal(), (std::pair<std::string, std::string>{"not_installed", "install"}));
  manager->install_version("0.2.14");
  manager->refresh();
  EXPECT_EQ(refusal(), (std::pair<std::string, std::string>{"stopped", "start"}));
  plugins::PluginRegistry::in_data_root(roots_.root()).set_enabled(false);
  EXPECT_EQ(refusal(), (std::pair<std::string, std::string>{"disabled", "enable"}));

  OptimizerRunRecord run = plain("run-1");
  run.execution_bindings.push_back({"local_process", "p1", std::nullopt, std::nullopt, json::object()});
  service_.persist_run(run);
  pin_run(*manager, service_, "run-1", "first");
  auto [pinned, pin] = pin_run(*manager, service_, "run-1", "second");
  ASSERT_EQ(pinned.execution_bindings.size(), 2u);
  EXPECT_EQ(pinned.execution_bindings[0].kind, "local_process");
  EXPECT_EQ(pinned.execution_bindings[1].kind, "optimizer_sidecar");
  EXPECT_EQ(pinned.execution_bindings[1].metadata["recipeVersion"], "second");
  EXPECT_EQ(pinned.summary["sidecarVersion"], "0.2.14");
  EXPECT_EQ(pinned.summary["spoolPath"], (home_ / "spools/run-1").string());
  const json identity = json::parse(test::slurp(home_ / "spools/run-1/identity.json"));
  EXPECT_EQ(identity["recipeVersion"], "second");
  EXPECT_EQ(identity["spoolId"], "optimizer_event.v1:run-1");
  int pinned_events = 0;
  for (const OptimizerEventEnvelope& event : service_.events_after("run-1", 0, 100)) {
    if (event.event_type == "optimizer.run.pinned") {
      ++pinned_events;
      EXPECT_EQ(event.delta["recipeVersion"], "first");
    }
  }
  EXPECT_EQ(pinned_events, 1);

  // A paused run pinned to the version keeps it; completed, or pinned by a number, it does not.
  OptimizerRunRecord numeric = plain("run-2");
  numeric.status = "running";
  numeric.summary = json{{"sidecarVersion", 14}};
  service_.persist_run(numeric);
  pinned.status = "paused";
  service_.persist_run(pinned);
  manager->attach_run_lister([&] {
    OptimizerQuery query;
    query.limit = 500;
    return service_.list(query);
  });
  const std::string refused = "cannot uninstall optimizer sidecar `0.2.14` while it owns active run run-1";
  EXPECT_EQ(test::error_message([&] { manager->uninstall("0.2.14"); }), refused);
  EXPECT_TRUE(fs::exists(home_ / "versions/0.2.14"));

  // The page command: its argument is checked before anything is asked, and it lists runs itself.
  session::SessionPersistence journal{session::PersistenceRuntime{storage_.database, channel_.first, nullptr}};
  test::CommandHarness rows{register_commands, std::make_shared<test::TestApp>()};
  rows.shared().put(manager);
  rows.shared().put(std::make_shared<approvals::ApprovalBroker>(journal));
  rows.shared().put(std::shared_ptr<OptimizerService>(std::shared_ptr<void>(), &service_));
  EXPECT_FALSE(rows.call("optimizer_sidecar_uninstall", "{}").ok);
  test::PageAnswer refused_by_page = rows.call("optimizer_sidecar_uninstall", R"({"version": "0.2.14"})");
  EXPECT_FALSE(refused_by_page.ok);
  EXPECT_EQ(refused_by_page.message(), refused);

  pinned.status = "completed";
  service_.persist_run(pinned);
  test::spit(home_ / "capabilities.json", "{}");
  test::spit(home_ / "env.sh", "x");
  EXPECT_EQ(manager->uninstall_version("0.2.9", nullptr).phase, "stopped");  // never installed
  test::PageAnswer after = rows.call("optimizer_sidecar_uninstall", R"({"version": "0.2.14"})");
  ASSERT_TRUE(after.ok) << after.body;
  EXPECT_EQ(after.value["phase"], "not_installed");
  for (const char* gone : {"versions/0.2.14", "selected_version", "capabilities.json", "env.sh"}) {
    EXPECT_FALSE(fs::exists(home_ / gone)) << gone;
  }
}

}  // namespace
}  // namespace orvex::optimizers::manager
