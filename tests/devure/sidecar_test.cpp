// The daemon's files and process: the server key, env.sh, the runtime check, the port, the
// daemon's log, and stopping only the daemon this application recorded.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "core/process.h"
#include "devure/fixture.h"
#include "devure/paths.h"
#include "devure/server_key.h"
#include "devure/sidecar.h"
#include "support/errors.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/outside_files.h"

namespace orvex::devure {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::test::mode_of;
using orvex::test::slurp;
using orvex::test::spit;

TEST(DevureSidecar, PortComesFromTheEnvironmentOrTheDefault) {
  orvex::test::ScopedEnv env;
  const std::vector<std::pair<std::string, std::uint16_t>> cases = {
      {" 8080 ", 8080}, {"+8080", 8080}, {"0", 0}, {"65535", 65535}, {"65536", 7333},
      {"-1", 7333},     {"80a", 7333},   {"", 7333}, {"++1", 7333},
  };
  for (const auto& [value, port] : cases) {
    env.set(kPortVariable, value);
    EXPECT_EQ(devure_port(), port) << "'" << value << "'";
  }
  env.unset(kPortVariable);
  EXPECT_EQ(devure_base_url(), "http://127.0.0.1:7333");
}

TEST(DevureSidecar, ServerKeyIsKeptOwnerOnly) {
  test::DevureWorld world;
  const fs::path file = world.devure_home() / "api_key";

  std::string generated = load_or_create_api_key();
  EXPECT_EQ(generated.size(), 60u);
  EXPECT_EQ(generated.rfind("orvex-local-", 0), 0u);
  EXPECT_EQ(generated.find_first_not_of("0123456789abcdef", 12), std::string::npos);
  EXPECT_EQ(slurp(file), generated + "\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(load_or_create_api_key(), generated);

  // A key file someone left readable is narrowed; one with blanks around is used trimmed.
  spit(file, "  kept  \n");
  fs::permissions(file, fs::perms(0644));
  EXPECT_EQ(load_or_create_api_key(), "kept");
  EXPECT_EQ(mode_of(file), 0600u);

  // A blank file is replaced by a new key, again owner-only.
  spit(file, " \n");
  fs::permissions(file, fs::perms(0666));
  std::string fresh = load_or_create_api_key();
  EXPECT_NE(fresh, generated);
  EXPECT_EQ(mode_of(file), 0600u);

  // The environment's key wins, trimmed, and is never stored; a blank one does not count.
  world.roots.env().set(kApiKeyVariable, " from-env ");
  EXPECT_EQ(load_or_create_api_key(), "from-env");
  EXPECT_EQ(slurp(file), fresh + "\n");
  world.roots.env().set(kApiKeyVariable, "   ");
  EXPECT_EQ(load_or_create_api_key(), fresh);
}

TEST(DevureSidecar, EnvScriptQuotesEveryValueForTheShell) {
  test::DevureWorld world;
  world.roots.env().set(kBackendVariable, "it's $HOME `id`");
  write_env_sh("k'ey", "http://127.0.0.1:1");
  const fs::path script = world.devure_home() / "env.sh";
  EXPECT_EQ(mode_of(script), 0600u);
  const std::string models = (world.roots.home() / ".orvex-desktop" / "models").string();
  EXPECT_EQ(slurp(script),
            "export ORVEX_DEVURE_HOST='127.0.0.1'\n"
            "export ORVEX_DEVURE_BASE_URL='http://127.0.0.1:1'\n"
            "export ORVEX_DEVURE_API_KEY='k'\\''ey'\n"
            "export ORVEX_DEVURE_BACKEND='it'\\''s $HOME `id`'\n"
            "export ORVEX_DEVURE_DEFAULT_MODEL='razavevi/Devure-XS-2.1-NVFP4-mlx'\n"
            "export ORVEX_DEVURE_MODELS_DIR='" + models + "'\n"
            "export ORVEX_DEVURE_AUTO_LOAD='1'\n"
            "export PATH=\"$HOME/.orvex-desktop/devure/.venv/bin:$PATH\"\n");
  // A shell reading it gets the values back exactly.
  RunOutput read = run_to_completion(
      {"/bin/sh", "-c", ". \"$1\"; printf '%s|%s|%s' \"$ORVEX_DEVURE_API_KEY\" \"$ORVEX_DEVURE_BACKEND\" \"$PATH\"", "sh",
       script.string()},
      {}, 5s);
  const std::string expected = "k'ey|it's $HOME `id`|" + world.roots.home().string() + "/.orvex-desktop/devure/.venv/bin:";
  EXPECT_EQ(read.out.substr(0, expected.size()), expected);
}

TEST(DevureSidecar, RuntimeCheckTellsMissingBrokenAndReady) {
  test::DevureWorld world;
  const fs::path python = world.roots.home() / ".orvex-desktop" / "devure" / ".venv" / "bin" / "python";
  const std::string p = python.string();
  EXPECT_EQ(DevureRuntimeState::require_ready(DevureRuntimeState::detect()), python);

  world.scenario({{"import_status", 1}});
  EXPECT_EQ(orvex::test::error_message([] { DevureRuntimeState::require_ready(DevureRuntimeState::detect()); }),
            "Devure runtime at `" + p + "` is invalid: Devure runtime `" + p +
                "` is missing required packages (fastapi, huggingface_hub, or uvicorn). Repair it in Settings → Services; "
                "no alternate interpreter will be used.");

  fs::permissions(python, fs::perms(0644));
  EXPECT_EQ(orvex::test::error_message([] { DevureRuntimeState::require_ready(DevureRuntimeState::detect()); }),
            "Devure runtime at `" + p + "` is invalid: Forgeway could not start the authoritative Devure runtime `" + p +
                "`: Permission denied. Repair it in Settings → Services; no alternate interpreter will be used.");

  fs::remove(python);
  EXPECT_EQ(DevureRuntimeState::detect().kind, DevureRuntimeState::Kind::missing);
  EXPECT_EQ(orvex::test::error_message([] { DevureRuntimeState::require_ready(DevureRuntimeState::detect()); }),
            "Devure runtime is missing at `" + p +
                "`. Install the Forgeway-managed Devure runtime in Settings → Services; no alternate interpreter will be "
                "used.");
}

// The daemon's log lies in the Devure home, where the daemon writes: what stands at its path in
// place of a file of its own (a FIFO, a link to a file elsewhere) is refused at once, never
// waited on nor written through, and no daemon is started. A log of its own is appended to, and
// a new one is made 0666 less the umask.
TEST(DevureSidecar, TheDaemonsLogIsAFileOfItsOwnOrNoDaemonStarts) {
  test::DevureWorld world;
  const fs::path log = world.devure_home() / "desktop-sidecar.log";
  const fs::path outside = world.roots.root() / "user-file";
  spit(outside, "the user's own\n");
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [&] { orvex::test::plant(log, orvex::test::Planted::fifo, 0); }, "not a regular file (a FIFO)"},
      {"a link", [&] { fs::create_symlink(outside, log); }, "is a symbolic link"},
  };
  for (const Case& c : cases) {
    fs::create_directories(world.devure_home());
    fs::remove(log);
    c.plant();
    const std::string outcome = orvex::test::run_in_child(
        [&]() -> std::string {
          try {
            spawn_sidecar(world.resources, "key", "auto");
            return "started";
          } catch (const Error& failure) {
            return failure.message();
          }
        },
        30s);
    EXPECT_EQ(outcome, "failed to open " + log.string() + " for writing: " + c.reason) << c.name;
    EXPECT_FALSE(fs::exists(world.devure_home() / "sidecar.pid")) << c.name;
  }
  EXPECT_EQ(slurp(outside), "the user's own\n");

