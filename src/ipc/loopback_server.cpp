#include "ipc/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/files.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/report.h"
#include "core/text.h"

namespace orvex::ipc {

namespace {

using Clock = std::chrono::steady_clock;


void report_connection_end(const std::string& description) { report("loopback connection ended: " + description); }

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return is_token_char(c); });
}

// Field values may hold visible ASCII, blanks, tabs and bytes above 127; no other control byte.
bool is_field_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte != 127);
  });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// True when the comma-separated header values named `name` hold `token` (any letter case).
bool header_has_token(const HttpHeaders& headers, std::string_view name, std::string_view token) {
  for (const HttpHeader& header : headers) {
    if (!equals_ignore_ascii_case(header.name, name)) continue;
    std::string_view rest = header.value;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      if (equals_ignore_ascii_case(trim_blanks(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// A failure that ends a connection; the server answers `status` first when it is not 0.
struct ConnectionFailure {
  int status = 0;
};

[[noreturn]] void fail_connection(std::string message, int status = 0) {
  throw Error::typed(ConnectionFailure{status}, std::move(message));
}

bool is_framing_header(std::string_view name) {
  return equals_ignore_ascii_case(name, "content-length") || equals_ignore_ascii_case(name, "transfer-encoding") ||
         equals_ignore_ascii_case(name, "connection");
}

std::string status_line(int status) {
  std::string_view reason = http::reason_phrase(status);
  if (reason.starts_with('<')) reason = "";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
}

bool status_has_body(int status) { return status >= 200 && status != 204 && status != 304; }

// One accepted connection: its input buffer, reads and writes with time limits.
class Connection {
 public:
  Connection(int fd, const ServerOptions& options) : fd_(fd), options_(options) {}

  /// Set once a request has been handed to the service: a failure after that is the service's
  /// to answer, so the connection only closes (a second reply could follow a partial one).
  bool dispatched = false;

  std::size_t buffered() const { return in_.size() - pos_; }
  std::string_view unread() const { return std::string_view(in_).substr(pos_); }
  void consume(std::size_t count) {
    pos_ += count;
    if (pos_ == in_.size()) {
      in_.clear();
      pos_ = 0;
    }
  }

  enum class Fill { data, eof, timeout };

  // Reads whatever arrives next into the buffer, waiting until `deadline`. Throws Error when
  // the connection fails.
  Fill fill(Clock::time_point deadline) {
    if (pos_ > 0 && pos_ * 2 >= in_.size()) {
      in_.erase(0, pos_);
      pos_ = 0;
    }
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Fill::timeout;
      pollfd wait{fd_, POLLIN, 0};
      int ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(left, 60'000)));
      if (ready < 0 && errno != EINTR) throw Error("wait for the client: " + errno_text(errno));
      if (ready <= 0) continue;
      char chunk[16'384];
      ssize_t count = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (count > 0) {
        in_.append(chunk, static_cast<std::size_t>(count));
        return Fill::data;
      }
      if (count == 0) return Fill::eof;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      throw Error("read from the client: " + errno_text(errno));
    }
  }

  // Fills for a body: any arrival within the io time-out; the end of the stream or silence is
  // a failure.
  void fill_body() {
    switch (fill(Clock::now() + options_.io_timeout)) {
      case Fill::data: return;
      case Fill::eof: throw Error("the client closed the connection in the middle of the request body");
      case Fill::timeout:
        throw Error("the request body stalled for " + std::to_string(options_.io_timeout.count()) + " ms");
    }
  }

  // One line of the body's framing (chunk sizes, trailers), without its line end.
  std::string read_line(std::size_t max) {
    for (;;) {
      std::size_t end = unread().find('\n');
      if (end != std::string_view::npos) {
        if (end > max) fail_connection("a chunk line is too long", 400);
        std::string line(unread().substr(0, end));
        consume(end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buffered() > max) fail_connection("a chunk line is too long", 400);
      fill_body();
    }
  }

  // Sends all of `bytes`; throws Error when the client is gone or takes nothing for the io
  // time-out.
  // The client closed its side, or the connection broke; data still unread does not count.
  bool peer_closed() const {
    pollfd probe{fd_, POLLRDHUP, 0};
    return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  void send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        throw Error("write the reply: " + errno_text(errno));
      }
      pollfd wait{fd_, POLLOUT, 0};
      int ready = ::poll(&wait, 1, static_cast<int>(options_.io_timeout.count()));
      if (ready == 0) {
        throw Error("write the reply: the client took nothing for " + std::to_string(options_.io_timeout.count()) +
                    " ms");
      }
      if (ready < 0 && errno != EINTR) throw Error("write the reply: " + errno_text(errno));
    }
  }

  // Half-closes and reads what the client still sends for a short while, so that closing does
  // not reset the connection before the client has read the reply.
  void linger() {
    ::shutdown(fd_, SHUT_WR);
    auto deadline = Clock::now() + std::min<std::chrono::milliseconds>(options_.io_timeout, std::chrono::seconds(2));
    std::size_t drained = 0;
    try {
      while (drained < (8u << 20)) {
        in_.clear();
        pos_ = 0;
        if (fill(deadline) != Fill::data) return;
        drained += in_.size();
      }
    } catch (const Error&) {
    }
  }

  const ServerOptions& options() const { return options_; }

 private:
  int fd_;
  const ServerOptions& options_;
  std::string in_;
  std::size_t pos_ = 0;
};

// The body of one request, read from the connection as the service asks for it.
class ConnectionBody final : public BodyReader {
 public:
  ConnectionBody(Connection& connection, std::optional<std::uint64_t> length, bool chunked, bool expects_continue)
      : connection_(connection), length_(length), remaining_(length.value_or(0)), chunked_(chunked),
        expects_continue_(expects_continue) {
    done_ = !chunked_ && remaining_ == 0;
  }

  std::optional<std::uint64_t> declared_length() const override { return chunked_ ? std::nullopt : length_; }

  bool read(std::string& out, std::size_t max) override {
    if (done_ || max == 0) return !done_;
    if (expects_continue_ && !continue_sent_) {
      continue_sent_ = true;
      connection_.send_all("HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (chunked_) return read_chunked(out, max);
    if (connection_.buffered() == 0) connection_.fill_body();
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>({max, remaining_, connection_.buffered()}));
    out.append(connection_.unread().substr(0, take));
    connection_.consume(take);
    remaining_ -= take;
    done_ = remaining_ == 0;
    return true;
  }

  bool finished() const { return done_; }

  // Reads and drops the rest of a small body so that the connection can serve the next
  // request; false when the connection has to close instead.
  bool discard_rest() {
    if (done_) return true;
    // A client that waits for "100 Continue" before sending never sends the body we refused.
    if (expects_continue_ && !continue_sent_) return false;
    if (chunked_ || remaining_ > 65'536) return false;
    std::string sink;
    while (read(sink, 16'384)) sink.clear();
    return true;
  }

 private:
  bool read_chunked(std::string& out, std::size_t max) {
    if (chunk_left_ == 0) {
      if (in_chunk_) {
        if (!connection_.read_line(2).empty()) fail_connection("a chunk does not end with a line break", 400);
        in_chunk_ = false;
      }
      std::string line = connection_.read_line(4096);
      std::string_view size_text = trim_blanks(std::string_view(line).substr(0, line.find(';')));
      std::uint64_t size = 0;
      auto [end, error] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
      if (size_text.empty() || error != std::errc() || end != size_text.data() + size_text.size()) {
        fail_connection("malformed chunk size", 400);
      }
      if (size == 0) {
        // Trailer fields, up to the empty line; they are not kept.
        std::size_t trailer_bytes = 0;
        for (;;) {
          std::string trailer = connection_.read_line(kHeadBufferBytes);
          if (trailer.empty()) break;
          trailer_bytes += trailer.size();
          if (trailer_bytes > kHeadBufferBytes) fail_connection("chunk trailers are too long", 400);
        }
        done_ = true;
        return false;
      }
      chunk_left_ = size;
      in_chunk_ = true;
    }
    if (connection_.buffered() == 0) connection_.fill_body();
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>({max, chunk_left_, connection_.buffered()}));
    out.append(connection_.unread().substr(0, take));
    connection_.consume(take);
    chunk_left_ -= take;
    return true;
  }

  Connection& connection_;
  std::optional<std::uint64_t> length_;
  std::uint64_t remaining_;
  bool chunked_;
  bool expects_continue_;
  bool continue_sent_ = false;
  bool done_ = false;
  std::uint64_t chunk_left_ = 0;
  bool in_chunk_ = false;
};

// Writes a streamed reply: in chunks for HTTP/1.1, as plain bytes up to the close for 1.0.
class ConnectionStream final : public BodyWriter {
 public:
  ConnectionStream(Connection& connection, bool chunked) : connection_(connection), chunked_(chunked) {}

  bool write(std::string_view bytes) override {
    if (failed_) return false;
    if (bytes.empty()) return true;
    try {
      if (chunked_) {
        char size[32];
        int length = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
        std::string frame;
        frame.reserve(static_cast<std::size_t>(length) + bytes.size() + 2);
        frame.append(size, static_cast<std::size_t>(length)).append(bytes).append("\r\n");
        connection_.send_all(frame);
      } else {
        connection_.send_all(bytes);
      }
      return true;
    } catch (const Error& error) {
      failed_ = true;
      failure_ = error.message();
      return false;
    }
  }

  bool client_gone() override { return failed_ || connection_.peer_closed(); }

  void finish() {
    if (failed_) throw Error(failure_);
    if (chunked_) connection_.send_all("0\r\n\r\n");
  }

 private:
  Connection& connection_;
  bool chunked_;
  bool failed_ = false;
  std::string failure_;
};

// The parsed head of one request and how its body is framed.
struct RequestHead {
  HttpRequest request;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  bool expects_continue = false;
  bool keep_alive = true;
};

RequestHead parse_head(std::string_view head) {
  RequestHead out;
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    std::size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 1);
  }
  if (lines.empty()) fail_connection("malformed request line", 400);

  // Request line: method, target and version, separated by one blank each.
  std::string_view line = lines.front();
  std::size_t first = line.find(' ');
  std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    fail_connection("malformed request line", 400);
  }
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  std::string_view version = line.substr(second + 1);
  if (!is_token(method) || target.empty() ||
      !std::all_of(target.begin(), target.end(), [](char c) { return static_cast<unsigned char>(c) > 32 && c != 127; })) {
    fail_connection("malformed request line", 400);
  }
  if (version == "HTTP/1.1") {
    out.request.minor_version = 1;
  } else if (version == "HTTP/1.0") {
    out.request.minor_version = 0;
  } else if (version.size() == 8 && version.starts_with("HTTP/") && version[6] == '.') {
    fail_connection("unsupported HTTP version " + std::string(version), 505);
  } else {
    fail_connection("malformed request line", 400);
  }
  out.request.method = std::string(method);
  out.request.target = std::string(target);

  for (std::size_t index = 1; index < lines.size(); ++index) {
    std::string_view field = lines[index];
    if (field.empty()) continue;
    if (field.front() == ' ' || field.front() == '\t') fail_connection("folded header line", 400);
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || !is_token(field.substr(0, colon))) {
      fail_connection("malformed header line", 400);
    }
    std::string_view value = trim_blanks(field.substr(colon + 1));
    if (!is_field_value(value)) fail_connection("control character in a header value", 400);
    out.request.headers.push_back({std::string(field.substr(0, colon)), std::string(value)});
  }

  const HttpHeaders& headers = out.request.headers;
  bool has_transfer_encoding = false;
  std::string last_coding;
  for (const HttpHeader& header : headers) {
    if (equals_ignore_ascii_case(header.name, "transfer-encoding")) {
      has_transfer_encoding = true;
      std::string_view codings = header.value;
      std::size_t comma = codings.rfind(',');
      last_coding = std::string(trim_blanks(comma == std::string_view::npos ? codings : codings.substr(comma + 1)));
    } else if (equals_ignore_ascii_case(header.name, "content-length")) {
      std::string_view rest = header.value;
      for (;;) {
        std::size_t comma = rest.find(',');
        std::string_view item = trim_blanks(rest.substr(0, comma));
        std::uint64_t length = 0;
        auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), length);
        if (item.empty() || error != std::errc() || end != item.data() + item.size() ||
            (out.content_length && *out.content_length != length)) {
          fail_connection("invalid Content-Length", 400);
        }
        out.content_length = length;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  if (has_transfer_encoding) {
    // A request with both could be read two ways by two parties; it is refused.
    if (out.content_length) fail_connection("Transfer-Encoding together with Content-Length", 400);
    if (out.request.minor_version == 0 || !equals_ignore_ascii_case(last_coding, "chunked")) {
      fail_connection("unsupported transfer coding", 501);
    }
    out.chunked = true;
  }
  bool has_body = out.chunked || out.content_length.value_or(0) > 0;
  out.expects_continue = has_body && out.request.minor_version == 1 && header_has_token(headers, "expect", "100-continue");
  out.keep_alive = out.request.minor_version == 1 ? !header_has_token(headers, "connection", "close")
                                                  : header_has_token(headers, "connection", "keep-alive");
  return out;
}

std::string reply_head(const HttpReply& reply, bool keep_alive, bool http10_keep_alive,
                       std::optional<std::size_t> content_length, bool chunked) {
  std::string head = status_line(reply.status);
  for (const HttpHeader& header : reply.headers) {
    if (is_framing_header(header.name) || !is_token(header.name) || !is_field_value(header.value)) continue;
    head.append(header.name).append(": ").append(header.value).append("\r\n");
  }
  if (content_length) head.append("content-length: ").append(std::to_string(*content_length)).append("\r\n");
  if (chunked) head.append("transfer-encoding: chunked\r\n");
  if (!keep_alive) {
    head.append("connection: close\r\n");
  } else if (http10_keep_alive) {
    head.append("connection: keep-alive\r\n");
  }
  head.append("\r\n");
  return head;
}

HttpReply failure_reply(int status, const std::string& message) {
  HttpReply reply;
  reply.status = status;
  reply.headers.push_back({"content-type", "application/json"});
  reply.body = "{\"error\":" + json::quote(message) + "}";
  reply.close = true;
  return reply;
}

// The refusal of a request that did not come from one of our own clients: a Host other than the
// server's own address (a page on another name rebinding to 127.0.0.1), or any Origin header
// (a browser sends one with every request a page makes that could change something).
std::optional<HttpReply> refuse_foreign(const HttpRequest& request, const ServerOptions& options) {
  if (!options.own_host) return std::nullopt;
  if (find_header(request.headers, "origin")) return failure_reply(403, "requests from web pages are not served");
  const std::string* host = find_header(request.headers, "host");
  if (!host || ascii_lower(trim(*host)) != ascii_lower(*options.own_host)) {
    return failure_reply(403, "request for another host");
  }
  return std::nullopt;
}

// Tells the server's owner of a refused request; what its hook throws is ignored.
void notify_refused(const ServerOptions& options, Refusal why, int status, std::string_view target) {
  if (!options.on_refused) return;
  try {
    options.on_refused(why, status, target);
  } catch (...) {
  }
}

// Finds the end of the head in the buffered input (the blank line), or npos.
std::size_t head_end(std::string_view input, std::size_t& terminator) {
  std::size_t crlf = input.find("\r\n\r\n");
  std::size_t lf = input.find("\n\n");
  if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)) {
    terminator = 4;
    return crlf;
  }
  terminator = 2;
  return lf;
}

// What a connection tells its server about itself, so that a full server can choose whom to
// close: that it passed the head check, and when it waits idle for its next request.
class ConnectionWatch {
 public:
  virtual ~ConnectionWatch() = default;
  virtual void checked() = 0;
  virtual void idle(bool waiting) = 0;
};

// Serves the requests of one connection until it closes. Throws Error when it ends by a failure.
void serve_connection(Connection& connection, const RequestService& service, Clock::time_point accepted,
                      ConnectionWatch* watch) {
  const ServerOptions& options = connection.options();
  // Until a request has passed the head check, the first head has to arrive within the shorter
  // limit; no body is read before that.
  const std::chrono::milliseconds first_limit = std::min(options.head_timeout, options.unchecked_timeout);
  bool first = true;
  for (;;) {
    // Wait for the next request: the first within the head time-out from the connection's
    // start, a later one within the idle time-out. Blank lines before a request are ignored.
    Clock::time_point wait_until = first ? accepted + first_limit : Clock::now() + options.idle_timeout;
    if (!first && watch) watch->idle(true);
    for (;;) {
      while (connection.buffered() > 0 &&
             (connection.unread().front() == '\r' || connection.unread().front() == '\n')) {
        connection.consume(1);
      }
      if (connection.buffered() > 0) break;
      Connection::Fill filled = connection.fill(wait_until);
      if (filled == Connection::Fill::eof) return;
      if (filled == Connection::Fill::timeout) {
        if (first) throw Error("no request within " + std::to_string(first_limit.count()) + " ms");
        return;  // an idle kept-alive connection simply closes
      }
    }
    if (!first && watch) watch->idle(false);
    Clock::time_point head_start = first ? accepted : Clock::now();
    std::chrono::milliseconds head_limit = first ? first_limit : options.head_timeout;

    std::size_t terminator = 0;
    std::size_t end = head_end(connection.unread(), terminator);
    while (end == std::string_view::npos) {
      if (connection.buffered() >= kHeadBufferBytes) {
        fail_connection("request head is larger than " + std::to_string(kHeadBufferBytes) + " bytes", 431);
      }
      Connection::Fill filled = connection.fill(head_start + head_limit);
      if (filled == Connection::Fill::eof) throw Error("the client closed the connection in the middle of a request head");
      if (filled == Connection::Fill::timeout) {
        throw Error("the request head was not complete within " + std::to_string(head_limit.count()) + " ms");
      }
      end = head_end(connection.unread(), terminator);
    }
    if (end + terminator > kHeadBufferBytes) {
      fail_connection("request head is larger than " + std::to_string(kHeadBufferBytes) + " bytes", 431);
    }
    RequestHead head = parse_head(connection.unread().substr(0, end));
    connection.consume(end + terminator);

    ConnectionBody body(connection, head.content_length, head.chunked, head.expects_continue);
    head.request.body = &body;
    head.request.client_gone = [&connection] { return connection.peer_closed(); };
    bool is_head_method = head.request.method == "HEAD";
    HttpReply reply;
    std::optional<HttpReply> refused = refuse_foreign(head.request, options);
    Refusal refused_why = Refusal::foreign;
    if (!refused && options.check_head) {
      refused_why = Refusal::head_check;
      try {
        refused = options.check_head(head.request);
      } catch (...) {
        refused = failure_reply(500, "internal error");
      }
      // A refused request's body is never read, so its connection cannot go on.
      if (refused) refused->close = true;
    }
    if (refused) notify_refused(options, refused_why, refused->status, head.request.target);
    if (!refused && first && watch) watch->checked();
    first = false;
    if (refused) {
      reply = std::move(*refused);
    } else {
      try {
        connection.dispatched = true;
        reply = service(head.request);
      } catch (const Error& error) {
        if (error_is<ConnectionFailure>(error)) throw;  // the body's framing failed
        reply = failure_reply(500, "internal error");
      } catch (...) {
        reply = failure_reply(500, "internal error");
      }
    }
    if (reply.status < 100 || reply.status > 999) reply = failure_reply(500, "internal error");

    bool keep_alive = head.keep_alive && !reply.close;
    if (keep_alive && !body.finished()) {
      try {
        keep_alive = body.discard_rest();
      } catch (const Error&) {
        keep_alive = false;
      }
    }
    bool http10_keep_alive = keep_alive && head.request.minor_version == 0;
    bool with_body = status_has_body(reply.status) && !is_head_method;

    if (reply.stream && status_has_body(reply.status)) {
      bool chunked = head.request.minor_version == 1;
      if (!chunked) keep_alive = false;
      connection.send_all(reply_head(reply, keep_alive, false, std::nullopt, chunked));
      if (!is_head_method) {
        ConnectionStream stream(connection, chunked);
        reply.stream(stream);
        stream.finish();
      }
    } else {
      std::optional<std::size_t> length;
      if (status_has_body(reply.status)) length = reply.body.size();
      std::string bytes = reply_head(reply, keep_alive, http10_keep_alive, length, false);
      if (with_body) bytes.append(reply.body);
      connection.send_all(bytes);
    }
    if (!keep_alive) {
      if (!body.finished()) connection.linger();
      return;
    }
  }
}

// Serves one connection; `watch` (when given) hears of its progress.
std::optional<Error> serve_socket_watched(int fd, const RequestService& service, const ServerOptions& options,
                                          ConnectionWatch* watch, const std::function<void(const Error&)>& failed) {
  Clock::time_point accepted = Clock::now();
  Connection connection(fd, options);
  try {
    serve_connection(connection, service, accepted, watch);
    return std::nullopt;
  } catch (const Error& error) {
    const ConnectionFailure* failure = error.find<ConnectionFailure>();
    bool refused = failure && failure->status != 0 && !connection.dispatched;
    // A malformed request that the owner counts is not reported once more on its own.
    if (failed && !(refused && options.on_refused)) failed(error);
    if (refused) {
      notify_refused(options, Refusal::malformed, failure->status, "");
      try {
        HttpReply reply = failure_reply(failure->status, error.message());
        connection.send_all(reply_head(reply, false, false, reply.body.size(), false) + reply.body);
        connection.linger();
      } catch (const Error&) {
      }
    }
    return error;
  } catch (const std::exception& error) {
    Error failure(error.what());
    if (failed) failed(failure);
    return failure;
  }
}

}  // namespace

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

LoopbackListener LoopbackListener::bind(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error(errno_text(errno));
  LoopbackListener listener(fd, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw Error(errno_text(errno));
  if (::listen(fd, SOMAXCONN) != 0) throw Error(errno_text(errno));
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) throw Error(errno_text(errno));
  listener.port_ = ntohs(address.sin_port);
  return listener;
}

std::string LoopbackListener::address() const { return "127.0.0.1:" + std::to_string(port_); }

int body_failure_status(const Error& error) {
  const ConnectionFailure* failure = error.find<ConnectionFailure>();
  return failure ? failure->status : 0;
}

const std::string* find_header(const HttpHeaders& headers, std::string_view name) {
  for (const HttpHeader& header : headers) {
    if (equals_ignore_ascii_case(header.name, name)) return &header.value;
  }
  return nullptr;
}

struct LoopbackServer::State {
  State(LoopbackListener listener, RequestService service, ServerOptions options)
      : listener(std::move(listener)), service(std::move(service)), options(std::move(options)) {}
  ~State() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  LoopbackListener listener;
  const RequestService service;
  const ServerOptions options;
  int wake_fd = -1;
  std::thread accept_thread;

  mutable std::mutex mutex;
  std::condition_variable changed;  // a connection ended, a thread ended, or stopping began
  std::condition_variable work;     // a socket is pending, or stopping began
  // What the server knows of one open connection, to choose whom to close when it is full.
  struct Slot {
    std::uint64_t order = 0;  // accepting order: lower is older
    bool checked = false;     // a request of it passed the head check
    bool idle = false;        // kept alive, waiting for its next request
    bool closing = false;     // shut down by the server, its thread not yet done
  };
  std::unordered_map<int, Slot> open;  // sockets accepted and not yet closed
  std::uint64_t accepted = 0;

  std::size_t running = 0;          // connections accepted and not yet closed
  std::deque<int> pending;          // accepted sockets handed to idle threads
  std::size_t idle = 0;             // connection threads waiting for a socket
  std::size_t threads = 0;          // connection threads alive
  bool stopping = false;
  bool accepting = true;
};

namespace {

std::size_t max_unchecked(const ServerOptions& options) {
  if (options.max_unchecked != 0) return options.max_unchecked;
  return std::max<std::size_t>(1, options.max_connections / 2);
}

// Shuts down the oldest open connection that `pick` chooses, so that its thread ends it. Returns
// false when there is none. Called with the state's mutex held.
template <typename Pick>
bool close_oldest(LoopbackServer::State& state, Pick pick) {
  int oldest = -1;
  std::uint64_t order = 0;
  for (const auto& [fd, slot] : state.open) {
    if (slot.closing || !pick(slot)) continue;
    if (oldest < 0 || slot.order < order) {
      oldest = fd;
      order = slot.order;
    }
  }
  if (oldest < 0) return false;
  state.open[oldest].closing = true;
  ::shutdown(oldest, SHUT_RDWR);
  return true;
}

// An idle connection thread waits this long for another connection before it ends.
constexpr std::chrono::seconds kThreadKeepAlive{10};
// How long stop() waits for the connections' threads to end.
constexpr std::chrono::seconds kStopWait{5};

// Serves one accepted socket on the calling thread, then closes it and releases its slot.
void run_connection(const std::shared_ptr<LoopbackServer::State>& state, int fd);

// A connection thread: serves `fd`, then further sockets handed to it while it is idle.
void connection_thread(const std::shared_ptr<LoopbackServer::State>& state, int fd) {
  for (;;) {
    run_connection(state, fd);
    std::unique_lock lock(state->mutex);
    ++state->idle;
    state->work.wait_for(lock, kThreadKeepAlive, [&] { return !state->pending.empty() || state->stopping; });
    --state->idle;
    if (state->pending.empty()) {
      --state->threads;
      state->changed.notify_all();
      return;
    }
    fd = state->pending.front();
    state->pending.pop_front();
  }
}

}  // namespace

LoopbackServer::LoopbackServer(LoopbackListener listener, RequestService service, ServerOptions options)
    : state_(std::make_shared<State>(std::move(listener), std::move(service), std::move(options))),
      address_(state_->listener.address()),
      port_(state_->listener.port()) {
  state_->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (state_->wake_fd < 0) throw Error("create the loopback server's wake-up: " + errno_text(errno));
  state_->accept_thread = std::thread([state = state_] {
    auto failed = [&](int error) {
      {
        std::lock_guard lock(state->mutex);
        state->accepting = false;
      }
      if (state->options.on_accept_failure) {
        state->options.on_accept_failure(
            Error(errno_text(error)).context("accept a connection on a Orvex Desktop loopback server"));
      }
    };
    for (;;) {
      pollfd waits[2] = {{state->listener.fd(), POLLIN, 0}, {state->wake_fd, POLLIN, 0}};
      int ready = ::poll(waits, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        failed(errno);
        return;
      }
      if (waits[1].revents != 0) break;
      {
        // A client is waiting. When the server is full, an idle kept-alive connection makes room
        // first, else the oldest unchecked one; when every connection is busy serving, the
        // client waits in the listen queue until one ends.
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] {
          if (state->stopping || state->running < state->options.max_connections) return true;
          std::size_t closing = 0;
          for (const auto& entry : state->open) closing += entry.second.closing;
          if (closing > 0) return false;  // room is being made already
          return close_oldest(*state, [](const State::Slot& slot) { return slot.idle; }) ||
                 close_oldest(*state, [](const State::Slot& slot) { return !slot.checked; });
        });
        if (state->stopping) break;
        if (state->running >= state->options.max_connections) continue;
      }
      int fd = ::accept4(state->listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // A client that gave up before being accepted is no failure of the server.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO) {
          continue;
        }
        failed(errno);
        return;
      }
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      {
        std::lock_guard lock(state->mutex);
        if (state->stopping) {
          ::close(fd);
          break;
        }
        state->open[fd] = State::Slot{++state->accepted};
        ++state->running;
        // The newest connection is unchecked too; past their share, the oldest of them goes.
        std::size_t unchecked = 0;
        for (const auto& [open_fd, slot] : state->open) unchecked += !slot.checked && !slot.closing;
        if (unchecked > max_unchecked(state->options)) close_oldest(*state, [](const State::Slot& slot) { return !slot.checked; });
        // A thread that finished its connection takes the next one; otherwise a new one starts.
        if (state->idle > state->pending.size()) {
          state->pending.push_back(fd);
          state->work.notify_one();
          continue;
        }
        ++state->threads;
      }
      try {
        std::thread([state, fd] { connection_thread(state, fd); }).detach();
      } catch (const std::system_error& error) {
        report_connection_end(std::string("no thread for the connection: ") + error.what());
        std::lock_guard lock(state->mutex);
        state->open.erase(fd);
        ::close(fd);
        --state->running;
        --state->threads;
      }
    }
    std::lock_guard lock(state->mutex);
    state->accepting = false;
  });
}

