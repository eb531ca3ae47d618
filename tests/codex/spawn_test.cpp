// Starting the agent for a conversation: the command line, folder and environment the child
// gets, the pump it is read by, and what happens when it cannot start or is given up.
#include "codex/spawn.h"

#include <gtest/gtest.h>

#include <csignal>

#include "core/files.h"
#include "pump_fixture.h"

namespace orvex::codex {
namespace {

using nlohmann::json;
using test::PumpTest;

class SpawnTest : public PumpTest {
 protected:
  orvex::test::TempDir workspace;
  std::filesystem::path home = roots.root() / "codex" / "homes" / "s1";

  SpawnTest() {
    std::filesystem::create_directories(home);
    // The fake agent finds its scenario and log in its CODEX_HOME.
    write_file_atomic(home / "fake-codex-scenario.json",
                      json{{"rules", {{{"method", "initialize"}, {"actions", {{{"reply", {{"ok", true}}}}}}}}}}.dump());
  }

  CodexSessionStartRequest request() const {
    CodexSessionStartRequest r;
    r.session_id = kSession;
    r.workspace = workspace.path().string();
    r.base_url = "https://router.example/api";
    r.api_key = "sk-or-test";
    r.model = "openai/gpt-5.6-luna";
    r.provider_name = "openrouter";
    r.provider_env_key = "ROUTER_TEST_KEY";
    return r;
  }

  std::shared_ptr<AppServer> spawn(const CodexSessionStartRequest& r, const std::string& attachment_id = uuid_v4()) {
    return spawn_server(page, test::fake_codex_program().string(), home, r, manager->pump_state(), attachment_id);
  }

  json start_record() const {
    const auto path = home / "fake-codex-received.jsonl.start.json";
    EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(path); }));
    return json::parse(read_file(path));
  }
};

TEST_F(SpawnTest, TheAgentRunsInTheWorkspaceWithItsHomeAndOnlyItsProviderKey) {
  roots.env().set("OPENROUTER_API_KEY", "sk-or-users-own");  // the application's secret
  roots.env().set("ORVEX_SPAWN_TEST_MARKER", "kept");
  conversation("ready", session::SessionStatus::Ready);
  auto server = spawn(request());
  // The first request of every child carries id 1.
  EXPECT_EQ(server->request("initialize", json::object()), json({{"ok", true}}));
  const std::string first = read_file(home / "fake-codex-received.jsonl");
  EXPECT_TRUE(first.starts_with(R"({"id":1,)")) << first;

  const json started = start_record();
  EXPECT_EQ(started["argv"], json({test::fake_codex_program().string(), "app-server", "--listen", "stdio://"}));
  EXPECT_EQ(std::filesystem::path(started["cwd"].get<std::string>()), std::filesystem::canonical(workspace.path()));
  const json& env = started["env"];
  EXPECT_EQ(env["CODEX_HOME"], home.string());
  EXPECT_EQ(env["ROUTER_TEST_KEY"], "sk-or-test");
  EXPECT_EQ(env["ORVEX_SPAWN_TEST_MARKER"], "kept");
  EXPECT_FALSE(env.contains("OPENROUTER_API_KEY"));
  server->stop();
}

// The application's environment holds every optimizer recipe's credential and a provider key
// the agent does not use: none reaches the agent, nor the shell snapshot it writes from its
// environment, unless the session's configuration names it as the provider key's variable
// (then with the session's key, not the application's value).
TEST_F(SpawnTest, NoKnownCredentialReachesTheAgentUnlessItsConfigurationHandsItOver) {
  const std::vector<std::string> held = {"OPENAI_API_KEY", "GROQ_API_KEY", "TINKER_API_KEY",
                                         "OPTIMIZERS_BETA_SERVICE_TOKEN", "ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN",
                                         "ANTHROPIC_API_KEY"};
  for (const std::string& name : held) roots.env().set(name, "app-secret-" + name);
  write_file_atomic(home / "fake-codex-scenario.json",
                    json{{"start", {{{"shell_snapshot", "snapshot.sh"}}}},
                         {"rules", {{{"method", "initialize"}, {"actions", {{{"reply", {{"ok", true}}}}}}}}}}
                        .dump());
  conversation("ready", session::SessionStatus::Ready);
  for (const std::string handed : {"ROUTER_TEST_KEY", "GROQ_API_KEY"}) {
    SCOPED_TRACE(handed);
    std::filesystem::remove(home / "fake-codex-received.jsonl.start.json");
    std::filesystem::remove_all(home / "shell_snapshots");
    CodexSessionStartRequest r = request();
    r.provider_env_key = handed;
    auto server = spawn(r);
    EXPECT_EQ(server->request("initialize", json::object()), json({{"ok", true}}));
    const json env = start_record()["env"];
    server->stop();
    const std::string snapshot = read_file(home / "shell_snapshots" / "snapshot.sh");
    EXPECT_NE(snapshot.find("declare -x " + handed + "=\"sk-or-test\""), std::string::npos) << snapshot;
    EXPECT_EQ(env[handed], "sk-or-test");
    for (const std::string& name : held) {
      EXPECT_EQ(snapshot.find("app-secret-" + name), std::string::npos) << name;
      if (name != handed) {
        EXPECT_FALSE(env.contains(name)) << name;
      }
    }
  }
}

TEST_F(SpawnTest, ThePumpReadsTheAgentWithTheRequestsPolicy) {
  conversation("running", session::SessionStatus::Ready);
  write_file_atomic(
      home / "fake-codex-scenario.json",
      json{{"start",
            {{{"request", "item/commandExecution/requestApproval"}, {"id", 3},
              {"params", {{"availableDecisions", {"accept", "decline"}}}}}}}}
          .dump());
  // No policy: "untrusted", so the request waits for the user.
  auto server = spawn(request());
  ASSERT_TRUE(journaled("approval.requested"));
  server->stop();
  ASSERT_TRUE(journaled("approval.expired"));  // the pump has seen the end of the output

  // "never" answers at once.
  CodexSessionStartRequest never = request();
  never.approval_policy = "never";
  std::filesystem::remove(home / "fake-codex-received.jsonl");
  server = spawn(never);
  EXPECT_TRUE(test::eventually([&] {
    return read_file_if_exists(home / "fake-codex-received.jsonl").value_or("") ==
           R"({"id":3,"jsonrpc":"2.0","result":{"decision":"accept"}})"
           "\n";
  }));
  EXPECT_EQ(of_kind("approval.requested").size(), 1u);
  server->stop();
}

TEST_F(SpawnTest, FailuresToStart) {
  CodexSessionStartRequest bad_key = request();
  bad_key.provider_env_key = "PATH";
  const Error refused = test::expect_error([&] { spawn(bad_key); });
  EXPECT_FALSE(std::filesystem::exists(home / "fake-codex-received.jsonl.start.json"));
  EXPECT_EQ(refused.message().find("spawn codex app-server"), std::string::npos) << refused.chain();

  const Error missing = test::expect_error([&] {
    spawn_server(page, (roots.root() / "no-such-agent").string(), home, request(), manager->pump_state(), uuid_v4());
  });
  EXPECT_EQ(missing.message(), "spawn codex app-server");
  EXPECT_NE(missing.chain().find("No such file or directory"), std::string::npos) << missing.chain();
}

TEST_F(SpawnTest, AnAgentGivenUpBeforeItIsRegisteredIsKilled) {
  conversation("ready", session::SessionStatus::Ready);
  auto server = spawn(request());
  const pid_t pid = server->pid();
  start_record();
  server = nullptr;
  EXPECT_TRUE(test::eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
}

}  // namespace
}  // namespace orvex::codex
