// What the plugin tests share: a fake optimizer manager (the manager of the local optimizer
// runtime is a peer of this area, reached through its interface), and a fixture with temporary
// roots, a journaling approval broker over a fresh database, the registry on the data root and
// helpers to set the approval policy, read approval events and answer approvals as the page does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "approvals/broker.h"
#include "core/error.h"
#include "core/files.h"
#include "plugins/optimizer_manager.h"
#include "plugins/registry.h"
#include "plugins/service.h"
#include "session/persistence.h"
#include "storage/journal.h"
#include "storage/storage.h"
#include "support/page_events.h"
#include "support/roots.h"

namespace orvex::plugins::test_support {

/// The optimizer manager as a script: a status, a capability document and active runs the test
/// sets, and a log of what the plugin service asked of it.
class FakeOptimizerManager final : public OptimizerManager {
 public:
  OptimizerSidecarStatus sidecar{"not_installed"};
  nlohmann::json capabilities = nlohmann::json::object();
  std::vector<std::string> active_runs;
  /// The error each operation throws, when set.
  std::optional<std::string> install_error, start_error, stop_error, uninstall_error;
  bool offline_runtime = true;

  /// Every call, in order: "refresh", "install 0.2.14", "phase downloading: Downloading ...", ...
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  /// Only the calls that change something (refresh and the reads left out).
  std::vector<std::string> effects() const {
    std::vector<std::string> out;
    for (const std::string& call : calls()) {
      if (call != "refresh" && call != "capabilities" && call != "active runs") out.push_back(call);
    }
    return out;
  }

  OptimizerSidecarStatus refresh() override {
    log("refresh");
    std::lock_guard lock(mutex_);
    return sidecar;
  }
  OptimizerSidecarStatus status() override {
    std::lock_guard lock(mutex_);
    return sidecar;
  }
  nlohmann::json advertised_capabilities() override {
    log("capabilities");
    return capabilities;
  }
  std::vector<std::string> active_gepa_run_ids() override {
    log("active runs");
    return active_runs;
  }
  void set_status_phase(const std::string& phase, const std::optional<std::string>& detail) override {
    log("phase " + phase + (detail ? ": " + *detail : ""));
    std::lock_guard lock(mutex_);
    sidecar.phase = phase;
    if (detail) sidecar.detail = detail;
  }
  void install(const std::optional<std::string>& version) override {
    log("install " + version.value_or("-"));
    if (install_error) throw Error(*install_error).caused_by(Error("download failed"));
    std::lock_guard lock(mutex_);
    sidecar.version = version.value_or("0.2.14");
    sidecar.digest = "abc";
  }
  bool has_offline_runtime(const std::string& version) override {
    log("offline " + version);
    return offline_runtime;
  }
  void start() override {
    log("start");
    if (start_error) throw Error(*start_error);
    std::lock_guard lock(mutex_);
    sidecar.phase = "ready";
  }
  void stop() override {
    log("stop");
    if (stop_error) throw Error(*stop_error);
    std::lock_guard lock(mutex_);
    sidecar.phase = "stopped";
  }
  void uninstall(const std::string& version) override {
    log("uninstall " + version);
    if (uninstall_error) throw Error(*uninstall_error);
    std::lock_guard lock(mutex_);
    sidecar.version.reset();
    sidecar.digest.reset();
    sidecar.phase = "not_installed";
  }

 private:
  void log(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class PluginTest : public ::testing::Test {
 protected:
  test::TempRoots roots;
  storage::Storage storage = storage::Storage::open(roots.root());
  std::pair<Broadcast<storage::AppEvent>::Sender, Broadcast<storage::AppEvent>::Receiver> channel =
      Broadcast<storage::AppEvent>::create(4096);
  session::SessionPersistence journal{session::PersistenceRuntime{storage.database, channel.first, nullptr}};
  std::shared_ptr<approvals::ApprovalBroker> broker = std::make_shared<approvals::ApprovalBroker>(journal);
  PluginRegistry registry = PluginRegistry::in_data_root(roots.root());
  std::shared_ptr<FakeOptimizerManager> manager = std::make_shared<FakeOptimizerManager>();
  orvex::test::RecordingPage page;

  /// The registry file's path.
  std::filesystem::path file() const { return registry.path(); }
  /// The registry file's text, or nothing when there is none.
  std::optional<std::string> file_text() const { return read_file_if_exists(file()); }

  PluginService service(std::chrono::milliseconds wait = kApprovalWait) {
    return PluginService(registry, *manager, broker.get(), page, PluginService::Options{wait});
  }

  void set_policy(const std::string& policy) {
    std::ofstream(roots.config_path()) << "[desktop.permissions]\napproval_policy = \"" << policy << "\"\n";
  }

  std::vector<storage::AppEvent> approval_events(const std::string& kind) const {
    return storage::EventJournal(storage.database).events_of_kinds_after(0, {kind}, 100000);
  }

  /// The id of the n-th "approval.requested" (0-based), waiting up to 10 s for it.
  std::string wait_for_request(std::size_t n = 0) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<storage::AppEvent> requested = approval_events("approval.requested");
      if (requested.size() > n) return requested[n].payload["approvalId"].get<std::string>();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no approval was requested";
    return "";
  }

  /// Answers a pending approval as the page's decision would.
  void decide(const std::string& session_id, const std::string& approval_id, const std::string& decision) {
    broker->resolve(page, session_id, approval_id, broker->decision_from_shell(approval_id, decision));
  }
};

}  // namespace orvex::plugins::test_support
