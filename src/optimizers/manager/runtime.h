// The pieces of the local optimizer runtime that OptimizerManager's start, stop and uninstall are
// built from: the API key store, the service's heartbeat file, the authenticating proxy's request
// handler and its detail rules, the capability handshake's files (capabilities.json, env.sh), the
// termination of process groups and children, and the approval gate of the life-cycle commands.
// env.sh quotes its values so that a sourced key is only ever text.
//
// Free functions over their arguments; the proxy handler keeps only read-only copies and may be
// called from many connection threads at once. Nothing here takes a manager lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_client.h"
#include "core/process.h"
#include "ipc/json_server.h"
#include "ipc/loopback_server.h"
#include "optimizers/manager/version_files.h"

namespace orvex::approvals {
class ApprovalBroker;
}
namespace orvex::session {
class PageEmitter;
}

namespace orvex::optimizers::manager {

inline constexpr std::string_view kHeartbeatSchema = "orvex.gepa_service.whoami.v1";
/// The proxy's limit for each upstream request.
/// The proxy's answer (502, as {"error": ...}) to an event page the runtime sent that is not
/// JSON: a malformed page, not a runtime that did not answer.
inline constexpr std::string_view kInvalidEventPage = "optimizer event endpoint returned invalid JSON";
inline constexpr std::chrono::milliseconds kUpstreamTimeout{1200};
/// Upstream texts in replies and details keep at most this many characters.
inline constexpr std::size_t kDetailLimit = 320;

/// The key in {home}/api_key (trimmed) when it holds one; else ORVEX_OPTIMIZER_API_KEY when set
/// and not blank, stored there; else "orvex-opt-" and 48 new hex digits, stored there. A key
/// holding a control character or a character outside ASCII is refused ("the optimizer runtime's
/// API key in {origin} holds ...") and not stored.
std::string ensure_api_key(const std::filesystem::path& home);

/// The auth proxy's port: ORVEX_OPTIMIZER_PORT trimmed (an optional "+"; 0..65535), else 0.
std::uint16_t proxy_port();

/// {gepa_home}/services/{sha256 hex of the database path's text}.json
std::filesystem::path optimizer_service_heartbeat_path(const std::filesystem::path& gepa_home,
                                                       const std::filesystem::path& database);

/// The upstream URL a heartbeat describes (service_url without trailing "/"); none while the file
/// is missing or describes another process, database or version. Throws when it is unreadable,
/// not JSON, lacks service_url, or names anything but a plain loopback http address with a port.
std::optional<std::string> read_optimizer_service_address(const std::filesystem::path& heartbeat,
                                                          const std::filesystem::path& database, pid_t pid,
                                                          const std::string& version);

/// Trimmed, every key the application holds (the one redaction of child output: the environment's
/// ORVEX_OPTIMIZER_API_KEY, the backend's keys from its env file, ...) and `runtime_key`, each of
/// 8 bytes or more, replaced by "[redacted]", then at most 320 characters and "… (truncated)".
std::string truncate_detail(std::string_view text, std::string_view runtime_key = {});
/// "upstream {code} {reason}" and, when the body is not blank, ": " and its truncated text.
std::string upstream_failure_detail(const http::Response& response, std::string_view runtime_key = {});
/// The error's outermost message, cut at 2000 characters with "… (truncated)".
std::string diagnostic_error_message(const Error& error);

/// {"status": "ok", "version", "digest", "algorithmId", "algorithmVersion",
/// "recipeSchemaVersion"} of the started version.
nlohmann::json health_body(const OptimizerSidecarVersion& version);

/// What the proxy's handler captures from the start that made it.
struct ProxyConfig {
  std::string api_key;
  std::string upstream;  ///< http://127.0.0.1:{port}
  nlohmann::json health;
  http::Client client;
};
/// The proxy's request handler: bearer check, the three GET routes, upstream failures as JSON.
/// Each upstream request carries the runtime's key as its bearer token, so a runtime that checks
/// it answers nobody else on its own port. Its own refusals read {"error": text}; an event route
/// failure whose body is JSON is that body unchanged (bounded and redacted text instead when it
/// carries the key).
ipc::JsonHttpResponse route_sidecar(const ProxyConfig& config, const ipc::JsonHttpRequest& request);
/// True when `authorization` is "Bearer " and, blanks around it trimmed, exactly `key`
/// (compared in constant time).
bool sidecar_bearer_matches(const std::optional<std::string>& authorization, std::string_view key);
/// Serves route_sidecar on `listener` as the tool loopback server serves its routes: a request
/// without the key is answered 401 {"error": "unauthorized"} from its head alone, before any of
/// its body is read, and only the listener's own Host without an Origin is served; so clients
/// without the key cannot hold connections that a client with it needs. An accept failure is
/// printed as "orvex-desktop: optimizer auth proxy stopped: {chain}".
std::unique_ptr<ipc::LoopbackServer> serve_sidecar_proxy(ipc::LoopbackListener listener, ProxyConfig config);

/// The capability object checked and stamped with "digest": "sha256:" + SHA-256 of its compact
/// sorted JSON without digest. Throws the handshake's texts.
nlohmann::json check_capabilities(nlohmann::json capabilities);

/// Writes env.sh (eight lines, mode 0600) into `home`, creating it.
void write_env_sh(const std::filesystem::path& home, const std::string& api_key, const std::string& base_url,
                  const std::string& version, const std::string& runtime_epoch);
/// Remove env.sh / capabilities.json; every error is ignored.
void clear_env_sh(const std::filesystem::path& home);
void clear_stored_capabilities(const std::filesystem::path& home);

/// Ends the child's group as above when it still has a pid, kills the child itself when it still
/// runs, and reaps it. Never throws.
void terminate_child(Child& child, std::chrono::milliseconds pause = std::chrono::milliseconds(500));

/// Asks the approval broker for a host approval of kind sidecar_lifecycle ("optimizers",
/// `operation`) and waits for the decision; the broker's refusal or failure is thrown.
void authorize_sidecar(session::PageEmitter& page, approvals::ApprovalBroker& broker, const std::string& operation);

/// "optimizer event producer has not indexed run `{run_id}`", recognised by this marker.
struct OptimizerEventRunNotFound {
  std::string run_id;
};
Error optimizer_event_run_not_found(std::string run_id);

}  // namespace orvex::optimizers::manager
