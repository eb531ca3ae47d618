// The log index process against the stand-in server: its command line, readiness and descriptor,
// the starts that cannot succeed, its log, the search for the executable, the leftover server of an
// earlier run, the stop of a group that ignores SIGTERM, the restart budget and clearing.
#include "diagnostics/sidecar.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <future>

#include "core/json.h"
#include "fake_index.h"
#include "support/eventually.h"
#include "support/fake_program.h"
#include "support/files.h"
#include "support/outside_files.h"
#include "support/raw_http.h"
#include "support/roots.h"

namespace orvex::diagnostics {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

json read_json(const fs::path& file) { return json::parse(orvex::test::slurp(file)); }

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Temporary roots with ORVEX_VICTORIALOGS_BIN naming the stand-in server.
struct IndexRoots {
  IndexRoots() { roots.env().set("ORVEX_VICTORIALOGS_BIN", test::fake_index_program().string()); }
  fs::path dir() const { return roots.root() / "diagnostics"; }
  fs::path data() const { return dir() / "victorialogs-data"; }
  orvex::test::TempRoots roots;
};

TEST(LogIndexProcess, StartsWithItsCommandLineAndRecordsEachChangeInTheDescriptor) {
  IndexRoots env;
  VictoriaLogsSidecar sidecar(SidecarConfig{env.dir()});
  EXPECT_EQ(sidecar.status().state, IndexState::stopped);
  EXPECT_FALSE(fs::exists(sidecar.descriptor_path())) << "a new sidecar writes nothing";

  ASSERT_EQ(sidecar.start(), (IndexStatus{IndexState::ready, ""}));
  const std::string url = sidecar.url().value_or("");
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  const pid_t pid = sidecar.pid().value_or(0);
  EXPECT_TRUE(process_exists(pid));
  EXPECT_EQ(test::fake_index_argv(env.data()),
            json({test::fake_index_program().string(), "-storageDataPath=" + env.data().string(),
                  "-httpListenAddr=" + url.substr(7), "-retentionPeriod=7d",
                  "-retention.maxDiskSpaceUsageBytes=2147483648", "-loggerLevel=WARN"}));
  EXPECT_NE(orvex::test::slurp(env.dir() / "victoria-logs.log").find("fake victoria-logs listening"), std::string::npos)
      << "the server's output goes to its log";

  const std::string text = orvex::test::slurp(sidecar.descriptor_path());
  const json ready = json::parse(text);
  EXPECT_EQ(text, orvex::json::dump_pretty(ready)) << "pretty, keys sorted, no final line feed";
  EXPECT_EQ(orvex::test::mode_of(sidecar.descriptor_path()), 0600u);
  EXPECT_EQ(keys_of(ready), (std::vector<std::string>{"dataDir", "instance", "pid", "quotaBytes", "retentionDays",
                                                      "schema", "state", "updatedAt", "url"}));
  EXPECT_EQ(ready["schema"], "orvex.diagnostics-descriptor.v1");
  EXPECT_EQ(ready["state"], "ready");
  EXPECT_EQ(ready["url"], url);
  EXPECT_EQ(ready["pid"], pid);
  EXPECT_EQ(ready["instance"], nullptr);
  EXPECT_EQ(ready["dataDir"], env.data().string());
  EXPECT_EQ(ready["retentionDays"], 7);
  EXPECT_EQ(ready["quotaBytes"], 2147483648u);

  // A start while the server runs changes nothing, on disk either.
  EXPECT_EQ(sidecar.start().state, IndexState::ready);
  EXPECT_EQ(sidecar.pid(), pid);
  EXPECT_EQ(orvex::test::slurp(sidecar.descriptor_path()), text);

  sidecar.stop();
  EXPECT_FALSE(process_exists(pid));
  EXPECT_EQ(sidecar.status().state, IndexState::stopped);
  EXPECT_EQ(sidecar.url(), std::nullopt);
  const json stopped = read_json(sidecar.descriptor_path());
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_FALSE(stopped.contains("url") || stopped.contains("pid") || stopped.contains("reason")) << stopped;

  // Every stop writes the descriptor, with no process as well.
  fs::remove(sidecar.descriptor_path());
  sidecar.stop();
  EXPECT_EQ(read_json(sidecar.descriptor_path())["state"], "stopped");
}

TEST(LogIndexProcess, AStartThatCannotSucceedDegradesWithItsReason) {
  struct Case {
    std::string name;
    std::function<void(orvex::test::ScopedEnv&, const fs::path& scratch)> arrange;
    std::string reason;
    bool passes_starting = false;  // the start records "starting" before it fails
  };
  auto bin = [](orvex::test::ScopedEnv& env, const fs::path& path) { env.set("ORVEX_VICTORIALOGS_BIN", path.string()); };
  const std::vector<Case> cases = {
      {"switched off", [](auto& env, auto&) { env.set("ORVEX_DIAGNOSTICS_SIDECAR", "0"); }, "disabled_by_environment"},
      {"only exactly 0 switches it off",
       [&](auto& env, auto& scratch) {
         env.set("ORVEX_DIAGNOSTICS_SIDECAR", "00");
         bin(env, scratch / "missing");
       },
       "binary_missing"},
      {"a missing executable", [&](auto& env, auto& scratch) { bin(env, scratch / "missing"); }, "binary_missing"},
      {"a file without an execute bit",
       [&](auto& env, auto& scratch) {
         orvex::test::spit(scratch / "plain", "#!/bin/sh\n");
         bin(env, scratch / "plain");
       },
       "binary_missing"},
      {"a folder",
       [&](auto& env, auto& scratch) {
         fs::create_directories(scratch / "folder");
         fs::permissions(scratch / "folder", fs::perms::all);
         bin(env, scratch / "folder");
       },
       "binary_missing"},
      {"a server that ends before it answers",
       [](auto& env, auto&) { env.set("ORVEX_FAKE_VICTORIALOGS_EXIT", "start"); }, "process_exited_before_ready",
       true},
  };
  for (const Case& c : cases) {
    IndexRoots env;
    c.arrange(env.roots.env(), env.roots.root());
    VictoriaLogsSidecar sidecar(SidecarConfig{env.dir()});
    EXPECT_EQ(sidecar.start(), (IndexStatus{IndexState::degraded, c.reason})) << c.name;
    EXPECT_EQ(sidecar.url(), std::nullopt) << c.name;
    EXPECT_EQ(sidecar.pid(), std::nullopt) << c.name;
    const json descriptor = read_json(sidecar.descriptor_path());
    EXPECT_EQ(descriptor["state"], "degraded") << c.name;
    EXPECT_EQ(descriptor["reason"], c.reason) << c.name;
    EXPECT_FALSE(descriptor.contains("url") || descriptor.contains("pid")) << c.name;

    // The same reason again is no change: the descriptor is not rewritten, unless the start
    // went through "starting" on its way.
    fs::remove(sidecar.descriptor_path());
    EXPECT_EQ(sidecar.start().reason, c.reason) << c.name;
    EXPECT_EQ(fs::exists(sidecar.descriptor_path()), c.passes_starting) << c.name;
  }

  // A storage folder that cannot be made.
  IndexRoots env;
  orvex::test::spit(env.dir(), "a file where the folder should be");
  VictoriaLogsSidecar sidecar(SidecarConfig{env.dir()});
  IndexStatus reached = sidecar.start();
  EXPECT_EQ(reached.state, IndexState::degraded);
  EXPECT_TRUE(reached.reason.starts_with("data_dir_unavailable: ")) << reached.reason;
}

// The server's log lies in the diagnostics folder: what stands at its path in place of a file of
// its own (a FIFO, a link to a file elsewhere) is refused at once, never waited on nor written
// through, and the start degrades. A log of its own is appended to, and a new one is made 0666
// less the umask.
TEST(LogIndexProcess, TheServersLogIsAFileOfItsOwnOrTheStartDegrades) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& log, const fs::path& outside)> plant;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& log, const fs::path&) { orvex::test::plant(log, orvex::test::Planted::fifo, 0); }},
      {"a link", [](const fs::path& log, const fs::path& outside) { fs::create_symlink(outside, log); }},
  };
  for (const Case& c : cases) {
    IndexRoots env;
    const fs::path outside = env.roots.root() / "user-file";
    orvex::test::spit(outside, "the user's own\n");
    fs::create_directories(env.dir());
    c.plant(env.dir() / kSidecarLogFile, outside);
    const std::string outcome = orvex::test::run_in_child(
        [&]() -> std::string {
          VictoriaLogsSidecar sidecar(SidecarConfig{env.dir()});
          const IndexStatus reached = sidecar.start();
          return reached.state == IndexState::degraded ? reached.reason : "not degraded";
        },
        30s);
    EXPECT_EQ(outcome, "spawn_failed: open VictoriaLogs log") << c.name;
    EXPECT_EQ(orvex::test::slurp(outside), "the user's own\n") << c.name;
  }

  const mode_t saved = ::umask(022);
  for (const std::string earlier : {"", "earlier\n"}) {
    IndexRoots env;
    const fs::path log = env.dir() / kSidecarLogFile;
    if (!earlier.empty()) {
      orvex::test::spit(log, earlier);
      fs::permissions(log, fs::perms(0640), fs::perm_options::replace);
    }
    VictoriaLogsSidecar sidecar(SidecarConfig{env.dir()});
    ASSERT_EQ(sidecar.start().state, IndexState::ready);
    const std::string text = orvex::test::slurp(log);
    EXPECT_TRUE(text.starts_with(earlier + "fake victoria-logs listening")) << text;
    EXPECT_EQ(orvex::test::mode_of(log), earlier.empty() ? 0644u : 0640u);
  }
  ::umask(saved);
}

