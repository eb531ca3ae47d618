/*
 * Runs HTTP requests over libcurl: a request is checked, sent hop by hop, and its answer is either
 * collected or passed to sinks as it arrives. perform is the path behind send, stream and
 * stream_sse; for each hop it makes a fresh easy handle and a fresh Transfer. The curl callbacks
 * reach that Transfer through a raw pointer and record there why they stopped. Once the transfer
 * ends, these records are read before curl's own result code, which says just that a callback gave
 * up. Typed errors leave through fail, which redacts the URL and the sensitive header values.
 */
#include "core/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"

namespace orvex::http {
namespace {

using Kind = TransportError::Kind;

struct Reason {
  int status;
  std::string_view phrase;
};

// The standard reason phrases (IANA status code registry, RFC 7231 wording).
constexpr Reason kReasons[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
    {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
    {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
    {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
    {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"},
    {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
    {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
    {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
    {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
    {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
    {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
    {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"},
    {428, "Precondition Required"}, {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// call_once makes concurrent first requests wait for one initialisation. When the lambda throws,
// the flag stays unset, so the next request tries again.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Error("libcurl could not be initialised");
  });
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (equals_ignore_ascii_case(h.name, name)) return true;
  }
  return false;
}

// Line ends are stripped from the back alone, where curl leaves them on a header line. The blank
// line that closes a head becomes empty this way, which on_header relies on. The result points
// into the caller's bytes.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Removes every secret of the request from a text that may be shown or logged.
std::string scrub(std::string text, const std::vector<Header>& headers) {
  auto erase = [&text](std::string_view secret) {
    if (secret.size() < 4) return;  // too short to tell from ordinary words
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "[redacted]");
    }
  };
  for (const auto& h : headers) {
    if (!h.sensitive) continue;
    erase(h.value);
    // Covers the credential without its scheme as well: for "Bearer abcd1234" the whole value is
    // erased first, then "abcd1234" wherever it stands alone.
    size_t space = h.value.rfind(' ');
    if (space != std::string::npos) erase(std::string_view(h.value).substr(space + 1));
  }
  return text;
}

// A URL that does not parse is not echoed, since there is no parsed form to redact.
std::string shown_url(const std::string& url) {
  if (auto parsed = Url::try_parse(url)) return parsed->redacted();
  return "<invalid URL>";
}

// Other 3xx answers, such as 300 and 304, go to the caller as ordinary responses.
bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one transfer, reached from curl's callbacks.
struct Transfer {
  // Borrowed: perform's unique_ptr owns the handle.
  CURL* curl = nullptr;
  // Null when the body is to be collected in response.body.
  const Client::BodySink* on_body = nullptr;
  const Client::HeadSink* on_head = nullptr;
  std::uint64_t cap = 0;
  std::uint64_t received = 0;
  std::stop_token stop;
  Response response;
  // True once a head with a final status (200 or above) is complete; errors use it to tell a
  // failed request from a failed body.
  bool headers_done = false;
  bool head_delivered = false;
  // This flag and the next both go with a return of 0 from on_write, which curl reports as the
  // same write error; they tell the two causes apart.
  bool too_large = false;
  bool stopped_by_sink = false;
  bool follow = false;       // a redirect answer is to be followed, not handed on
  bool redirecting = false;  // this answer is such a redirect: its body is dropped
  std::optional<std::chrono::steady_clock::duration> idle_limit;
  // Starts at construction, so time spent resolving and connecting counts towards the idle limit.
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  bool idle_expired = false;

  // An exception must not unwind through curl's C frames, so on_write parks it here and perform
  // rethrows it after the transfer.
  std::exception_ptr sink_failure;

  // Asks curl for the status and URL instead of parsing them from header lines, so it can be
  // called again once the transfer is over.
  void fill_head() {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    char* effective = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
      response.url = effective;
    }
  }

  // Gives the head to the head sink once; false when the sink asked to stop.
  bool deliver_head() {
    if (head_delivered) return true;
    // Set before the sink runs, so a sink that throws or asks to stop is not called a second time.
    head_delivered = true;
    fill_head();
    // stream passes the address of its head sink even when that holds no function, hence the two
    // checks; a missing sink counts as consent to go on.
    return !on_head || !*on_head || (*on_head)(response);
  }
};

// curl hands over one complete header line per call. Returning the full length lets the transfer
// go on; any other count would abort it.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t length = size * count;
  t.last_activity = std::chrono::steady_clock::now();
  std::string_view line(data, length);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response starts (after a redirect or an interim 1xx answer).
    t.response.headers.clear();
    t.headers_done = false;
    return length;
  }
  line = trim_blanks(line);
  // The blank line ends a head. An interim 1xx answer leaves headers_done false, as the final head
  // is still to come.
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    t.headers_done = status >= 200;
    // A redirect status without a Location header is treated as an ordinary answer, so perform can
    // read Location unchecked whenever this flag is set.
    t.redirecting = t.follow && is_followed_redirect(static_cast<int>(status)) &&
                    t.response.header("Location").has_value();
    return length;
  }
  // Looks at the raw data because trimming has already removed the leading blank that marks a
  // continuation. "X: a" followed by "  b" gives the value "a b".
  if ((data[0] == ' ' || data[0] == '\t') && !t.response.headers.empty()) {
    std::string& value = t.response.headers.back().value;  // an obsolete folded line
    value += ' ';
    value.append(line);
    return length;
  }
  // Splits at the first colon, so a value may hold colons itself: "X-Time: 10:20:30" gives
  // "X-Time" and "10:20:30". A line without a colon is skipped.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  t.response.headers.push_back(
      Header{std::string(trim_blanks(line.substr(0, colon))), std::string(trim_blanks(line.substr(colon + 1)))});
  return length;
}

// Returns the length to go on, or 0 to make curl end the transfer with a write error. The head is
// delivered before the first piece of the body.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t length = size * count;
  t.last_activity = std::chrono::steady_clock::now();
  // Reports the bytes as taken, so the redirect's transfer can end normally and perform can go on
  // to the next hop.
  if (t.redirecting) return length;
  try {
    if (!t.deliver_head()) {
      t.stopped_by_sink = true;
      return 0;
    }
    t.received += length;
    // Checked before the piece is handed on. With a cap of 10, pieces of 6 and 5 bytes give 6,
    // which passes, then 11, which ends the transfer before the second piece reaches the sink;
    // exactly 10 is allowed.
    if (t.received > t.cap) {
      t.too_large = true;
      return 0;
    }
    if (t.on_body) {
      if (!(*t.on_body)(std::string_view(data, length))) {
        t.stopped_by_sink = true;
        return 0;
      }
    } else {
      t.response.body.append(data, length);
    }
    return length;
  } catch (...) {
    t.sink_failure = std::current_exception();
    return 0;
  }
}

// Called by curl about once a second, and more often while data flows: ends a transfer that
// has received nothing for its idle limit.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.idle_limit && std::chrono::steady_clock::now() - t.last_activity > *t.idle_limit) {
    // The non-zero return makes curl abort; the flag lets perform report an idle timeout instead
    // of a bare callback abort.
    t.idle_expired = true;
    return 1;
  }
  return 0;
}

// Easy handles and header lists share this deleter; the pointer type picks the overload.
struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Runs one transfer. It goes through a multi handle of its own so that a stop request can
// wake the wait at once instead of at curl's next progress tick.
CURLcode run_transfer(CURL* easy, const std::stop_token& stop, bool& cancelled) {
  // A token that can never fire needs no waking, so the plain blocking call is enough.
  if (!stop.stop_possible()) return curl_easy_perform(easy);
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) throw std::bad_alloc();
  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) throw Error("libcurl could not start a transfer");
  // Detaches the easy handle on every way out, exceptions included. Being declared after multi, it
  // is destroyed first, so the handle is removed before the multi handle is cleaned up.
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi.get(), easy};
  // Runs on the thread that requests the stop, or right here if the stop came earlier;
  // curl_multi_wakeup may be called from another thread. Declared last, it is unregistered before
  // the multi handle goes, and its destructor waits for a callback still running elsewhere.
  std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
  int running = 1;
  while (true) {
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) throw Error(std::string("libcurl transfer failed: ") + curl_multi_strerror(mc));
    if (running == 0) break;
    // A transfer that finished in this round wins over a stop, since running is checked first. A
    // stop that arrives between this check and the poll is not lost: a wakeup sent early makes the
    // next poll return at once.
    if (stop.stop_requested()) {
      cancelled = true;
      return CURLE_ABORTED_BY_CALLBACK;
    }
    // One second is the longest wait. Coming back at least that often lets curl call on_progress,
    // which checks the idle limit.
    mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) throw Error(std::string("libcurl transfer failed: ") + curl_multi_strerror(mc));
  }
  int queued = 0;
  // With the multi interface the transfer's own result arrives as a message; curl_multi_perform's
  // return value speaks for the multi handle.
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) return message->data.result;
  }
  return CURLE_OK;
}

