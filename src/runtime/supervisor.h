// The service supervisor: the list of helper-process managers that must not outlive the
// application (the local inference server, the optimizer runtime, the speech worker, the
// diagnostics log index), filled once during start-up and stopped, one after another, when the
// application exits. It starts, watches and restarts nothing; when a process runs is each
// manager's own business.
//
// A manager implements ManagedService; only name() and stop() are required, the other
// operations have default bodies. Operations block their caller and report a failure by
// throwing. The supervisor is safe to use from any thread; its lock is held only to append to
// the list or to copy it, never while a service is being stopped.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::runtime {

/// What probe() reports. No part of the application reads it yet; the default report says only
/// that nothing was looked at.
struct ServiceHealth {
  std::string state = "unknown";
  std::string detail = "no health check";

  bool operator==(const ServiceHealth&) const = default;
};

class ManagedService {
 public:
  virtual ~ManagedService() = default;

  /// The service's fixed name, as the exit report shows it.
  virtual std::string_view name() const = 0;
  /// Starts the service. Default: nothing, success.
  virtual void spawn();
  /// Reports the service's health. Default: ServiceHealth{} without looking at any process.
  virtual ServiceHealth probe();
  /// Waits until the service can be used. Default: nothing, success.
  virtual void wait_ready();
  /// Stops the service; also called on a service that is already stopped. Throws on failure.
  virtual void stop() = 0;
  /// stop(), then spawn(); a failed stop is thrown and nothing is spawned.
  virtual void restart();
};

class ServiceSupervisor {
 public:
  /// Appends `service` to the list (duplicates are kept and stopped once per entry).
  void register_service(std::shared_ptr<ManagedService> service);

  /// Stops every service registered when the call begins, in registration order, one at a
  /// time. A failure is written to standard error as one line, "orvex-desktop: managed service
  /// '{name}' failed to stop on exit: {error and its causes joined by ": "}", and the next
  /// service is still stopped. Never throws. Blocks until the last stop has returned, so it
  /// must run on a thread that may block (the exit path's own), never on a pool worker that
  /// other work waits for.
  void drain_all() const noexcept;

  /// The registered services, in order.
  std::vector<std::shared_ptr<ManagedService>> services() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ManagedService>> services_;
};

}  // namespace orvex::runtime
