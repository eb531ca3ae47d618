/*
 * Fills the command registry by calling the registration function of each application area in
 * turn. An area takes part through two lines, its include and its call; an include without the
 * call still compiles, and that area's commands are then missing from the table.
 */
#include "runtime/commands.h"

#include "approvals/commands.h"
#include "artifacts/commands.h"
#include "cloud/commands.h"
#include "codex/commands.h"
#include "config/commands.h"
#include "context/commands.h"
#include "contract/registry.h"
#include "credentials/commands.h"
#include "data/commands.h"
#include "devure/commands.h"
#include "diagnostics/commands.h"
#include "instance/commands.h"
#include "migration/commands.h"
#include "optimizers/commands.h"
#include "optimizers/manager/commands.h"
#include "plugins/commands.h"
#include "pricing/commands.h"
#include "report_registry/commands.h"
#include "reports/commands.h"
#include "scope/commands.h"
#include "session/runtime_contracts_command.h"
#include "storage/commands.h"
#include "terminal/commands.h"
#include "usage/commands.h"
#include "visual_registry/commands.h"
#include "visuals/commands.h"
#include "whisper/commands.h"

namespace orvex::runtime {

// Nothing is caught or undone here: if an area throws, the areas before it have already added
// their rows and those after it are not reached.
void register_all_commands(contract::CommandRegistry& registry) {
  orvex::instance::register_commands(registry);
  orvex::config::register_commands(registry);
  orvex::context::register_commands(registry);
  orvex::storage::register_commands(registry);
  orvex::data::register_commands(registry);
  orvex::usage::register_commands(registry);
  orvex::pricing::register_commands(registry);
  orvex::terminal::register_commands(registry);
  // The session area's function has a name of its own, register_runtime_contracts, instead of the
  // usual register_commands.
  orvex::session::register_runtime_contracts(registry);
  orvex::scope::register_commands(registry);
  orvex::approvals::register_commands(registry);
  orvex::credentials::register_commands(registry);
  orvex::visuals::register_commands(registry);
  orvex::cloud::register_commands(registry);
  orvex::artifacts::register_commands(registry);
  orvex::reports::register_commands(registry);
  orvex::report_registry::register_commands(registry);
  orvex::devure::register_commands(registry);
  orvex::whisper::register_commands(registry);
  orvex::diagnostics::register_commands(registry);
  orvex::migration::register_commands(registry);
  orvex::visual_registry::register_commands(registry);
  orvex::optimizers::register_commands(registry);
  orvex::plugins::register_commands(registry);
  // The optimizer manager has its own header and its own call, apart from the optimizers call
  // above.
  orvex::optimizers::manager::register_commands(registry);
  orvex::codex::register_commands(registry);
}

}  // namespace orvex::runtime