// perform passes the caller's original request, not the current hop's. The text therefore names
// the URL first asked for, and scrub still knows credentials that a redirect to another origin has
// dropped.
[[noreturn]] void fail(const Request& request, Kind kind, bool during_body, const std::string& detail) {
  std::string url = shown_url(request.url());
  std::string message;
  switch (kind) {
    case Kind::invalid_url: message = "invalid request URL: " + detail; break;
    case Kind::too_large: message = "response body from " + url + " " + detail; break;
    case Kind::cancelled: message = "request to " + url + " was cancelled"; break;
    default:
      message = during_body ? "error reading response body from " + url + ": " + detail
                            : "error sending request for url (" + url + "): " + detail;
  }
  throw Error::typed(TransportError{kind, during_body}, scrub(std::move(message), request.headers()));
}

// Prefers the system's words for the recorded errno ("Connection refused") to curl's text; 0 means
// that no errno was recorded.
std::string os_error_text(CURL* curl, const char* fallback) {
  long os_errno = 0;
  if (curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
    return std::system_category().message(static_cast<int>(os_errno));
  }
  return fallback;
}

// The optional lets the URL be assigned inside the try. After the catch it holds a value, because
// fail never returns.
Url checked_url(const Request& request) {
  std::optional<Url> url;
  try {
    url = Url::parse(request.url());
  } catch (const Error& e) {
    fail(request, Kind::invalid_url, false, e.what());
  }
  if (!url->is_http()) fail(request, Kind::invalid_url, false, "unsupported URL scheme `" + url->scheme() + "`");
  return *url;
}

