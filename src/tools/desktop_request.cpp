/*
 * Sends one JSON request to the desktop application and turns the reply into a JSON value or an
 * Error whose text the agent reads. The profile functions hold the servers' settings as
 * function-local statics, and desktop_request takes one of them through a fixed order: find and
 * read the connection file, complete the body, build the head, run the exchange, judge the reply.
 * Replies under the plugins and containers rules go to their own judge functions; the others are
 * parsed whatever their status.
 */
#include "tools/desktop_request.h"

#include <algorithm>
#include <chrono>

#include "core/error.h"
#include "core/json.h"
#include "core/json_members.h"
#include "core/text.h"
#include "instance/environment.h"

namespace orvex::tools {

namespace {

RequestProfile make_profile(std::vector<const char*> variables, bool empty_object_default, bool add_session_ref,
                            ReplyRule reply) {
  RequestProfile profile;
  profile.variables = std::move(variables);
  profile.empty_object_default = empty_object_default;
  profile.add_session_ref = add_session_ref;
  profile.reply = reply;
  return profile;
}

const std::vector<const char*> kBothFiles = {kDesktopIpcFileVariable, kVisualsIpcFileVariable};

constexpr std::string_view kBlankLine = "\r\n\r\n";

std::string first_line(std::string_view reply) {
  std::string_view line = reply.substr(0, reply.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// The plugins server's own reading of a reply: its status line decides, its texts say which
// step failed.
nlohmann::json judge_plugins_reply(std::string_view reply) {
  std::size_t split = reply.find(kBlankLine);
  if (split == std::string_view::npos) {
    std::string_view trimmed = trim(reply);
    if (trimmed.empty()) throw Error("plugin IPC returned an empty HTTP response");
    throw Error("plugin IPC returned a malformed HTTP response: " + std::string(trimmed));
  }
  std::string_view head = reply.substr(0, split);
  std::string_view body = reply.substr(split + kBlankLine.size());
  // An empty head means the reply began with the blank line. The substitute text holds no " 2", so
  // such a reply takes the failure branch below.
  std::string status_line = head.empty() ? std::string("HTTP status unavailable") : first_line(head);
  std::string trimmed(trim(body));
  // A plain text search: "HTTP/1.1 204 No Content" holds " 2" and goes on to the parser, while
  // "HTTP/1.1 500 Internal Server Error" does not and throws.
  if (status_line.find(" 2") == std::string::npos) {
    if (trimmed.empty()) throw Error("plugin IPC returned " + status_line + " with an empty response body");
    throw Error("plugin IPC returned " + status_line + ": " + trimmed);
  }
  try {
    return json::parse_value(body);
  } catch (const Error& error) {
    throw Error("plugin IPC returned invalid JSON (" + status_line + "): " + error.message() + "; body: " + trimmed);
  }
}

nlohmann::json judge_containers_reply(std::string_view reply) {
  std::size_t split = reply.find(kBlankLine);
  if (split == std::string_view::npos) throw Error("empty IPC response");
  std::string_view body = reply.substr(split + kBlankLine.size());
  std::optional<std::uint16_t> status = reply_status(reply.substr(0, split));
  if (!status) throw Error("malformed IPC status line");
  const bool success = *status >= 200 && *status <= 299;
  nlohmann::json value;
  // Parsed before the status decides, because a failed request may carry JSON whose members shape
  // the failure text.
  if (std::optional<nlohmann::json> parsed = json::try_parse_value(body)) {
    value = std::move(*parsed);
  } else if (success) {
    json::parse_value(body);  // throws the reader's own text
  } else {
    // Plain text is wrapped so that the "error" branch below finds it: a 502 with the body "bad
    // gateway\n" fails with the text "bad gateway".
    value = nlohmann::json{{"error", std::string(trim(body))}};
  }
  if (success) return value;
  // Tested before "error", so an object holding both reaches the agent whole and its code is not
  // dropped.
  if (const nlohmann::json* code = json::member(value, "code"); code && code->is_string()) {
    throw Error(json::dump_compact(value));
  }
  if (const nlohmann::json* error = json::member(value, "error"); error && error->is_string()) {
    throw Error(error->get<std::string>());
  }
  throw Error("IPC status " + std::to_string(*status) + ": " + json::dump_compact(value));
}

// The plugins server names the step that failed.
std::string_view plugins_prefix(ExchangeStep step) {
  switch (step) {
    case ExchangeStep::connect:
      return "plugin IPC connect failed: ";
    case ExchangeStep::write:
      return "plugin IPC request failed: ";
    case ExchangeStep::read:
      break;
  }
  return "plugin IPC response failed: ";
}

}  // namespace

// Some routes answer only when their work is done: a prepared rollout's start waits for the
// container (two sendings of up to 900 s each), a paid optimizer start for the user's approval,
// a readiness wait for as long as the agent asks. Their servers wait up to an hour for the reply.
constexpr std::chrono::hours kLongRouteLimit{1};

// Built on the first call and shared afterwards. The limit is raised for io alone; connecting
// keeps its 10 s default, so an application that is not accepting connections still fails early.
const RequestProfile& optimizers_profile() {
  static const RequestProfile profile = [] {
    RequestProfile optimizers = make_profile(kBothFiles, false, false, ReplyRule::any_status);
    optimizers.limits.io = kLongRouteLimit;
    return optimizers;
  }();
  return profile;
}

const RequestProfile& containers_profile() {
  static const RequestProfile profile = [] {
    RequestProfile containers = make_profile(kBothFiles, false, false, ReplyRule::containers);
    containers.limits.io = kLongRouteLimit;
    return containers;
  }();
  return profile;
}

const RequestProfile& session_profile() {
  static const RequestProfile profile = make_profile(kBothFiles, false, false, ReplyRule::any_status);
  return profile;
}

// With both switches on, a request without a body still carries the session: it becomes {} first
// and then gets "sessionRef".
const RequestProfile& diagnostics_profile() {
  static const RequestProfile profile = make_profile({kDesktopIpcFileVariable}, true, true, ReplyRule::any_status);
  return profile;
}

const RequestProfile& plugins_profile() {
  static const RequestProfile profile = [] {
    RequestProfile plugins = make_profile(kBothFiles, false, true, ReplyRule::plugins);
    // Sets both waits to 75 s: longer than the default for connecting (10 s), shorter than the
    // default for io (120 s).
    plugins.limits.connect = std::chrono::seconds(75);
    plugins.limits.io = std::chrono::seconds(75);
    return plugins;
  }();
  return profile;
}

const RequestProfile& traces_profile() {
  static const RequestProfile profile = make_profile(kBothFiles, true, true, ReplyRule::any_status);
  return profile;
}

std::optional<std::string> agent_session_id() {
  std::optional<std::string> value = instance::env_text("ORVEX_SESSION_ID");
  if (!value || is_blank(*value)) return std::nullopt;
  return value;
}

// A value that is no object yields nothing, just as a fully allowed one does, so callers must test
// the type themselves. With "since" allowed, {"since", "zeta", "alpha"} reports "alpha".
std::optional<std::string> first_refused_key(const nlohmann::json& value, const std::vector<std::string_view>& allowed) {
  if (!value.is_object()) return std::nullopt;
  // nlohmann::json objects iterate in ascending byte order of their keys.
  for (const auto& [key, member] : value.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return key;
  }
  return std::nullopt;
}

nlohmann::json desktop_request(const RequestProfile& profile, std::string_view method, std::string_view path,
                           std::optional<nlohmann::json> body) {
  const bool plugins = profile.reply == ReplyRule::plugins;
  const std::filesystem::path file = locate_connection_file(profile.variables);
  const Connection connection = parse_connection(read_connection_text(file));

  // Must come before the session step, which skips an absent body. A body holding JSON null is not
  // absent and is sent as null.
  if (!body && profile.empty_object_default) body = nlohmann::json::object();
  if (profile.add_session_ref && body && body->is_object() && !body->contains("sessionRef") &&
      !body->contains("session_id")) {
    if (std::optional<std::string> session = agent_session_id()) (*body)["sessionRef"] = *session;
  }
  // Serialized before the head is built, because Content-Length needs the exact byte count.
  const std::string bytes = body_bytes(body);

  const SocketAddress address = url_socket_address(connection.url);
  const std::string head = request_head(method, path, address.text, connection.token, bytes.size());
  std::string reply;
  // Lives outside the try block so that the handler can read how far exchange got before it threw.
  ExchangeStep step = ExchangeStep::connect;
  try {
    reply = exchange(address, head, bytes, profile.limits, &step);
  } catch (const Error& error) {
    // Covers failures inside exchange, timeouts included: a read that runs out becomes "plugin IPC
    // response failed: read timed out after 75000 ms". Errors from finding or reading the
    // connection file are raised earlier and keep their own text.
    if (!plugins) throw;
    throw Error(std::string(plugins_prefix(step)) + error.message());
  }

  switch (profile.reply) {
    case ReplyRule::plugins:
      return judge_plugins_reply(reply);
    case ReplyRule::containers:
      return judge_containers_reply(reply);
    case ReplyRule::any_status:
      break;
  }
  // The view points into `reply`, which must stay alive and unchanged until the parse is done.
  std::optional<std::string_view> text = reply_body(reply);
  if (!text) throw Error("empty IPC response");
  return json::parse_value(*text);
}

}  // namespace orvex::tools
