#include "codex/spawn.h"

#include "codex/provider.h"
#include "codex/provider_env.h"
#include "core/error.h"

namespace orvex::codex {

const std::vector<std::string>& app_server_arguments() {
  static const std::vector<std::string> arguments = {"app-server", "--listen", "stdio://"};
  return arguments;
}

std::shared_ptr<AppServer> spawn_server(std::shared_ptr<session::PageEmitter> page, const std::string& program,
                                        const std::filesystem::path& home, const CodexSessionStartRequest& request,
                                        EventPumpState state, const std::string& attachment_id,
                                        AppServerOptions options) {
  SpawnOptions spawn;
  spawn.cwd = request.workspace;
  spawn.env = agent_child_env(request, environment_names());
  spawn.set_env("CODEX_HOME", home.string());

  EventPumpTarget target;
  target.session_id = request.session_id;
  target.approval_policy = request.approval_policy.value_or(default_approval_policy());
  target.attachment_id = attachment_id;
  target.subscription = provider_class(request.provider_name) == ProviderClass::CodexOauth;
  target.home = home;
  // The key the agent is given (a provider key, a lease token or the subscription's credential).
  if (!request.api_key.empty()) target.keys.push_back(request.api_key);
  auto pump = std::make_shared<EventPump>(std::move(state), std::move(page), std::move(target));

  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), app_server_arguments().begin(), app_server_arguments().end());
  try {
    return launch_app_server(argv, std::move(spawn), std::move(pump), options);
  } catch (...) {
    throw to_error(std::current_exception()).context("spawn codex app-server");
  }
}

}  // namespace orvex::codex
