// The handler of the page's application commands. The command table is not built yet, so this
// handler knows no command: every call is answered "Command {name} not found" by the shell.
#pragma once

#include "shell/page_call.h"

namespace orvex::app {

shell::CommandHandler command_handler();

}  // namespace orvex::app
