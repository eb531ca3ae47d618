// A stand-in for the desktop application's loopback server at the byte level: it listens on
// 127.0.0.1, takes one connection at a time, records the request exactly as it arrived (head and
// Content-Length body), answers with the raw reply bytes a test gives it and closes. A test can
// also make it hold a connection without answering. Only the tool servers' tests need it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvex::tools::test {

class FakeLoopback {
 public:
  /// Listens at once; answers every connection with `reply` until told otherwise.
  explicit FakeLoopback(std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  ~FakeLoopback();
  FakeLoopback(const FakeLoopback&) = delete;
  FakeLoopback& operator=(const FakeLoopback&) = delete;

  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:{port}".
  std::string url() const;

  /// The raw reply for the next connections.
  void reply_with(std::string reply);
  /// Accept the next connections, read their requests and never answer (until destruction).
  void stay_silent();

  /// Every request received so far, as raw bytes, in arrival order.
  std::vector<std::string> requests() const;

 private:
  void serve();

  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopping_;
  bool stop_ = false;
  bool silent_ = false;
  std::string reply_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace orvex::tools::test
