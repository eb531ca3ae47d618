// Launched from a shell whose umask lets others read new files, the application still keeps
// everything under its data root to its owner: the database, the agent homes, the files the
// agent itself writes there during a conversation (whatever modes it gives them), and what
// orvex-trace-import, launched from the same shell, stores there.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "agent_scenario.h"
#include "codex/home_files.h"
#include "codex/send_turn.h"
#include "core/private_files.h"
#include "core/process.h"
#include "pump_fixture.h"
#include "support/temp_dir.h"

namespace orvex::codex {
namespace {

using nlohmann::json;

// The usual umask of a login shell, then what the desktop adds to it when it starts; put back
// afterwards, the umask being the whole test process's.
struct LaunchedWithUmask022 {
  mode_t saved = ::umask(022);
  LaunchedWithUmask022() { keep_new_files_private(); }
  ~LaunchedWithUmask022() { ::umask(saved); }
};

class PrivateFilesTest : private LaunchedWithUmask022, public test::PumpTest {
 protected:
  orvex::test::TempDir workspace;
  std::filesystem::path data = roots.root() / "data";

  PrivateFilesTest() {
    // The agent homes live in the data root, as they do for the application.
    roots.env().set("ORVEX_CODEX_HOME", (data / "codex").string());
    roots.env().set("ORVEX_CODEX_BIN", test::fake_codex_program().string());
    manager = std::make_unique<CodexManager>(core, leases, broker, receipts);
  }
  ~PrivateFilesTest() override {
    try {
      manager->close(kSession);
    } catch (...) {
    }
  }

  /// Every path under `root` (itself included) that grants the group or others any access.
  static std::vector<std::string> open_to_others(const std::filesystem::path& root) {
    std::vector<std::string> out;
    auto check = [&](const std::filesystem::path& path) {
      struct stat info {};
      if (::lstat(path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode) && (info.st_mode & 077) != 0) {
        out.push_back(path.string());
      }
    };
    check(root);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) check(entry.path());
    return out;
  }
};

TEST_F(PrivateFilesTest, NothingUnderTheDataRootIsOpenToOthersAfterAnImportAndATurn) {
  // orvex-trace-import, started from the shell with its umask, imports a seal into the data root.
  const char* bin = std::getenv("ORVEX_TEST_BIN_DIR");
  ASSERT_NE(bin, nullptr) << "ORVEX_TEST_BIN_DIR names the folder of the built programs";
  const std::filesystem::path seal = workspace / "seal.json";
  write_file_atomic(seal, R"({"schema_version":"orvex.trace.zorozi-vudu.v1","stream":{"id":"s","closed":true},"events":[]})");
  SpawnOptions import;
  import.set_env("ORVEX_DESKTOP_DATA_ROOT", data.string());
  const mode_t ours = ::umask(022);
  RunOutput imported = run_to_completion({(std::filesystem::path(bin) / "orvex-trace-import").string(), seal.string()},
                                         import, std::chrono::minutes(2));
  ::umask(ours);
  ASSERT_EQ(imported.status.code(), 0) << imported.err;
  ASSERT_TRUE(std::filesystem::exists(data / "store" / "trace_imports"));

  // A turn in which the agent writes a file of its own readable by all, as the real agent
  // writes its installation_id.
  const std::filesystem::path home = home::home_path(manager->root(), kSession);
  test::write_scenario(home, json::array({{{"home_file", "installation_id"}, {"text", "id"}, {"mode", 0644}},
                                          {{"reply", {{"turn", {{"id", "turn-1"}}}}}},
                                          {{"notify", "turn/completed"},
                                           {"params", {{"turn", {{"id", "turn-1"}, {"status", "completed"}}}}}}}));
  CodexTurnSendRequest request;
  request.start.session_id = kSession;
  request.start.workspace = workspace.path().string();
  request.start.base_url = "http://127.0.0.1:7333/";
  request.start.model = "m-1";
  request.prompt = "fix it";
  ASSERT_TRUE(std::holds_alternative<CodexSessionInfo>(send_turn(*manager, page, request)));
  ASSERT_TRUE(journaled("turn/completed"));

  // The agent's own log of what it was sent: a file it made with the umask it inherited.
  ASSERT_TRUE(std::filesystem::exists(home / "fake-codex-received.jsonl"));
  ASSERT_TRUE(std::filesystem::exists(home / "installation_id"));
  EXPECT_TRUE(std::filesystem::exists(home / "config.toml"));
  EXPECT_TRUE(std::filesystem::exists(data / "orvex.sqlite3"));
  EXPECT_EQ(open_to_others(data), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvex::codex
