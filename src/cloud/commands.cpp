/*
 * Registers the billing command and then the research-agent commands in the table it is given.
 */
#include "cloud/commands.h"

#include "cloud/account_client.h"
#include "cloud/billing.h"
#include "cloud/vantel/commands.h"
#include "config/backend.h"
#include "contract/registry.h"

namespace orvex::cloud {

using namespace contract;

namespace {

constexpr std::string_view kModule = "orvex::cloud";

}  // namespace

void register_commands(CommandRegistry& registry) {
  registry.enumeration("BillingAction", kModule).word("upgrade").word("manage");

  // The handler's parameters follow the order of the params entries, so both lists must change
  // together.
  registry.add({.name = "account_open_billing", .mode = Mode::async, .result = "text"},
               params(shared<AccountCloudClient>("cloud"), app(),
                      arg<BillingAction>("action", billing_action_spec()), arg<std::optional<std::string>>("tier")),
               [](AccountCloudClient& client, AppHandle& app, BillingAction action, std::optional<std::string> tier) {
                 // The backend is resolved on each call, so the URL and key are those in force
                 // when the user clicks.
                 config::ResolvedBackend backend = config::resolve();
                 return open_billing(client, app, action, tier, backend.backend_url, backend.api_key);
               });

  vantel::register_commands(registry);
}

}  // namespace orvex::cloud
