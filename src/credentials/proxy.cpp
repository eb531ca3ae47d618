// The request relay of the credential proxy. A request is checked (lease, path, method, body,
// headers) on its connection's thread; the upstream call then runs on a task thread of its own,
// because the kit's HTTP client delivers a response through callbacks while the loopback server
// wants the head returned and the body pulled. The two threads meet in an UpstreamExchange: the
// head is handed over as soon as it is complete, and body chunks pass through a small queue
// (1 MiB) that holds the upstream back when the agent reads slowly. When the agent goes away
// the upstream call is cancelled.
#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json.h"
#include "core/report.h"
#include "core/text.h"
#include "core/url.h"
#include "core/worker_pool.h"
#include "credentials/broker.h"
#include "credentials/metering.h"

namespace orvex::credentials {

namespace {

constexpr std::string_view kInvalidLease = "This Orvex Desktop provider lease is not valid.";
constexpr std::string_view kUnsupportedMethod = "Unsupported request method.";
constexpr std::string_view kBodyUnreadable = "Orvex Desktop could not read the request body.";
constexpr std::string_view kBodyMalformed = "The request body is not framed correctly.";
constexpr std::string_view kBodyTooLarge = "This request body is larger than Orvex Desktop relays.";
constexpr std::string_view kHeaderRefused = "Orvex Desktop could not forward a header on this request.";
constexpr std::string_view kPathRefused = "Orvex Desktop does not relay this path.";
// After the provider's name.
constexpr std::string_view kUpstreamUnavailable = " is unavailable right now.";
constexpr std::string_view kNotRelayable = " sent a response Orvex Desktop could not relay.";

constexpr std::size_t kQueuedBytes = 1 << 20;
constexpr std::size_t kBodyReadBytes = 64 * 1024;
constexpr std::chrono::milliseconds kHangUpCheck{250};

constexpr std::array<std::string_view, 12> kHopByHop = {
    "te",                "host",          "trailer",
    "upgrade",           "connection",    "keep-alive",
    "authorization",     "content-length", "transfer-encoding",
    "proxy-authenticate", "proxy-authorization", "proxy-connection",
};

constexpr std::array<std::string_view, 4> kRelayedEndpoints = {"/responses", "/responses/compact",
                                                               "/chat/completions", "/models"};

// Visible ASCII, space and tab: what a header value may hold to be read as text.
bool is_visible_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A value the upstream client can send: no control character but tab.
bool is_sendable_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::optional<std::string> lease_token(const ipc::HttpRequest& request) {
  const std::string* header = ipc::find_header(request.headers, "authorization");
  if (!header || !is_visible_text(*header) || header->size() < 7 || header->compare(0, 7, "Bearer ") != 0) {
    return std::nullopt;
  }
  std::string_view token = trim(std::string_view(*header).substr(7));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

bool is_dot_segment(std::string_view segment) { return segment == "." || segment == ".."; }

// Escapes that a server behind the provider might decode into a path separator, a dot segment
// or another escape: refused outright, since no provider path needs them.
constexpr std::array<std::string_view, 4> kRefusedEscapes = {"%2f", "%5c", "%2e", "%25"};

// The names a "Connection" header lists are hop-by-hop too.
std::vector<std::string> connection_options(const std::vector<std::pair<std::string_view, std::string_view>>& headers) {
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) {
    if (ascii_lower(name) != "connection") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view option = trim(rest.substr(0, comma));
      if (!option.empty()) names.push_back(ascii_lower(option));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return names;
}

bool is_listed(const std::vector<std::string>& names, std::string_view name) {
  std::string lowered = ascii_lower(name);
  for (const std::string& listed : names) {
    if (listed == lowered) return true;
  }
  return false;
}

// The URL the relay sends for `target`, or nothing when the path is not relayed. The path is
// checked as received and again as the URL layer will send it: anything that layer would
// rewrite (a backslash, a dot segment, a character it escapes) is refused rather than relayed
// in a form that was never checked.
std::optional<Url> relay_url(std::string_view origin, std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (!is_relayed_path(path)) return std::nullopt;
  if (target.find('#') != std::string_view::npos) return std::nullopt;
  std::optional<Url> url = Url::try_parse(std::string(origin) + std::string(target));
  if (!url || url->fragment() || url->path() != path) return std::nullopt;
  return url;
}

// Where the two threads of one relayed request meet.
struct UpstreamExchange {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<http::Response> head;
  bool failed_before_head = false;
  std::deque<std::string> chunks;
  std::size_t queued = 0;
  bool ended = false;
  bool broke = false;
  bool abandoned = false;
  // Why the upstream call failed, for the log.
  std::string failure;
  std::stop_source stop;
  // Asked while the agent waits for more of the body: has it hung up meanwhile?
  std::function<bool()> client_gone;

  // The transfer thread: runs the upstream call to its end.
  void run(const http::Client& client, const http::Request& request) {
    auto on_head = [this](const http::Response& response) {
      std::lock_guard lock(mutex);
      head = response;
      changed.notify_all();
      return !abandoned;
    };
    auto on_body = [this](std::string_view chunk) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [this] { return abandoned || queued < kQueuedBytes; });
      if (abandoned) return false;
      chunks.emplace_back(chunk);
      queued += chunk.size();
      changed.notify_all();
      return true;
    };
    try {
      client.stream(request, on_body, on_head);
      std::lock_guard lock(mutex);
      ended = true;
      if (!head) failed_before_head = true;
    } catch (...) {
      std::lock_guard lock(mutex);
      (head ? broke : failed_before_head) = true;
      failure = to_error(std::current_exception()).chain();
    }
    changed.notify_all();
  }