void set_method_and_body(CURL* h, const Request& request) {
  // Static because curl keeps a pointer to the body and does not copy it: a local string would be
  // gone before the transfer starts.
  static const std::string kEmpty;
  const std::string& method = request.method();
  const std::optional<std::string>& body = request.body_bytes();
  if (method == "HEAD") {
    // HEAD needs this option, not just the method's name: otherwise curl would wait for the body
    // that Content-Length announces. A body set on a HEAD request is not sent.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Replaces just the word on the request line. A GET with a body comes through here too, as
    // does a DELETE without one, for which no body option is set.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Methods that normally carry a body send "Content-Length: 0" when they have none.
    if (body || method == "POST" || method == "PUT" || method == "PATCH") {
      const std::string& bytes = body ? *body : kEmpty;
      // The explicit size lets a body hold zero bytes. The request must stay alive and unchanged
      // until the transfer ends, as curl reads the bytes from it.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, bytes.c_str());
    }
  }
}

// curl keeps the list's pointer, so the caller must hold the result until the transfer is over.
std::unique_ptr<curl_slist, CurlDeleter> header_list(const Request& request) {
  std::unique_ptr<curl_slist, CurlDeleter> list;
  auto add = [&list](const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (!head) throw std::bad_alloc();
    // The append returns the head of the list, which is the same pointer once the list has an
    // entry. Without the release, reset would free the list it is about to hold. When the append
    // fails, the unique_ptr still owns the old list.
    list.release();
    list.reset(head);
  };
  for (const auto& header : request.headers()) {
    // curl drops "Name:" lines; "Name;" is its way to send a header with an empty value.
    add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // No "Expect: 100-continue" round trip, and no content type curl would make up for a body.
  if (!has_header(request.headers(), "Expect")) add("Expect:");
  if (request.body_bytes() && !has_header(request.headers(), "Content-Type")) add("Content-Type:");
  return list;
}

// Turns curl's result code into an error kind and its wording. Each group of cases ends in fail,
// which never returns, or in a break that leads to the general error at the end.
[[noreturn]] void fail_transfer(const Request& request, CURLcode rc, const Transfer& t, const char* detail,
                                std::optional<std::chrono::milliseconds> timeout, bool other_limits) {
  std::string too_large = "exceeds the limit of " + std::to_string(t.cap) + " bytes";
  switch (rc) {
    // curl raises this when the announced length is above the cap; on_write enforces the cap when
    // no length was announced.
    case CURLE_FILESIZE_EXCEEDED:
      fail(request, Kind::too_large, true, too_large);
    case CURLE_WRITE_ERROR:
      if (t.too_large) fail(request, Kind::too_large, true, too_large);
      break;
    case CURLE_OPERATION_TIMEDOUT:
      // With a connect limit besides the total one, curl's own text says which passed.
      if (!timeout || other_limits) {
        fail(request, Kind::timeout, t.headers_done, std::string("operation timed out: ") + detail);
      }
      // Gives the caller's full limit, not the share left for this hop: with 5000 ms in all and
      // 1200 left after a redirect, the text still says 5000 ms.
      fail(request, Kind::timeout, t.headers_done,
           "operation timed out after " + std::to_string(timeout->count()) + " ms");
    case CURLE_COULDNT_CONNECT:
      fail(request, Kind::connect, false, "connection failed: " + os_error_text(t.curl, detail));
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      fail(request, Kind::resolve, false, std::string("dns error: failed to lookup address information: ") + detail);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      fail(request, Kind::tls, false, std::string("TLS failure: ") + detail);
    default:
      break;
  }
  fail(request, Kind::other, t.headers_done, detail);
}

}  // namespace

