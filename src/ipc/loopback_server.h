// The HTTP/1.1 server that every loopback service of orvex-desktop stands on (the tool loopback
// server, the optimizer runtime's proxy, the agent's credential proxy). It listens on 127.0.0.1
// only and serves each accepted connection on a thread of its own; a thread whose connection
// has ended waits a while for the next one, so a client that connects per request does not pay
// for a new thread each time. A connection reads one request head at a time into a fixed
// buffer and hands the request, with a reader for its body, to a request service; the
// service's reply is written back with a content length, or streamed in chunks.
//
// A local process must not be able to hold the server: the number of open connections is
// capped, a request head must arrive within a time limit (a short one until the connection has
// sent a request that passed the head check), a kept-alive connection that stays quiet is
// closed, and a body or reply that stops moving ends its connection. Connections that have not
// passed the head check may hold only part of the cap, and when the cap is reached an idle
// kept-alive connection, else the oldest unchecked one, is closed to let the next client in.
// No limit applies to the service itself.
//
// The JSON layer on top is json_server.h.
//
// Thread safety: LoopbackServer's methods may be called from any thread; the service is called
// from many connection threads at once and must be safe for that.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace orvex::ipc {

/// A TCP listener bound on the IPv4 loopback address. Move-only; closes its socket when it goes.
class LoopbackListener {
 public:
  /// Binds 127.0.0.1:`port` (0: the system picks one) and listens. Throws Error with the
  /// system's message when the socket cannot be made, bound or put to listen.
  static LoopbackListener bind(std::uint16_t port = 0);

  LoopbackListener(LoopbackListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  /// The bound port.
  std::uint16_t port() const { return port_; }
  /// The bound address as "127.0.0.1:{port}".
  std::string address() const;
  /// The socket, still owned by the listener.
  int fd() const { return fd_; }

 private:
  LoopbackListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

/// One header as received or to be sent. Names compare without letter case.
struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};
using HttpHeaders = std::vector<HttpHeader>;

/// The value of the first header named `name` (any letter case), or nullptr.
const std::string* find_header(const HttpHeaders& headers, std::string_view name);

/// The status that a failure of BodyReader::read calls for: 400 when the client framed the body
/// wrongly (a malformed chunk), 0 when it stalled or went away.
int body_failure_status(const Error& error);

/// The body of a request as it arrives: with a content length, in chunks, or empty.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  /// The length the client declared with Content-Length; nullopt for a chunked body.
  virtual std::optional<std::uint64_t> declared_length() const = 0;
  /// Appends the next bytes of the body (at most `max`) to `out`. Returns false, appending
  /// nothing, once the whole body has been read. Throws Error when it cannot be read (the
  /// client went away or stalled, or a chunk is malformed); the connection then closes.
  virtual bool read(std::string& out, std::size_t max) = 0;
};

/// One request: its head as received and a reader for its body. Belongs to the service call.
struct HttpRequest {
  /// As received: standard and extension methods alike.
  std::string method;
  /// The request target exactly as sent (origin form "/v1/x?y=1", or absolute, authority or
  /// asterisk form).
  std::string target;
  /// 0 for HTTP/1.0, 1 for HTTP/1.1.
  int minor_version = 1;
  HttpHeaders headers;
  BodyReader* body = nullptr;
  /// True once the client has hung up (or the connection broke), so that a service that waits
  /// long for its answer can stop waiting for nobody. Never blocks; null outside a server.
  std::function<bool()> client_gone;
};

/// Where a streamed reply writes its body.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  /// Sends `bytes` to the client at once (as one chunk). Returns false when the client is gone
  /// or stopped reading; the stream should then end.
  virtual bool write(std::string_view bytes) = 0;
  /// True once the client has hung up (or the connection broke), so that a stream waiting for
  /// its next bytes can stop without writing. Never blocks.
  virtual bool client_gone() { return false; }
};

/// One reply. The server writes the framing headers itself (content-length, transfer-encoding,
/// connection); such names among `headers` are left out.
struct HttpReply {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  /// When set, the body is streamed instead of `body`: called once, after the head was sent,
  /// on the connection's thread; the reply ends when it returns.
  std::function<void(BodyWriter&)> stream;
  /// Close the connection after this reply.
  bool close = false;
};

/// Makes the reply to one request. May read the request's body, or not (the server then reads
/// what is left, or closes the connection).
using RequestService = std::function<HttpReply(HttpRequest&)>;

/// Why a request was refused before it reached the service.
enum class Refusal {
  foreign,     ///< a Host other than the server's own, or an Origin header (see own_host)
  head_check,  ///< refused by ServerOptions::check_head (no valid token or lease)
  malformed,   ///< a request the server could not read (a bad line, header, framing or size)
};

