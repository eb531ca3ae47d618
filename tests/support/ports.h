// Loopback ports for servers a test starts later by number (a fake daemon told its port, a
// callback listener), rather than binding port 0 itself.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <stdexcept>

namespace orvex::test {

/// A port that was free a moment ago. It is taken below the kernel's ephemeral range
/// (32768-60999 on Linux), so a server another test binds to port 0, or the source port of any
/// connection, cannot take it over between this check and the fake daemon's bind.
inline int free_port() {
  static std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(random);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free loopback port between 20000 and 32000");
}

}  // namespace orvex::test