std::string_view reason_phrase(int status) {
  for (const auto& reason : kReasons) {
    if (reason.status == status) return reason.phrase;
  }
  // An unlisted status is no error: status_text(599) gives "599 <unknown status code>".
  return "<unknown status code>";
}

std::string status_text(int status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); }

// ---- Request ----

Request::Request(std::string method, std::string url) : method_(std::move(method)), url_(std::move(url)) {}

// Adds without replacing, so two calls with one name send two header lines. The value is not
// scrubbed from error texts; a secret belongs in sensitive_header.
Request& Request::header(std::string name, std::string value) {
  headers_.push_back(Header{std::move(name), std::move(value), false});
  return *this;
}

// The mark is what scrub goes by, and redirected carries it over to the next hop.
Request& Request::sensitive_header(std::string name, std::string value) {
  headers_.push_back(Header{std::move(name), std::move(value), true});
  return *this;
}

Request& Request::bearer(std::string_view token) {
  return sensitive_header("Authorization", "Bearer " + std::string(token));
}

// The URL is parsed anew on each call, so one that does not parse makes this throw, before any
// send.
Request& Request::query(std::string_view name, std::string_view value) {
  url_ = Url::parse(url_).append_query(name, value).str();
  return *this;
}

// The dump comes before body is entered, so when it fails the request keeps its earlier body and
// headers.
Request& Request::json(const nlohmann::json& value) {
  try {
    return body(json::dump_compact(value), "application/json");
  } catch (const std::exception& e) {
    throw Error(std::string("request body cannot be written as JSON: ") + e.what());
  }
}

Request& Request::form(const QueryPairs& pairs) {
  return body(build_query(pairs), "application/x-www-form-urlencoded");
}

// Earlier Content-Type headers go first, so the last body set decides the type. With an empty
// content_type none is sent, as header_list also stops curl from adding its own.
Request& Request::body(std::string bytes, std::string content_type) {
  std::erase_if(headers_, [](const Header& h) { return equals_ignore_ascii_case(h.name, "Content-Type"); });
  if (!content_type.empty()) header("Content-Type", std::move(content_type));
  body_ = std::move(bytes);
  return *this;
}

// Covers the whole call with all its redirects. perform refuses zero or less.
Request& Request::timeout(std::chrono::milliseconds limit) {
  timeout_ = limit;
  return *this;
}

// Wins over timeout() whichever is called last, since perform looks at this flag first. Connect
// and idle limits still apply.
Request& Request::no_total_timeout() {
  no_total_timeout_ = true;
  return *this;
}

Request& Request::connect_timeout(std::chrono::milliseconds limit) {
  connect_timeout_ = limit;
  return *this;
}

Request& Request::idle_timeout(std::chrono::seconds limit) {
  idle_timeout_ = limit;
  return *this;
}

Request& Request::follow_redirects(int max) {
  max_redirects_ = max;
  return *this;
}

// With 0, a 302 comes back as an ordinary response with its Location header and body.
Request& Request::no_redirects() {
  max_redirects_ = 0;
  return *this;
}

Request& Request::max_body_bytes(std::uint64_t limit) {
  max_body_bytes_ = limit;
  return *this;
}

