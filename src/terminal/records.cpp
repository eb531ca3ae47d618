/*
 * Reads the creation request through a table of fields and writes terminals and events as JSON
 * objects. The JSON library finds the to_json overloads by argument type, which lets
 * TerminalSession::send build its payload straight from an event.
 */
#include "terminal/records.h"

#include "core/json.h"

namespace orvex::terminal {

const json::RecordSpec<TerminalCreateRequest>& create_request_spec() {
  using R = TerminalCreateRequest;
  // Built once, on the first call, even when threads race for it; the returned reference stays
  // valid until the program exits.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("TerminalCreateRequest")
                                              .field("workspaceId", &R::workspace_id)
                                              .field("workspaceRoot", &R::workspace_root)
                                              .field("cwd", &R::cwd)
                                              .field("cols", &R::cols)
                                              .field("rows", &R::rows);
  return spec;
}

void to_json(nlohmann::ordered_json& j, const TerminalInfo& info) {
  j = nlohmann::ordered_json::object();
  j["id"] = info.id;
  j["workspaceId"] = info.workspace_id;
  j["cwd"] = info.cwd;
  j["shell"] = info.shell;
  j["title"] = info.title;
  j["status"] = info.status;
  j["createdAt"] = info.created_at;
  j["exitCode"] = json::or_null(info.exit_code);
}

void to_json(nlohmann::ordered_json& j, const TerminalEvent& event) {
  j = nlohmann::ordered_json::object();
  j["terminalId"] = event.terminal_id;
  j["sequence"] = event.sequence;
  j["kind"] = event.kind;
  // An exit event, for example, has null for dataBase64 and message, and a number for exitCode if
  // the status was collected.
  j["dataBase64"] = json::or_null(event.data_base64);
  j["exitCode"] = json::or_null(event.exit_code);
  j["message"] = json::or_null(event.message);
}

}  // namespace orvex::terminal