TEST(LogIndexProcess, AServerThatNeverAnswersHealthyTimesOutAndIsEnded) {
  IndexRoots env;
  env.roots.env().set("ORVEX_FAKE_VICTORIALOGS_HEALTH", "503");
  ManualClock clock;
  VictoriaLogsSidecar sidecar(SidecarConfig{env.dir()}, clock);
  std::future<IndexStatus> started = std::async(std::launch::async, [&] { return sidecar.start(); });

  // The first probe may come before the server listens; let it listen before time moves on.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  const std::optional<pid_t> pid = sidecar.pid();
  ASSERT_TRUE(pid);
  const auto port = static_cast<std::uint16_t>(std::stoi(sidecar.url().value_or(":0").substr(17)));
  ASSERT_TRUE(orvex::test::eventually([&] {
    try {
      orvex::test::RawConnection probe(port);
      return true;
    } catch (...) {
      return false;
    }
  }));
  // Each probe is answered 503 and followed by a pause on the test's clock; move it on.
  while (started.wait_for(0ms) != std::future_status::ready) {
    if (clock.wait_for_waiters(1, 50ms) && clock.time_to_next_deadline().value_or(0ns) > 0ns) {
      EXPECT_EQ(sidecar.status().state, IndexState::starting);
      clock.advance(kReadinessPoll);
    }
  }
  EXPECT_EQ(started.get(), (IndexStatus{IndexState::degraded, "readiness_timeout"}));
  EXPECT_FALSE(process_exists(*pid)) << "the server that never became ready was ended";
  EXPECT_GE(test::fake_index_requests(env.data(), "/health").size(), 99u) << "probed every 200 ms for 20 s";

  // Any 2xx answer counts as healthy.
  env.roots.env().set("ORVEX_FAKE_VICTORIALOGS_HEALTH", "204");
  VictoriaLogsSidecar healthy(SidecarConfig{env.dir()});
  EXPECT_EQ(healthy.start().state, IndexState::ready);
}