  struct Made {
    std::optional<std::string> earlier;  // what the log held before the start, when it existed
    unsigned mode;
  };
  const mode_t saved = ::umask(022);
  for (const Made& made : {Made{std::nullopt, 0644u}, Made{"earlier\n", 0640u}}) {
    fs::remove(log);
    if (made.earlier) {
      spit(log, *made.earlier);
      fs::permissions(log, fs::perms(made.mode), fs::perm_options::replace);
    }
    spawn_sidecar(world.resources, "key", "auto");
    const std::string pid = slurp(world.devure_home() / "sidecar.pid");
    EXPECT_TRUE(orvex::test::eventually([&] {
      std::error_code ignored;
      return fs::read_symlink("/proc/" + pid + "/fd/2", ignored) == fs::canonical(log);
    })) << "the daemon writes its log";
    EXPECT_EQ(slurp(log), made.earlier.value_or(""));
    EXPECT_EQ(mode_of(log), made.mode);
    EXPECT_TRUE(stop_managed_sidecar());
  }
  ::umask(saved);
}

TEST(DevureSidecar, OnlyTheRecordedDaemonIsEverStopped) {
  test::DevureWorld world;
  const fs::path pid_file = world.devure_home() / "sidecar.pid";
  EXPECT_FALSE(stop_managed_sidecar());  // nothing recorded

  fs::create_directories(world.devure_home());
  for (const char* bad : {"", "abc", "-5", "99999999999"}) {
    spit(pid_file, bad);
    EXPECT_EQ(orvex::test::error_message([] { stop_managed_sidecar(); }), "invalid Orvex-managed Devure sidecar pid")
        << bad;
    EXPECT_TRUE(fs::exists(pid_file));
  }

  // A recorded id that now names another program (this test, say), or nothing at all: the
  // stale file goes and nothing is signalled.
  Child sleeper = spawn({"/bin/sleep", "30"}, {});
  for (pid_t other : {::getpid(), sleeper.pid()}) {
    spit(pid_file, std::to_string(other) + "\n");
    EXPECT_FALSE(stop_managed_sidecar());
    EXPECT_FALSE(fs::exists(pid_file));
  }
  EXPECT_TRUE(process_running(sleeper.pid()));
  sleeper.kill();
  sleeper.wait();
  spit(pid_file, std::to_string(sleeper.pid()));
  EXPECT_FALSE(stop_managed_sidecar());
  EXPECT_FALSE(fs::exists(pid_file));
}

TEST(DevureSidecar, DaemonIgnoringTermIsKilled) {
  test::DevureWorld world;
  world.scenario({{"ignore_term", true}});
  auto manager = world.manager();
  ASSERT_TRUE(manager->ensure(world.resources));
  pid_t pid = world.start_record()["pid"].get<pid_t>();
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop_managed_sidecar());
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 4500ms);
  EXPECT_FALSE(process_running(pid));
  EXPECT_FALSE(fs::exists(world.devure_home() / "sidecar.pid"));
}

}  // namespace
}  // namespace orvex::devure
