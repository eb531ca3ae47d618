// Starting the agent program for one conversation: `codex app-server --listen stdio://` in the
// conversation's workspace, with its agent home as CODEX_HOME and the provider key's variable
// (the application's own secrets removed from what it inherits), its standard streams piped to
// a new AppServer whose output readers feed a new EventPump. The agent start calls this once
// per new attachment, after the home is written and before the handshake; the pump is reading
// by the time the call returns.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "codex/event_pump.h"
#include "codex/proto.h"
#include "codex/transport.h"
#include "session/page_emitter.h"

namespace orvex::codex {

/// The arguments after the program: "app-server", "--listen", "stdio://".
const std::vector<std::string>& app_server_arguments();

/// Starts `program` for `request.session_id` with `home` as its CODEX_HOME and returns its
/// AppServer, the only owner of the child (released: the child is killed). The pump works for
/// `attachment_id` with the request's approval policy ("untrusted" when none) and the
/// subscription flag of its provider. Throws provider_child_env's error unchanged (nothing is
/// started then), and the operating system's failure under "spawn codex app-server".
std::shared_ptr<AppServer> spawn_server(std::shared_ptr<session::PageEmitter> page, const std::string& program,
                                        const std::filesystem::path& home, const CodexSessionStartRequest& request,
                                        EventPumpState state, const std::string& attachment_id,
                                        AppServerOptions options = {});

}  // namespace orvex::codex