Request& Request::stop_token(std::stop_token token) {
  stop_ = std::move(token);
  return *this;
}

// ---- Response ----

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equals_ignore_ascii_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

nlohmann::json Response::json() const {
  try {
    // json here is the namespace, not this method: a name before "::" is looked up among
    // namespaces and types.
    return json::parse_value(body);
  } catch (const Error& e) {
    throw Error("error decoding response body: " + e.message());
  }
}

// Returns this very object for chaining, so the reference must not be kept beyond a temporary
// Response.
const Response& Response::require_success() const {
  if (!ok()) throw Error("HTTP status " + status_text() + " for url (" + shown_url(url) + ")");
  return *this;
}

// ---- Client ----

Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (options_.timeout.count() <= 0) throw Error("HTTP client time limit must be positive");
  if (options_.max_redirects < 0) throw Error("HTTP client redirect limit must not be negative");
}

Response Client::send(const Request& request) const { return perform(request, nullptr, nullptr); }

// The sinks are borrowed for the length of the call. The body goes to on_body alone, so the
// returned Response has an empty one.
Response Client::stream(const Request& request, const BodySink& on_body, const HeadSink& on_head) const {
  return perform(request, &on_body, &on_head);
}

// Events are parsed from a successful answer alone; the body of any other status is collected and
// returned in the Response, so the caller can read the server's explanation. A false from on_event
// ends the transfer without an error.
Response Client::stream_sse(const Request& request, const EventSink& on_event) const {
  Request with_accept = request;
  if (!has_header(with_accept.headers(), "Accept")) with_accept.header("Accept", "text/event-stream");
  SseParser parser;
  bool success = false;
  std::string error_body;
  // Runs before the first chunk, so on_body already knows which branch to take.
  HeadSink on_head = [&](const Response& head) {
    success = head.ok();
    return true;
  };
  BodySink on_body = [&](std::string_view chunk) {
    if (!success) {
      error_body.append(chunk);
      return true;
    }
    // The parser outlives the chunk because an event may be split across two. When on_event asks
    // to stop, the chunk's remaining events are dropped.
    for (const auto& event : parser.feed(chunk)) {
      if (!on_event(event)) return false;
    }
    return true;
  };
  Response head = stream(with_accept, on_body, on_head);
  if (!success) head.body = std::move(error_body);
  return head;
}

namespace {

// The request sent after a redirect from `from` to `to`: 303 turns any method but HEAD into a
// GET, and 301 and 302 turn a POST into a GET, both without the body; credentials and cookies
// do not go to another origin.
Request redirected(const Request& hop, int status, const Url& from, const Url& to) {
  // A PUT answered with 302 stays a PUT and keeps its body, as does a POST answered with 307 or
  // 308.
  bool to_get = (status == 303 && hop.method() != "HEAD") || ((status == 301 || status == 302) && hop.method() == "POST");
  // Limits and the stop token are not copied: perform reads them from the caller's request for
  // every hop.
  Request next(to_get ? "GET" : hop.method(), to.str());
  // Must come before the header loop: body removes Content-Type, so a later call would lose the
  // one copied from the hop.
  if (!to_get && hop.body_bytes()) next.body(*hop.body_bytes(), "");
  // Compares with the previous hop. What is dropped here stays dropped, even if a later redirect
  // leads back to the first origin.
  bool same_origin = from.same_origin(to);
  for (const Header& h : hop.headers()) {
    if (!same_origin && (equals_ignore_ascii_case(h.name, "Authorization") || equals_ignore_ascii_case(h.name, "Cookie"))) {
      continue;
    }
    if (to_get && (equals_ignore_ascii_case(h.name, "Content-Type") || equals_ignore_ascii_case(h.name, "Content-Length"))) {
      continue;
    }
    if (h.sensitive) {
      next.sensitive_header(h.name, h.value);
    } else {
      next.header(h.name, h.value);
    }
  }
  return next;
}

}  // namespace