TEST(LogIndexProcess, LooksForTheExecutableBesideTheProgramAndInItsResources) {
  EXPECT_EQ(binary_search_folders("/opt/orvex/bin/orvex-desktop"),
            (std::vector<fs::path>{"/opt/orvex/bin", "/opt/orvex/bin/Resources", "/opt/orvex/bin/resources",
                                   "/opt/orvex/share/orvex", "/opt/orvex/resources"}));
  EXPECT_EQ(binary_search_folders("/orvex-desktop"),
            (std::vector<fs::path>{"/", "/Resources", "/resources"}));

  // A symbolic link to an executable file is accepted as it is.
  orvex::test::TempRoots roots;
  fs::create_symlink(test::fake_index_program(), roots.root() / "victoria-logs");
  roots.env().set("ORVEX_VICTORIALOGS_BIN", (roots.root() / "victoria-logs").string());
  EXPECT_EQ(locate_binary(), roots.root() / "victoria-logs");
}

TEST(LogIndexProcess, EndsOnlyItsOwnLeftoverServerBeforeStarting) {
  struct Case {
    std::string name;
    bool named_victoria_logs;  // the leftover runs the stand-in (else a shell script)
    bool on_our_data;          // the leftover was started on our storage folder
    bool descriptor_names_our_data;
    bool descriptor_has_pid;
    bool ended;
  };
  const std::vector<Case> cases = {
      {"ours", true, true, true, true, true},
      {"a descriptor of another folder", true, true, false, true, false},
      {"a descriptor without a pid", true, true, true, false, false},
      {"another program on our folder", false, true, true, true, false},
      {"a server on another folder", true, false, true, true, false},
  };
  for (const Case& c : cases) {
    IndexRoots env;
    const fs::path leftover_data = c.on_our_data ? env.data() : env.roots.root() / "elsewhere";
    std::vector<std::string> argv = {"-storageDataPath=" + leftover_data.string(), "-httpListenAddr=127.0.0.1:0"};
    argv.insert(argv.begin(), c.named_victoria_logs
                                  ? test::fake_index_program().string()
                                  : orvex::test::write_fake_program(env.roots.root(), "other", "exec sleep 60").string());
    SpawnOptions options;
    options.kill_on_drop = true;
    Child leftover = spawn(argv, options);

    SidecarDescriptor descriptor;
    descriptor.state = "ready";
    descriptor.data_dir = c.descriptor_names_our_data ? env.data().string() : (env.roots.root() / "other").string();
    if (c.descriptor_has_pid) descriptor.pid = static_cast<std::uint32_t>(leftover.pid());
    descriptor.updated_at = "2026-01-01T00:00:00+00:00";
    orvex::test::spit(env.dir() / "descriptor.json", descriptor.to_json().dump());
    // The leftover runs its own program, not a copy of this one, before it is looked at.
    ASSERT_TRUE(orvex::test::eventually([&] {
      return fs::read_symlink("/proc/" + std::to_string(leftover.pid()) + "/exe") != fs::read_symlink("/proc/self/exe");
    })) << c.name;

    VictoriaLogsSidecar sidecar(SidecarConfig{env.dir()});
    EXPECT_EQ(sidecar.start().state, IndexState::ready) << c.name;
    std::optional<ExitStatus> status = leftover.wait_for(c.ended ? 5000ms : 0ms);
    EXPECT_EQ(status.has_value(), c.ended) << c.name;
    if (status) {
      EXPECT_EQ(status->signal(), SIGTERM) << c.name;
    }
  }
}

