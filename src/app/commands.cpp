#include "app/commands.h"

namespace orvex::app {

shell::CommandHandler command_handler() {
  return [](shell::PageCall) { return false; };
}

}  // namespace orvex::app
