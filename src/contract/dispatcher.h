// The one handler of the page's named-command calls. It recognises a command by its exact name,
// takes the shared objects the command needs, decodes the command's arguments, runs the
// operation and answers the page through the call's responder. Synchronous commands are answered
// before dispatch() returns, on the calling thread; asynchronous ones are moved whole into a task
// that decodes, runs and answers on a task thread of its own.
//
// The dispatcher keeps no state between calls and is safe to use from any thread. Tasks hold
// the table and the shared objects alive until they have answered.
#pragma once

#include <functional>
#include <memory>

#include "contract/app_handle.h"
#include "contract/call.h"
#include "contract/registry.h"
#include "contract/shared.h"
#include "core/worker_pool.h"

namespace orvex::contract {

/// Runs one task off the calling thread. May throw when no thread can take it (the pool is
/// saturated or shut down); the call is then rejected with "command `{name}` could not start:
/// {reason}".
using Spawn = std::function<void(std::function<void()> task)>;

/// Runs each task on a task thread of `pool` (WorkerPool::spawn_blocking): commands may wait as
/// long as they need without delaying one another. The pool must outlive the dispatcher and its
/// tasks.
Spawn submit_to(WorkerPool& pool);

class Dispatcher {
 public:
  struct Environment {
    std::shared_ptr<SharedObjects> shared;  ///< filled by start-up, possibly after calls begin
    std::shared_ptr<AppHandle> app;         ///< null where there is no window
    Spawn spawn;                            ///< runs asynchronous commands
  };

  /// Takes the finished table. Throws std::invalid_argument without shared objects or spawn.
  Dispatcher(CommandRegistry registry, Environment environment);

  /// Handles `call` when its name is a command: returns true and answers the call (now or later)
  /// through its responder; the call must not be used again. Returns false for any other name
  /// and leaves the call untouched and unanswered.
  bool dispatch(CommandCall& call) const;

  /// dispatch(), rejecting an unknown name with "Command {name} not found" as the window shell
  /// does.
  void handle(CommandCall call) const;

  const CommandRegistry& registry() const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

}  // namespace orvex::contract
