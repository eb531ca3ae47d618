/*
 * Turns text into a socket address and probes an address with one TCP connection. Parsing splits
 * at the last colon, checks the port by hand and leaves the host to inet_pton, which takes numeric
 * addresses only, so no lookup happens. The family field in the storage then decides how the
 * loopback test reads the bytes and which kind of socket the probe opens.
 */
#include "core/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/error.h"

namespace orvex {

bool SocketAddress::is_loopback() const {
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  return false;
}

SocketAddress parse_socket_address(std::string_view text) {
  // The last colon, since an IPv6 host has its own: "[::1]:8098" splits into "[::1]" and "8098".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) throw Error("invalid socket address syntax");
  const std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  // At most five digits, so strtoul cannot overflow; 99999 gets through here and is refused by the
  // range check.
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw Error("invalid socket address syntax");
  }
  const unsigned long port = std::strtoul(std::string(port_text).c_str(), nullptr, 10);
  if (port > 65535) throw Error("invalid socket address syntax");

  SocketAddress address;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) != 1) {
      throw Error("invalid socket address syntax");
    }
    address.length = sizeof(sockaddr_in6);
    return address;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) throw Error("invalid socket address syntax");
  address.length = sizeof(sockaddr_in);
  return address;
}

bool tcp_connects(const SocketAddress& address, std::chrono::milliseconds limit) {
  const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0;
  if (!connected && errno == EINPROGRESS) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd waiting{fd, POLLOUT, 0};
    int ready = 0;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // After a signal the wait goes on with the time left. Without the clamp a passed deadline
      // could give a negative timeout, with which poll blocks without end.
      ready = ::poll(&waiting, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
      if (ready >= 0 || errno != EINTR) break;
    }
    if (ready == 1) {
      int failure = 0;
      socklen_t size = sizeof(failure);
      // poll also reports a failed connect as ready, so SO_ERROR has to give the outcome.
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0;
    }
  }
  ::close(fd);
  return connected;
}

}  // namespace orvex
