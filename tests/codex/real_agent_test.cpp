// The transport against the real coding agent (npm @openai/codex, pinned, installed by
// scripts/bootstrap into tests/codex/agent): it answers "initialize" and "thread/start" over
// its standard streams. Its home lies under the build folder, not /tmp, where the agent cannot
// set up its sandbox helper. The model provider points at a closed loopback port, so nothing
// leaves the machine; opening a thread does not call the model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "codex/transport.h"
#include "core/files.h"
#include "core/ids.h"
#include "fake_agent.h"

namespace orvex::codex {
namespace {

std::filesystem::path real_codex_program() {
  if (const char* path = std::getenv("ORVEX_REAL_CODEX")) return path;
  return ORVEX_REAL_CODEX;
}

/// A fresh folder beside the test program, removed afterwards.
class BuildTreeDir {
 public:
  BuildTreeDir()
      : path_(std::filesystem::canonical("/proc/self/exe").parent_path() / "codex-homes" / uuid_v4_simple()) {
    std::filesystem::create_directories(path_);
  }
  ~BuildTreeDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

constexpr std::string_view kConfig = R"(model = "gpt-5.6-luna"
model_provider = "orvex-test"
approval_policy = "untrusted"
sandbox_mode = "workspace-write"

[model_providers.orvex-test]
name = "Orvex test provider"
base_url = "http://127.0.0.1:9/v1"
env_key = "ORVEX_DEVURE_API_KEY"
wire_api = "responses"
)";

TEST(RealAgent, AnswersInitializeAndThreadStart) {
  const std::filesystem::path program = real_codex_program();
  if (!std::filesystem::exists(program)) {
    GTEST_SKIP() << "the real coding agent is not installed at " << program << " (run scripts/bootstrap)";
  }
  BuildTreeDir dir;
  const std::filesystem::path home = dir.path() / "home";
  const std::filesystem::path workspace = dir.path() / "workspace";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(workspace);
  write_file_atomic(home / "config.toml", kConfig);

  SpawnOptions spawn;
  spawn.cwd = workspace;
  spawn.set_env("CODEX_HOME", home.string());
  spawn.set_env("ORVEX_DEVURE_API_KEY", "test-key");
  auto output = std::make_shared<test::RecordingOutput>();
  auto server = launch_app_server({program.string(), "app-server", "--listen", "stdio://"}, spawn, output);

  const nlohmann::json initialized = server->request(
      "initialize", {{"clientInfo", {{"name", "orvex"}, {"title", "Orvex"}, {"version", "0.4.0"}}},
                     {"capabilities", {{"experimentalApi", true}}}});
  ASSERT_TRUE(initialized.is_object()) << initialized.dump();
  EXPECT_TRUE(initialized.value("userAgent", nlohmann::json()).is_string()) << initialized.dump();
  server->notify("initialized");

  const nlohmann::json started = server->request("thread/start", {{"model", "gpt-5.6-luna"},
                                                                  {"cwd", workspace.string()},
                                                                  {"approvalPolicy", "untrusted"},
                                                                  {"sandbox", "workspace-write"}});
  const nlohmann::json* thread_id = json::lookup(started, "/thread/id");
  ASSERT_NE(thread_id, nullptr) << started.dump();
  ASSERT_TRUE(thread_id->is_string());
  EXPECT_FALSE(thread_id->get<std::string>().empty());
  EXPECT_TRUE(test::eventually([&] {
    for (const auto& message : output->messages()) {
      if (message.value("method", "") == "thread/started" && json::lookup(message, "/params/thread/id") &&
          *json::lookup(message, "/params/thread/id") == *thread_id) {
        return true;
      }
    }
    return false;
  }));

  const pid_t pid = server->pid();
  server->stop();
  EXPECT_TRUE(::kill(pid, 0) != 0);
  EXPECT_TRUE(test::eventually([&] { return output->has_ended(); }));
}

}  // namespace
}  // namespace orvex::codex