  // The connection thread: waits for the head; false when none will come.
  bool wait_for_head() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return head.has_value() || failed_before_head; });
    return head.has_value();
  }

  void abandon() {
    {
      std::lock_guard lock(mutex);
      abandoned = true;
      chunks.clear();
      queued = 0;
    }
    changed.notify_all();
    stop.request_stop();
  }
};

// The upstream body as the relay pulls it. Gone with the relay, it cancels what is left.
class ExchangeBody final : public ChunkSource {
 public:
  explicit ExchangeBody(std::shared_ptr<UpstreamExchange> exchange) : exchange_(std::move(exchange)) {}
  ~ExchangeBody() override { exchange_->abandon(); }

  std::optional<std::string> next() override {
    UpstreamExchange& x = *exchange_;
    std::unique_lock lock(x.mutex);
    while (!x.changed.wait_for(lock, kHangUpCheck, [&x] { return !x.chunks.empty() || x.ended || x.broke; })) {
      // An agent that hung up while the provider is silent ends the relay now; what was
      // metered so far is settled.
      if (x.client_gone && x.client_gone()) return std::nullopt;
    }
    if (!x.chunks.empty()) {
      // Whatever has queued up goes on as one piece.
      std::string out = std::move(x.chunks.front());
      x.chunks.pop_front();
      while (!x.chunks.empty()) {
        out += x.chunks.front();
        x.chunks.pop_front();
      }
      x.queued = 0;
      lock.unlock();
      x.changed.notify_all();
      return out;
    }
    if (x.broke) throw Error("the upstream response broke off");
    return std::nullopt;
  }

 private:
  std::shared_ptr<UpstreamExchange> exchange_;
};

