// The transport against the real coding agent: it answers "initialize" and "thread/start" over
// its standard streams. Its home lies under the user's cache folder (real_agent.h). The model provider
// points at a closed loopback port, so nothing leaves the machine; opening a thread does not
// call the model.
#include <gtest/gtest.h>

#include <filesystem>

#include "codex/transport.h"
#include "core/files.h"
#include "fake_agent.h"
#include "real_agent.h"

namespace orvex::codex {
namespace {

using test::AgentDir;

// One test starts the installed agent in a throwaway home and takes it through its handshake, the
// opening of a thread and a stop. This configuration is written into that home before launch, and
// its env_key names the variable the test then sets for the child. Replies come back from the
// request calls, while notifications collect in a recording output that the test polls.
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
  // The skip comes before the folder is made, since making it throws when no usable cache folder
  // exists.
  ORVEX_REQUIRE_REAL_CODEX();
  const std::filesystem::path program = test::real_codex_program();
  // Declared before the server, so on an early return it is destroyed after it.
  AgentDir dir;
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
  // The protocol expects this notification after the initialize reply and before other requests.
  server->notify("initialized");

  const nlohmann::json started = server->request("thread/start", {{"model", "gpt-5.6-luna"},
                                                                  {"cwd", workspace.string()},
                                                                  {"approvalPolicy", "untrusted"},
                                                                  {"sandbox", "workspace-write"}});
  const nlohmann::json* thread_id = json::lookup(started, "/thread/id");
  // A fatal check, because the pointer is dereferenced from here on; it points into the reply,
  // which must stay alive.
  ASSERT_NE(thread_id, nullptr) << started.dump();
  ASSERT_TRUE(thread_id->is_string());
  EXPECT_FALSE(thread_id->get<std::string>().empty());
  // The notification arrives independently of the reply, so it is waited for.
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
  // Signal 0 only probes for the process. An unreaped child would still be found, so this also
  // requires that stopping has reaped it.
  EXPECT_TRUE(::kill(pid, 0) != 0);
  EXPECT_TRUE(test::eventually([&] { return output->has_ended(); }));
}

}  // namespace
}  // namespace orvex::codex
