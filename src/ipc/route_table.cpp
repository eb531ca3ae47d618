/*
 * Answers one tool request from token check to reply. route_request builds the input, picks a
 * family with route_family and offers the call to that family's handlers in the order they were
 * added until one returns a value. What is thrown on the way becomes a reply through
 * failure_reply, and the finished reply, good or bad, goes to record_request when there is a
 * diagnostics service. The two vectors are read without a lock, so additions must be finished
 * before requests run.
 */
#include "ipc/route_table.h"

#include <charconv>
#include <chrono>

#include "core/app_error.h"
#include "core/digest.h"
#include "core/json.h"
#include "core/text.h"
#include "ipc/request_diagnostics.h"

namespace orvex::ipc {

namespace {

// The text a family answers a request with that none of its routes takes.
std::string unsupported_route(RouteFamily family, std::string_view method, std::string_view path) {
  std::string route = std::string(method) + " " + std::string(path);
  switch (family) {
    case RouteFamily::plugins: return "unsupported plugin IPC route " + route;
    case RouteFamily::optimizers: return "unsupported optimizer IPC route " + route;
    case RouteFamily::traces: return "unsupported trace IPC route " + route;
    case RouteFamily::diagnostics: return "unknown diagnostics route " + route;
    // The single routes that route_request matches itself fall to the main dispatcher's text
    // while their service is missing.
    case RouteFamily::review_observations:
    case RouteFamily::review_window:
    case RouteFamily::session_presentation:
    // Reports and containers were once served with the visual routes and keep their text.
    case RouteFamily::reports:
    case RouteFamily::containers:
    case RouteFamily::visuals: break;
  }
  return "unsupported visuals IPC route " + route;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" as a blank and %XX as its byte; any other "%" stays. Invalid UTF-8 becomes U+FFFD.
std::string decode_query_value(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    char c = text[index];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && index + 2 < text.size() && hex_digit(text[index + 1]) >= 0 &&
               hex_digit(text[index + 2]) >= 0) {
      // Each escape is consumed once, so "%2B" gives a literal "+" and not a blank.
      bytes += static_cast<char>(hex_digit(text[index + 1]) * 16 + hex_digit(text[index + 2]));
      index += 2;
    } else {
      bytes += c;
    }
  }
  return utf8_lossy(bytes);
}

// A decimal integer with an optional sign, within the signed 64-bit range.
std::optional<std::int64_t> decimal_integer(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "10x" stops at "x" and is refused, and 9223372036854775808 is
  // refused as out of range.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

RouteFamily route_family(std::string_view method, std::string_view route_path) {
  // The method is part of this match, so another method on the same path falls through the tests
  // below and ends in visuals.
  if (method == "GET" && route_path.starts_with("/v1/review-observations/")) return RouteFamily::review_observations;
  if (method == "POST" && route_path == "/v1/review-window/resize") return RouteFamily::review_window;
  if (route_path.starts_with("/v1/plugins")) return RouteFamily::plugins;
  if (method == "POST" && route_path == "/v1/sessions/present") return RouteFamily::session_presentation;
  if (route_path.starts_with("/v1/optimizers")) return RouteFamily::optimizers;
  if (route_path.starts_with("/v1/traces")) return RouteFamily::traces;
  if (route_path.starts_with("/v1/diagnostics")) return RouteFamily::diagnostics;
  // The prefixes end without a slash, so "/v1/reportsx" belongs here too; "/v1/report-seals" needs
  // its own test because "/v1/reports" does not cover it.
  if (route_path.starts_with("/v1/reports") || route_path.starts_with("/v1/report-seals") ||
      route_path.starts_with("/v1/report-visibility-requests")) {
    return RouteFamily::reports;
  }
  if (route_path.starts_with("/v1/containers")) return RouteFamily::containers;
  return RouteFamily::visuals;
}

bool bearer_matches(const std::optional<std::string>& authorization, std::string_view token) {
  if (!authorization || !authorization->starts_with("Bearer ")) return false;
  // One blank after the scheme; blanks after the token are allowed, blanks before it are not.
  std::string_view given = trim_end(std::string_view(*authorization).substr(7));
  // Comparing in constant time keeps the duration from telling how much of a guess was right.
  return constant_time_equal(given, token);
}

nlohmann::json query_json(std::optional<std::string_view> query) {
  nlohmann::json out = nlohmann::json::object();
  if (!query) return out;
  std::string_view rest = *query;
  while (!rest.empty()) {
    // For "a=1&&b=x=y" the pieces are "a=1", an empty one that is skipped, and "b=x=y", which
    // splits at its first "=" into "b" and "x=y".
    std::size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t equals = piece.find('=');
    std::string key(piece.substr(0, equals));
    std::string value = equals == std::string_view::npos ? std::string() : decode_query_value(piece.substr(equals + 1));
    std::optional<std::int64_t> number;
    // Decoding comes first, so "limit=%2B5" becomes the integer 5, while "limit=+5" becomes a
    // blank and "5", is no integer, and stays text.
    if (key == "limit" || key == "offset") number = decimal_integer(value);
    if (number) {
      out[key] = *number;
    } else {
      out[key] = std::move(value);
    }
  }
  return out;
}

RouteTable::RouteTable() {
  // Health is the first visuals handler, and it still needs the token because route_request checks
  // that before it runs a handler.
  add(RouteFamily::visuals, [](const RouteCall& call) -> std::optional<nlohmann::json> {
    if (call.method != "GET" || call.path != "/health") return std::nullopt;
    return nlohmann::json{{"ok", true}, {"service", "orvex-visuals-ipc"}};
  });
}

void RouteTable::add(RouteFamily family, RouteHandler handler) { handlers_.emplace_back(family, std::move(handler)); }

void RouteTable::add_failure_reply(FailureReply reply) { failure_replies_.push_back(std::move(reply)); }

JsonHttpResponse RouteTable::failure_reply(const Error& error) const {
  // Tested before the added replies, so none of them can give an unauthorized failure another
  // status.
  if (error_is<Unauthorized>(error)) return JsonHttpResponse::error(401, error.message());
  for (const FailureReply& reply : failure_replies_) {
    if (std::optional<JsonHttpResponse> answered = reply(error)) return std::move(*answered);
  }
  return JsonHttpResponse::error(400, error.message());
}

JsonHttpResponse RouteTable::route_request(const RouteContext& context, std::string_view token,
                                           const JsonHttpRequest& request) const {
  auto started = std::chrono::steady_clock::now();
  JsonHttpResponse reply;
  std::string operation;
  diagnostics::Correlation correlation;
  try {
    // Both are filled before the token check so that a 401 is recorded with its operation and ids
    // as well.
    operation = redacted_operation(request.path);
    correlation = correlation_from_ipc_body(request.body);
    if (!bearer_matches(request.authorization, token)) throw marker_error<Unauthorized>();

    std::size_t question = request.path.find('?');
    std::string_view route_path = std::string_view(request.path).substr(0, question);
    std::optional<std::string_view> query;
    if (question != std::string::npos) query = std::string_view(request.path).substr(question + 1);
    // A body that is not null hides the query entirely: {} with "?limit=5" gives an empty input.
    const nlohmann::json input = request.body.is_null() ? query_json(query) : request.body;

    RouteFamily family = route_family(request.method, route_path);
    // The call holds views and references into request and input, so a handler must not keep them
    // past its return.
    RouteCall call{context, request.method, route_path, input, request.client_gone};
    std::optional<nlohmann::json> value;
    // Every family takes GET and POST only.
    if (request.method == "GET" || request.method == "POST") {
      for (const auto& [owner, handler] : handlers_) {
        if (owner != family) continue;
        value = handler(call);
        // This tests the optional and not the JSON inside: a handler that returns JSON null has
        // answered, and the search ends.
        if (value) break;
      }
    }
    // Other methods skip the loop and arrive here too, so PUT gets the unsupported-route answer.
    if (!value) throw Error(unsupported_route(family, request.method, route_path));
    reply.status = 200;
    reply.body = json::to_document(*value);
  } catch (...) {
    // Building the error reply may itself throw, for instance in an added failure reply; the fixed
    // 500 covers that.
    try {
      reply = failure_reply(to_error(std::current_exception()));
    } catch (...) {
      reply = JsonHttpResponse::error(500, "internal error");
    }
  }
  if (context.diagnostics) {
    try {
      record_request(*context.diagnostics, operation, reply, correlation, std::chrono::steady_clock::now() - started);
    } catch (...) {
      // Recording never changes the reply.
    }
  }
  return reply;
}

}  // namespace orvex::ipc
