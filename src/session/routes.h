// The session routes of the tool loopback server (routes.cpp): POST /v1/sessions/present, and
// the check that every route acting for a conversation makes first. One token serves the tool
// servers of every conversation, so a route checks the session it is given before it acts for
// it. Both find the session service among the shared objects.
#pragma once

#include <string>

#include "session/records.h"

namespace orvex::ipc {
class RouteTable;
struct RouteCall;
}  // namespace orvex::ipc

namespace orvex::session {

/// Adds the session presentation family: POST /v1/sessions/present.
void register_routes(ipc::RouteTable& routes);

/// The session named by `session_id`, which a route is asked to act for. Throws Error
/// "session `{id}` does not exist" when there is no such session, and "the session service is
/// not available" when none is shared.
SessionRecord require_session(const ipc::RouteCall& call, const std::string& session_id);

}  // namespace orvex::session
