// The page commands of hosted research-agent sessions: vantel_sessions_list,
// vantel_session_create, vantel_session_send, vantel_session_control and
// vantel_session_events_after, with the records they exchange. The rows take the shared
// VantelService.
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::cloud::vantel {

/// Adds the five rows and describes their records.
void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::cloud::vantel
