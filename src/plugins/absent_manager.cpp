/*
 * Keeps at most one status behind a mutex and sends it to the page if there is one, while
 * installing, starting and uninstalling only throw. Both writers store under the lock and publish
 * their own copy after releasing it, so the page's emitter never runs with the mutex held.
 */
#include "plugins/absent_manager.h"

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"

namespace orvex::plugins {

OptimizerSidecarStatus AbsentOptimizerManager::refresh() {
  OptimizerSidecarStatus found;
  found.phase = "not_installed";
  found.updated_at = static_cast<std::uint64_t>(time::now_millis());
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    // The time is left out of the comparison: a second refresh with the same phase and detail
    // stores a newer updated_at but sends nothing.
    changed = !status_ || status_->phase != found.phase || status_->detail != found.detail;
    status_ = found;
  }
  if (changed) publish(found);
  return found;
}

OptimizerSidecarStatus AbsentOptimizerManager::status() {
  std::lock_guard lock(mutex_);
  // Before any write the answer is built on the spot and not stored, so the first refresh still
  // counts as a change and is published.
  if (status_) return *status_;
  OptimizerSidecarStatus none;
  none.phase = "not_installed";
  return none;
}

nlohmann::json AbsentOptimizerManager::advertised_capabilities() {
  // What the manager answers when no capability handshake has been stored.
  return nlohmann::json{{"algorithms", nlohmann::json::array()},
                        {"cancellation", false},
                        {"controls", nlohmann::json::array()},
                        {"replay", false}};
}

void AbsentOptimizerManager::set_status_phase(const std::string& phase, const std::optional<std::string>& detail) {
  OptimizerSidecarStatus next;
  {
    std::lock_guard lock(mutex_);
    // Starting from the stored status keeps its other fields; an absent detail leaves the previous
    // one in place.
    next = status_.value_or(OptimizerSidecarStatus{});
    next.phase = phase;
    if (detail) next.detail = detail;
    next.updated_at = static_cast<std::uint64_t>(time::now_millis());
    status_ = next;
  }
  publish(next);
}

void AbsentOptimizerManager::install(const std::optional<std::string>&) {
  throw Error("the optimizer runtime manager is not part of this build");
}

void AbsentOptimizerManager::start() { throw Error("Optimizer sidecar is not installed"); }

void AbsentOptimizerManager::uninstall(const std::string& version) {
  throw Error("optimizer sidecar `" + version + "` is not installed");
}

void AbsentOptimizerManager::publish(const OptimizerSidecarStatus& status) {
  if (!page_) return;
  try {
    page_->emit("optimizer:status", json::dump_compact(nlohmann::ordered_json(status)));
  } catch (...) {
    // A page that cannot be reached misses one status; the next one carries the same facts.
  }
}

}  // namespace orvex::plugins