namespace {

// Keeps the server's record of one connection up to date.
class SlotWatch final : public ConnectionWatch {
 public:
  SlotWatch(LoopbackServer::State& state, int fd) : state_(state), fd_(fd) {}
  void checked() override {
    std::lock_guard lock(state_.mutex);
    state_.open[fd_].checked = true;
  }
  void idle(bool waiting) override {
    std::lock_guard lock(state_.mutex);
    state_.open[fd_].idle = waiting;
    if (waiting) state_.changed.notify_all();
  }

 private:
  LoopbackServer::State& state_;
  int fd_;
};

void run_connection(const std::shared_ptr<LoopbackServer::State>& state, int fd) {
  SlotWatch watch(*state, fd);
  serve_socket_watched(fd, state->service, state->options, &watch, [&](const Error& failure) {
    bool quiet = false;
    {
      std::lock_guard lock(state->mutex);
      quiet = state->stopping || state->open[fd].closing;
    }
    if (!quiet) report_connection_end(failure.message());
  });
  std::lock_guard lock(state->mutex);
  state->open.erase(fd);
  ::close(fd);
  --state->running;
  state->changed.notify_all();
}

}  // namespace

std::optional<Error> serve_socket(int fd, const RequestService& service, const ServerOptions& options,
                                  const std::function<void(const Error&)>& failed) {
  return serve_socket_watched(fd, service, options, nullptr, failed);
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::stop() {
  std::lock_guard stop_lock(stop_mutex_);
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->stopping) {
      state_->stopping = true;
      for (const auto& entry : state_->open) ::shutdown(entry.first, SHUT_RDWR);
    }
  }
  state_->changed.notify_all();
  state_->work.notify_all();
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(state_->wake_fd, &one, sizeof one);
  if (state_->accept_thread.joinable() && state_->accept_thread.get_id() != std::this_thread::get_id()) {
    state_->accept_thread.join();
  }
  std::unique_lock lock(state_->mutex);
  // A service call that is still waiting (for a person's approval, say) must not hold up the
  // application's exit: after a while its thread is left to finish alone. It keeps the state it
  // uses alive, and its connection is already shut down.
  state_->changed.wait_for(lock, kStopWait, [&] { return state_->running == 0 && state_->threads == 0; });
}

bool LoopbackServer::accepting() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepting && !state_->stopping;
}

ServerOptions guard_for_own_clients(ServerOptions options, std::string address,
                                    std::function<bool(const HttpRequest&)> admit, HttpReply refusal) {
  options.own_host = std::move(address);
  options.check_head = [admit = std::move(admit), refusal = std::move(refusal)](
                           const HttpRequest& head) -> std::optional<HttpReply> {
    if (admit(head)) return std::nullopt;
    return refusal;
  };
  return options;
}

std::unique_ptr<LoopbackServer> serve_connections(LoopbackListener listener, RequestService service,
                                                  ServerOptions options) {
  return std::make_unique<LoopbackServer>(std::move(listener), std::move(service), std::move(options));
}

}  // namespace orvex::ipc
