// orvex-session-mcp: the agent sets its own conversation's title, mascot emotion and summary.
// The values are forwarded as given; the route decides what it accepts.
#include "core/error.h"
#include "core/json_members.h"
#include "core/text.h"
#include "tools/desktop_request.h"
#include "tools/schema.h"
#include "tools/servers.h"

namespace orvex::tools {

namespace {

using nlohmann::json;

json session_tools() {
  using namespace schema;
  // json::array is spelled out so that a list of one descriptor stays an array. The description's
  // literal is split after \xa4 because a hex escape takes in every hex digit that follows, and
  // would swallow the 7. No field is listed as required, so present() itself checks that at least
  // one is given.
  return json{{"tools", json::array({tool(
                            "session_present",
                            "Set this conversation's title, mascot emotion, and a \xe2\x89\xa4" "7-word summary. Load the "
                            "use-orvex-session skill. Title is a manual CoreRuntime rename, not a second identity store. "
                            "Omit fields you are not changing.",
                            input({{"title", described(string(), "Manual session title. Replaces the current title and "
                                                                 "blocks later automatic naming.")},
                                   {"emotion", described(one_of("string", {"idle", "thinking", "working", "success"}),
                                                         "Mascot overlay used when the host is not running a turn.")},
                                   {"summary", described(string(), "At most seven whitespace-separated words. "
                                                                   "Rejected if longer; never truncated.")}}))})}};
}

json present(const std::string& name, const json& arguments) {
  // The stdio loop's argument check passes over names missing from the list, so an unlisted tool
  // gets as far as this and is refused here.
  if (name != "session_present") throw Error("unknown tool " + name);
  std::optional<std::string> session = agent_session_id();
  if (!session) throw Error("ORVEX_SESSION_ID is required");
  json body{{"sessionId", std::string(trim(*session))}};
  bool any = false;
  for (const char* key : {"title", "emotion", "summary"}) {
    // Only fields that were given enter the body, so an omitted title is not sent at all.
    if (const json* value = orvex::json::member(arguments, key)) {
      body[key] = *value;
      any = true;
    }
  }
  // Reached with {} as well as with arguments that are not an object, which the schema check
  // leaves to the tool.
  if (!any) throw Error("session_present requires title, emotion, or summary");
  return desktop_request(session_profile(), "POST", "/v1/sessions/present", std::move(body));
}

}  // namespace

ToolServer session_server() {
  return ToolServer{"orvex-session-mcp", "0.4.0", session_tools, present};
}

}  // namespace orvex::tools
