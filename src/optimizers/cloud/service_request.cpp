#include "optimizers/cloud/service_request.h"

#include <algorithm>

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "core/url.h"

namespace orvex::optimizers::cloud {

http::Client make_service_http_client() {
  http::ClientOptions options;
  options.timeout = kRequestTimeout;
  options.max_redirects = 0;
  return http::Client(options);
}

void CallSettings::apply(http::Request& request, std::chrono::milliseconds own_limit) const {
  if (stop.stop_possible()) request.stop_token(stop);
  request.timeout(limit.value_or(own_limit));
}

void throw_refusal(RawAnswer answer, std::string message) {
  throw Error::typed(ServiceRefusal{answer.status, std::move(answer.body), std::move(answer.retry_after)},
                     std::move(message));
}

std::optional<std::string> credential_refusal(std::string_view url_text, std::string_view what) {
  std::optional<Url> url = Url::try_parse(url_text);
  if (!url || url->scheme() != "http" || url->is_loopback_host()) return std::nullopt;
  return "refusing to send the " + std::string(what) + " over plain http to " + url->origin();
}

std::string path_segment(std::string_view run_id) {
  if (run_id.empty() || run_id == "." || run_id == "..") {
    throw Error("optimizer run id cannot be used in a URL path: `" + std::string(run_id) + "`");
  }
  return percent_encode(run_id);
}

RawAnswer send_with_credential(const http::Client& client, http::Request request, std::string_view credential,
                               std::string_view credential_name, std::string_view send_context,
                               std::string_view body_context) {
  if (std::optional<std::string> refusal = credential_refusal(request.url(), credential_name)) {
    throw Error(*refusal);
  }
  request.bearer(credential).no_redirects();
  try {
    http::Response response = client.send(request);
    return RawAnswer{response.status, std::move(response.body), response.header("Retry-After")};
  } catch (Error& failure) {
    const http::TransportError* transport = failure.find<http::TransportError>();
    if (transport && transport->during_body) throw std::move(failure).context(std::string(body_context));
    throw std::move(failure).context(std::string(send_context));
  }
}

nlohmann::json send_json(const http::Client& client, http::Request request, std::string_view credential,
                         std::string_view credential_name, const ServiceTexts& texts) {
  const bool post = request.method() == "POST";
  const std::string send_context = request.method() + " " + request.url();
  request.header("Accept", "application/json");
  RawAnswer answer =
      send_with_credential(client, std::move(request), credential, credential_name, send_context, texts.body_read);
  if (!answer.ok()) {
    std::string message = std::string(post ? texts.post_failure : texts.get_failure) + " (" +
                          http::status_text(answer.status) + "): " + answer.body;
    throw_refusal(std::move(answer), std::move(message));
  }
  if ((post || texts.blank_get_is_object) && is_blank(answer.body)) return nlohmann::json::object();
  return with_context(std::string(texts.decode), [&] { return json::parse_value(answer.body); });
}

std::vector<nlohmann::json> parse_json_lines(std::string_view body,
                                             const std::function<std::string(std::size_t)>& line_context) {
  std::vector<nlohmann::json> values;
  std::size_t number = 0;
  while (!body.empty()) {
    ++number;
    std::size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    line = trim(line);  // also drops the carriage return of a CRLF line
    if (line.empty()) continue;
    values.push_back(with_context(line_context(number), [&] { return json::parse_value(line); }));
  }
  return values;
}

std::uint64_t clamp_page_limit(std::uint64_t limit) { return std::clamp<std::uint64_t>(limit, 1, 5000); }

}  // namespace orvex::optimizers::cloud