Response Client::perform(const Request& request, const BodySink* on_body, const HeadSink* on_head) const {
  global_init();
  Url url = checked_url(request);
  std::optional<std::chrono::milliseconds> timeout;
  if (!request.no_total_timeout_) timeout = request.timeout_.value_or(options_.timeout);
  if (timeout && timeout->count() <= 0) fail(request, Kind::invalid_url, false, "request time limit must be positive");
  bool other_limits = request.connect_timeout_.has_value();
  int redirects = request.max_redirects_.value_or(options_.max_redirects);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // One deadline serves all hops: with 5000 ms in all and a first hop that took 3800, the second
  // gets 1200.
  if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;

  // Redirects are followed here rather than by curl, so that curl is only ever given a URL this
  // layer parsed and wrote, and each hop is checked like the first.
  Request hop = request;
  for (int followed = 0;; ++followed) {
    std::chrono::milliseconds left{0};  // 0: no total limit
    if (deadline) {
      left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // A remainder below one millisecond is cut to 0, which curl would take as no limit, so it
      // counts as expired.
      if (left.count() <= 0) {
        fail(request, Kind::timeout, false, "operation timed out after " + std::to_string(timeout->count()) + " ms");
      }
    }
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw Error("libcurl could not create a transfer");
    CURL* h = curl.get();
    Transfer t;
    t.curl = h;
    t.on_body = on_body;
    t.on_head = on_head;
    t.cap = request.max_body_bytes_.value_or(options_.max_body_bytes);
    t.stop = request.stop_;
    t.follow = redirects > 0;

    // curl writes its message here during the transfer. It starts empty so that a failure without
    // a message can fall back on curl's general text.
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    // curl copies string options, so this temporary may go at once; the body bytes and the header
    // list are not copied.
    curl_easy_setopt(h, CURLOPT_URL, url.str().c_str());
    // Keeps curl from using signals for its timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    if (request.connect_timeout_) {
      // Raised to at least 1 because curl takes 0 as its own default limit.
      long ms = static_cast<long>(std::max<long long>(1, request.connect_timeout_->count()));
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
    }
    if (request.idle_timeout_) {
      t.idle_limit = *request.idle_timeout_;
      // curl calls the progress function only when this option is switched off.
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    }
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.cap));
    // A proxy from the environment must never see loopback traffic.
    if (url.is_loopback_host() || url.host() == "[::1]") curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (!has_header(hop.headers(), "User-Agent")) {
      curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    }
    set_method_and_body(h, hop);
    auto headers = header_list(hop);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

    bool cancelled = false;
    CURLcode rc = run_transfer(h, t.stop, cancelled);
    // The causes recorded by the callbacks come before rc, which would name just a write error or
    // an abort. A sink's exception passes on unchanged.
    if (t.sink_failure) std::rethrow_exception(t.sink_failure);
    if (cancelled) fail(request, Kind::cancelled, t.headers_done, "");
    if (t.idle_expired) {
      fail(request, Kind::timeout, t.headers_done,
           "no data received for " + std::to_string(request.idle_timeout_->count()) + " s");
    }
    // A sink that asked to stop is no failure. The head is already filled in, since deliver_head
    // does that before it calls the sink.
    if (rc == CURLE_WRITE_ERROR && t.stopped_by_sink) return std::move(t.response);
    if (rc != CURLE_OK) {
      const char* detail = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
      fail_transfer(request, rc, t, detail, timeout, other_limits);
    }
    if (!t.redirecting) {
      // An answer without a body never reaches on_write, so its head is delivered here. The sink's
      // wish to stop no longer matters, as the transfer is over.
      if (on_head && !t.head_delivered) t.deliver_head();
      t.fill_head();
      return std::move(t.response);
    }
    // With a limit of 3, three redirects are followed and a fourth such answer fails here. A limit
    // of 0 never gets this far, because follow is then false.
    if (followed == redirects) {
      fail(request, Kind::other, false, "too many redirects (more than " + std::to_string(redirects) + ")");
    }
    t.fill_head();
    std::optional<Url> next;
    try {
      // Resolved against the URL of this hop, so a relative Location works after earlier redirects
      // too.
      next = url.join(*t.response.header("Location"));
    } catch (const Error& e) {
      fail(request, Kind::other, false, std::string("redirect to an invalid location: ") + e.what());
    }
    if (!next->is_http()) {
      fail(request, Kind::other, false, "redirect to an unsupported URL scheme `" + next->scheme() + "`");
    }
    // The handle still points into the old hop's body, but its transfer is over and it is freed at
    // the end of this turn.
    hop = redirected(hop, t.response.status, url, *next);
    // Moved last, because redirected needs the old URL to compare origins.
    url = std::move(*next);
  }
}

}  // namespace orvex::http
