#include "session/runtime_contracts_command.h"

#include "contract/registry.h"
#include "session/commands.h"
#include "session/runtime_contract.h"
#include "session/runtime_install_state.h"

namespace orvex::session {

using namespace contract;

void register_runtime_contracts(CommandRegistry& registry) {
  register_types(registry);
  registry.add({.name = "runtime_contracts", .mode = Mode::sync, .result = "[RuntimeContractView]"},
               params(shared<RuntimeInstallState>("state")), [](RuntimeInstallState& state) {
                 std::optional<std::string> installed;
                 try {
                   installed = state.installed_optimizer_version();
                 } catch (...) {
                   // An unreadable installation reads as nothing installed; the rows still answer.
                 }
                 return runtime_contract_views(state.dev_channel(), installed);
               });
}

}  // namespace orvex::session
