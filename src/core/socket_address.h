// Socket addresses written as text ("127.0.0.1:8098", "[::1]:8098") and the one-connection probe
// that tells whether something listens there. Host names are never resolved: a caller that must
// stay on this machine checks is_loopback() before anything is sent. Stateless; any thread. The
// probe blocks its caller for at most its limit.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string_view>

namespace orvex {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  /// IPv4 127.0.0.0/8, or exactly the IPv6 address ::1 (an IPv4-mapped address does not count).
  bool is_loopback() const;
};

/// An IPv4 address with a port or a bracketed IPv6 address with a port. Throws Error "invalid
/// socket address syntax" for anything else, host names included.
SocketAddress parse_socket_address(std::string_view text);

/// Opens one TCP connection within `limit` and closes it at once without sending anything;
/// false when it is refused, fails or takes longer.
bool tcp_connects(const SocketAddress& address, std::chrono::milliseconds limit);

}  // namespace orvex
