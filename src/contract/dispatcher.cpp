#include "contract/dispatcher.h"

#include <stdexcept>

#include "core/error.h"

namespace orvex::contract {

Spawn submit_to(WorkerPool& pool) {
  return [&pool](std::function<void()> task) { pool.spawn_blocking(std::move(task)); };
}

struct Dispatcher::State {
  CommandRegistry registry;
  Environment environment;

  void run(const CommandEntry& entry, const CommandCall& call) const {
    CallContext context{entry.name, call.arguments, call.responder, *environment.shared, environment.app.get()};
    entry.run(context);
  }
};

Dispatcher::Dispatcher(CommandRegistry registry, Environment environment) {
  if (!environment.shared) throw std::invalid_argument("the dispatcher needs the shared objects");
  if (!environment.spawn) throw std::invalid_argument("the dispatcher needs a way to run tasks");
  state_ = std::make_shared<const State>(State{std::move(registry), std::move(environment)});
}

bool Dispatcher::dispatch(CommandCall& call) const {
  const CommandEntry* entry = state_->registry.find(call.command);
  if (!entry) return false;
  if (entry->mode == Mode::sync) {
    state_->run(*entry, call);
    return true;
  }
  Responder responder = call.responder;
  auto task = [state = state_, entry, taken = std::make_shared<CommandCall>(std::move(call))] {
    state->run(*entry, *taken);
  };
  try {
    state_->environment.spawn(std::move(task));
  } catch (const std::exception& e) {
    responder.reject_text("command `" + entry->name + "` could not start: " + e.what());
  } catch (...) {
    responder.reject_text("command `" + entry->name + "` could not start");
  }
  return true;
}

void Dispatcher::handle(CommandCall call) const {
  if (!dispatch(call)) call.responder.reject_text(command_not_found(call.command));
}

const CommandRegistry& Dispatcher::registry() const { return state_->registry; }

}  // namespace orvex::contract
