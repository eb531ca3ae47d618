#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace orvex::test {

std::optional<std::string> RawReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

RawConnection::RawConnection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void RawConnection::need(std::size_t count, std::chrono::steady_clock::time_point deadline) {
  while (buffer_.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("no reply in time");
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[16384];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("connection ended before the reply was complete");
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::string RawConnection::read_line(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    std::size_t end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return line;
    }
    need(buffer_.size() + 1, deadline);
  }
}

RawReply RawConnection::read_reply(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  RawReply reply;
  std::string status = read_line(deadline);
  if (status.size() < 12 || status.rfind("HTTP/1.", 0) != 0) throw std::runtime_error("bad status line: " + status);
  reply.status = std::stoi(status.substr(9, 3));
  for (;;) {
    std::string line = read_line(deadline);
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    reply.headers.emplace_back(name, value);
  }
  if (reply.status < 200) return reply;
  if (reply.header("transfer-encoding") == "chunked") {
    reply.chunked = true;
    for (;;) {
      std::size_t size = std::stoul(read_line(deadline), nullptr, 16);
      if (size == 0) {
        read_line(deadline);
        break;
      }
      need(size + 2, deadline);
      reply.body += buffer_.substr(0, size);
      buffer_.erase(0, size + 2);
    }
  } else if (auto length = reply.header("content-length")) {
    std::size_t size = std::stoul(*length);
    need(size, deadline);
    reply.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
  }
  return reply;
}

bool RawConnection::wait_for(std::string_view text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  try {
    while (buffer_.find(text) == std::string::npos) need(buffer_.size() + 1, deadline);
  } catch (const std::runtime_error&) {
    return false;
  }
  return true;
}

bool RawConnection::wait_closed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got == 0 || (got < 0 && errno != EINTR)) return true;
  }
}

RawReply raw_exchange(std::uint16_t port, std::string_view bytes) {
  RawConnection connection(port);
  connection.send(bytes);
  return connection.read_reply();
}

}  // namespace orvex::test
