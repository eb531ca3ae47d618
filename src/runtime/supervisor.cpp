/*
 * Holds the shared list of services that start-up fills and exit empties of running work. The exit
 * pass walks a copy taken under the lock, whose shared pointers keep each service alive during its
 * stop.
 */
#include "runtime/supervisor.h"

#include <exception>

#include "core/error.h"
#include "core/report.h"

namespace orvex::runtime {

void ManagedService::spawn() {}

ServiceHealth ManagedService::probe() { return ServiceHealth{}; }

void ManagedService::wait_ready() {}

void ManagedService::restart() {
  stop();
  spawn();
}

void ServiceSupervisor::register_service(std::shared_ptr<ManagedService> service) {
  std::lock_guard lock(mutex_);
  services_.push_back(std::move(service));
}

std::vector<std::shared_ptr<ManagedService>> ServiceSupervisor::services() const {
  std::lock_guard lock(mutex_);
  return services_;
}

void ServiceSupervisor::drain_all() const noexcept {
  std::vector<std::shared_ptr<ManagedService>> pass;
  try {
    pass = services();
  } catch (...) {
    return;  // no memory for the copy: nothing more can be done on the way out
  }
  for (const auto& service : pass) {
    try {
      service->stop();
    } catch (...) {
      // Building the message can throw too; uncaught, that would end the process through noexcept
      // before the later services are stopped.
      try {
        report("managed service '" + std::string(service->name()) +
               "' failed to stop on exit: " + to_error(std::current_exception()).chain());
      } catch (...) {
      }
    }
  }
}

}  // namespace orvex::runtime