// Reads the whole request body, up to the cap. Returns the failure reply, if any.
std::optional<ipc::HttpReply> read_body(ipc::HttpRequest& request, std::string& body) {
  if (!request.body) return std::nullopt;
  ipc::HttpReply too_large = json_error(413, kBodyTooLarge);
  too_large.close = true;  // the rest of the body is not read
  std::optional<std::uint64_t> declared = request.body->declared_length();
  if (declared && *declared > kMaxRequestBodyBytes) return too_large;
  try {
    while (request.body->read(body, kBodyReadBytes)) {
      if (body.size() > kMaxRequestBodyBytes) return too_large;
    }
  } catch (const Error& error) {
    // A body the agent framed wrongly is answered as its own fault; one that stopped arriving
    // cannot be read.
    bool malformed = ipc::body_failure_status(error) == 400;
    ipc::HttpReply reply = json_error(malformed ? 400 : 502, malformed ? kBodyMalformed : kBodyUnreadable);
    reply.close = true;
    return reply;
  } catch (...) {
    ipc::HttpReply reply = json_error(502, kBodyUnreadable);
    reply.close = true;
    return reply;
  }
  return std::nullopt;
}

}  // namespace

bool is_hop_by_hop(std::string_view name) {
  std::string lowered = ascii_lower(name);
  for (std::string_view hop : kHopByHop) {
    if (lowered == hop) return true;
  }
  return false;
}