TEST(LogIndexProcess, RestartsWaitLongerEachTimeUntilTheBudgetIsSpent) {
  orvex::test::TempRoots roots;
  roots.env().set("ORVEX_VICTORIALOGS_BIN", (roots.root() / "missing").string());
  ManualClock clock;
  VictoriaLogsSidecar sidecar(SidecarConfig{roots.root() / "diagnostics"}, clock);

  auto restart_after = [&](std::chrono::seconds pause) {
    std::future<IndexStatus> restarted = std::async(std::launch::async, [&] { return sidecar.restart_with_backoff({}); });
    EXPECT_TRUE(clock.wait_for_waiters(1));
    EXPECT_EQ(clock.time_to_next_deadline(), std::optional<std::chrono::nanoseconds>(pause));
    clock.advance(pause);
    return restarted.get();
  };
  for (std::chrono::seconds pause : {1s, 2s, 4s, 8s, 16s}) {
    EXPECT_EQ(restart_after(pause).reason, "binary_missing") << "each restart starts again after its pause";
  }
  EXPECT_EQ(sidecar.restart_with_backoff({}), (IndexStatus{IndexState::degraded, "restart_budget_exhausted"}))
      << "the sixth gives up at once";
  EXPECT_EQ(read_json(sidecar.descriptor_path())["reason"], "restart_budget_exhausted");

  // Clearing the index gives the budget back; a stop request cuts a pause short.
  sidecar.clear();
  std::stop_source stop;
  std::future<IndexStatus> restarted =
      std::async(std::launch::async, [&] { return sidecar.restart_with_backoff(stop.get_token()); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(clock.time_to_next_deadline(), std::optional<std::chrono::nanoseconds>(1s));
  stop.request_stop();
  EXPECT_EQ(restarted.get().state, IndexState::stopped);
}

TEST(LogIndexProcess, ClearingEndsTheServerAndForgetsItWithoutRewritingTheDescriptor) {
  IndexRoots env;
  VictoriaLogsSidecar sidecar(SidecarConfig{env.dir()});
  ASSERT_EQ(sidecar.start().state, IndexState::ready);
  const pid_t pid = *sidecar.pid();
  orvex::test::spit(env.dir() / "indexer-cursor.json", "{}");
  const std::string descriptor = orvex::test::slurp(sidecar.descriptor_path());

  sidecar.clear();
  EXPECT_FALSE(process_exists(pid));
  EXPECT_EQ(sidecar.status().state, IndexState::stopped);
  EXPECT_EQ(sidecar.url(), std::nullopt);
  EXPECT_FALSE(fs::exists(env.data()));
  EXPECT_FALSE(fs::exists(env.dir() / "indexer-cursor.json"));
  EXPECT_EQ(orvex::test::slurp(sidecar.descriptor_path()), descriptor) << "still the last recorded change";

  // The next start begins afresh on an empty storage folder.
  ASSERT_EQ(sidecar.start().state, IndexState::ready);
  EXPECT_NE(sidecar.pid(), pid);
}

TEST(LogIndexProcess, MeasuresItsDataWithoutFollowingLinks) {
  orvex::test::TempDir dir;
  const fs::path data = dir.path() / "victorialogs-data";
  orvex::test::spit(data / "parts" / "a", std::string(100, 'a'));
  orvex::test::spit(dir.path() / "large", std::string(100000, 'x'));
  fs::create_symlink(dir.path() / "large", data / "link");
  const std::uint64_t link_size = (dir.path() / "large").string().size();
  EXPECT_EQ(index_size_bytes(dir.path()), 100 + link_size);
  EXPECT_EQ(index_size_bytes(dir.path() / "missing"), 0u);
}

}  // namespace
}  // namespace orvex::diagnostics
