#include "app/commands.h"

#include "core/worker_pool.h"
#include "runtime/commands.h"

namespace orvex::app {

std::shared_ptr<const contract::Dispatcher> make_dispatcher(std::shared_ptr<contract::SharedObjects> shared,
                                                            std::shared_ptr<contract::AppHandle> app, WorkerPool& pool) {
  contract::CommandRegistry registry;
  runtime::register_all_commands(registry);
  return std::make_shared<const contract::Dispatcher>(
      std::move(registry), contract::Dispatcher::Environment{
                               .shared = std::move(shared),
                               .app = std::move(app),
                               .spawn = contract::submit_to(pool),
                           });
}

namespace {

// Hands the dispatcher's JSON text to the shell's responder as it is, so the page sees the
// answer exactly as the command wrote it (an AppError's keys in their order, the kit's numbers).
contract::Responder shell_answer(shell::Responder responder) {
  return contract::Responder([responder = std::move(responder)](bool ok, std::string body) {
    if (ok) {
      responder.resolve_json_text(std::move(body));
    } else {
      responder.reject_json_text(std::move(body));
    }
  });
}

}  // namespace

shell::CommandHandler command_handler(std::shared_ptr<const contract::Dispatcher> dispatcher) {
  return [dispatcher = std::move(dispatcher)](shell::PageCall call) {
    // Looked up first: an unknown name must reach the shell unanswered.
    if (dispatcher->registry().find(call.command) == nullptr) return false;
    contract::CommandCall command{std::move(call.command), std::move(call.args),
                                  shell_answer(std::move(call.responder))};
    return dispatcher->dispatch(command);
  };
}

}  // namespace orvex::app
