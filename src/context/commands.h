// The page's agent context commands: the context snapshot, the workspace's AGENTS.md, skill and
// tool-group switches, the built-in skill list and the four cookbook commands. None journals an
// event; each answers with the state it leaves. The application calls register_commands once
// while it builds the command table.
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::context {

/// Adds skills_list, context_snapshot, context_workspace_agents_update, context_skill_update,
/// context_mcp_group_update, context_cookbooks_install, context_cookbooks_cancel,
/// context_cookbooks_set_enabled and context_cookbooks_uninstall, and the types they reach.
void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::context
