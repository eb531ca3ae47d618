// The page's application commands: the one command table of the runtime, dispatched by the
// contract's dispatcher, behind the window shell's CommandHandler. The shell calls the handler on
// its dispatcher thread, so synchronous commands run there and each asynchronous one moves on to
// a task thread of its own in the process pool (so a slow command delays only itself); none runs
// on the GTK main thread.
#pragma once

#include <memory>

#include "contract/app_handle.h"
#include "contract/dispatcher.h"
#include "contract/shared.h"
#include "core/worker_pool.h"
#include "shell/page_call.h"

namespace orvex::app {

/// The dispatcher over every area's commands (runtime::register_all_commands), taking shared
/// objects from `shared` (filled by start-up, possibly after calls begin), the window through
/// `app`, and running each asynchronous command on a task thread of `pool`.
std::shared_ptr<const contract::Dispatcher> make_dispatcher(std::shared_ptr<contract::SharedObjects> shared,
                                                            std::shared_ptr<contract::AppHandle> app,
                                                            WorkerPool& pool = process_pool());

/// The shell's handler: a name the dispatcher knows is handed over and answered through the
/// call's responder (the JSON text of the answer parsed for the shell); any other name returns
/// false untouched, and the shell answers "Command {name} not found".
shell::CommandHandler command_handler(std::shared_ptr<const contract::Dispatcher> dispatcher);

}  // namespace orvex::app
