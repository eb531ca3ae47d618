/*
 * Brings up the HTTP server in one pass: mint a token, bind a port, publish both in the connection
 * file, then wrap the options and the router and begin serving. The same token goes to the file,
 * to the check on a request's head and to the handler, so the three agree. One RefusalReport is
 * shared by the refusal callback and the returned object.
 */
#include "ipc/tool_loopback_server.h"

#include "core/app_error.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/report.h"

namespace orvex::ipc {

nlohmann::ordered_json ToolConnection::to_json() const {
  nlohmann::ordered_json out;
  out["url"] = url;
  out["token"] = token;
  out["path"] = path;
  return out;
}

std::string mint_token() { return "gkiyy_fen_" + uuid_v4(); }

std::shared_ptr<ToolLoopbackServer> spawn_tool_loopback_server(const std::filesystem::path& data_root,
                                                               RouteContext context,
                                                               std::shared_ptr<const RouteTable> routes,
                                                               ServerOptions options,
                                                               std::chrono::milliseconds refusal_interval) {
  std::string token = mint_token();
  // The system picks the port, so the address is known only after this bind; the connection file
  // and the guard below both need it.
  LoopbackListener listener = with_context("bind visuals IPC", [] { return LoopbackListener::bind(0); });

  ToolConnection connection;
  connection.url = "http://" + listener.address();
  connection.token = token;
  std::filesystem::path file = data_root / kConnectionFileName;
  connection.path = file.string();

  std::error_code failed;
  std::filesystem::create_directories(data_root, failed);
  // An existing directory is no failure: create_directories leaves the error code clear then,
  // which is why the code is tested and not the returned bool.
  if (failed) throw Error("create " + data_root.string() + ": " + failed.message());
  write_file_atomic(file, json::dump_pretty(connection.to_json()), kSecretFileMode);

  if (!options.on_accept_failure) {
    options.on_accept_failure = [](const Error& error) { report("visuals IPC stopped: " + error.chain()); };
  }
  // A request without the token is answered from its head alone, so that nobody without the
  // token can make the server read; it is counted with the other refusals, never journaled alone.
  JsonHttpResponse unauthorized = routes->failure_reply(marker_error<Unauthorized>());
  options = guard_for_own_clients(
      std::move(options), listener.address(),
      [token](const HttpRequest& head) { return bearer_matches(json_request_head(head).authorization, token); },
      json_response(unauthorized.status, unauthorized.body));
  // Reads context.diagnostics, so it has to come before the handler's capture, which moves
  // context, routes and token away.
  auto refusals = std::make_shared<RefusalReport>(context.diagnostics, refusal_interval);
  options.on_refused = [refusals](Refusal why, int status, std::string_view target) {
    refusals->count(why, status, target);
  };
  auto handler = [context = std::move(context), routes = std::move(routes),
                  token = std::move(token)](JsonHttpRequest request) {
    return routes->route_request(context, token, request);
  };
  return std::make_shared<ToolLoopbackServer>(std::move(connection), std::move(refusals),
                                              serve_json(std::move(listener), std::move(handler), std::move(options)));
}

}  // namespace orvex::ipc
