// A start on a disk that another file filled to its last byte (a tmpfs of the test's own, in a
// private mount namespace), with the agent's shell snapshots in place: the start goes on without
// its store, the page's storage diagnostics name the full disk and what takes its room, and no
// provider key stays in a snapshot; once the file is gone the store opens, the start completes
// and the loopback service answers, without a restart.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include "app/startup.h"
#include "codex/home.h"
#include "core/http_client.h"
#include "core/json.h"
#include "ipc/tool_loopback_server.h"
#include "storage/store_wait.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/roots.h"
#include "support/small_disk.h"

namespace orvex::app {
namespace store_wait {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kDiskBytes = 16ull << 20;
constexpr auto kSlow = std::chrono::seconds(120);

struct Answer {
  bool ok = false;
  json value;
};

// The page's call of `command` through the application's command handler.
Answer call(const Application& application, const std::string& command, json args = json::object()) {
  auto promise = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = promise->get_future();
  shell::PageCall page_call{command, std::move(args), shell::Responder(command, [promise](bool ok, std::string text) {
                              promise->set_value(Answer{ok, json::parse(text)});
                            })};
  EXPECT_TRUE(application.command_handler()(std::move(page_call))) << command;
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {false, "no answer"};
  return answer.get();
}

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The start on the full disk, after an earlier start made the store.
void full_start(const fs::path& disk) {
  test::TempRoots roots(disk);
  const fs::path snapshots = codex::home::codex_root() / "homes" / "conversation-1" / "shell_snapshots";
  const std::string plain = "export PATH=/usr/bin\nexport HOME=/home/someone\n";
  test::spit(snapshots / "keyed.sh", "export PATH=/usr/bin\nexport OPENAI_API_KEY=sk-live-0123456789\n");
  test::spit(snapshots / "plain.sh", plain);
  fs::permissions(snapshots / "plain.sh", fs::perms::owner_read | fs::perms::owner_write);
  const ino_t plain_inode = inode_of(snapshots / "plain.sh");
  ASSERT_GT(test::fill_small_disk(roots.root() / "filler", kDiskBytes), 0u);

  Application application;
  ASSERT_NO_THROW(set_up(application.shared(), application.handle(), application.handle()));
  const Answer waiting = call(application, "core_diagnostics");
  EXPECT_FALSE(waiting.ok);
  const std::string words = waiting.value.value("message", waiting.value.dump());
  EXPECT_TRUE(words.starts_with("the disk holding " + roots.root().string() + " is full (0 B of ")) << words;
  EXPECT_NE(words.find("the most room under it is taken by filler ("), std::string::npos) << words;
  EXPECT_EQ(waiting.value.value("detail", ""), storage::kStoreWaitsForRoom);
  // The snapshot that held a key could not be rewritten: it is gone. The other is as it was.
  EXPECT_FALSE(fs::exists(snapshots / "keyed.sh"));
  EXPECT_EQ(test::slurp(snapshots / "plain.sh"), plain);
  EXPECT_EQ(inode_of(snapshots / "plain.sh"), plain_inode) << "a snapshot with nothing to redact was rewritten";

  fs::remove(roots.root() / "filler");
  Answer opened;
  EXPECT_TRUE(test::eventually([&] { return (opened = call(application, "core_diagnostics")).ok; }, kSlow))
      << opened.value.dump();
  EXPECT_EQ(opened.value["integrityOk"], true);
  std::shared_ptr<ipc::ToolLoopbackServer> server;
  ASSERT_TRUE(test::eventually([&] { return (server = application.shared()->get<ipc::ToolLoopbackServer>()) != nullptr; }, kSlow));
  const http::Response health =
      http::Client().send(http::Request::get(server->connection().url + "/health").bearer(server->connection().token));
  EXPECT_EQ(health.status, 200);
  // The start went on to its end: the bootstrap journaled "runtime.ready".
  EXPECT_TRUE(test::eventually(
      [&] {
        const Answer events = call(application, "core_events_after", {{"afterSequence", 0}});
        if (!events.ok) return false;
        for (const json& event : events.value) {
          if (event["kind"] == "runtime.ready") return true;
        }
        return false;
      },
      kSlow));
  drain_services(*application.shared());
}

TEST(StoreWait, AStartOnADiskAnotherFileFilledGoesOnOnceThereIsRoom) {
  const std::optional<fs::path> disk = test::small_disk_root();
  if (!disk) ORVEX_END_WITH_THE_CHILDS_RUN(test::run_on_small_disk(kDiskBytes));
  if (test::small_disk_stage() == "full") return full_start(*disk);
  {
    // An earlier start, which made the store.
    test::TempRoots roots(*disk);
    Application application;
    set_up(application.shared(), application.handle(), application.handle());
    EXPECT_TRUE(call(application, "core_diagnostics").ok);
    drain_services(*application.shared());
  }
  const test::SmallDiskRun next = test::run_stage_again("full");
  EXPECT_TRUE(next.passed) << next.output;
}

// The loopback service of a start that finds no room for its connection file, and none given
// back by the settling of the runs (another file fills the disk), starts once the file is gone.
TEST(StoreWait, TheLoopbackServiceStartsOnceThereIsRoomForItsConnectionFile) {
  const std::optional<fs::path> disk = test::small_disk_root();
  if (!disk) ORVEX_END_WITH_THE_CHILDS_RUN(test::run_on_small_disk(kDiskBytes));
  const fs::path root = *disk / "data";
  fs::create_directories(root);
  ASSERT_GT(test::fill_small_disk(*disk / "filler", kDiskBytes), 0u);
  auto shared = std::make_shared<contract::SharedObjects>();
  std::promise<void> settling;
  settling.set_value();  // the runs are settled: nothing more is given back
  std::future<void> start = std::async(std::launch::async, [&, settled = settling.get_future().share()] {
    start_tool_loopback(shared, nullptr, nullptr, root, settled);
  });
  // A start that gives up on the full disk ends soon, without a server; one that waits does not.
  if (start.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
    ASSERT_NE(shared->get<ipc::ToolLoopbackServer>(), nullptr) << "the start gave up on the full disk";
  }
  fs::remove(*disk / "filler");
  std::shared_ptr<ipc::ToolLoopbackServer> server;
  EXPECT_TRUE(test::eventually([&] { return (server = shared->get<ipc::ToolLoopbackServer>()) != nullptr; }, kSlow));
  start.wait();
  ASSERT_TRUE(server);
  const http::Response health =
      http::Client().send(http::Request::get(server->connection().url + "/health").bearer(server->connection().token));
  EXPECT_EQ(health.status, 200);
}

}  // namespace
}  // namespace store_wait
}  // namespace orvex::app
