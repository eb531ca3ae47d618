// A core on a temporary data root with its real tool loopback server, and one conversation whose
// id the tool servers take from ORVEX_SESSION_ID: what the tool servers, started as the agent
// starts them, find the connection file of and call. For the tests of this folder.
#pragma once

#include <memory>
#include <string>

#include "contract/shared.h"
#include "data/container_hydration.h"
#include "ipc/tool_loopback_server.h"
#include "runtime/core_runtime.h"
#include "runtime/routes.h"
#include "runtime/shared_objects.h"
#include "session/session_service.h"
#include "support/roots.h"

namespace orvex::runtime {

struct ToolLoopbackCore {
  ToolLoopbackCore(const std::string& session, const std::string& title,
                   const std::function<void(test::ScopedEnv&)>& environment = nullptr) {
    roots.env().unset("ORVEX_DESKTOP_IPC_FILE");
    roots.env().unset("ORVEX_VISUALS_IPC_FILE");
    roots.env().set("ORVEX_SESSION_ID", session);
    if (environment) environment(roots.env());
    runtime = CoreRuntime::open(roots.root());
    shared = std::make_shared<contract::SharedObjects>();
    register_shared_objects(runtime, *shared);
    shared->put(std::make_shared<data::ContainerHydrator>());
    auto routes = std::make_shared<ipc::RouteTable>();
    register_all_routes(*routes);
    server = ipc::spawn_tool_loopback_server(roots.root(), ipc::RouteContext{shared, nullptr, runtime->diagnostics},
                                             routes);
    session::SessionCreate conversation;
    conversation.id = session;
    conversation.title = title;
    runtime->sessions.create_or_update(conversation);
  }

  test::TempRoots roots;
  std::shared_ptr<CoreRuntime> runtime;
  std::shared_ptr<contract::SharedObjects> shared;
  std::shared_ptr<ipc::ToolLoopbackServer> server;
};

}  // namespace orvex::runtime
