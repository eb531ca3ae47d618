#include "ipc/json_server.h"

#include <algorithm>

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"

namespace orvex::ipc {

namespace {

// The path and query of a request target; "/" when it has none.
std::string target_path(std::string_view target) {
  if (target.starts_with('/')) return std::string(target);
  std::size_t scheme = target.find("://");
  if (scheme != std::string_view::npos) {
    std::string_view rest = target.substr(scheme + 3);
    std::size_t start = rest.find_first_of("/?");
    if (start == std::string_view::npos) return "/";
    if (rest[start] == '?') return "/" + std::string(rest.substr(start));
    return std::string(rest.substr(start));
  }
  return "/";  // authority form ("host:port") or asterisk form
}

std::optional<std::string> bearer_header(const HttpHeaders& headers) {
  const std::string* value = find_header(headers, "authorization");
  if (value == nullptr) return std::nullopt;
  bool visible = std::all_of(value->begin(), value->end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
  if (!visible) return std::nullopt;
  return std::string(trim(*value));
}

bool is_control_value(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 32 && byte != '\t') || byte == 127;
  });
}

}  // namespace

JsonHttpResponse JsonHttpResponse::error(int status, std::string_view message) {
  JsonHttpResponse response;
  response.status = status;
  response.body = nlohmann::ordered_json{{"error", std::string(message)}};
  return response;
}

JsonHttpRequest json_request_head(const HttpRequest& request) {
  JsonHttpRequest out;
  out.method = request.method;
  out.path = target_path(request.target);
  out.authorization = bearer_header(request.headers);
  out.headers = request.headers;
  out.client_gone = request.client_gone;
  return out;
}

std::variant<JsonHttpRequest, HttpReply> parse_json_request(HttpRequest& request, std::size_t limit) {
  JsonHttpRequest out = json_request_head(request);

  auto refuse = [](int status, std::string_view message) {
    HttpReply reply = json_response(status, JsonHttpResponse::error(status, message).body);
    return reply;
  };
  std::string bytes;
  if (request.body != nullptr) {
    std::optional<std::uint64_t> declared = request.body->declared_length();
    if (declared && *declared > limit) return refuse(413, "request body exceeds limit");
    try {
      while (request.body->read(bytes, 65'536)) {
        if (bytes.size() > limit) return refuse(413, "request body exceeds limit");
      }
    } catch (const Error& error) {
      // A body the client framed wrongly is its fault; one that stopped arriving is not.
      if (body_failure_status(error) == 400) return refuse(400, "malformed request body");
      return refuse(502, "could not read request body");
    }
  }
  if (bytes.empty()) {
    out.body = nullptr;
  } else if (std::optional<nlohmann::json> parsed = json::try_parse_value(bytes)) {
    out.body = std::move(*parsed);
  } else {
    return refuse(400, "request body must be JSON");
  }
  return out;
}

HttpReply json_response(int status, const nlohmann::ordered_json& body) {
  HttpReply reply;
  reply.status = status;
  try {
    reply.body = json::dump_compact(body);
  } catch (...) {
    reply.body = R"({"error":"encode"})";
  }
  reply.headers.push_back({"content-type", "application/json"});
  return reply;
}

RequestService json_service(JsonHandler handler, std::size_t limit) {
  return [handler = std::move(handler), limit](HttpRequest& request) -> HttpReply {
    std::variant<JsonHttpRequest, HttpReply> parsed = parse_json_request(request, limit);
    if (HttpReply* refused = std::get_if<HttpReply>(&parsed)) return std::move(*refused);
    JsonHttpResponse response;
    try {
      response = handler(std::move(std::get<JsonHttpRequest>(parsed)));
    } catch (...) {
      response = JsonHttpResponse::error(500, to_error(std::current_exception()).message());
    }
    HttpReply reply = json_response(response.status, response.body);
    for (const auto& extra : response.headers) {
      const std::string& name = extra.first;
      const std::string& value = extra.second;
      if (is_control_value(value)) continue;
      std::erase_if(reply.headers, [&](const HttpHeader& header) { return equals_ignore_ascii_case(header.name, name); });
      reply.headers.push_back({name, value});
    }
    return reply;
  };
}

std::unique_ptr<LoopbackServer> serve_json_with_limit(LoopbackListener listener, std::size_t limit,
                                                      JsonHandler handler, ServerOptions options) {
  return serve_connections(std::move(listener), json_service(std::move(handler), limit), std::move(options));
}

std::unique_ptr<LoopbackServer> serve_json(LoopbackListener listener, JsonHandler handler, ServerOptions options) {
  return serve_json_with_limit(std::move(listener), kDefaultBodyLimit, std::move(handler), std::move(options));
}

}  // namespace orvex::ipc