bool is_relayed_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7f || c == '\\' || c == '#' || c == '?' || c == ';') return false;
  }
  std::string lowered = ascii_lower(path);
  for (std::string_view escape : kRefusedEscapes) {
    if (lowered.find(escape) != std::string::npos) return false;
  }
  std::string_view rest = path.substr(1);
  while (true) {
    std::size_t slash = rest.find('/');
    if (is_dot_segment(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (std::string_view endpoint : kRelayedEndpoints) {
    if (path.ends_with(endpoint)) return true;
  }
  return false;
}

ipc::HttpReply json_error(int status, std::string_view message) {
  nlohmann::json body = {{"error", {{"message", message}}}};
  ipc::HttpReply reply;
  reply.status = status;
  reply.headers.push_back({"content-type", "application/json"});
  reply.body = json::dump_compact(body);
  return reply;
}

std::optional<ipc::HttpReply> refuse_without_lease(const BrokerState& state, const ipc::HttpRequest& request) {
  std::optional<std::string> token = lease_token(request);
  if (token && state.lookup(*token)) return std::nullopt;
  return json_error(401, kInvalidLease);
}

// The provider could not be reached: the log names it and why, the agent is told which one.
ipc::HttpReply unavailable(const Lease& lease, const std::string& why) {
  report(lease.provider + " (" + lease.upstream_origin + ") could not be reached for session " + lease.session_id +
         (why.empty() ? std::string() : ": " + why));
  return json_error(502, lease.provider + std::string(kUpstreamUnavailable));
}

ipc::HttpReply proxy(const std::shared_ptr<BrokerState>& state, ipc::HttpRequest& request) {
  std::shared_ptr<const Lease> lease;
  try {
    // 1. The lease.
    std::optional<std::string> token = lease_token(request);
    lease = token ? state->lookup(*token) : nullptr;
    if (!lease) return json_error(401, kInvalidLease);

    // 2. Only the provider API the agent uses is relayed, with the path and query as received.
    std::optional<Url> url = relay_url(lease->upstream_origin, request.target);
    if (!url) return json_error(404, kPathRefused);

    // 3. The method, as it came.
    if (!is_token(request.method) || request.method == "CONNECT") return json_error(400, kUnsupportedMethod);

    // 4. The body, whole.
    std::string body;
    if (std::optional<ipc::HttpReply> failed = read_body(request, body)) return std::move(*failed);

    // 5.-7. The request, with every header but the hop-by-hop ones, and the real key.
    http::Request upstream(request.method, url->str());
    // The body first: setting it clears any content type, and the agent's own is copied below.
    if (!body.empty()) upstream.body(std::move(body), "");
    std::vector<std::pair<std::string_view, std::string_view>> agent_headers;
    for (const ipc::HttpHeader& header : request.headers) agent_headers.emplace_back(header.name, header.value);
    const std::vector<std::string> agent_options = connection_options(agent_headers);
    for (const ipc::HttpHeader& header : request.headers) {
      if (is_hop_by_hop(header.name) || is_listed(agent_options, header.name)) continue;
      if (!is_token(header.name) || !is_sendable_value(header.value)) return json_error(400, kHeaderRefused);
      upstream.header(header.name, header.value);
    }
    upstream.sensitive_header("authorization", "Bearer " + lease->upstream_key);

    // 8. Send, and wait for the head.
    auto exchange = std::make_shared<UpstreamExchange>();
    upstream.stop_token(exchange->stop.get_token());
    try {
      process_pool().spawn_blocking(
          [exchange, state, upstream = std::move(upstream)] { exchange->run(state->client(), upstream); });
    } catch (...) {
      return unavailable(*lease, to_error(std::current_exception()).chain());
    }
    auto body_source = std::make_unique<ExchangeBody>(exchange);  // cancels the call if we leave early
    if (!exchange->wait_for_head()) {
      std::lock_guard lock(exchange->mutex);
      return unavailable(*lease, exchange->failure);
    }
    http::Response head;
    {
      std::lock_guard lock(exchange->mutex);
      head = *exchange->head;
    }
    if (head.status < 100 || head.status > 999) {
      report(lease->provider + " (" + lease->upstream_origin + ") answered session " + lease->session_id +
             " with the status " + std::to_string(head.status));
      return json_error(502, lease->provider + std::string(kNotRelayable));
    }

    // A refusal or failure of the provider is relayed as it came; the log says whose it was.
    if (head.status >= 400) {
      report(lease->provider + " (" + lease->upstream_origin + ") answered session " + lease->session_id +
             " with the status " + std::to_string(head.status));
    }

    // 9. The answer: status and headers as the provider sent them, framed by our server.
    ipc::HttpReply reply;
    reply.status = head.status;
    std::vector<std::pair<std::string_view, std::string_view>> upstream_headers;
    for (const http::Header& header : head.headers) upstream_headers.emplace_back(header.name, header.value);
    const std::vector<std::string> upstream_options = connection_options(upstream_headers);
    for (const http::Header& header : head.headers) {
      if (is_hop_by_hop(header.name) || is_listed(upstream_options, header.name)) continue;
      reply.headers.push_back({header.name, header.value});
    }

    // 10. Metering, bound to the turn of this moment.
    std::optional<std::string> content_type = head.header("content-type");
    if (content_type && !is_visible_text(*content_type)) content_type.reset();
    std::optional<Metering> metering;
    if (std::optional<AccountingScanner> scanner = scanner_for_response(head.status, content_type)) {
      metering = Metering{std::move(*scanner), lease->session_id, state->current_turn(lease->session_id)};
    }

    // 11.-12. The body, relayed as it arrives.
    auto relay =
        std::make_shared<MeteredRelay>(std::move(body_source), std::move(metering), state->receipts(), lease->provider);
    reply.stream = [relay, exchange](ipc::BodyWriter& out) {
      struct HangUpCheck {
        UpstreamExchange& exchange;
        HangUpCheck(UpstreamExchange& x, ipc::BodyWriter& out) : exchange(x) {
          std::lock_guard lock(exchange.mutex);
          exchange.client_gone = [&out] { return out.client_gone(); };
        }
        ~HangUpCheck() {
          std::lock_guard lock(exchange.mutex);
          exchange.client_gone = nullptr;
        }
      } check(*exchange, out);
      while (std::optional<std::string> chunk = relay->next()) {
        if (!out.write(*chunk)) return;  // the agent went away; the relay settles when dropped
      }
    };
    return reply;
  } catch (...) {
    const Error error = to_error(std::current_exception());
    if (lease) return unavailable(*lease, error.chain());
    report("credential proxy request failed: " + error.chain());
    return json_error(502, "The model provider" + std::string(kUpstreamUnavailable));
  }
}

}  // namespace orvex::credentials
