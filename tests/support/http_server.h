// An HTTP/1.1 server inside the test process, standing in for a hosted service. It listens on
// 127.0.0.1 on a port the system picks, records every request it receives, and answers with
// the replies a test registers per method and path (404 otherwise). Replies can be delayed,
// sent in chunks with pauses, or held open until the server stops.
//
// It is also the fault injector of the fakes built on it: a test makes requests of a route meet a
// fault instead of their answer (a chosen status, a connection closed with no answer, a request
// held until released), the next few of them or every one until the faults are cleared (an
// outage). A faulted request is recorded like any other and never reaches its handler (a held
// one does once released), so a fake's script does not move on for it.
//
// Handlers run on the server's own threads; requests() and the registration calls are safe
// from the test thread at any time. The destructor stops the server, waking any delayed reply.
// The listen queue is cpp-httplib's short one: more than about five connections opened at
// the same instant may wait for the system's one-second connection retry.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::test {

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  /// The client's port: requests that share it came over one connection.
  int remote_port = 0;

  /// The first header of that name (any letter case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "text/plain";
  std::string body;
  /// Wait this long before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  /// When not empty, the body is sent chunked, these pieces in order (body is then ignored).
  std::vector<std::string> chunks;
  /// Pause between chunks.
  std::chrono::milliseconds chunk_delay{0};
  /// After the last chunk, keep the response open until the client leaves or the server stops.
  bool hold_open = false;

  static Reply text(int status, std::string body);
  static Reply json(int status, std::string body);
  static Reply redirect(int status, std::string location);
};

/// What a faulted request meets instead of its answer.
struct Fault {
  enum class Kind { status, drop, hold };
  Kind kind = Kind::status;
  int status = 503;
  /// Sent as Retry-After with a status.
  std::optional<std::string> retry_after;

  /// Answers `status` (with a short text body) and, when given, Retry-After.
  static Fault answer(int status, std::optional<std::string> retry_after = std::nullopt);
  /// Closes the connection without an answer.
  static Fault drop();
  /// Holds the request, unanswered, until release_held() (it is then answered as usual) or the
  /// server stops.
  static Fault hold();
};

class HttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  /// Starts listening at once. Throws std::runtime_error when no port can be bound.
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  /// "http://127.0.0.1:<port>".
  std::string base_url() const;
  /// base_url() followed by `path` (which starts with '/').
  std::string url(std::string_view path) const;

  /// Answers `method` requests for exactly `path` (the query is not compared). GET also
  /// serves HEAD. A later registration for the same method and path replaces the earlier.
  void on(std::string method, std::string path, Handler handler);
  void on(std::string method, std::string path, Reply reply);

  /// The next `count` requests of `method` `path` meet `fault` (after those already waiting for
  /// that route). "*" as method and path stands for every request.
  void fault_next(std::string method, std::string path, Fault fault, std::size_t count = 1);
  /// Every request of `method` `path` ("*" for all) meets `fault` until clear_faults().
  void fault_all(std::string method, std::string path, Fault fault);
  /// Ends every fault still waiting or lasting; held requests stay held.
  void clear_faults();
  /// Lets every held request go on to its answer.
  void release_held();
  /// How many requests have met a fault so far (a held one counts from when it was held).
  std::size_t faults_met() const;
  /// Waits until at least `count` requests have met a fault; false when `limit` passes first.
  bool wait_for_faults(std::size_t count, std::chrono::milliseconds limit) const;

  /// Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  /// Waits until at least `count` requests arrived; false when `limit` passes first.
  bool wait_for_requests(size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace orvex::test
