#include "runtime/commands.h"

#include "data/commands.h"
#include "storage/commands.h"
#include "usage/commands.h"

namespace orvex::runtime {

void register_all_commands(contract::CommandRegistry& registry) {
  orvex::storage::register_commands(registry);
  orvex::data::register_commands(registry);
  orvex::usage::register_commands(registry);
}

}  // namespace orvex::runtime
