/*
 * Drains a ServiceSupervisor filled with fakes that append each stop and spawn to one shared log.
 * The fixture registers the fakes and captures stderr around a drain, and the tests compare the
 * log and the captured text exactly, so order, repeated stops and silence on success all count. A
 * fake can throw an Error, or run a hook that throws something else or registers another service
 * in mid-drain. Ownership is shared, so a test can go on changing a fake after registering it.
 */
#include "runtime/supervisor.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "core/error.h"

namespace orvex::runtime {
namespace {

// A manager that logs its stops (and spawns) into a log shared by every fake, and fails its
// stop with `failure` when one is set.
class FakeService final : public ManagedService {
 public:
  FakeService(std::string name, std::shared_ptr<std::vector<std::string>> log) : name_(std::move(name)), log_(log) {}

  std::string_view name() const override { return name_; }
  void stop() override {
    // Logged before the hook and the throw, so a stop that fails still shows in the log.
    log_->push_back("stop " + name_);
    if (on_stop) on_stop();
    if (failure) throw *failure;
  }
  void spawn() override {
    log_->push_back("spawn " + name_);
    ManagedService::spawn();
  }

  std::optional<Error> failure;
  std::function<void()> on_stop;

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> log_;
};

class SupervisorTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeService> add(const std::string& name) {
    auto service = std::make_shared<FakeService>(name, log_);
    supervisor_.register_service(service);
    return service;
  }
  std::string drain() {
    ::testing::internal::CaptureStderr();
    supervisor_.drain_all();
    return ::testing::internal::GetCapturedStderr();
  }

  std::shared_ptr<std::vector<std::string>> log_ = std::make_shared<std::vector<std::string>>();
  ServiceSupervisor supervisor_;
};

TEST_F(SupervisorTest, EachDrainStopsEveryServiceInOrderAndReportsOnlyTheFailure) {
  add("devure");
  // The context comes out in front of the message it was added to: "stop optimizer runtime: kill
  // process group".
  add("optimizer")->failure = Error("kill process group").context("stop optimizer runtime");
  add("whisper");
  add("diagnostics-index");

  const std::string line =
      "orvex-desktop: managed service 'optimizer' failed to stop on exit: stop optimizer runtime: kill process "
      "group\n";
  EXPECT_EQ(drain(), line);
  EXPECT_EQ(drain(), line);  // the exit-requested and the exit event both drain
  const std::vector<std::string> pass = {"stop devure", "stop optimizer", "stop whisper", "stop diagnostics-index"};
  std::vector<std::string> twice = pass;
  twice.insert(twice.end(), pass.begin(), pass.end());
  EXPECT_EQ(*log_, twice);
}

TEST_F(SupervisorTest, ADuplicateIsStoppedPerEntryAndALateServiceByTheNextPass) {
  auto devure = add("devure");
  supervisor_.register_service(devure);
  // Registering while a drain runs must not wait for the drain (the list is copied first).
  devure->on_stop = [this, added = false]() mutable {
    // The fake is registered twice, so this hook runs twice in one pass; the flag keeps `late`
    // from being added again.
    if (!added) {
      added = true;
      add("late");
    }
  };
  EXPECT_EQ(drain(), "");
  EXPECT_EQ(*log_, (std::vector<std::string>{"stop devure", "stop devure"}));
  log_->clear();
  EXPECT_EQ(drain(), "");
  EXPECT_EQ(*log_, (std::vector<std::string>{"stop devure", "stop devure", "stop late"}));
}

TEST_F(SupervisorTest, AStopThatThrowsSomethingElseIsReportedToo) {
  add("whisper")->on_stop = [] { throw std::runtime_error("socket closed"); };
  EXPECT_EQ(drain(), "orvex-desktop: managed service 'whisper' failed to stop on exit: socket closed\n");
}

TEST_F(SupervisorTest, DefaultOperations) {
  auto service = add("devure");
  EXPECT_EQ(service->probe(), ServiceHealth{});
  service->wait_ready();
  service->restart();
  // The inherited restart reaches the fake's own overrides, stop first and then spawn.
  EXPECT_EQ(*log_, (std::vector<std::string>{"stop devure", "spawn devure"}));

  log_->clear();
  service->failure = Error("still running");
  EXPECT_THROW(service->restart(), Error);
  EXPECT_EQ(*log_, std::vector<std::string>{"stop devure"});  // no spawn after a failed stop
}

}  // namespace
}  // namespace orvex::runtime
