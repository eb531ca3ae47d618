#include "optimizers/manager/runtime.h"

#include <signal.h>

#include <cstdlib>
#include <thread>

#include "approvals/broker.h"
#include "core/digest.h"
#include "core/error.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/report.h"
#include "core/text.h"
#include "core/url.h"
#include "instance/environment.h"
#include "optimizers/runs/child_output.h"
#include "optimizers/runs/models.h"

namespace orvex::optimizers::manager {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Both files lie in the runtime's home, where the runtime child writes: the key file holds one
// line, the heartbeat a few members.
constexpr std::uint64_t kMaxApiKeyFileBytes = 64 << 10;
constexpr std::uint64_t kMaxHeartbeatBytes = 64 << 10;

// A key goes into an HTTP header and a line of env.sh: one with a control character left after
// trimming could end either early, and one outside ASCII is not read back as it was sent (a header
// is Latin-1 to the runtime), so the runtime would refuse every request and the start would wait in
// vain. Both are refused before anything is written or started.
std::string usable_key(std::string_view key, std::string_view origin) {
  std::string trimmed(trim(key));
  for (char c : trimmed) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      throw Error("the optimizer runtime's API key in " + std::string(origin) + " holds a control character");
    }
    if (byte > 0x7f) {
      throw Error("the optimizer runtime's API key in " + std::string(origin) +
                  " holds a character outside ASCII; use printable ASCII only");
    }
  }
  return trimmed;
}

}  // namespace

std::string ensure_api_key(const fs::path& home) {
  const fs::path file = home / "api_key";
  std::optional<std::string> stored;
  try {
    stored = read_outside_file_if_exists(file, kMaxApiKeyFileBytes);
  } catch (...) {
    // An unreadable file counts as missing.
  }
  if (stored && is_valid_utf8(*stored) && !is_blank(*stored)) return usable_key(*stored, file.string());
  // The key is trimmed once, here: the file, the service, the proxy and env.sh all get the same.
  if (std::optional<std::string> given = instance::env_raw("ORVEX_OPTIMIZER_API_KEY"); given && !is_blank(*given)) {
    std::string key = usable_key(*given, "ORVEX_OPTIMIZER_API_KEY");
    write_secret(file, key, true);
    return key;
  }
  std::string key = "orvex-opt-" + random_hex(24);
  write_secret(file, key, true);
  return key;
}

std::uint16_t proxy_port() {
  const char* given = std::getenv("ORVEX_OPTIMIZER_PORT");
  if (!given) return 0;
  std::string_view text = trim(given);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return 0;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value > 65535 ? 0 : static_cast<std::uint16_t>(value);
}

fs::path optimizer_service_heartbeat_path(const fs::path& gepa_home, const fs::path& database) {
  return gepa_home / "services" / (sha256_hex(utf8_lossy(database.string())) + ".json");
}