/// Limits of one server.
struct ServerOptions {
  /// The most connections served at once; further clients wait to be accepted.
  std::size_t max_connections = 64;
  /// A request head must be complete this long after its first byte (the connection's start,
  /// for its first request).
  std::chrono::milliseconds head_timeout{10'000};
  /// A kept-alive connection with no new request for this long is closed.
  std::chrono::milliseconds idle_timeout{60'000};
  /// A body that sends nothing, or a reply that the client does not take, for this long ends
  /// the connection.
  std::chrono::milliseconds io_timeout{30'000};
  /// Called on the accepting thread when accepting fails and the server stops accepting; the
  /// error's chain is "accept a connection on a Orvex Desktop loopback server: {system message}".
  std::function<void(const Error&)> on_accept_failure;
  /// When set ("127.0.0.1:{port}"), only requests whose Host is exactly this (any letter case)
  /// and that carry no Origin header reach the service; any other is answered 403 {"error": ...}
  /// and its connection closed. Keeps web pages in a browser away from a server that only our
  /// own clients use.
  std::optional<std::string> own_host;
  /// When set, called with each request's head before any of its body is read. A reply refuses
  /// the request: it is sent and the connection closed without reading the body. Nothing lets
  /// the request through and marks its connection as checked. Without it a connection counts as
  /// checked once its first head has arrived.
  std::function<std::optional<HttpReply>(const HttpRequest&)> check_head;
  /// A connection not yet checked must complete its request head this long after it was accepted
  /// (or head_timeout, when that is shorter).
  std::chrono::milliseconds unchecked_timeout{3'000};
  /// The most unchecked connections open at once; 0: half of max_connections (at least 1). When
  /// a new connection would pass it, the oldest unchecked one is closed.
  std::size_t max_unchecked = 0;
  /// When set, called on the connection's thread for each request refused before it reached the
  /// service, with the status it is answered and its target ("" when the request line could not
  /// be read), before the answer is sent. Must not block; a failure it throws is ignored.
  std::function<void(Refusal why, int status, std::string_view target)> on_refused;
};

/// `options` guarded for a server that only our own clients use: a request must name `address`
/// ("127.0.0.1:{port}") as its Host and carry no Origin (own_host), and must pass `admit` on its
/// head alone before any of its body is read; one that `admit` refuses is answered `refusal` and
/// its connection closed (check_head). Its other limits stay as they are.
ServerOptions guard_for_own_clients(ServerOptions options, std::string address,
                                    std::function<bool(const HttpRequest&)> admit, HttpReply refusal);

/// The largest request head (request line and headers) a connection reads.
inline constexpr std::size_t kHeadBufferBytes = 32'768;

/// A running server: accepts on its listener until accepting fails or it is stopped, and serves
/// each connection on a thread of its own. A connection with an error (a malformed request, a
/// head over kHeadBufferBytes, a time-out, a reset) is reported on standard error as
/// "orvex-desktop: loopback connection ended: {error}" and closed.
class LoopbackServer {
 public:
  LoopbackServer(LoopbackListener listener, RequestService service, ServerOptions options = {});
  /// Stops the server (see stop()).
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  /// "127.0.0.1:{port}".
  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }

  /// Stops accepting, ends every open connection and waits until their threads are done; a
  /// service call still running after 5 seconds is left to finish on its own thread (the
  /// service must stay usable until then). Idempotent.
  void stop();

  /// True while the accept loop runs (false after an accept failure or stop()).
  bool accepting() const;

  /// What the accept loop and the connection threads share; defined in the source file.
  struct State;

 private:
  std::shared_ptr<State> state_;
  std::mutex stop_mutex_;
  std::string address_;
  std::uint16_t port_ = 0;
};

/// Serves the requests that arrive on the connected socket `fd` on the calling thread, as one
/// connection of a LoopbackServer does, until the client closes it or a failure ends it. The
/// failure goes to `failed` (when given) first; then, when it has a status of its own (a
/// malformed head, say), it is answered with that status. Returns the failure, or nothing when
/// the client closed. The caller keeps and closes `fd`.
std::optional<Error> serve_socket(int fd, const RequestService& service, const ServerOptions& options = {},
                                  const std::function<void(const Error&)>& failed = {});

/// Starts a server on `listener` that answers every request through `service`.
std::unique_ptr<LoopbackServer> serve_connections(LoopbackListener listener, RequestService service,
                                                  ServerOptions options = {});

}  // namespace orvex::ipc
