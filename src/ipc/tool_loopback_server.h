// The tool loopback server: orvex-desktop's door for its tool servers. At every start it mints
// a bearer token, binds a port on 127.0.0.1 chosen by the system, writes the address and the
// token to the connection file visuals-ipc.json in the data root, and only then serves, so a
// tool server that finds the new file always finds a server behind it. Requests go through a
// RouteTable (route_table.h).
//
// The connection file holds a secret: it is created with mode 0600 and replaced atomically, so
// it never exists with wider permissions and a reader never sees it half written. It is
// rewritten at every start and never deleted.
//
// Requests refused before routing (no valid token, another Host or an Origin, malformed) are
// not journaled one by one but counted in a RefusalReport (refusal_report.h).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ipc/json_server.h"
#include "ipc/loopback_server.h"
#include "ipc/refusal_report.h"
#include "ipc/route_table.h"

namespace orvex::ipc {

/// The connection file's name in the data root.
inline constexpr std::string_view kConnectionFileName = "visuals-ipc.json";

/// The record of the connection file.
struct ToolConnection {
  /// "http://127.0.0.1:{port}".
  std::string url;
  /// The bearer token.
  std::string token;
  /// The connection file's own path, as text.
  std::string path;

  /// {"url", "token", "path"} in that order.
  nlohmann::ordered_json to_json() const;
  bool operator==(const ToolConnection&) const = default;
};

/// A new bearer token: "gkiyy_fen_" followed by a random UUID v4 (46 characters).
std::string mint_token();

/// The running tool loopback server. It serves until it is destroyed or accepting fails.
class ToolLoopbackServer {
 public:
  ToolLoopbackServer(ToolConnection connection, std::shared_ptr<RefusalReport> refusals,
                     std::unique_ptr<LoopbackServer> server)
      : connection_(std::move(connection)), refusals_(std::move(refusals)), server_(std::move(server)) {}

  /// What the connection file holds.
  const ToolConnection& connection() const { return connection_; }
  LoopbackServer& server() { return *server_; }
  /// The tally of refused requests.
  RefusalReport& refusals() { return *refusals_; }

 private:
  ToolConnection connection_;
  std::shared_ptr<RefusalReport> refusals_;
  std::unique_ptr<LoopbackServer> server_;  // last: stops before the tally goes
};

/// Starts the tool loopback server: mints the token, binds 127.0.0.1:0 (failure: "bind visuals
/// IPC" over the system's message), creates the data root, writes the connection file there
/// (pretty JSON, mode 0600, replaced atomically) and serves every request with
/// routes->route_request. Refused requests are counted and reported to context.diagnostics once
/// per `refusal_interval`. When accepting fails later, "orvex-desktop: visuals IPC stopped:
/// {chain}" is printed on standard error and the server stays stopped. Throws Error when any
/// step fails; nothing serves then (a previous connection file is left as it was).
std::shared_ptr<ToolLoopbackServer> spawn_tool_loopback_server(const std::filesystem::path& data_root,
                                                               RouteContext context,
                                                               std::shared_ptr<const RouteTable> routes,
                                                               ServerOptions options = {},
                                                               std::chrono::milliseconds refusal_interval = kRefusalInterval);

}  // namespace orvex::ipc