std::optional<std::string> read_optimizer_service_address(const fs::path& heartbeat, const fs::path& database,
                                                          pid_t pid, const std::string& version) {
  std::optional<std::string> text =
      with_context("read optimizer service discovery heartbeat", [&] { return read_outside_file_if_exists(heartbeat, kMaxHeartbeatBytes); });
  if (!text) return std::nullopt;
  Json doc = with_context("parse optimizer service discovery heartbeat", [&] { return json::parse_value(*text); });
  if (!doc.is_object()) throw Error("parse optimizer service discovery heartbeat");
  auto text_member = [&](const char* key) -> std::optional<std::string> {
    auto found = doc.find(key);
    if (found == doc.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  if (text_member("schema") != std::string(kHeartbeatSchema)) return std::nullopt;
  auto found_pid = doc.find("pid");
  if (found_pid == doc.end() || !found_pid->is_number_unsigned() ||
      found_pid->get<std::uint64_t>() != static_cast<std::uint64_t>(pid)) {
    return std::nullopt;
  }
  if (text_member("db_path") != utf8_lossy(database.string())) return std::nullopt;
  if (text_member("version") != version) return std::nullopt;
  std::optional<std::string> service_url = text_member("service_url");
  if (!service_url) throw Error("optimizer service heartbeat omitted service_url");
  Url url = with_context("optimizer service heartbeat contained an invalid service_url",
                         [&] { return Url::parse(*service_url); });
  const bool loopback_host = url.host() == "127.0.0.1" || url.host() == "[::1]";
  if (!loopback_host || url.scheme() != "http" || !url.port() || url.path() != "/" || url.query() ||
      url.fragment() || !url.username().empty() || url.password()) {
    throw Error("optimizer service heartbeat advertised a non-loopback HTTP address");
  }
  std::string address = *service_url;
  while (address.ends_with('/')) address.pop_back();
  return address;
}

namespace {

std::string cut_scalars(std::string text, std::size_t limit) {
  if (scalar_count(text) <= limit) return text;
  return std::string(take_scalars(text, limit)) + "\u2026 (truncated)";
}

}  // namespace

std::string truncate_detail(std::string_view text, std::string_view runtime_key) {
  // The one redaction of what a child printed (the environment's runtime key among every key the
  // application holds, the backend's from its env file included), with the runtime's own key
  // beside them; redacted before the cut, so no part of a key survives at it.
  const ChildRedaction redaction = ChildRedaction::with({std::string(runtime_key)});
  return cut_scalars(redaction.text(std::string(trim(text))), kDetailLimit);
}

std::string upstream_failure_detail(const http::Response& response, std::string_view runtime_key) {
  std::string head = "upstream " + response.status_text();
  if (is_blank(response.body)) return head;
  return head + ": " + truncate_detail(utf8_lossy(response.body), runtime_key);
}

std::string diagnostic_error_message(const Error& error) { return cut_scalars(error.message(), 2000); }

Json health_body(const OptimizerSidecarVersion& version) {
  return Json{{"status", "ok"},
              {"version", version.version},
              {"digest", version.digest},
              {"algorithmId", version.algorithm_id},
              {"algorithmVersion", version.algorithm_version},
              {"recipeSchemaVersion", version.recipe_schema_version}};
}

// --- the proxy --------------------------------------------------------------------------------

namespace {

using ipc::JsonHttpResponse;

JsonHttpResponse reply(int status, Json body) {
  JsonHttpResponse response;
  response.status = status;
  response.body = nlohmann::ordered_json::parse(json::dump_compact(body));
  return response;
}

std::optional<http::Response> upstream_get(const ProxyConfig& config, const std::string& path) {
  try {
    return config.client.send(
        http::Request::get(config.upstream + path).bearer(config.api_key).timeout(kUpstreamTimeout));
  } catch (...) {
    return std::nullopt;
  }
}

// Forwarded run ids are plain: a path that could reach another upstream route is refused.
bool forwardable_run_path(std::string_view route) {
  constexpr std::string_view prefix = "/runs/", suffix = "/optimizer-events";
  if (route.size() <= prefix.size() + suffix.size()) return false;
  std::string_view id = route.substr(prefix.size(), route.size() - prefix.size() - suffix.size());
  try {
    validate_optimizer_run_id(id);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool sidecar_bearer_matches(const std::optional<std::string>& authorization, std::string_view key) {
  if (!authorization || authorization->size() < 7 || !authorization->starts_with("Bearer ")) return false;
  return constant_time_equal(trim(std::string_view(*authorization).substr(7)), key);
}

JsonHttpResponse route_sidecar(const ProxyConfig& config, const ipc::JsonHttpRequest& request) {
  if (!sidecar_bearer_matches(request.authorization, config.api_key)) {
    return JsonHttpResponse::error(401, "unauthorized");
  }
  const std::string_view route = std::string_view(request.path).substr(0, request.path.find('?'));
  if (request.method != "GET") return JsonHttpResponse::error(404, "not found");

  if (route == "/v1/optimizer/capabilities") {
    std::optional<http::Response> answer = upstream_get(config, "/v1/optimizer/capabilities");
    if (!answer) return JsonHttpResponse::error(502, "optimizer capability endpoint is unavailable");
    if (answer->ok()) {
      std::optional<Json> body = json::try_parse_value(answer->body);
      if (!body) return JsonHttpResponse::error(502, "optimizer service returned invalid capabilities");
      return reply(200, std::move(*body));
    }
    const std::string detail = upstream_failure_detail(*answer, config.api_key);
    if (answer->status == 404) return JsonHttpResponse::error(404, "optimizer_capability_route_missing: " + detail);
    return JsonHttpResponse::error(answer->status, "optimizer capability endpoint failed: " + detail);
  }

  if (route == "/health") {
    std::optional<http::Response> answer = upstream_get(config, "/health");
    if (!answer) return JsonHttpResponse::error(502, "optimizer service is unavailable");
    if (!answer->ok()) return JsonHttpResponse::error(502, "optimizer service health check failed");
    std::optional<Json> body = json::try_parse_value(answer->body);
    if (!body) return JsonHttpResponse::error(502, "optimizer service returned invalid health data");
    if (!body->is_object() || body->value("status", Json()) != "ok") {
      return JsonHttpResponse::error(502, "optimizer service is not ready");
    }
    Json health = config.health;
    if (health.is_object()) {
      health["service"] = std::move(*body);
      health["processOwned"] = true;
    }
    return reply(200, std::move(health));
  }

  if (route.starts_with("/runs/") && route.ends_with("/optimizer-events") && forwardable_run_path(route)) {
    std::optional<http::Response> answer = upstream_get(config, request.path);
    if (!answer) return JsonHttpResponse::error(502, "optimizer event endpoint is unavailable");
    std::optional<Json> body = json::try_parse_value(answer->body);
    if (body && answer->ok()) return reply(200, std::move(*body));
    if (body) {
      // The runtime's own error body goes through as it is, so its error code (a route the
      // runtime lacks, a run it has not indexed) reaches the poll; one that would reveal the
      // key is bounded and redacted like a text body.
      const std::string text = json::dump_compact(*body);
      if (config.api_key.empty() || text.find(config.api_key) == std::string::npos) {
        return reply(answer->status, std::move(*body));
      }
      return JsonHttpResponse::error(answer->status, truncate_detail(text, config.api_key));
    }
    if (!answer->ok()) {
      return JsonHttpResponse::error(answer->status, truncate_detail(utf8_lossy(answer->body), config.api_key));
    }
    return JsonHttpResponse::error(502, std::string(kInvalidEventPage));
  }
  return JsonHttpResponse::error(404, "not found");
}

std::unique_ptr<ipc::LoopbackServer> serve_sidecar_proxy(ipc::LoopbackListener listener, ProxyConfig config) {
  ipc::ServerOptions options;
  options.on_accept_failure = [](const Error& error) {
    write_stderr_line("orvex-desktop: optimizer auth proxy stopped: " + error.chain());
  };
  const std::string address = listener.address();
  const std::string key = config.api_key;
  options = ipc::guard_for_own_clients(
      std::move(options), address,
      [key](const ipc::HttpRequest& head) {
        return sidecar_bearer_matches(ipc::json_request_head(head).authorization, key);
      },
      ipc::json_response(401, JsonHttpResponse::error(401, "unauthorized").body));
  return ipc::serve_json(
      std::move(listener),
      [config = std::move(config)](ipc::JsonHttpRequest request) { return route_sidecar(config, request); },
      std::move(options));
}

// --- capabilities and env.sh ------------------------------------------------------------------

Json check_capabilities(Json capabilities) {
  if (!capabilities.is_object()) throw Error("optimizer capability handshake was not an object");
  auto algorithms = capabilities.find("algorithms");
  bool algorithms_ok = algorithms != capabilities.end() && algorithms->is_array() && !algorithms->empty();
  if (algorithms_ok) {
    for (const Json& item : *algorithms) algorithms_ok = algorithms_ok && item.is_string();
  }
  if (!algorithms_ok) throw Error("optimizer capability handshake omitted algorithms");
  for (const char* member : {"replay", "cancellation"}) {
    auto found = capabilities.find(member);
    if (found == capabilities.end() || !found->is_boolean()) {
      throw Error(std::string("optimizer capability handshake omitted ") + member);
    }
  }
  capabilities.erase("digest");
  capabilities["digest"] = std::string(kSha256Prefix) + sha256_hex(json::canonical(capabilities, false));
  return capabilities;
}

void write_env_sh(const fs::path& home, const std::string& api_key, const std::string& base_url,
                  const std::string& version, const std::string& runtime_epoch) {
  create_private_folders(home);
  std::string text =
      "# Written after a successful capability handshake. Removed on stop.\n"
      "# A copy of this file is not evidence that the service is running.\n";
  // Inside double quotes the shell still acts on "$", "`" and a backslash, and ends at '"': each is
  // escaped, so a value is only ever text where env.sh is sourced.
  auto line = [&](const char* name, const std::string& value) {
    text += "export " + std::string(name) + "=\"";
    for (char c : value) {
      if (c == '"' || c == '$' || c == '`' || c == '\\') text += '\\';
      text += c;
    }
    text += "\"\n";
  };
  line("ORVEX_OPTIMIZER_HOST", "127.0.0.1");
  line("ORVEX_OPTIMIZER_BASE_URL", base_url);
  line("ORVEX_OPTIMIZER_API_KEY", api_key);
  line("ORVEX_OPTIMIZER_VERSION", version);
  line("ORVEX_OPTIMIZER_RUNTIME_EPOCH", runtime_epoch);
  line("ORVEX_OPTIMIZER_WRITTEN_AT", time::now_rfc3339());
  write_secret(home / "env.sh", text, false);
}

void clear_env_sh(const fs::path& home) {
  std::error_code ignored;
  fs::remove(home / "env.sh", ignored);
}

void clear_stored_capabilities(const fs::path& home) {
  std::error_code ignored;
  fs::remove(home / "capabilities.json", ignored);
}

// --- ending processes -------------------------------------------------------------------------

void terminate_child(Child& child, std::chrono::milliseconds pause) {
  if (!child.valid()) return;
  try {
    // The whole group, also when the leader has already exited: what it started may still run.
    child.terminate(pause);
  } catch (...) {
    // Best effort: a child that cannot be signalled or waited for is left to the reaper.
  }
}

// --- approvals and errors ---------------------------------------------------------------------

void authorize_sidecar(session::PageEmitter& page, approvals::ApprovalBroker& broker, const std::string& operation) {
  broker.authorize_host(page, approvals::ApprovalKind(approvals::SidecarLifecycle{"optimizers", operation}),
                        std::nullopt);
}

Error optimizer_event_run_not_found(std::string run_id) {
  std::string message = "optimizer event producer has not indexed run `" + run_id + "`";
  return Error::typed(OptimizerEventRunNotFound{std::move(run_id)}, std::move(message));
}

}  // namespace orvex::optimizers::manager
