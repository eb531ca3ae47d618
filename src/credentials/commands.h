// What the credentials area adds to the command table: the six commands through which the page's
// model settings connect the coding agent to the user's ChatGPT subscription, show where that
// stands, renew it and take it away again. The logic is the sign-in manager's
// (oauth_manager.h); a command adds the browser, the refresh-then-status and the disconnect.
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::credentials {

void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::credentials
