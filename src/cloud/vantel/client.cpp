/*
 * Each runtime operation becomes one authenticated JSON exchange, whose outcome is either a
 * decoded record or a typed error. Operations check what they were given, build a relative path
 * and go through exchange, the one place that sends a request; the body it returns is then decoded
 * and, for receipts, events and async projections, checked once more. The error kind is settled
 * where the failure happens, because callers decide from it whether to retry. At the end, the
 * runtime holder keeps the current client behind a shared mutex and replaces it only after its
 * poll tasks were shut down.
 */
#include "cloud/vantel/client.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <variant>

#include "cloud/account_request.h"
#include "core/json.h"
#include "core/text.h"
#include "core/url.h"

namespace orvex::cloud::vantel {

namespace {

// These paths have no leading slash on purpose of the join in exchange: under a base path of /v1/
// they give /v1/tmq/..., while a leading slash would replace the base path altogether.
constexpr std::string_view kSyncSessions = "tmq/research-vantel/sync-sessions";
constexpr std::string_view kAsyncEnsure = "tmq/research-vantel/async/ensure";
constexpr std::string_view kAsyncRuntime = "tmq/research-vantel/async";
constexpr std::string_view kAsyncMessages = "tmq/research-vantel/async/messages";
constexpr std::string_view kAsyncCommands = "tmq/research-vantel/async/commands";
constexpr std::string_view kAsyncEvents = "tmq/research-vantel/async/events";
constexpr std::uint16_t kMaxPage = 500;

// Runs a record check; its failure becomes the protocol error with the check's text.
template <class F>
void checked(F&& check) {
  // Only Error is translated; other exceptions, such as a failed allocation, pass through. The
  // translation keeps the message but not the old kind, so a call that throws a configuration
  // error, such as segment, belongs outside this wrapper.
  try {
    std::forward<F>(check)();
  } catch (const Error& failure) {
    throw protocol_error(failure);
  }
}

// Decodes a 2xx body; a failure is the protocol error "invalid JSON response: {}".
template <class F>
auto decoded(const std::string& body, F&& read) {
  try {
    // The document lives only for this call, so the reader must return a value that owns its data.
    // The catch below also covers errors of the reader itself: well-formed JSON with a wrong shape
    // is reported as an invalid response too.
    json::Document document = json::parse_document_with_positions(body);
    return std::forward<F>(read)(json::Input(document));
  } catch (...) {
    throw protocol_error("invalid JSON response: " + to_error(std::current_exception()).message());
  }
}

// The "detail" text of an error answer's body, or "request failed".
std::string error_detail(const std::string& body) {
  // Parsing here must not throw, or the HTTP status would be lost behind a JSON error. A body of
  // {"detail":"gone"} gives "gone"; an HTML page, an empty body or a detail that is a list gives
  // the fallback.
  std::optional<nlohmann::json> value = json::try_parse_value(body);
  if (value && value->is_object()) {
    auto detail = value->find("detail");
    if (detail != value->end() && detail->is_string()) return detail->get<std::string>();
  }
  return "request failed";
}

// The pieces of a path, joined (built by appending: g++ 12 misjudges chained operator+ here).
std::string path_of(std::initializer_list<std::string_view> pieces) {
  // Some pieces are views into temporaries, such as the string returned by segment. Those live
  // until the end of the caller's full expression, so the path has to copy them before returning.
  std::string path;
  for (std::string_view piece : pieces) path.append(piece);
  return path;
}

http::ClientOptions client_options(std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  // With no redirect followed, a request stays with the URL that exchange checked before attaching
  // the key.
  options.max_redirects = 0;
  options.user_agent = std::string(kVantelUserAgent);
  return options;
}

}  // namespace

std::string VantelClientError::display() const {
  // There is no default case, so a compiler can warn when a new kind is added. Protocol leaves the
  // switch and uses the final return, which also ends the function for a value outside the enum.
  switch (kind) {
    case Kind::Configuration: return "Vantel client configuration: " + detail;
    case Kind::Transport: return "Vantel backend unavailable: " + detail;
    case Kind::Http: return "Vantel HTTP " + std::to_string(status) + ": " + detail;
    case Kind::Protocol: break;
  }
  return "Vantel protocol error: " + detail;
}

bool VantelClientError::refused_key() const { return kind == Kind::Http && (status == 401 || status == 403); }

bool VantelClientError::transient() const {
  // The kind is tested before the status, since the status is 0 for all kinds but Http. So 429 and
  // 503 are transient, 404 and a protocol error are not. A request cancelled through its stop
  // token is a transport error and counts as transient as well, so a retry loop must look at its
  // token first.
  return kind == Kind::Transport || (kind == Kind::Http && (status == 429 || (status >= 500 && status <= 599)));
}

Error VantelClientError::error() const { return Error::typed(*this, display()); }

Error configuration_error(std::string message) {
  return VantelClientError{VantelClientError::Kind::Configuration, 0, std::move(message)}.error();
}
Error transport_error(std::string message) {
  return VantelClientError{VantelClientError::Kind::Transport, 0, std::move(message)}.error();
}
Error http_error(std::uint16_t status, std::string detail) {
  return VantelClientError{VantelClientError::Kind::Http, status, std::move(detail)}.error();
}
Error protocol_error(std::string message) {
  return VantelClientError{VantelClientError::Kind::Protocol, 0, std::move(message)}.error();
}
Error protocol_error(const Error& failure) { return protocol_error(failure.message()); }

const VantelClientError* client_error(const Error& error) { return error.find<VantelClientError>(); }

std::string segment(std::string_view id) {
  // Explicit ASCII ranges keep the result independent of the locale and reject every non-ASCII
  // byte. An accepted id goes into the path unescaped.
  bool ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
  if (!ok) throw configuration_error("invalid runtime id");
  return std::string(id);
}

std::shared_ptr<const VantelClient> VantelClient::connect(std::string_view base_url, std::string api_key,
                                                          std::chrono::milliseconds timeout) {
  if (is_blank(api_key)) throw configuration_error("API key is required");
  base_url = without_trailing_slashes(base_url);
  // The final slash matters for the join in exchange, which replaces whatever follows the last
  // slash: a base path of /v1 would lose its "v1". Both /v1 and /v1// become /v1/ here.
  std::string normalized = std::string(base_url) + "/";
  std::optional<Url> url;
  try {
    url = Url::parse(normalized);
  } catch (const Error& failure) {
    throw configuration_error("invalid backend URL: " + failure.message());
  }
  if (!url->is_http()) throw configuration_error("backend URL must use http or https");
  try {
    // make_shared needs a public constructor; its Token parameter is a private type that outside
    // code cannot name, which leaves connect as the intended way in. A failure while the HTTP
    // client is being set up counts as transport, not as configuration.
    return std::make_shared<const VantelClient>(Token{}, url->str(), std::move(api_key), timeout);
  } catch (const Error& failure) {
    throw transport_error(failure.message());
  }
}

VantelClient::VantelClient(Token, std::string base_url, std::string api_key, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), api_key_(std::move(api_key)), http_(client_options(timeout)) {}

std::string VantelClient::exchange(std::string_view method, std::string_view path, const QueryPairs& query,
                                   const std::optional<nlohmann::ordered_json>& body,
                                   const std::stop_token& stop) const {
  std::string url;
  try {
    url = Url::parse(base_url_).join(path).str();
  } catch (const Error& failure) {
    throw configuration_error("invalid Vantel path: " + failure.message());
  }
  // The key goes nowhere the account request path would not send it.
  if (std::optional<std::string> refusal = key_refusal(url)) throw configuration_error(*refusal);

  http::Request request(std::string(method), url);
  for (const auto& [name, value] : query) request.query(name, value);
  if (body) request.body(json::dump_compact(*body), "application/json");
  request.stop_token(stop);

  // Bodies of error answers are wanted too, because error_detail reads them below.
  std::variant<AccountReply, AccountError> answer = account_send(http_, std::move(request), api_key_, ReplyBodies::all);
  if (const auto* failure = std::get_if<AccountError>(&answer)) {
    // The split decides about retries: a malformed answer becomes a protocol error, which is not
    // transient, while all other failures of the account request become transport errors, which
    // are.
    if (failure->kind == AccountError::Kind::Malformed) throw protocol_error("invalid JSON response: " + failure->detail);
    throw transport_error(failure->detail);
  }
  AccountReply& reply = std::get<AccountReply>(answer);
  // A 404 with the body {"detail":"gone"} ends as "Vantel HTTP 404: gone". Past this line the body
  // belongs to a successful answer and can be moved out, as the reply is local and not read again.
  if (!reply.ok()) throw http_error(static_cast<std::uint16_t>(reply.status), error_detail(reply.body));
  return std::move(reply.body);
}

RuntimeProjection VantelClient::projection(std::string_view method, std::string_view path,
                                           const std::optional<nlohmann::ordered_json>& body, bool check_async,
                                           const std::stop_token& stop) const {
  std::string text = exchange(method, path, {}, body, stop);
  RuntimeProjection projection =
      decoded(text, [](const json::Input& in) { return runtime_projection_spec()(in); });
  // Only the async operations ask for this check; a sync projection is returned as decoded.
  if (check_async && projection.async_identity_drifted()) {
    throw protocol_error("Async Vantel compatibility identity drifted");
  }
  return projection;
}

RuntimeProjection VantelClient::create_sync_session(const SyncCreateRequest& request, std::stop_token stop) const {
  // Both checks run before anything is sent and surface as protocol errors, for example "Vantel
  // protocol error: objective is required". The idempotency key is what lets a repeated create be
  // recognised as the same one, so a blank one is refused.
  checked([&] {
    if (is_blank(request.objective)) throw Error("objective is required");
    if (is_blank(request.idempotency_key)) throw Error("idempotency_key is required");
  });
  return projection("POST", kSyncSessions, nlohmann::ordered_json(request), false, stop);
}

RuntimeProjection VantelClient::sync_session(std::string_view id, std::stop_token stop) const {
  std::string path = path_of({kSyncSessions, "/", segment(id)});
  return projection("GET", path, std::nullopt, false, stop);
}

CommandReceipt VantelClient::command_sync(std::string_view id, const SyncCommandRequest& request,
                                          std::stop_token stop) const {
  checked([&] { request.validate(); });
  std::string path = path_of({kSyncSessions, "/", segment(id), "/commands"});
  std::string text = exchange("POST", path, {}, nlohmann::ordered_json(request), stop);
  CommandReceipt receipt = decoded(text, [](const json::Input& in) { return command_receipt_spec()(in); });
  checked([&] { receipt.validate_for(request.command_id); });
  // The path already names the session, yet the receipt must name it as well: a command for "s-1"
  // answered with a receipt for "s-2" fails. This and the check above run after the exchange, so
  // an error from them does not mean that the remote side ignored the command.
  if (receipt.runtime_kind != RuntimeKind::Sync || receipt.runtime_id != id) {
    throw protocol_error("Sync command receipt runtime identity drifted");
  }
  return receipt;
}

std::vector<VantelEvent> VantelClient::events(std::string_view path, std::uint64_t after_sequence,
                                              std::uint16_t limit, const std::stop_token& stop) const {
  // A limit of 0 asks for 1 event and 900 asks for 500, without an error. The explicit template
  // type is needed because the literal 1 is an int and would not match the other arguments.
  std::uint16_t page = std::clamp<std::uint16_t>(limit, 1, kMaxPage);
  QueryPairs query = {{"after_sequence", std::to_string(after_sequence)}, {"limit", std::to_string(page)}};
  std::string text = exchange("GET", path, query, std::nullopt, stop);
  std::vector<VantelEvent> events = decoded(text, [](const json::Input& in) { return read_event_page(in); });
  // One invalid event fails the whole page, so the caller gets all of its events or none and can
  // ask again from the same sequence.
  checked([&] {
    for (const VantelEvent& event : events) event.validate();
  });
  return events;
}

std::vector<VantelEvent> VantelClient::sync_events(std::string_view id, std::uint64_t after_sequence,
                                                   std::uint16_t limit, std::stop_token stop) const {
  std::string path = path_of({"tmq/research-vantel/runtimes/sync/", segment(id), "/events"});
  return events(path, after_sequence, limit, stop);
}

RuntimeProjection VantelClient::ensure_async(const AsyncEnsureRequest& request, std::stop_token stop) const {
  checked([&] { request.validate(); });
  return projection("POST", kAsyncEnsure, nlohmann::ordered_json(request), true, stop);
}

RuntimeProjection VantelClient::async_runtime(std::stop_token stop) const {
  return projection("GET", kAsyncRuntime, std::nullopt, true, stop);
}

CommandReceipt VantelClient::post_async_command(std::string_view path, const AsyncCommandRequest& request,
                                                const std::stop_token& stop) const {
  std::string text = exchange("POST", path, {}, nlohmann::ordered_json(request), stop);
  CommandReceipt receipt = decoded(text, [](const json::Input& in) { return command_receipt_spec()(in); });
  checked([&] { receipt.validate_for(request.command_id); });
  // Only the kind is compared, as no runtime id was passed in to compare with. The request itself
  // is not validated here; both callers do that first.
  if (receipt.runtime_kind != RuntimeKind::Async) throw protocol_error("Async command receipt runtime kind drifted");
  return receipt;
}

CommandReceipt VantelClient::send_async_message(const AsyncCommandRequest& request, std::stop_token stop) const {
  checked([&] { request.validate(); });
  // Every other kind is refused before a request is made; those go through send_async_command,
  // which has no such filter.
  switch (request.command_kind) {
    case AsyncCommandKind::Message:
    case AsyncCommandKind::Intervene:
    case AsyncCommandKind::RedirectObjective:
    case AsyncCommandKind::RequestCheckpoint: break;
    default: throw protocol_error("async send only accepts message/instruction commands");
  }
  return post_async_command(kAsyncMessages, request, stop);
}

CommandReceipt VantelClient::send_async_command(const AsyncCommandRequest& request, std::stop_token stop) const {
  checked([&] { request.validate(); });
  return post_async_command(kAsyncCommands, request, stop);
}

std::vector<VantelEvent> VantelClient::async_events(std::uint64_t after_sequence, std::uint16_t limit,
                                                    std::stop_token stop) const {
  return events(kAsyncEvents, after_sequence, limit, stop);
}

VantelRuntime::VantelRuntime(const Clock& clock) : poller_(clock) {}

std::shared_ptr<VantelRuntime> VantelRuntime::configured(std::string_view base_url, std::string api_key,
                                                         std::chrono::milliseconds timeout, const Clock& clock) {
  auto runtime = std::make_shared<VantelRuntime>(clock);
  // No lock is needed while the runtime is still known only to this function. If connect throws,
  // the half-built runtime is dropped with it.
  runtime->client_ = VantelClient::connect(base_url, std::move(api_key), timeout);
  return runtime;
}

std::shared_ptr<const VantelClient> VantelRuntime::client() const {
  std::shared_ptr<const VantelClient> client;
  {
    // The lock covers just the pointer copy. That copy keeps the client alive for the caller even
    // if the slot is replaced or emptied a moment later.
    std::shared_lock lock(mutex_);
    client = client_;
  }
  if (!client) throw configuration_error("Orvex Vantel is not configured");
  return client;
}

bool VantelRuntime::has_client() const {
  // The answer may be outdated as soon as the lock is released, so work that needs a client should
  // call client() and handle its error instead of relying on this test.
  std::shared_lock lock(mutex_);
  return client_ != nullptr;
}

void VantelRuntime::reconfigure(std::string_view base_url, std::string api_key, std::chrono::milliseconds timeout) {
  // Connecting comes first and outside the lock: if it throws, neither the pollers nor the slot
  // have been touched.
  std::shared_ptr<const VantelClient> fresh = VantelClient::connect(base_url, std::move(api_key), timeout);
  // No poll task outlives the client it was started with.
  poller_.shutdown();
  // The lock is not held while the poll tasks are being stopped, so a client() call in the
  // meantime still succeeds and returns the old client. The assignment drops only the slot's
  // reference; a request in flight keeps its own.
  std::unique_lock lock(mutex_);
  client_ = std::move(fresh);
}

void VantelRuntime::disable() {
  // Emptying the slot first would let a task that is still running meet the "not configured"
  // error. From the reset on, client() throws until reconfigure succeeds.
  poller_.shutdown();
  std::unique_lock lock(mutex_);
  client_.reset();
}

}  // namespace orvex::cloud::vantel
