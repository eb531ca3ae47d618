/*
 * Runs a small TCP server on one background thread: the constructor binds a port and starts the
 * thread, which reads a request, records it and writes back the configured bytes before it accepts
 * the next client. The test thread and the server thread share the reply, the flags and the
 * recorded requests under one mutex. A request is recorded before its reply goes out, so a client
 * that has its answer will find its request in the list.
 */
#include "fake_loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace orvex::tools::test {

FakeLoopback::FakeLoopback(std::string reply) : reply_(std::move(reply)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is still 0, so the kernel picks a free one and getsockname writes it back
  // for port_.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("fake loopback server cannot listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeLoopback::~FakeLoopback() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // The notification ends a silent wait, and the shutdown makes a blocked accept4 fail. The
  // listener is closed only after the join, because serve() uses it until then.
  stopping_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

std::string FakeLoopback::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeLoopback::reply_with(std::string reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
  silent_ = false;
}

void FakeLoopback::stay_silent() {
  std::lock_guard lock(mutex_);
  silent_ = true;
}

std::vector<std::string> FakeLoopback::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

namespace {

// The request's head and the body its Content-Length announces (header names as we send them).
std::string read_request(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    std::size_t end = bytes.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      std::size_t at = bytes.find("\r\nContent-Length: ");
      // 18 is the length of the searched text, from its leading line break to the space before the
      // number.
      if (at != std::string::npos && at < end) length = std::stoul(bytes.substr(at + 18));
      if (bytes.size() >= end + 4 + length) return bytes;
    }
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 5000) <= 0) return bytes;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

void FakeLoopback::serve() {
  for (;;) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::string request = read_request(client);
    std::unique_lock lock(mutex_);
    requests_.push_back(std::move(request));
    if (silent_) {
      // Hold the connection until the server goes away.
      stopping_.wait(lock, [this] { return stop_; });
      ::close(client);
      return;
    }
    std::string reply = reply_;
    // The reply is sent from a copy without the lock, so a slow client cannot block reply_with()
    // or requests().
    lock.unlock();
    for (std::size_t sent = 0; sent < reply.size();) {
      ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(client);
  }
}

}  // namespace orvex::tools::test
