// The shell's command handler over the runtime's command table: answers travel back to the
// shell's responder as JSON text, and a name the table does not know is left to the shell.
#include "app/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/startup.h"
#include "core/time.h"
#include "data/container_hydration.h"
#include "storage/migrations.h"
#include "support/roots.h"

namespace orvex::app {
namespace {

using nlohmann::json;

struct Answer {
  bool ok = false;
  json value;
};

class CommandHandlerTest : public ::testing::Test {
 protected:
  // Calls `command` through the shell's handler; nullopt when the handler declined it.
  std::optional<Answer> call(const std::string& command, json args = json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answer = promise->get_future();
    shell::PageCall page_call{command, std::move(args),
                              shell::Responder(command, [promise](bool ok, std::string text) {
                                promise->set_value(Answer{ok, json::parse(text)});
                              })};
    shell::Responder kept = page_call.responder;  // the shell keeps one to answer an unknown name
    if (!handler_(std::move(page_call))) {
      EXPECT_FALSE(kept.answered()) << command;
      return std::nullopt;
    }
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << command;
    return answer.get();
  }

  test::TempRoots roots_;
  Application application_;
  shell::CommandHandler handler_ = application_.command_handler();
};

TEST_F(CommandHandlerTest, AnswersSyncAndAsyncCommandsOnceSetUpHasShared) {
  // Before set-up, a command that needs the runtime is refused, not lost.
  std::optional<Answer> early = call("core_diagnostics");
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->ok);

  set_up(application_.shared(), application_.handle(), application_.handle());
  // The bootstrap task journals "runtime.ready" on its own; the journal read (an asynchronous
  // command, answered from the process pool) sees it.
  json events;
  for (int i = 0; i < 200 && events.empty(); ++i) {
    std::optional<Answer> read = call("core_events_after", {{"afterSequence", 0}});
    ASSERT_TRUE(read && read->ok);
    events = read->value;
    if (events.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "runtime.ready");

  std::optional<Answer> diagnostics = call("core_diagnostics");
  ASSERT_TRUE(diagnostics);
  EXPECT_TRUE(diagnostics->ok) << diagnostics->value.dump();
  EXPECT_EQ(diagnostics->value["schemaVersion"], storage::kLatestSchemaVersion);
  EXPECT_EQ(diagnostics->value["journalHead"], 1);
  EXPECT_EQ(diagnostics->value["databasePath"], (roots_.root() / "orvex.sqlite3").string());

  // A failure reaches the page as the error value, here a decoding rejection in plain text.
  std::optional<Answer> bad = call("core_events_after", {{"afterSequence", "x"}});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  EXPECT_TRUE(bad->value.is_string()) << bad->value.dump();

  // The About rows come from the install state start-up registers: nothing installed.
  std::optional<Answer> contracts = call("runtime_contracts");
  ASSERT_TRUE(contracts);
  ASSERT_TRUE(contracts->ok) << contracts->value.dump();
  ASSERT_EQ(contracts->value.size(), 2u);
  EXPECT_EQ(contracts->value[0]["installed"], nullptr);
  EXPECT_EQ(contracts->value[0]["releaseChannel"], "official");
  EXPECT_EQ(contracts->value[0]["meetsFloor"], false);
}

// A container that takes connections (the system completes them from the listen queue) and
// never answers a byte.
class SilentContainer {
 public:
  SilentContainer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen on the loopback";
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentContainer() { ::close(fd_); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(CommandThreads, SlowCommandsBeyondThePoolSizeDoNotHoldUpTheJournalReader) {
  test::TempRoots roots;
  // Two fixed threads, as on a two-core machine; declared first so its tasks end last.
  WorkerPool pool(WorkerPool::Options{.threads = 2});
  Application application;
  SilentContainer silent;
  data::HydratorSettings settings;
  settings.request_timeout = std::chrono::seconds(4);
  application.shared()->put(std::make_shared<data::ContainerHydrator>(std::move(settings)));
  set_up(application.shared(), application.handle());
  shell::CommandHandler handler = command_handler(make_dispatcher(application.shared(), application.handle(), pool));

  // A container freshly hydrated, so that a probe only waits for its health check.
  data::ContainerUpsert upsert;
  upsert.base_url = silent.base_url();
  upsert.status = "ready";
  upsert.metadata = {{"hydratedAt", time::now_rfc3339()}};
  std::string id = application.shared()->get<runtime::CoreRuntime>()->register_container(upsert).id;

  struct Pending {
    std::shared_ptr<std::promise<Answer>> promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answer = promise->get_future();
  };
  auto send = [&](const std::string& command, json args) {
    Pending pending;
    shell::PageCall call{command, std::move(args),
                         shell::Responder(command, [promise = pending.promise](bool ok, std::string text) {
                           promise->set_value(Answer{ok, json::parse(text)});
                         })};
    EXPECT_TRUE(handler(std::move(call))) << command;
    return pending;
  };
  std::vector<Pending> probes;
  for (int i = 0; i < 8; ++i) probes.push_back(send("data_containers_probe", {{"containerId", id}}));
  Pending read = send("core_events_after", {{"afterSequence", 0}});
  ASSERT_EQ(read.answer.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  Answer events = read.answer.get();
  EXPECT_TRUE(events.ok) << events.value.dump();
  EXPECT_TRUE(events.value.is_array());
  for (Pending& probe : probes) {
    EXPECT_EQ(probe.answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "a probe of the silent container answered before the journal read";
  }
  for (Pending& probe : probes) {
    ASSERT_EQ(probe.answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    Answer probed = probe.answer.get();
    EXPECT_TRUE(probed.ok) << probed.value.dump();
    EXPECT_EQ(probed.value["status"], "unhealthy");
  }
}

TEST_F(CommandHandlerTest, LeavesUnknownNamesUnansweredForTheShell) {
  for (const char* name : {"no_such_command", "Core_diagnostics", "core_diagnostics ", ""}) {
    EXPECT_FALSE(call(name)) << name;
  }
}

}  // namespace
}  // namespace orvex::app
