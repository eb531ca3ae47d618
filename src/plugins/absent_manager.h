// The stand-in optimizer manager of this build: no local optimizer runtime is ever installed or
// running. Shared by the desktop's start-up (with its page) and the trace import tool (without
// one) until the manager of the optimizer runtime arrives. Safe to use from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugins/optimizer_manager.h"
#include "session/page_emitter.h"

namespace orvex::plugins {

/// The optimizer manager as this build has it. The manager of the local optimizer runtime is
/// still to come, so no runtime is ever installed or running: its status is "not_installed"
/// with the fallback capability document and no active runs; a published phase is kept and sent
/// to the page as "optimizer:status" (and so is the status a refresh finds when it differs);
/// installing fails with "the optimizer runtime manager is not part of this build", starting
/// with "Optimizer sidecar is not installed", removing with "optimizer sidecar `{version}` is
/// not installed"; stopping succeeds, as nothing runs. Without a page (the trace import tool)
/// nothing is sent.
class AbsentOptimizerManager final : public OptimizerManager {
 public:
  explicit AbsentOptimizerManager(std::shared_ptr<session::PageEmitter> page) : page_(std::move(page)) {}

  OptimizerSidecarStatus refresh() override;
  OptimizerSidecarStatus status() override;
  nlohmann::json advertised_capabilities() override;
  std::vector<std::string> active_gepa_run_ids() override { return {}; }
  void set_status_phase(const std::string& phase, const std::optional<std::string>& detail) override;
  void install(const std::optional<std::string>& version) override;
  bool has_offline_runtime(const std::string&) override { return false; }
  void start() override;
  void stop() override {}
  void uninstall(const std::string& version) override;

 private:
  void publish(const OptimizerSidecarStatus& status);

  std::shared_ptr<session::PageEmitter> page_;
  std::mutex mutex_;
  std::optional<OptimizerSidecarStatus> status_;
};

}  // namespace orvex::plugins
